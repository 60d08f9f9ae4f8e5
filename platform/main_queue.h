#pragma once

#include <chrono>

namespace tabbridge {

// Stands in for the main dispatch queue and the one repeating timer source on it.
// Deadlines are on the monotonic clock, never the wall clock.
struct TimerSource {
  std::chrono::nanoseconds deadline{0};  // monotonic time of the next tick
  std::chrono::nanoseconds interval{0};
  void (*handler)() = nullptr;
  bool resumed = false;
  bool (*idleStep)() = nullptr;  // work between ticks; see setIdleWork
};

// Now on the monotonic clock.
std::chrono::nanoseconds monotonicNow();

// First tick at first, then every interval.
void setTimerSchedule(TimerSource& timer, std::chrono::nanoseconds first,
                      std::chrono::nanoseconds interval);
void setTimerHandler(TimerSource& timer, void (*handler)());
// From the end of the first tick on, runs step on the same thread in the time before
// each next deadline, again and again, until it returns false. A tick that falls due
// waits for the step under way, so each step must be short.
void setIdleWork(TimerSource& timer, bool (*step)());
// A new source is suspended; no tick happens before it is resumed.
void resumeTimer(TimerSource& timer);

// Gives the calling thread to the main queue for good: runs the timer's handler at
// each deadline, one tick at a time. Ticks missed while a handler ran long (or the
// machine slept) are coalesced into one, not run in a burst. Never returns.
[[noreturn]] void runMainQueue(TimerSource& timer);

}  // namespace tabbridge
