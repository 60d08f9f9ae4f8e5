/*
 * Converts a frame length to and from its four raw bytes with memcpy, which keeps native byte
 * order and needs no alignment.
 */
#include "channel/frame.h"

namespace tabbridge {

std::array<char, kLengthFieldSize> encodeFrameLength(std::uint32_t length) {
  std::array<char, kLengthFieldSize> field;
  std::memcpy(field.data(), &length, kLengthFieldSize);
  return field;
}

std::uint32_t decodeFrameLength(const char* field) {
  std::uint32_t length;
  std::memcpy(&length, field, kLengthFieldSize);
  return length;
}

}  // namespace tabbridge
