#pragma once

#include <time.h>

#include <cstdint>
#include <limits>

namespace tabbridge {

inline constexpr std::int64_t kNanosecondsPerSecond = 1'000'000'000;

// A time the system gives as seconds and nanoseconds (a file time, a clock), in
// nanoseconds. 64 bits of nanoseconds end in April 2262, and a file time can be set far
// beyond that (any user can touch a file into the year 2400): such a time is held at
// the last nanosecond that fits, or the first before 1677, never wrapped round.
inline std::int64_t nanoseconds(const timespec& t) {
  std::int64_t total = 0;
  if (__builtin_mul_overflow(std::int64_t{t.tv_sec}, kNanosecondsPerSecond, &total) ||
      __builtin_add_overflow(total, std::int64_t{t.tv_nsec}, &total)) {
    return t.tv_sec < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  }
  return total;
}

}  // namespace tabbridge
