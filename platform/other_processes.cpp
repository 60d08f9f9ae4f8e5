#include "platform/other_processes.h"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/file_reads.h"
#include "platform/nanoseconds.h"

namespace tabbridge {

bool processExists(int pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

std::optional<std::int64_t> processStartTime(int pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
  std::optional<std::string> stat = readWholeFile(path);
  if (!stat) return std::nullopt;
  // The command name in parentheses may hold spaces and ")"; the fields after the last
  // ")" are plain numbers, the start time (ticks since boot) the 20th of them.
  std::size_t close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  const char* p = stat->c_str() + close + 1;
  unsigned long long ticks = 0;
  for (int field = 3; field <= 22; ++field) {
    while (*p == ' ') ++p;
    if (*p == '\0') return std::nullopt;
    if (field == 22) {
      char* end = nullptr;
      errno = 0;
      ticks = std::strtoull(p, &end, 10);
      if (end == p || errno != 0) return std::nullopt;
      break;
    }
    while (*p != ' ' && *p != '\0') ++p;
  }
  long hertz = sysconf(_SC_CLK_TCK);
  if (hertz <= 0) return std::nullopt;
  // The boot time to the nanosecond, from the two clocks read side by side; /proc/stat's
  // btime is whole seconds only.
  timespec real{}, boot{};
  clock_gettime(CLOCK_REALTIME, &real);
  clock_gettime(CLOCK_BOOTTIME, &boot);
  const std::int64_t booted = nanoseconds(real) - nanoseconds(boot);
  return booted + static_cast<std::int64_t>(ticks / hertz) * kNanosecondsPerSecond +
         static_cast<std::int64_t>(ticks % hertz) * kNanosecondsPerSecond / hertz;
}

}  // namespace tabbridge
