// The opt-in trace: one line per event of a whole session, never a message's or a
// command's content, and no effect at all when its file cannot be opened.

#include <thread>

#include "tests/process/host_fixture.h"

namespace tabbridge::testing {
namespace {

namespace fs = std::filesystem;

// Each step waits for its effect, in the state file, the frames or the count of bytes read, before
// the next one starts. That gives the events one order, so the trace can be compared line by line.
TEST_F(HostTest, TraceTellsTheWholeSessionWithoutContent) {
  const std::string log = tmp / "trace.log";
  fs::create_directories(exchange());
  // Written before the host starts, so these 3 bytes are only recorded; if they were forwarded,
  // the frame counts below would be one off.
  replaceFile(commandFile(), "old");
  auto run = start({"send", "secret message"}, {{"TAB_BRIDGE_LOG", log}, {"ZT_TAB_IDLE_MIN", "15"}});
  const int pid = run->hostPid();
  ASSERT_TRUE(fileBecomes(stateFile(pid), "secret message"));
  // Rewritten for this pid the body is {"max":3,"secret":"command"}, the 28 bytes the trace has to
  // name.
  const std::string rewritten = R"({"maxByPid":{")" + std::to_string(pid) + R"(":3},"secret":"command"})";
  replaceFile(commandFile(), rewritten);
  // The first frame is the config that ZT_TAB_IDLE_MIN brings about, the second the rewritten
  // command.
  ASSERT_TRUE(run->waitForFrames(2));
  // 1048576 letters and two quotes make 1048578 bytes, two over the limit. No frame comes of it,
  // so the next command is the third.
  const std::string over = "\"" + std::string(1024 * 1024, 'x') + "\"";
  replaceFile(commandFile(), over);
  // Seen by three ticks: the trace must tell it once, the content was not tried again.
  ASSERT_TRUE(ticksRead(pid, over.size(), 3));
  replaceFile(commandFile(), "plain secret");
  ASSERT_TRUE(run->waitForFrames(3));
  release();
  expectCleanEnd(*run, stateFile(pid));

  const std::string text = readFile(log).value_or("");
  std::vector<std::string> lines = traceLines(log);
  const std::string prefix = "tab-bridge[" + std::to_string(pid) + "] ";
  // The removal of gone hosts' files ends between ticks from the first on: its one line
  // falls among the commands' wherever the ticks fell.
  const std::string gone = prefix + R"(gone hosts of "Example Browser": 0 state files removed with their lock files, )"
                                    "0 lock files alone; 0 kept";
  std::erase_if(lines, [&](const std::string& line) {
    if (line.find(prefix + "gone hosts") == std::string::npos) return false;
    EXPECT_EQ(line.substr(line.find(prefix)), gone);
    return true;
  });
  // The difference of one shows that the line was there and came once; the erasing alone would
  // accept none or several.
  EXPECT_EQ(traceLines(log).size(), lines.size() + 1) << text;
  const std::vector<std::string> expected = {
      "start: parent \"" + tmp / browserApp + "\"; browser \"Example Browser\"",
      "exchange directory \"" + exchange() + "\": ready",
      "state file \"" + stateFile(pid) + "\"; command file \"" + commandFile() + "\"",
      R"(config: {"type":"config","idleMin":15} sent)",
      "command file holds 3 bytes at start: recorded, not sent",
      "lock file \"" + exchange() + "/.Example Browser-" + std::to_string(pid) + ".json.lock\": held",
      "message of 14 bytes stored",
      "command of " + std::to_string(rewritten.size()) + " bytes forwarded, rewritten to 28 bytes",
      "command of 1048578 bytes skipped: its body of 1048578 bytes is over the browsers' limit of 1048576",
      "command of 12 bytes forwarded unchanged",
      "end: end of input; 1 messages stored; state file removed",
  };
  // Has to stop here on a mismatch, since the loop uses one index for both lists.
  ASSERT_EQ(lines.size(), expected.size()) << text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // "2026-12-16T20:21:07.123Z tab-bridge[812] ..."
    EXPECT_EQ(lines[i].size() > 25 ? lines[i].substr(23, 2) : "", "Z ") << lines[i];
    std::size_t at = lines[i].find(prefix);
    ASSERT_NE(at, std::string::npos) << lines[i];
    // Compares only as many characters as the expected text has, so a line may go on after it.
    EXPECT_EQ(lines[i].substr(at + prefix.size(), expected[i].size()), expected[i]);
  }
  // The message and both forwarded commands contain this word, so a leak of any of them shows.
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
}

TEST_F(HostTest, TraceThatCannotBeOpenedChangesNothing) {
  const std::string log = tmp / "no such folder/trace.log";
  // No idle setting is passed, so the one frame awaited below is the command and not a config.
  auto run = start({"send", "hello"}, {{"TAB_BRIDGE_LOG", log}});
  const int pid = run->hostPid();
  ASSERT_TRUE(fileBecomes(stateFile(pid), "hello"));
  replaceFile(commandFile(), "go");
  ASSERT_TRUE(run->waitForFrames(1));
  release();
  expectCleanEnd(*run, stateFile(pid));
  EXPECT_FALSE(fs::exists(tmp / "no such folder"));
}

TEST_F(HostTest, TraceIntoTheBrowsersOwnPipesIsNoTrace) {
  // Written there, a trace line would be read as a frame: by the browser on our output,
  // by our own pump on our input.
  const std::vector<std::string> targets = {"/dev/stdout", "/proc/self/fd/1", "/dev/fd/1", "/dev/stdin",
                                            "/proc/self/fd/0"};
  std::vector<std::unique_ptr<PeerRun>> runs;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    // The hosts share one browser path and so one command file. The number in each message shows
    // that a state file holds what its own host was sent.
    runs.push_back(startAt(browserApp, {"send", "kept " + std::to_string(i), "wait-frames", "2", "30000"},
                           {{"TAB_BRIDGE_LOG", targets[i]}, {"ZT_TAB_IDLE_MIN", "15"}}));
  }
  // All messages must be stored before the command is written: content that a host finds at its
  // start is recorded, not sent.
  for (std::size_t i = 0; i < targets.size(); ++i) {
    EXPECT_TRUE(fileBecomes(stateFile(runs[i]->hostPid()), "kept " + std::to_string(i))) << targets[i];
  }
  replaceFile(commandFile(), "{\"to\":\"all\"}");
  for (std::size_t i = 0; i < targets.size(); ++i) {
    EXPECT_TRUE(runs[i]->waitForFrames(2, 30s)) << targets[i];
    std::vector<std::string> bodies;
    for (const Frame& frame : runs[i]->frames()) bodies.push_back(frame.body);
    // Compares the whole list, so an extra frame or a changed body fails as well as a missing one.
    EXPECT_EQ(bodies, (std::vector<std::string>{R"({"type":"config","idleMin":15})", R"({"to":"all"})"}))
        << targets[i];
    expectCleanEnd(*runs[i], stateFile(runs[i]->hostPid()));
  }
}

TEST_F(HostTest, VersionAndHelpAnswerAndTouchNothing) {
  struct Case {
    std::string arg;
    std::string firstLine;
  };
  const std::vector<Case> cases = {{"--version", "tab-bridge " TAB_BRIDGE_VERSION},
                                   {"--help", "usage: tab-bridge [--version | --help]"}};
  for (const Case& c : cases) {
    // Runs the host binary itself, without a peer between. finish() joins the readers, so lines()
    // and errors() are complete when they are checked.
    PeerRun run(hostBinary(), {c.arg}, {{"HOME", home}, {"TAB_BRIDGE_LOG", tmp / "trace.log"}});
    EXPECT_EQ(run.finish(), 0) << c.arg;
    ASSERT_FALSE(run.lines().empty()) << c.arg;
    EXPECT_EQ(run.lines()[0], c.firstLine);
    EXPECT_EQ(run.errors(), "");
  }
  // HOME and TAB_BRIDGE_LOG were both set, so a folder or trace file made by either run would show
  // here.
  EXPECT_TRUE(fs::is_empty(home));
  EXPECT_FALSE(fs::exists(tmp / "trace.log"));
}

}  // namespace
}  // namespace tabbridge::testing
