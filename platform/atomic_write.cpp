#include "platform/atomic_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "platform/io.h"
#include "platform/random_number.h"

namespace tabbridge {

namespace {

// O_EXCL is what makes the create safe; the random name only keeps it from being
// guessed ahead.
std::string temporaryPathBeside(const std::string& path) {
  static const char kHex[] = "0123456789abcdef";
  std::size_t slash = path.rfind('/');
  std::string temp = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  temp += ".tab-bridge-";
  std::uint64_t bits = randomNumber();
  for (int i = 0; i < 16; ++i, bits >>= 4) temp += kHex[bits & 15];
  temp += ".tmp";
  return temp;
}

}  // namespace

bool writeFileAtomically(const std::string& path, std::string_view bytes, mode_t mode) {
  // No fsync: a state file is a live mailbox removed at exit and a manifest is written
  // again by registering again, so neither need survive a power loss, while the rename
  // alone guarantees a reader never sees a part or a mix.
  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 4 && fd < 0; ++attempt) {
    temp = temporaryPathBeside(path);
    fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno != EEXIST) return false;
  }
  if (fd < 0) return false;
  // On the descriptor, not the name: whatever the name leads to by now is not ours.
  bool ok = fchmod(fd, mode) == 0 && writeAll(fd, bytes.data(), bytes.size());
  int error = errno;
  if (close(fd) != 0 && ok) {
    ok = false;
    error = errno;
  }
  if (ok && rename(temp.c_str(), path.c_str()) == 0) return true;
  if (ok) error = errno;
  unlink(temp.c_str());
  errno = error;
  return false;
}

}  // namespace tabbridge
