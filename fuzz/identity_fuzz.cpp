// TabBridge::appName and TabBridge::dir on arbitrary bytes. The input is split at its
// first NUL: before it the executable path and the bundle identifier, after it the
// home directory (made absolute, no trailing "/"). The first byte decides whether the
// identifier is absent. Invariant: a name is one path component (no "/"), comes from
// a component that ends in ".app", and is valid UTF-8; dir is
// <home>/Library/Application Support/<folder>/browsers with folder "Orvex" for the
// default identifier or none, else "Orvex-" and the identifier or its variant suffix.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/tab_bridge.h"
#include "bridge/text.h"
#include "fuzz/check.h"

using namespace tabbridge;

namespace {

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool absent = (data[0] & 1) != 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t nul = rest.find('\0');
  const std::string_view text = rest.substr(0, nul);
  std::string home = "/";
  if (nul != std::string_view::npos) home += rest.substr(nul + 1);
  while (home.size() > 1 && home.back() == '/') home.pop_back();

  const std::optional<std::string> name = TabBridge::appName(text);
  if (name) {
    FUZZ_CHECK(name->find('/') == std::string::npos);
    FUZZ_CHECK(decodeUtf8Lossy(*name) == *name);
    FUZZ_CHECK(decodeUtf8Lossy(text).find(*name + ".app") != std::string::npos);
  }

  const std::optional<std::string> id = absent ? std::nullopt : std::optional<std::string>(text);
  const std::string dir = TabBridge::dir(id, home);
  const std::string base = (home == "/" ? "" : home) + "/Library/Application Support/";
  FUZZ_CHECK(startsWith(dir, base + "Orvex"));
  FUZZ_CHECK(endsWith(dir, "/browsers"));
  const std::string folder = dir.substr(base.size(), dir.size() - base.size() - 9);
  if (!id || *id == defaultBundleId) {
    FUZZ_CHECK(folder == "Orvex");
  } else {
    FUZZ_CHECK(startsWith(folder, "Orvex-"));
    const std::string decoded = decodeUtf8Lossy(*id);
    // Only an identifier that begins with the default one, byte for byte, can be a
    // variant of it: ASCII has no other canonically equivalent spelling.
    if (!startsWith(decoded, defaultBundleId)) FUZZ_CHECK(folder == "Orvex-" + decoded);
    else FUZZ_CHECK(endsWith(decoded, folder.substr(6)));
  }
  return 0;
}
