#include "host/startup.h"

#include <gtest/gtest.h>

#include "platform/main_queue.h"
#include "relay/poll_command.h"
#include "state/process_state.h"

namespace tabbridge {
namespace {

using namespace std::chrono_literals;

// The schedule as it is made: no tick before a second has passed, then one a second.
// A process test can only bound the ticks it sees; this is the schedule itself.
TEST(ArmTimer, FirstTickOneSecondAfterStartThenEverySecond) {
  const std::chrono::nanoseconds before = monotonicNow();
  armTimer();
  const std::chrono::nanoseconds after = monotonicNow();
  EXPECT_GE(timer.deadline, before + 1s);
  EXPECT_LE(timer.deadline, after + 1s);
  EXPECT_EQ(timer.interval, 1s);
  EXPECT_EQ(timer.handler, &pollCommand);
  EXPECT_TRUE(timer.resumed);
}

}  // namespace
}  // namespace tabbridge
