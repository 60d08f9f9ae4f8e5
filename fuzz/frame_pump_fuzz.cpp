// The inbound pump fed from memory, as if the bytes came on standard input.
// Invariant: the stored bodies, framed again, are exactly the complete frames at the
// start of the input, each below the length limit; the pump stops at the first frame
// that is cut short or announces the limit or more, reading nothing past its length
// field when it is oversized, asks for nothing once the input has ended, and says which
// of these ended it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "channel/frame.h"
#include "fuzz/check.h"

using namespace tabbridge;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  // The reference: walk the frames by hand.
  std::vector<std::string_view> expected;
  std::size_t at = 0;
  std::size_t expectedConsumed = size;
  // Input that ends exactly after a frame ended well; any byte after that is a cut frame,
  // unless a length field says the limit or more.
  PumpEnd expectedEnd = PumpEnd::InputEnded;
  for (;;) {
    if (at == size) break;
    if (size - at < kLengthFieldSize) {
      expectedEnd = PumpEnd::CutFrame;
      break;
    }
    const std::uint32_t length = decodeFrameLength(input.data() + at);
    if (length >= kInboundLengthLimit) {
      expectedConsumed = at + kLengthFieldSize;
      expectedEnd = PumpEnd::OversizedFrame;
      break;
    }
    if (size - at - kLengthFieldSize < length) {
      expectedEnd = PumpEnd::CutFrame;
      break;
    }
    expected.push_back(input.substr(at + kLengthFieldSize, length));
    at += kLengthFieldSize + length;
  }

  std::size_t consumed = 0;
  bool ended = false;
  std::vector<std::string> stored;
  const PumpEnd end = pumpFrames(
      [&](char* dst, std::size_t n) {
        FUZZ_CHECK(!ended);
        FUZZ_CHECK(n < kInboundLengthLimit);
        const std::size_t take = std::min(n, size - consumed);
        std::copy_n(input.data() + consumed, take, dst);
        consumed += take;
        if (take < n) ended = true;
        return take;
      },
      [&](std::string_view body) {
        FUZZ_CHECK(body.size() < kInboundLengthLimit);
        stored.emplace_back(body);
      });

  FUZZ_CHECK(stored.size() == expected.size());
  std::string reframed;
  for (std::size_t i = 0; i < stored.size(); ++i) {
    FUZZ_CHECK(stored[i] == expected[i]);
    const auto field = encodeFrameLength(static_cast<std::uint32_t>(stored[i].size()));
    reframed.append(field.data(), field.size());
    reframed += stored[i];
  }
  FUZZ_CHECK(input.substr(0, reframed.size()) == reframed);
  FUZZ_CHECK(consumed == expectedConsumed);
  FUZZ_CHECK(end == expectedEnd);
  return 0;
}
