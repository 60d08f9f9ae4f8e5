/*
 * Looks a bare program name up in the PATH folders, in their order, and returns the first
 * candidate that passes the executable check.
 */
#include "platform/program_search.h"

#include <sys/stat.h>
#include <unistd.h>

#include "bridge/path_text.h"
#include "platform/environment.h"

namespace tabbridge {

std::optional<std::string> findOnPath(std::string_view name) {
  const std::optional<std::string> path = environmentValue("PATH");
  if (!path || name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  std::string_view dirs = *path;
  while (true) {
    std::size_t end = dirs.find(':');
    std::string_view dir = dirs.substr(0, end);
    // An empty entry means the working directory, which no browser lookup should use.
    if (!dir.empty()) {
      std::string candidate = appendingPathComponent(dir, name);
      if (isExecutableFile(candidate)) return candidate;
    }
    // For "/a::/b" the passes see "/a", an empty entry and "/b"; the last finds no colon and ends
    // the search.
    if (end == std::string_view::npos) return std::nullopt;
    dirs.remove_prefix(end + 1);
  }
}

bool isExecutableFile(const std::string& path) {
  struct stat info;
  // The regular-file test matters because X_OK on a folder means only that it may be entered.
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(path.c_str(), X_OK) == 0;
}

}  // namespace tabbridge
