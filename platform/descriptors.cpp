/*
 * Tests for spare descriptors by holding count of them open at once.
 */
#include "platform/descriptors.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace tabbridge {

bool descriptorsToSpare(int count) {
  std::vector<int> opened;
  int error = 0;
  for (int i = 0; i < count; ++i) {
    const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
      error = errno;
      break;
    }
    opened.push_back(fd);
  }
  for (int fd : opened) close(fd);
  // Set after the closes, which may change errno themselves; success leaves it 0.
  errno = error;
  return error == 0;
}

}  // namespace tabbridge
