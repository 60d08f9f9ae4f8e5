#include "platform/end_signals.h"

#include <signal.h>
#include <unistd.h>

#include <cstring>

#include "platform/file_lock.h"

namespace tabbridge {

namespace {

// Prepared before the handler is installed and never changed or freed afterwards.
const char* removedAtSignal = nullptr;

sigset_t endSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGINT);
  return set;
}

// Runs only on the input thread, and never while it replaces the state file: that
// thread alone writes the file (a temporary file, then a rename over it), so a handler
// beside or inside such a write could unlink before the rename brings the file back, or
// end us between the temporary file's creation and its rename and leave that behind.
// Holding the signals back instead costs two system calls per message and no thread.
void removeAndEnd(int) {
  unlink(removedAtSignal);
  // After the state file: a lock file missing beside a state file that stands would keep
  // that file from ever being known as a gone host's.
  removeHeldLockFile();
  _exit(0);
}

}  // namespace

void endOnSignals(const std::string& path) {
  removedAtSignal = strdup(path.c_str());
  if (removedAtSignal == nullptr) return;
  sigset_t set = endSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  struct sigaction action {};
  action.sa_handler = removeAndEnd;
  action.sa_mask = set;
  for (int signal : {SIGTERM, SIGHUP, SIGINT}) sigaction(signal, &action, nullptr);
}

void acceptEndSignals() {
  sigset_t set = endSignals();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

EndSignalsHeldBack::EndSignalsHeldBack() {
  sigset_t set = endSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

EndSignalsHeldBack::~EndSignalsHeldBack() { acceptEndSignals(); }

}  // namespace tabbridge
