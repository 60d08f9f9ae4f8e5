// The signals by which a browser's process group, a login or a user's kill end a host
// end it as the end of its input does.

#include <signal.h>

#include <cstring>

#include "tests/process/host_fixture.h"

namespace tabbridge::testing {
namespace {

TEST_F(HostTest, EndSignalRemovesTheStateFileAndEndsWithStatusZero) {
  const std::vector<int> signals = {SIGTERM, SIGHUP, SIGINT};
  std::vector<std::unique_ptr<PeerRun>> runs;
  for (std::size_t i = 0; i < signals.size(); ++i) {
    // The browser keeps the input open: only the signal can end the host.
    runs.push_back(startAt(browserApp, {"send", "ready", "wait-file", go, "60000"},
                           {{"TAB_BRIDGE_LOG", tmp / ("trace" + std::to_string(i))}}));
  }
  for (std::size_t i = 0; i < signals.size(); ++i) {
    const int pid = runs[i]->hostPid();
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(fileBecomes(stateFile(pid), "ready")) << strsignal(signals[i]);
    ASSERT_EQ(kill(pid, signals[i]), 0);
  }
  for (std::size_t i = 0; i < signals.size(); ++i) {
    SCOPED_TRACE(strsignal(signals[i]));
    const int pid = runs[i]->hostPid();
    ASSERT_TRUE(eventually([&] { return runs[i]->hostEnd() != ""; }, 30s));
    EXPECT_EQ(runs[i]->hostEnd(), "exit 0");
    EXPECT_FALSE(std::filesystem::exists(stateFile(pid)));
    release();
    expectCleanEnd(*runs[i], stateFile(pid));
  }
  EXPECT_EQ(listDir(exchange()), std::vector<std::string>{});
}

TEST_F(HostTest, EndSignalBeforeTheFirstMessageEndsWithStatusZero) {
  // The trace's line on the command file at start comes after the handler is in place.
  const std::string log = tmp / "trace";
  auto run = start({}, {{"TAB_BRIDGE_LOG", log}});
  const int pid = run->hostPid();
  ASSERT_TRUE(eventually([&] { return readFile(log).value_or("").find("at start") != std::string::npos; }));
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  ASSERT_TRUE(eventually([&] { return run->hostEnd() != ""; }, 30s));
  EXPECT_EQ(run->hostEnd(), "exit 0");
  release();
  expectCleanEnd(*run, stateFile(pid));
}

}  // namespace
}  // namespace tabbridge::testing
