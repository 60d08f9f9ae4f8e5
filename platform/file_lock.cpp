#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/main_queue.h"

namespace tabbridge {

namespace {

// Set once, before the signals that read it are let in, and never freed.
const char* heldPath = nullptr;

bool isOwnRegularFile(const struct stat& status) {
  return S_ISREG(status.st_mode) && status.st_uid == geteuid();
}

// Whether the entry at (folder, name) is still the file open on fd: a remover unlinks a
// lock file while it holds the lock, so a lock had on an unlinked file guards nothing.
bool sameFileAt(int fd, int folder, const char* name) {
  struct stat open {}, named {};
  return fstat(fd, &open) == 0 && fstatat(folder, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

}  // namespace

bool holdLockFileForLife(const std::string& path, std::chrono::milliseconds patience) {
  using namespace std::chrono_literals;
  const std::chrono::nanoseconds deadline = monotonicNow() + patience;
  std::chrono::microseconds pause = 1ms;
  for (bool first = true;; first = false) {
    if (!first && monotonicNow() >= deadline) {
      errno = EWOULDBLOCK;
      return false;
    }
    bool created = true;
    int fd = open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) {
      created = false;
      // O_NONBLOCK: a fifo put in its place must not hold the host up.
      fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
      if (fd < 0 && errno == ENOENT) continue;  // removed in between: make it anew
    }
    if (fd < 0) return false;
    struct stat status {};
    if (!created && (fstat(fd, &status) != 0 || !isOwnRegularFile(status))) {
      close(fd);
      errno = EPERM;
      return false;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
      if (sameFileAt(fd, AT_FDCWD, path.c_str())) {
        heldPath = strdup(path.c_str());
        if (heldPath != nullptr) return true;
        close(fd);
        errno = ENOMEM;
        return false;
      }
      close(fd);
      continue;
    }
    const int error = errno;
    const bool stillThere = sameFileAt(fd, AT_FDCWD, path.c_str());
    if (error != EWOULDBLOCK) {
      if (created && stillThere) unlink(path.c_str());
      close(fd);
      errno = error;
      return false;
    }
    close(fd);
    if (!stillThere) continue;
    timespec wait{0, static_cast<long>(std::chrono::nanoseconds(pause).count())};
    nanosleep(&wait, nullptr);
    pause = std::min<std::chrono::microseconds>(pause * 2, 50ms);
  }
}

void removeHeldLockFile() {
  if (heldPath != nullptr) unlink(heldPath);
}

std::optional<TakenLock> TakenLock::take(int folder, const char* name) {
  // O_NONBLOCK: whatever stands there, opening it must not wait.
  int fd = openat(folder, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  TakenLock lock(fd);
  struct stat status {};
  if (fstat(fd, &status) != 0 || !isOwnRegularFile(status)) return std::nullopt;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) return std::nullopt;
  if (!sameFileAt(fd, folder, name)) return std::nullopt;
  return lock;
}

TakenLock::TakenLock(TakenLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

TakenLock::~TakenLock() {
  if (fd_ >= 0) close(fd_);
}

}  // namespace tabbridge
