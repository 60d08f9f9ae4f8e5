#include "platform/file_location.h"

#include <filesystem>
#include <system_error>

namespace tabbridge {

namespace fs = std::filesystem;

std::string fileLocationWithPath(std::string_view path) {
  if (!path.empty() && path.front() == '/') return std::string(path);
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  std::string location = ec ? "/" : cwd.native();
  if (path.empty()) return location;
  if (location.back() != '/') location += '/';
  return location.append(path);
}

std::string resolvingSymlinksInPath(const std::string& location) {
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(fs::path(location), ec);
  if (ec) return fs::path(location).lexically_normal().native();
  return resolved.native();
}

}  // namespace tabbridge
