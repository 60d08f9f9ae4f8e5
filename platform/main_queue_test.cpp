#include "platform/main_queue.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>

namespace tabbridge {
namespace {

using namespace std::chrono_literals;

// The child's queue reports each tick as 'T' and each idle step as 'i' on this pipe.
int reportTo = -1;
int steps = 0;
int ticksAfterSteps = 0;

void tick() {
  (void)!write(reportTo, "T", 1);
  if (steps >= 5 && ++ticksAfterSteps == 2) _exit(0);
}

bool idleStep() {
  (void)!write(reportTo, "i", 1);
  return ++steps < 5;
}

// The order only: when a step runs is the machine's business, that none runs before the
// first tick and none after the step said it was done is the queue's.
TEST(RunMainQueue, IdleWorkBeginsAfterTheFirstTickAndEndsWhenItSaysSo) {
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(report[0]);
    reportTo = report[1];
    TimerSource timer;
    setTimerSchedule(timer, monotonicNow() + 20ms, 20ms);
    setTimerHandler(timer, tick);
    setIdleWork(timer, idleStep);
    resumeTimer(timer);
    runMainQueue(timer);
  }
  close(report[1]);
  std::string order;
  char chunk[64];
  for (ssize_t n; (n = read(report[0], chunk, sizeof chunk)) > 0;) order.append(chunk, static_cast<std::size_t>(n));
  close(report[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_FALSE(order.empty());
  EXPECT_EQ(order.front(), 'T') << order;
  EXPECT_EQ(std::count(order.begin(), order.end(), 'i'), 5) << order;
  EXPECT_EQ(order.substr(order.rfind('i') + 1), "TT") << order;
}

}  // namespace
}  // namespace tabbridge
