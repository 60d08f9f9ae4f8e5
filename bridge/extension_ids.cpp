/*
 * Checks ids character by character against the forms of two browser families. An add-on id is
 * first tried as a braced GUID, then as text around a single "@".
 */
#include "bridge/extension_ids.h"

#include <cctype>

namespace tabbridge {

namespace {

// The cast matters: a negative char passed to the ctype functions is undefined behaviour.
bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

bool isAddonIdChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '.' || c == '_';
}

bool isBracedGuid(std::string_view id) {
  constexpr std::string_view shape = "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}";
  if (id.size() != shape.size()) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (shape[i] == 'x' ? !isHex(id[i]) : id[i] != shape[i]) return false;
  }
  return true;
}

}  // namespace

bool isChromiumExtensionId(std::string_view id) {
  if (id.size() != 32) return false;
  for (char c : id) {
    if (c < 'a' || c > 'p') return false;
  }
  return true;
}

bool isFirefoxAddonId(std::string_view id) {
  if (isBracedGuid(id)) return true;
  std::size_t at = id.find('@');
  // Text must follow the "@" but need not precede it: "@a" passes, "a@" does not.
  if (at == std::string_view::npos || at + 1 == id.size()) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    // Only the first "@" is exempt, so a second one fails here.
    if (i != at && !isAddonIdChar(id[i])) return false;
  }
  return true;
}

}  // namespace tabbridge
