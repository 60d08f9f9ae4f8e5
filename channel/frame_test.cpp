#include "channel/frame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tabbridge {
namespace {

std::string field(std::uint32_t length) {
  auto f = encodeFrameLength(length);
  return std::string(f.data(), f.size());
}

std::string frame(const std::string& body) { return field(static_cast<std::uint32_t>(body.size())) + body; }

TEST(FrameLength, NativeLittleEndianOnThisMachine) {
  EXPECT_EQ(field(300), std::string("\x2C\x01\x00\x00", 4));
  EXPECT_EQ(field(0), std::string(4, '\0'));
  EXPECT_EQ(decodeFrameLength("\xFF\xFF\x0F\x00"), 1048575u);
  EXPECT_EQ(decodeFrameLength("\xFF\xFF\xFF\xFF"), 4294967295u);
}

struct Outcome {
  std::vector<std::string> stored;
  std::size_t consumed = 0;  // bytes the pump took from the input
};

// Drives the pump from memory, the way it reads standard input.
Outcome pump(const std::string& input) {
  Outcome out;
  pumpFrames(
      [&](char* dst, std::size_t n) {
        std::size_t take = std::min(n, input.size() - out.consumed);
        std::copy_n(input.data() + out.consumed, take, dst);
        out.consumed += take;
        return take;
      },
      [&](std::string_view body) { out.stored.emplace_back(body); });
  return out;
}

TEST(PumpFrames, StoresEachCompleteBodyAndEndsAtTheRightPlace) {
  const std::string big(1048575, 'x');
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> stored;
    std::size_t consumed;
  };
  const std::vector<Case> cases = {
      {"nothing", "", {}, 0},
      {"two frames", frame("{\"a\":1}") + frame("second"), {"{\"a\":1}", "second"}, 21},
      {"empty body", frame("") + frame("x"), {"", "x"}, 9},
      {"binary body", frame(std::string("\0\xFF\n", 3)), {std::string("\0\xFF\n", 3)}, 7},
      {"cut in length field", frame("a") + std::string("\x05\x00", 2), {"a"}, 7},
      {"cut in body", frame("a") + field(100) + std::string(60, 'y'), {"a"}, 69},
      {"largest accepted", frame(big), {big}, 4 + big.size()},
      // Refused lengths end the input without touching their bodies.
      {"limit", frame("a") + field(1048576) + std::string(16, 'z'), {"a"}, 9},
      {"all ones", field(0xFFFFFFFF) + std::string(16, 'z'), {}, 4},
  };
  for (const Case& c : cases) {
    Outcome out = pump(c.input);
    EXPECT_EQ(out.stored, c.stored) << c.name;
    EXPECT_EQ(out.consumed, c.consumed) << c.name;
  }
}

}  // namespace
}  // namespace tabbridge
