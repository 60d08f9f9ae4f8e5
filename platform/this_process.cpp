#include "platform/this_process.h"

#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>

namespace tabbridge {

namespace {

constexpr std::size_t kThreadStackSize = 64 * 1024;

}  // namespace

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

static void* runBody(void* body) {
  reinterpret_cast<void (*)()>(body)();
  return nullptr;
}

bool startDetachedThread(void (*body)()) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  // The input thread keeps its buffers on the heap; its deepest stack is a trace line
  // (a 2 KiB buffer and vsnprintf) or a file operation. It ran the process tests, trace
  // included, on 16 KiB: 64 KiB keeps a wide margin below the default 8 MiB mapping.
  pthread_attr_setstacksize(&attr, kThreadStackSize);
  // One heap for both threads: the input thread's first allocation would otherwise set
  // up an arena of its own (a 64 MiB reservation, trimmed: four system calls and page
  // faults at every start) for a thread that allocates a read-ahead block and a body.
  mallopt(M_ARENA_MAX, 1);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, runBody, reinterpret_cast<void*>(body));
  pthread_attr_destroy(&attr);
  return rc == 0;
}

}  // namespace tabbridge
