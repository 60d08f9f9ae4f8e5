#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>

#include "bridge/exchange_names.h"

namespace tabbridge {

// A frame is a 4-byte unsigned length in native byte order, then that many body bytes.
inline constexpr std::size_t kLengthFieldSize = 4;

std::array<char, kLengthFieldSize> encodeFrameLength(std::uint32_t length);
std::uint32_t decodeFrameLength(const char* field);

// Why the inbound pump stopped.
enum class PumpEnd {
  InputEnded,      // before a frame began
  CutFrame,        // inside a length field or a body
  OversizedFrame,  // a length of kInboundLengthLimit or more
  NoMemory,        // no room for a body
};

// The inbound pump without the process around it. read(dst, n) fills dst and returns
// n, or less when the input ended; store(body) gets each accepted body. Returns when
// the input ends before or inside a frame, or a frame announces kInboundLengthLimit or
// more. The checks run in this order: length field complete, length below the limit,
// body complete; only then is the body stored. One body buffer serves every frame.
template <typename Read, typename Store>
PumpEnd pumpFrames(Read&& read, Store&& store) {
  std::unique_ptr<char[]> body;
  std::size_t capacity = 0;
  for (;;) {
    char field[kLengthFieldSize];
    const std::size_t got = read(field, kLengthFieldSize);
    if (got != kLengthFieldSize) return got == 0 ? PumpEnd::InputEnded : PumpEnd::CutFrame;
    const std::uint32_t length = decodeFrameLength(field);
    if (length >= kInboundLengthLimit) return PumpEnd::OversizedFrame;
    if (length > capacity) {
      body.reset();
      std::size_t grown = std::max<std::size_t>(length, std::min<std::size_t>(
                                                            2 * capacity, kInboundLengthLimit - 1));
      body.reset(new (std::nothrow) char[grown]);
      // Without room for the body the frame cannot be taken; that ends the input.
      if (!body) return PumpEnd::NoMemory;
      capacity = grown;
    }
    if (read(body.get(), length) != length) return PumpEnd::CutFrame;
    store(std::string_view(body.get(), length));
  }
}

}  // namespace tabbridge
