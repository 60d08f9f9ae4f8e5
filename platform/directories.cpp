#include "platform/directories.h"

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace tabbridge {

bool removeItem(const std::string& path) {
  std::error_code ec;
  auto removed = std::filesystem::remove_all(path, ec);
  return !ec && removed > 0;
}

bool createDirectories(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) errno = ec.value();
  return !ec;
}

}  // namespace tabbridge
