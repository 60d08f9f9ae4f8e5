#include "platform/directory_watch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace tabbridge {

std::optional<DirectoryWatch> DirectoryWatch::open(const std::string& path, Watching what) {
  int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::uint32_t mask = IN_ONLYDIR | IN_DELETE_SELF | IN_MOVE_SELF;
  // Files: a host replaces its state file by rename, so IN_MOVED_TO is the usual event;
  // IN_CLOSE_WRITE covers a file written in place, once its writer is done with it.
  mask |= what == Watching::Files ? IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE
                                  : IN_CREATE | IN_MOVED_TO;
  if (inotify_add_watch(fd, path.c_str(), mask) < 0) {
    close(fd);
    return std::nullopt;
  }
  return DirectoryWatch(fd, path);
}

DirectoryWatch::DirectoryWatch(DirectoryWatch&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

DirectoryWatch& DirectoryWatch::operator=(DirectoryWatch&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

DirectoryWatch::~DirectoryWatch() {
  if (fd_ >= 0) close(fd_);
}

DirectoryChanges DirectoryWatch::take() {
  DirectoryChanges changes;
  alignas(inotify_event) char buffer[64 * 1024];
  // A bounded take, so that writers faster than their reader cannot hold it here for
  // ever; what is left stays queued for the next one.
  for (int reads = 0; reads < 16; ++reads) {
    ssize_t n = read(fd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // EAGAIN: nothing more waiting
    for (char* p = buffer; p < buffer + n;) {
      inotify_event event;
      std::memcpy(&event, p, sizeof event);
      const char* name = p + sizeof(inotify_event);
      p += sizeof(inotify_event) + event.len;
      if (event.mask & IN_Q_OVERFLOW) changes.overflow = true;
      if (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT)) changes.directoryGone = true;
      if (event.len > 0 && name[0] != '\0') changes.names.emplace_back(name);
    }
  }
  return changes;
}

}  // namespace tabbridge
