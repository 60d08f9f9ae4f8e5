// A build's CMakeCache.txt as register reads it (--build DIR), on arbitrary bytes: the
// host name and the extension IDs it takes from there. Invariant: the same bytes always
// give the same value; a value is the rest of one line of the text, after "NAME:TYPE=";
// the text's lines decide alone (a line break before it changes nothing); and an entry
// appended at the end counts only where the text had none of that name.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "tools/ctl/cmake_cache.h"

using namespace tabbridge::ctl;

namespace {

constexpr std::string_view kNames[] = {"TAB_BRIDGE_HOST_NAME", "TAB_BRIDGE_CHROMIUM_EXTENSION_IDS",
                                       "TAB_BRIDGE_FIREFOX_EXTENSION_IDS"};

void cmakeCache(const std::string& bytes) {
  for (std::string_view name : kNames) {
    const std::optional<std::string> value = cmakeCacheValue(bytes, name);
    FUZZ_CHECK(cmakeCacheValue(bytes, name) == value);
    FUZZ_CHECK(cmakeCacheValue("\n" + bytes, name) == value);
    const std::string appended = bytes + "\n" + std::string(name) + ":STRING=appended\n";
    FUZZ_CHECK(cmakeCacheValue(appended, name) == (value ? *value : "appended"));
    if (!value) continue;
    FUZZ_CHECK(value->find('\n') == std::string::npos);
    const std::size_t at = bytes.find(std::string(name) + ":");
    FUZZ_CHECK(at != std::string::npos);
    FUZZ_CHECK(bytes.find(*value, at) != std::string::npos);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  cmakeCache(std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}
