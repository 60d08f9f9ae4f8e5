#include "platform/program_start.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/file_reads.h"

namespace tabbridge {

namespace {

// mountinfo writes a space, tab, newline and backslash in a path as \ooo.
std::string unescaped(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size()) {
      const std::string digits = text.substr(i + 1, 3);
      if (digits.find_first_not_of("01234567") == std::string::npos) {
        out += static_cast<char>(std::strtol(digits.c_str(), nullptr, 8));
        i += 3;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

bool underFolder(const std::string& path, const std::string& folder) {
  if (folder == "/") return true;
  return path.compare(0, folder.size(), folder) == 0 && (path.size() == folder.size() || path[folder.size()] == '/');
}

}  // namespace

std::optional<bool> onNoexecMount(const std::string& path) {
  struct statvfs info {};
  if (statvfs(path.c_str(), &info) != 0) return std::nullopt;
  return (info.f_flag & ST_NOEXEC) != 0;
}

std::optional<std::string> mountPointOf(const std::string& path) {
  char* resolved = realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  const std::string real = resolved;
  std::free(resolved);
  // A namespace holds a few hundred mounts; a megabyte is far above that.
  FileSnapshot table = readFileSnapshot("/proc/self/mountinfo", 1 << 20);
  if (table.outcome != FileSnapshot::Outcome::Read) return std::nullopt;
  // The mount listed last of those that hold the path is the one on top.
  std::optional<std::string> best;
  std::size_t start = 0;
  while (start < table.bytes.size()) {
    std::size_t end = table.bytes.find('\n', start);
    if (end == std::string::npos) end = table.bytes.size();
    const std::string line = table.bytes.substr(start, end - start);
    start = end + 1;
    // "36 35 98:0 /root /mnt/point rw,... - type source options": the fifth field.
    std::size_t field = 0, at = 0;
    for (; field < 4 && at != std::string::npos; ++field) {
      at = line.find(' ', at);
      if (at != std::string::npos) ++at;
    }
    if (at == std::string::npos) continue;
    const std::string point = unescaped(line.substr(at, line.find(' ', at) - at));
    if (underFolder(real, point) && (!best || point.size() >= best->size())) best = point;
  }
  return best;
}

bool effectiveUserMayExecute(const std::string& path) { return faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0; }

}  // namespace tabbridge
