#pragma once

#include <cstdint>

namespace tabbridge {

// 64 random bits from a generator seeded once per thread from the kernel: enough to keep
// a name from being guessed ahead, not to keep a secret.
std::uint64_t randomNumber();

}  // namespace tabbridge
