/*
 * Checks the byte layout of the length field, then runs pumpFrames over a table of in-memory
 * inputs.
 */
#include "channel/frame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/input_endings.h"

namespace tabbridge {
namespace {

TEST(FrameLength, NativeLittleEndianOnThisMachine) {
  // 300 is 0x012C, so the low byte 2C comes first; the explicit size 4 keeps the zero bytes in the
  // string.
  EXPECT_EQ(testing::lengthField(300), std::string("\x2C\x01\x00\x00", 4));
  EXPECT_EQ(testing::lengthField(0), std::string(4, '\0'));
  EXPECT_EQ(decodeFrameLength("\xFF\xFF\x0F\x00"), 1048575u);
  EXPECT_EQ(decodeFrameLength("\xFF\xFF\xFF\xFF"), 4294967295u);
}

struct Outcome {
  // Owned copies, because the pump reuses one body buffer for every frame.
  std::vector<std::string> stored;
  std::size_t consumed = 0;  // bytes the pump took from the input
  PumpEnd end = PumpEnd::NoMemory;
};

// Drives the pump from memory, the way it reads standard input.
Outcome pump(const std::string& input) {
  Outcome out;
  out.end = pumpFrames(
      [&](char* dst, std::size_t n) {
        // Near the end this is less than n, and that short count is how the pump learns that the
        // input ended.
        std::size_t take = std::min(n, input.size() - out.consumed);
        std::copy_n(input.data() + out.consumed, take, dst);
        out.consumed += take;
        return take;
      },
      [&](std::string_view body) { out.stored.emplace_back(body); });
  return out;
}

TEST(PumpFrames, StoresEachCompleteBodyAndEndsAtTheRightPlace) {
  for (const testing::InputEnding& ending : testing::inputEndings()) {
    Outcome out = pump(ending.input);
    EXPECT_EQ(out.stored, ending.stored) << ending.name;
    EXPECT_EQ(out.consumed, ending.consumed) << ending.name;
    EXPECT_EQ(out.end, ending.end) << ending.name;
  }
}

}  // namespace
}  // namespace tabbridge
