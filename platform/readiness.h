#pragma once

#include <vector>

namespace tabbridge {

struct Readiness {
  std::vector<int> readable;  // those of the inputs that can be read (or have ended)
  bool outputClosed = false;  // nobody reads the output any more
};

// Blocks, using no CPU, until one of inputs is readable or the reader of output (a
// pipe or socket) has gone away. Returns with nothing ready when a signal interrupts.
Readiness waitForReadiness(const std::vector<int>& inputs, int output);

}  // namespace tabbridge
