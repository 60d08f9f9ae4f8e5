#pragma once

#include <time.h>

#include <cstdint>

namespace tabbridge {

inline constexpr std::int64_t kNanosecondsPerSecond = 1'000'000'000;

// A time the system gives as seconds and nanoseconds (a file time, a clock), in
// nanoseconds.
inline std::int64_t nanoseconds(const timespec& t) {
  return std::int64_t{t.tv_sec} * kNanosecondsPerSecond + t.tv_nsec;
}

}  // namespace tabbridge
