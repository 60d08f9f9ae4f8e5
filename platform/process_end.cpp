#include "platform/process_end.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace tabbridge {

namespace {

// Through syscall: the C library of older systems has no wrapper for it.
int pidfdOpen(int pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

}  // namespace

std::optional<ProcessEndWatch> ProcessEndWatch::open(int pid) {
  if (pid <= 0) {
    errno = ESRCH;
    return std::nullopt;
  }
  int fd = pidfdOpen(pid);
  if (fd < 0) return std::nullopt;
  return ProcessEndWatch(fd);
}

// EINVAL: the id is a thread's but not a process's, so no host's.
bool ProcessEndWatch::noSuchProcess(int error) { return error == ESRCH || error == EINVAL; }

bool ProcessEndWatch::supported() { return open(getpid()).has_value(); }

ProcessEndWatch::ProcessEndWatch(ProcessEndWatch&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

ProcessEndWatch& ProcessEndWatch::operator=(ProcessEndWatch&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

ProcessEndWatch::~ProcessEndWatch() {
  if (fd_ >= 0) close(fd_);
}

}  // namespace tabbridge
