#include "channel/pump.h"
#include "host/command_line.h"
#include "host/startup.h"
#include "platform/end_signals.h"
#include "platform/io.h"
#include "platform/main_queue.h"
#include "platform/this_process.h"
#include "platform/trace.h"
#include "state/process_state.h"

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
  // Without a second thread the pump still has to run: the browser's input is what
  // keeps the process alive and ends it.
  if (!startDetachedThread(pumpInput)) pumpInput();
  runMainQueue(timer);
}
