/*
 * Splits and joins paths purely as text, so "." and ".." components get no special treatment. Both
 * splitting functions drop trailing slashes first.
 */
#include "bridge/path_text.h"

namespace tabbridge {

// Stops at one byte, so "///" becomes "/" and not an empty path.
static std::string_view withoutTrailingSlashes(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

std::string deletingLastPathComponent(std::string_view location) {
  std::string_view path = withoutTrailingSlashes(location);
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // A slash at 0 is kept, so "/a" gives "/"; trimming again turns "/a//b" into "/a".
  path = withoutTrailingSlashes(path.substr(0, slash == 0 ? 1 : slash));
  return std::string(path);
}

std::string appendingPathComponent(std::string_view location, std::string_view text) {
  std::string result(location);
  if (text.empty()) return result;
  if (result.empty() || result.back() != '/') result += '/';
  result += text;
  return result;
}

std::string lastPathComponent(std::string_view path) {
  std::string_view trimmed = withoutTrailingSlashes(path);
  // Without this the root would give an empty name.
  if (trimmed == "/") return "/";
  std::size_t slash = trimmed.rfind('/');
  return std::string(slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1));
}

}  // namespace tabbridge
