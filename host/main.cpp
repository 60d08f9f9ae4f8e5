#include "channel/pump.h"
#include "host/command_line.h"
#include "host/startup.h"
#include "host/state_lock.h"
#include "platform/end_signals.h"
#include "platform/io.h"
#include "platform/main_queue.h"
#include "platform/this_process.h"
#include "platform/trace.h"
#include "state/process_state.h"

namespace {

// The lock before the first read: the state file never stands without it.
[[noreturn]] void hostInput() {
  tabbridge::holdStateFileLock();
  tabbridge::pumpInput();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tabbridge;
  openMissingStandardDescriptors();
  if (std::optional<std::string> answer = commandLineAnswer(argc, argv)) {
    writeAll(1, answer->data(), answer->size());
    return 0;
  }
  // A browser that has closed its end must make our writes fail, not kill us by
  // signal: only the input thread may end the process, after removing the state file.
  ignoreBrokenPipe();
  makeStandardOutputUnbuffered();
  openTrace();
  establishIdentity(argc, argv);
  endOnSignals(state);
  sendConfigMessage();
  seedLastCommand();
  armTimer();
  // After every step of start-up, and from the first tick's command on: another host's
  // leftovers must not hold up this one's first command.
  removeStaleStateFilesBetweenTicks();
  // Without a second thread the pump still has to run: the browser's input is what
  // keeps the process alive and ends it.
  if (!startDetachedThread(hostInput)) hostInput();
  runMainQueue(timer);
}
