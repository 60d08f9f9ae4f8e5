/*
 * Makes a path absolute by text alone, or resolves its links through the file system, without
 * throwing in either case.
 */
#include "platform/file_location.h"

#include <filesystem>
#include <system_error>

#include "bridge/path_text.h"

namespace tabbridge {

namespace fs = std::filesystem;

std::string fileLocationWithPath(std::string_view path) {
  if (!path.empty() && path.front() == '/') return std::string(path);
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  return appendingPathComponent(ec ? "/" : cwd.native(), path);
}

std::string resolvingSymlinksInPath(const std::string& location) {
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(fs::path(location), ec);
  // Resolving can fail, for instance on a loop of links; then only dots and doubled slashes are
  // tidied.
  if (ec) return fs::path(location).lexically_normal().native();
  return resolved.native();
}

}  // namespace tabbridge
