#include "relay/poll_command.h"

#include "bridge/exchange_names.h"
#include "bridge/tab_bridge.h"
#include "channel/send.h"
#include "platform/file_reads.h"
#include "platform/this_process.h"
#include "platform/trace.h"
#include "state/process_state.h"

namespace tabbridge {

void pollCommand() {
  std::optional<FileBytes> bytes = readFileBytes(command);
  // Also when memory for the bytes ran out: the content counts as not yet seen, and
  // the next tick tries again.
  if (!bytes) return;
  if (lastCommand && *lastCommand == *bytes) return;
  Rewrite rewrite = TabBridge::rewriteForProfile(bytes->view(), currentProcessId());
  if (rewrite.outcome == Rewrite::Outcome::OutOfMemory) {
    if (tracing()) trace("command of %zu bytes skipped: out of memory; tried again next second", bytes->size());
    return;
  }
  // Recorded before the send, so a content goes out once even if sending fails.
  lastCommand = std::move(bytes);
  const std::string_view body =
      rewrite.outcome == Rewrite::Outcome::Rewritten ? std::string_view(rewrite.text) : lastCommand->view();
  // The browsers end the connection on a larger message, which would cut off the
  // extension for good; such a command is seen and never sent.
  if (body.size() > kOutboundBodyLimit) {
    if (tracing()) {
      trace("command of %zu bytes skipped: its body of %zu bytes is over the browsers' limit of %zu",
            lastCommand->size(), body.size(), kOutboundBodyLimit);
    }
    return;
  }
  if (tracing()) {
    if (rewrite.outcome == Rewrite::Outcome::Rewritten) {
      trace("command of %zu bytes forwarded, rewritten to %zu bytes", lastCommand->size(), body.size());
    } else {
      trace("command of %zu bytes forwarded unchanged", body.size());
    }
  }
  send(body);
}

}  // namespace tabbridge
