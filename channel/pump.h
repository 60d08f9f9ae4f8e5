#pragma once

namespace tabbridge {

// The body of the input thread: stores every inbound body as the whole content of the
// state file until the input ends, then removes the state file and ends the process
// with status 0. Never returns.
[[noreturn]] void pumpInput();

}  // namespace tabbridge
