// New commands reach the extension within a second, rewritten for this process.
// Each test ends its quiet stretches with a sentinel command, so "nothing was sent"
// is proved by ticks that ran, not by a guess about timing.

#include <thread>

#include "tests/process/host_fixture.h"

namespace tabbridge::testing {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> bodies(PeerRun& run) {
  std::vector<std::string> out;
  for (const Frame& f : run.frames()) out.push_back(f.body);
  return out;
}

TEST_F(HostTest, CommandPresentAtStartIsOnlyRecorded) {
  fs::create_directories(exchange());
  replaceFile(commandFile(), R"({"cmd":"old"})");
  // Ready means the input thread runs, so the command file was read at start-up before
  // it: the bytes read from here on are ticks, not the start-up's own reads.
  auto run = startReady();
  ASSERT_TRUE(ticksRead(run->hostPid(), std::string(R"({"cmd":"old"})").size(), 2));
  replaceFile(commandFile(), R"({"cmd":"new"})");
  ASSERT_TRUE(run->waitForFrames(1));
  release();
  expectCleanEnd(*run, stateFile(run->hostPid()));
  EXPECT_EQ(bodies(*run), std::vector<std::string>{R"({"cmd":"new"})"});
}

TEST_F(HostTest, FirstReadableContentIsSentEvenWhenEmpty) {
  auto run = startReady();
  std::this_thread::sleep_for(1500ms);
  replaceFile(commandFile(), "");
  ASSERT_TRUE(run->waitForFrames(1));
  std::this_thread::sleep_for(kTwoTicks);  // an empty file again is no news
  replaceFile(commandFile(), "next");
  ASSERT_TRUE(run->waitForFrames(2));
  release();
  expectCleanEnd(*run, stateFile(run->hostPid()));
  EXPECT_EQ(bodies(*run), (std::vector<std::string>{"", "next"}));
}

TEST_F(HostTest, EveryChangeIsSentOnceAndSameBytesNever) {
  auto run = startReady();
  const std::string a = R"({"cmd":"A"})", b = R"({"cmd":"B"})";
  replaceFile(commandFile(), a);
  ASSERT_TRUE(run->waitForFrames(1));
  replaceFile(commandFile(), b);
  ASSERT_TRUE(run->waitForFrames(2));
  replaceFile(commandFile(), a);
  ASSERT_TRUE(run->waitForFrames(3));

  replaceFile(commandFile(), a);  // the same bytes written again
  ASSERT_TRUE(ticksRead(run->hostPid(), a.size(), 2));
  fs::remove(commandFile());      // gone, then back with the same bytes
  std::this_thread::sleep_for(kTwoTicks);
  replaceFile(commandFile(), a);
  ASSERT_TRUE(ticksRead(run->hostPid(), a.size(), 2));
  replaceFile(commandFile(), "not json, sent as it is");
  ASSERT_TRUE(run->waitForFrames(4));
  release();
  expectCleanEnd(*run, stateFile(run->hostPid()));
  EXPECT_EQ(bodies(*run), (std::vector<std::string>{a, b, a, "not json, sent as it is"}));
}

TEST_F(HostTest, HostsOfOneBrowserEachGetTheirOwnMax) {
  auto first = startReady();
  auto second = startReady();
  int p1 = first->hostPid(), p2 = second->hostPid();
  ASSERT_GT(p1, 0);
  ASSERT_GT(p2, 0);
  replaceFile(commandFile(), R"({"cmd":"limit","maxByPid":{")" + std::to_string(p1) + R"(":3,")" +
                                 std::to_string(p2) + R"(":-7},"max":99})");
  ASSERT_TRUE(first->waitForFrames(1));
  ASSERT_TRUE(second->waitForFrames(1));
  release();
  expectCleanEnd(*first, stateFile(first->hostPid()));
  expectCleanEnd(*second, stateFile(second->hostPid()));
  EXPECT_EQ(bodies(*first), std::vector<std::string>{R"({"cmd":"limit","max":3})"});
  EXPECT_EQ(bodies(*second), std::vector<std::string>{R"({"cmd":"limit","max":-7})"});
}

TEST_F(HostTest, CommandOverTheBrowsersLimitIsHeldBack) {
  // The browsers accept at most 1 MiB from a host and end the connection on more. What
  // counts is the body that would go out, after the rewrite.
  auto run = startReady();
  const int pid = run->hostPid();
  const std::size_t limit = 1024 * 1024;
  const std::string fits = "\"" + std::string(limit - 2, 'f') + "\"";
  const std::string over = "\"" + std::string(limit - 1, 'o') + "\"";
  std::string shrinks = R"({"maxByPid":{")" + std::to_string(pid) + R"(":5)";
  // Long names keep the member count low: sanitizer builds rewrite slowly.
  for (int i = 0; shrinks.size() <= limit; ++i) shrinks += ",\"" + std::to_string(i) + std::string(200, 'n') + "\":0";
  shrinks += "}}";
  replaceFile(commandFile(), fits);
  ASSERT_TRUE(run->waitForFrames(1));
  replaceFile(commandFile(), over);
  ASSERT_TRUE(ticksRead(pid, over.size(), 2));
  replaceFile(commandFile(), shrinks);
  ASSERT_TRUE(run->waitForFrames(2, 30s));
  replaceFile(commandFile(), "go");
  ASSERT_TRUE(run->waitForFrames(3));
  release();
  expectCleanEnd(*run, stateFile(pid));
  EXPECT_EQ(bodies(*run), (std::vector<std::string>{fits, R"({"max":5})", "go"}));
}

TEST_F(HostTest, ConfigComesFirstAndNoCommandBeforeOneSecond) {
  fs::create_directories(exchange());
  replaceFile(commandFile(), "");
  auto run = startReady({{"ZT_TAB_IDLE_MIN", "15"}});
  ASSERT_TRUE(run->waitForFrames(1));
  replaceFile(commandFile(), "go");
  ASSERT_TRUE(run->waitForFrames(2));
  release();
  expectCleanEnd(*run, stateFile(run->hostPid()));
  std::vector<Frame> frames = run->frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].body, R"({"type":"config","idleMin":15})");
  EXPECT_EQ(frames[1].body, "go");
  // Measured from the peer's fork, which comes before the timer is armed.
  EXPECT_GE(frames[1].ms, 1000);
}

TEST_F(HostTest, OneTickASecondOverALongWindow) {
  // The command file is there from the start, so it is only recorded, and every tick
  // reads it whole: the bytes the host reads count its ticks. Over a long window a late
  // tick on a loaded machine still comes, and only a host stalled for whole seconds
  // loses one; a period of half or twice a second is far outside either bound.
  fs::create_directories(exchange());
  const std::string command(64 * 1024, 'c');
  replaceFile(commandFile(), command);
  auto run = startReady();
  const int pid = run->hostPid();
  ASSERT_TRUE(ticksRead(pid, command.size(), 1));
  const auto begin = std::chrono::steady_clock::now();
  const long long before = bytesRead(pid);
  std::this_thread::sleep_for(15500ms);
  const long long ticks = (bytesRead(pid) - before) / static_cast<long long>(command.size());
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  EXPECT_LE(ticks, seconds + 1) << "ticks in " << seconds << " s";
  EXPECT_GE(ticks, 0.75 * seconds - 1) << "ticks in " << seconds << " s";
  release();
  expectCleanEnd(*run, stateFile(pid));
  EXPECT_TRUE(run->frames().empty());
}

}  // namespace
}  // namespace tabbridge::testing
