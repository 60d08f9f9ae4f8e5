#include "platform/executable_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>

namespace tabbridge {

namespace {

constexpr char kDeletedMarker[] = " (deleted)";

// The kernel appends " (deleted)" to the link of an executable that has been removed or
// replaced since the process started (a browser upgraded while it runs). Only then is the
// marker dropped: a file truly named so, still in place, is the same file as the link's.
void dropDeletedMarker(const char* link, char* path, ssize_t& length) {
  const auto markerLength = static_cast<ssize_t>(sizeof kDeletedMarker - 1);
  if (length <= markerLength || std::strcmp(path + length - markerLength, kDeletedMarker) != 0) return;
  struct stat running {}, named {};
  if (stat(link, &running) == 0 && stat(path, &named) == 0 && running.st_dev == named.st_dev &&
      running.st_ino == named.st_ino) {
    return;
  }
  length -= markerLength;
  path[length] = '\0';
}

}  // namespace

int parentExecutablePath(char* buf, std::size_t size) {
  if (size == 0) return 0;
  char link[64];
  std::snprintf(link, sizeof link, "/proc/%ld/exe", static_cast<long>(getppid()));
  ssize_t n = readlink(link, buf, size);
  // readlink truncates silently; a result that fills the buffer may have been cut.
  if (n <= 0 || static_cast<std::size_t>(n) >= size) return 0;
  buf[n] = '\0';
  dropDeletedMarker(link, buf, n);
  return static_cast<int>(n);
}

std::string ownExecutablePath() {
  char path[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof path) return {};
  return std::string(path, static_cast<std::size_t>(n));
}

}  // namespace tabbridge
