#include "platform/trace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>

#include "platform/environment.h"

namespace tabbridge {

namespace {

// Written once, before the input thread starts; read-only afterwards.
int traceFd = -1;

bool sameFile(int fd, const struct stat& file) {
  struct stat other {};
  return fstat(fd, &other) == 0 && other.st_dev == file.st_dev && other.st_ino == file.st_ino;
}

}  // namespace

void openTrace() {
  // The developers' trace switch, not a setting of the system: so not one of the ZT_ names.
  const std::optional<std::string> path = environmentValue("TAB_BRIDGE_LOG");
  if (!path || path->empty()) return;
  // Non-blocking: a FIFO nobody reads must not hold the host up at start or later.
  traceFd = open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600);
  if (traceFd < 0) return;
  // /dev/stdout, /proc/self/fd/0 and the like open the browser's own pipes: a trace line
  // there would be read as a frame's length, by the browser or by our own input.
  struct stat file {};
  if (fstat(traceFd, &file) != 0 || sameFile(STDIN_FILENO, file) || sameFile(STDOUT_FILENO, file)) {
    close(traceFd);
    traceFd = -1;
  }
}

bool tracing() { return traceFd >= 0; }

void trace(const char* format, ...) {
  if (traceFd < 0) return;
  const int saved = errno;
  char line[2048];
  const std::size_t room = sizeof line - 1;  // the last byte is for the line end
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm utc{};
  gmtime_r(&now.tv_sec, &utc);
  std::size_t used = std::strftime(line, room, "%Y-%m-%dT%H:%M:%S", &utc);
  int n = std::snprintf(line + used, room - used + 1, ".%03ldZ tab-bridge[%ld] ", now.tv_nsec / 1000000,
                        static_cast<long>(getpid()));
  if (n > 0) used += static_cast<std::size_t>(n);
  if (used < room) {
    va_list args;
    va_start(args, format);
    n = std::vsnprintf(line + used, room - used + 1, format, args);
    va_end(args);
    if (n > 0) used += static_cast<std::size_t>(n);
  }
  if (used > room) {
    used = room;
    std::memcpy(line + room - 3, "...", 3);
  }
  line[used++] = '\n';
  // One write: O_APPEND places it whole at the end. A short or failed write is dropped.
  if (write(traceFd, line, used) < 0) {
  }
  errno = saved;
}

const char* errnoName(int error) {
  const char* name = strerrorname_np(error);
  return name != nullptr ? name : "unknown";
}

}  // namespace tabbridge
