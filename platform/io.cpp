#include "platform/io.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tabbridge {

namespace {

// A browser or a wrapper may have made our end of a pipe non-blocking (the flag lives on
// the description it shares with us); then we wait here as a blocking call would.
void waitUntilReady(int fd, short events) {
  pollfd ready{fd, events, 0};
  while (poll(&ready, 1, -1) < 0 && errno == EINTR) {
  }
}

bool wouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

}  // namespace

bool writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n > 0) {
      data += n;
      size -= static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && wouldBlock(errno)) {
      waitUntilReady(fd, POLLOUT);
    } else {
      return false;
    }
  }
  return true;
}

InputReader::InputReader(int fd) : fd_(fd), block_(new char[kBlock]) {}

std::size_t InputReader::readOnce(char* dst, std::size_t n) {
  while (!ended_) {
    ssize_t got = ::read(fd_, dst, n);
    if (got > 0) return static_cast<std::size_t>(got);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && wouldBlock(errno)) {
      waitUntilReady(fd_, POLLIN);
      continue;
    }
    ended_ = true;
  }
  return 0;
}

std::size_t InputReader::read(char* dst, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    if (begin_ < end_) {
      std::size_t take = std::min(n - done, end_ - begin_);
      std::memcpy(dst + done, block_.get() + begin_, take);
      begin_ += take;
      done += take;
      continue;
    }
    std::size_t want = n - done;
    // Large remainders go straight into dst; small ones refill the block.
    std::size_t got = want >= kBlock ? readOnce(dst + done, want)
                                     : readOnce(block_.get(), kBlock);
    if (got == 0) break;
    if (want >= kBlock) {
      done += got;
    } else {
      begin_ = 0;
      end_ = got;
    }
  }
  return done;
}

}  // namespace tabbridge
