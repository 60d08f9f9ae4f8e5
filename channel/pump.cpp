#include "channel/pump.h"

#include <unistd.h>

#include <cerrno>

#include "channel/frame.h"
#include "platform/atomic_write.h"
#include "platform/directories.h"
#include "platform/end_signals.h"
#include "platform/file_lock.h"
#include "platform/io.h"
#include "platform/this_process.h"
#include "platform/trace.h"
#include "state/process_state.h"

namespace tabbridge {

namespace {

const char* endText(PumpEnd end) {
  switch (end) {
    case PumpEnd::InputEnded: return "end of input";
    case PumpEnd::CutFrame: return "the input ended inside a frame";
    // Built once, and not with the others: the no-memory end must not need memory.
    case PumpEnd::OversizedFrame: {
      static const std::string text = "a frame announced " + mebibytesText(kInboundLengthLimit) + " or more";
      return text.c_str();
    }
    case PumpEnd::NoMemory: return "no memory for a frame's body";
  }
  return "?";
}

}  // namespace

void pumpInput() {
  acceptEndSignals();
  InputReader input(STDIN_FILENO);
  unsigned long stored = 0;
  const PumpEnd end = pumpFrames(
      [&input](char* dst, std::size_t n) { return input.read(dst, n); },
      [&stored](std::string_view body) {
        bool written = false;
        {
          EndSignalsHeldBack held;
          written = writeFileAtomically(state, body, 0600);
        }
        if (written) {
          ++stored;
          if (tracing()) trace("message of %zu bytes stored", body.size());
        } else if (tracing()) {
          trace("message of %zu bytes not stored: %s", body.size(), errnoName(errno));
        }
      });
  const bool removed = removeItem(state);
  // The lock file goes after the state file, and the lock itself only with the process.
  removeHeldLockFile();
  if (tracing()) {
    trace("end: %s; %lu messages stored; state file %s", endText(end), stored,
          removed ? "removed" : "absent");
  }
  // _exit, not exit: the main thread may be inside a tick or blocked writing to a
  // browser that does not read; running exit handlers under it could race or hang.
  endProcessNow(0);
}

}  // namespace tabbridge
