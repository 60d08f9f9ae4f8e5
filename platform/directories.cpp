/*
 * Wraps file system queries and changes so that failures come back as return values, not
 * exceptions.
 */
#include "platform/directories.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "bridge/path_text.h"

namespace tabbridge {

bool exists(const std::string& path, Existing kind) {
  std::error_code ec;
  if (kind == Existing::Folder) return std::filesystem::is_directory(path, ec);
  // symlink_status does not follow a final link, so a dangling one counts.
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

bool removeItem(const std::string& path) {
  std::error_code ec;
  auto removed = std::filesystem::remove_all(path, ec);
  // On error remove_all returns the largest possible count, so removed > 0 alone would pass for
  // success.
  return !ec && removed > 0;
}

bool createDirectories(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) errno = ec.value();
  return !ec;
}

bool mayChangeEntriesOf(const std::string& path) { return access(path.c_str(), W_OK | X_OK) == 0; }

std::optional<std::string> firstUnsearchableFolder(const std::string& path) {
  // Starting at 1 skips the root: /a/b/c tests /a, then /a/b, but not c.
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    const std::string folder = path.substr(0, slash);
    if (access(folder.c_str(), X_OK) == 0) continue;
    if (errno == EACCES) return folder;
    return std::nullopt;
  }
  return std::nullopt;
}

std::string nearestExistingAncestor(const std::string& path, Existing kind) {
  std::string at = path;
  while (!exists(at, kind)) {
    std::string up = deletingLastPathComponent(at);
    // A path that no longer shortens ends the loop, even with nothing found.
    if (up == at) break;
    at = std::move(up);
  }
  return at;
}

}  // namespace tabbridge
