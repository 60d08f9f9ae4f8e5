#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "channel/frame.h"
#include "tests/support/harness.h"

namespace tabbridge::testing {

// One way the browser's input can end, and what the pump must make of it.
struct InputEnding {
  std::string name;
  std::string input;                // every byte the browser writes before it closes its end
  std::vector<std::string> stored;  // the bodies stored, in order
  std::size_t consumed;             // the bytes the pump takes from the input
  PumpEnd end;
};

// Every ending, for the pump fed from memory and for the real host under a peer.
const std::vector<InputEnding>& inputEndings();

// How the host's trace names the end ("end: <this>; 1 messages stored; ...").
std::string tracedEnd(PumpEnd end);

}  // namespace tabbridge::testing
