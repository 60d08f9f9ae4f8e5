/*
 * Thin wrappers over POSIX calls through which the process manages its own descriptors, signals,
 * output buffering, threads and exit. They keep no state between calls.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>

namespace tabbridge {

void openMissingStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    // open takes the lowest free number, which is fd, the ones below being open by now.
    if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) open("/dev/null", O_RDWR);
  }
}

int currentProcessId() { return static_cast<int>(getpid()); }

void endProcessNow(int status) { _exit(status); }

void ignoreBrokenPipe() { signal(SIGPIPE, SIG_IGN); }

void makeStandardOutputUnbuffered() { setvbuf(stdout, nullptr, _IONBF, 0); }

// pthread_create takes only a void* function, so the real body travels as the argument and is cast
// back here.
static void* runBody(void* body) {
  reinterpret_cast<void (*)()>(body)();
  return nullptr;
}

bool startDetachedThread(void (*body)()) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, runBody, reinterpret_cast<void*>(body));
  pthread_attr_destroy(&attr);
  return rc == 0;
}

std::string ownExecutablePath() {
  char path[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path);
  // readlink neither terminates the text nor reports truncation, so a result that fills the buffer
  // counts as cut and yields an empty string.
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof path) return {};
  return std::string(path, static_cast<std::size_t>(n));
}

}  // namespace tabbridge
