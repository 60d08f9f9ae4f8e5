#include "platform/parent_path.h"

#include <unistd.h>

#include <cstdio>

namespace tabbridge {

int parentExecutablePath(char* buf, std::size_t size) {
  if (size == 0) return 0;
  char link[64];
  std::snprintf(link, sizeof link, "/proc/%ld/exe", static_cast<long>(getppid()));
  ssize_t n = readlink(link, buf, size);
  // readlink truncates silently; a result that fills the buffer may have been cut.
  if (n <= 0 || static_cast<std::size_t>(n) >= size) return 0;
  buf[n] = '\0';
  return static_cast<int>(n);
}

}  // namespace tabbridge
