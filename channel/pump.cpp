#include "channel/pump.h"

#include <unistd.h>

#include "channel/frame.h"
#include "host/process_state.h"
#include "platform/files.h"
#include "platform/io.h"
#include "platform/process.h"

namespace tabbridge {

void pumpInput() {
  InputReader input(STDIN_FILENO);
  pumpFrames([&input](char* dst, std::size_t n) { return input.read(dst, n); },
             [](std::string_view body) { writeFileAtomically(state, body); });
  removeItem(state);
  // _exit, not exit: the main thread may be inside a tick or blocked writing to a
  // browser that does not read; running exit handlers under it could race or hang.
  endProcessNow(0);
}

}  // namespace tabbridge
