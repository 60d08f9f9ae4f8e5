// Reading the bundle identifier from arbitrary Info.plist bytes. Invariant: the same
// bytes always give the same answer, and an identifier that was found is found again,
// unchanged, when it is written into a fresh binary Info.plist of its own.

#include <plist/plist.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/text.h"
#include "fuzz/check.h"
#include "platform/bundle.h"

using namespace tabbridge;

namespace {

std::string binaryInfoPlist(const std::string& id) {
  plist_t dict = plist_new_dict();
  plist_dict_set_item(dict, "CFBundleIdentifier", plist_new_string(id.c_str()));
  char* bytes = nullptr;
  std::uint32_t size = 0;
  plist_to_bin(dict, &bytes, &size);
  std::string out(bytes != nullptr ? bytes : "", size);
  std::free(bytes);
  plist_free(dict);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::optional<std::string> id = bundleIdentifierFromInfoPlist(bytes);
  FUZZ_CHECK(bundleIdentifierFromInfoPlist(bytes) == id);
  if (!id) return 0;
  FUZZ_CHECK(size > 0);
  // The binary writer stores text as UTF-16 when it is not ASCII, which only
  // well-formed UTF-8 survives.
  if (decodeUtf8Lossy(*id) == *id) {
    FUZZ_CHECK(bundleIdentifierFromInfoPlist(binaryInfoPlist(*id)) == id);
  }
  return 0;
}
