#include "relay/poll_command.h"

#include "bridge/tab_bridge.h"
#include "channel/send.h"
#include "host/process_state.h"
#include "platform/files.h"
#include "platform/process.h"

namespace tabbridge {

void pollCommand() {
  std::optional<std::string> bytes = readWholeFile(command);
  if (!bytes) return;
  if (lastCommand && *lastCommand == *bytes) return;
  // Recorded before the send, so a content goes out once even if sending fails.
  lastCommand = std::move(bytes);
  send(TabBridge::forProfile(*lastCommand, currentProcessId()));
}

}  // namespace tabbridge
