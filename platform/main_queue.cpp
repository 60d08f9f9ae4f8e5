#include "platform/main_queue.h"

#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace tabbridge {

using std::chrono::nanoseconds;

nanoseconds monotonicNow() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return std::chrono::seconds(now.tv_sec) + nanoseconds(now.tv_nsec);
}

void setTimerSchedule(TimerSource& timer, nanoseconds first, nanoseconds interval) {
  timer.deadline = first;
  timer.interval = interval;
}

void setTimerHandler(TimerSource& timer, void (*handler)()) { timer.handler = handler; }

void setIdleWork(TimerSource& timer, bool (*step)()) { timer.idleStep = step; }

void resumeTimer(TimerSource& timer) { timer.resumed = true; }

static void sleepUntil(nanoseconds deadline) {
  timespec until{};
  until.tv_sec = static_cast<time_t>(deadline.count() / 1000000000);
  until.tv_nsec = static_cast<long>(deadline.count() % 1000000000);
  // The deadline is absolute, so a sleep cut short by a signal resumes without drifting.
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
  }
}

void runMainQueue(TimerSource& timer) {
  if (!timer.resumed || timer.handler == nullptr || timer.interval <= nanoseconds(0)) {
    for (;;) pause();
  }
  for (bool ticked = false;; ticked = true) {
    while (ticked && timer.idleStep != nullptr && monotonicNow() < timer.deadline) {
      if (!timer.idleStep()) timer.idleStep = nullptr;
    }
    sleepUntil(timer.deadline);
    timer.handler();
    nanoseconds now = monotonicNow();
    timer.deadline += timer.interval;
    if (timer.deadline <= now) {
      auto missed = (now - timer.deadline) / timer.interval + 1;
      timer.deadline += missed * timer.interval;
    }
  }
}

}  // namespace tabbridge
