/*
 * Supplies a table of framed inputs that end in different ways, each with the bodies to expect, a
 * byte count and the kind of end, and turns each kind of end into its text.
 */
#include "tests/support/input_endings.h"

namespace tabbridge::testing {

const std::vector<InputEnding>& inputEndings() {
  // One byte below 1 MiB, the largest body accepted. It stands before the table because the
  // table's initialiser reads it.
  static const std::string big(1048575, 'x');
  // The number counts input bytes up to the end: two frames take 4 + 7 + 4 + 6 = 21, and a cut in
  // a later body 5 + 4 + 60 = 69. Strings holding a NUL need their explicit size, or they would
  // stop at it.
  static const std::vector<InputEnding> table = {
      {"nothing", "", {}, 0, PumpEnd::InputEnded},
      {"two frames", frameOf("{\"a\":1}") + frameOf("second"), {"{\"a\":1}", "second"}, 21, PumpEnd::InputEnded},
      {"empty body", frameOf("") + frameOf("x"), {"", "x"}, 9, PumpEnd::InputEnded},
      {"binary body", frameOf(std::string("\0\xFF\n", 3)), {std::string("\0\xFF\n", 3)}, 7, PumpEnd::InputEnded},
      {"largest accepted", frameOf(big), {big}, 4 + big.size(), PumpEnd::InputEnded},
      {"cut after one length byte", std::string("\x05", 1), {}, 1, PumpEnd::CutFrame},
      {"cut in the first length field", std::string("\0\0", 2), {}, 2, PumpEnd::CutFrame},
      {"cut in a later length field", frameOf("a") + std::string("\x05\x00", 2), {"a"}, 7, PumpEnd::CutFrame},
      {"cut in the first body", lengthField(5) + "ab", {}, 6, PumpEnd::CutFrame},
      {"cut in a later body", frameOf("a") + lengthField(100) + std::string(60, 'y'), {"a"}, 69, PumpEnd::CutFrame},
      {"cut before a body", frameOf("a") + lengthField(100), {"a"}, 9, PumpEnd::CutFrame},
      // Refused lengths end the input without touching their bodies.
      {"the limit", frameOf("a") + lengthField(1048576) + std::string(16, 'z'), {"a"}, 9, PumpEnd::OversizedFrame},
      {"the limit, first", lengthField(1048576), {}, 4, PumpEnd::OversizedFrame},
      {"all ones", lengthField(0xFFFFFFFF) + std::string(16, 'z'), {}, 4, PumpEnd::OversizedFrame},
  };
  return table;
}

std::string tracedEnd(PumpEnd end) {
  switch (end) {
    case PumpEnd::InputEnded: return "end of input";
    case PumpEnd::CutFrame: return "the input ended inside a frame";
    case PumpEnd::OversizedFrame: return "a frame announced 1 MiB or more";
    case PumpEnd::NoMemory: return "no memory for a frame's body";
  }
  // Reached only by a value outside the four named ends.
  return "?";
}

}  // namespace tabbridge::testing
