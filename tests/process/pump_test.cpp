// Inbound frames land in the state file; the end of the input ends the process.

#include <atomic>
#include <cstdio>
#include <thread>

#include "tests/process/host_fixture.h"
#include "tests/support/input_endings.h"

namespace tabbridge::testing {
namespace {

namespace fs = std::filesystem;

// Feeds the host's input through a scripted peer and checks what reaches the state file, how the
// process ends and what the trace says about it. The latest whole body replaces the one before it,
// and the file is removed when the input ends or a length is refused. Since that removal wipes the
// evidence, contents are checked while the peer still waits for its go file, and later questions
// are answered from the trace. Further tests take the file or its folder away, or read it while it
// is being replaced.
TEST_F(HostTest, StateFileHoldsTheLatestBodyByteForByte) {
  struct Case {
    std::vector<std::string> actions;
    std::string state;
  };
  // An empty body must leave an empty file, which differs from a missing one. The hex case needs
  // the explicit length 5, since its first byte is zero and would end a C string at once.
  const std::vector<Case> cases = {
      {{"send", R"({"a":1})", "send", R"({"b":2})"}, R"({"b":2})"},
      {{"send", "first", "send", ""}, ""},
      {{"send-hex", "00ff0a0d80"}, std::string("\0\xff\n\r\x80", 5)},
      {{"send", "not json\n"}, "not json\n"},
  };
  std::vector<std::unique_ptr<PeerRun>> runs;
  std::vector<int> pids;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto actions = cases[i].actions;
    // Each host has its own go file, go0, go1 and so on. One shared file would end all the hosts
    // after the first check and remove the state files still to be compared.
    actions.insert(actions.end(), {"wait-file", go + std::to_string(i)});
    runs.push_back(startAt(browserApp, actions));
    pids.push_back(runs.back()->hostPid());
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_TRUE(fileBecomes(stateFile(pids[i]), cases[i].state)) << i;
    writeFile(go + std::to_string(i), "");
    expectCleanEnd(*runs[i], stateFile(pids[i]));
  }
}

TEST_F(HostTest, LargestAcceptedBodyIsStored) {
  // 1048575 is 2 to the 20th minus 1; one byte more is already refused, as the next test shows.
  // The body travels through a file because Linux does not accept a single argument this long.
  const std::string body(1048575, 'x');
  writeFile(tmp / "body", body);
  auto run = start({"send-file", tmp / "body"});
  EXPECT_TRUE(fileBecomes(stateFile(run->hostPid()), body, 20s));
  release();
  expectCleanEnd(*run, stateFile(run->hostPid()));
}

TEST_F(HostTest, RefusedLengthEndsTheProcessWithoutReadingTheBody) {
  // The browser keeps its end open: the length alone must end the host.
  for (const char* length : {"00001000", "ffffffff"}) {
    // The first message makes a state file, so the clean end has something to remove. wait-exit
    // keeps the input open meanwhile, so end of input cannot be what stops the host.
    auto run = startAt(browserApp, {"send", "kept until the end", "raw", length, "raw", "7b7d", "wait-exit", "10000"});
    expectCleanEnd(*run, stateFile(run->hostPid()));
    EXPECT_EQ(fs::exists(stateFile(run->hostPid())), false) << length;
  }
}

TEST_F(HostTest, InputEndingAnywhereEndsTheProcessCleanlyAndTheTraceSaysHow) {
  // The browser writes the input and closes its end; the trace tells what was stored and
  // why the input ended.
  const std::vector<InputEnding>& endings = inputEndings();
  for (std::size_t i = 0; i < endings.size(); ++i) {
    const InputEnding& ending = endings[i];
    SCOPED_TRACE(ending.name);
    const std::string input = tmp / ("input" + std::to_string(i)), log = tmp / ("trace" + std::to_string(i));
    writeFile(input, ending.input);
    auto run = startAt(browserApp, {"raw-file", input}, {{"TAB_BRIDGE_LOG", log}});
    ASSERT_GT(run->hostPid(), 0);
    expectCleanEnd(*run, stateFile(run->hostPid()));
    std::vector<std::string> stored, expected;
    for (const std::string& line : traceLines(log)) {
      if (line.find("message of ") != std::string::npos) stored.push_back(line.substr(line.find("message of ")));
    }
    for (const std::string& body : ending.stored) expected.push_back("message of " + std::to_string(body.size()) + " bytes stored");
    // Compares whole lists, so a missing, additional or reordered message fails as well as a wrong
    // size.
    EXPECT_EQ(stored, expected);
    const std::vector<std::string> lines = traceLines(log);
    ASSERT_FALSE(lines.empty());
    // With nothing stored there was no state file to remove, hence "absent" and a count of 0.
    const std::string end = "end: " + tracedEnd(ending.end) + "; " + std::to_string(ending.stored.size()) +
                            " messages stored; state file " + (ending.stored.empty() ? "absent" : "removed");
    EXPECT_NE(lines.back().find(end), std::string::npos) << lines.back();
  }
}

TEST_F(HostTest, CutBodyIsDroppedAndThePreviousMessageStays) {
  // 60 of 100 body bytes, then the input ends: the trace counts what was stored.
  const std::string log = tmp / "trace.log";
  // 64 hex is 100, the announced length, and 120 hex digits make the 60 bytes that follow.
  auto run = start({"send", "previous", "raw", "64000000" + std::string(120, 'f')}, {{"TAB_BRIDGE_LOG", log}});
  const int pid = run->hostPid();
  ASSERT_TRUE(fileBecomes(stateFile(pid), "previous"));
  release();
  expectCleanEnd(*run, stateFile(pid));
  const std::vector<std::string> lines = traceLines(log);
  std::vector<std::string> stored;
  for (const std::string& line : lines) {
    if (line.find("message of ") != std::string::npos) stored.push_back(line.substr(line.find("message of ")));
  }
  EXPECT_EQ(stored, std::vector<std::string>{"message of 8 bytes stored"});
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("end: the input ended inside a frame; 1 messages stored; state file removed"),
            std::string::npos)
      << lines.back();
}

TEST_F(HostTest, PumpKeepsReadingWhileTheStateFileCannotBeWritten) {
  auto run = start({"wait-file", tmp / "go0", "send", "lost", "wait-file", tmp / "go1", "send", "kept"});
  const std::string state = stateFile(run->hostPid());
  // The folder must have been made by the host before it is deleted; otherwise start-up could
  // create it afterwards and "lost" would be stored.
  ASSERT_TRUE(eventually([&] { return fs::exists(exchange()); }));
  fs::remove_all(exchange());
  writeFile(tmp / "go0", "");
  // A failed write leaves nothing to wait for, so the host just gets time to take the frame before
  // the folder returns.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(fs::exists(state));
  fs::create_directories(exchange());
  writeFile(tmp / "go1", "");
  EXPECT_TRUE(fileBecomes(state, "kept"));
  release();
  expectCleanEnd(*run, stateFile(run->hostPid()));
}

TEST_F(HostTest, StateFileRemovedBySomeoneElseComesBackWithTheNextFrame) {
  auto run = start({"send", "one", "wait-file", tmp / "go1", "send", "two"});
  const std::string state = stateFile(run->hostPid());
  ASSERT_TRUE(fileBecomes(state, "one"));
  // "two" is held back until the file is gone, so its arrival shows that the name was created anew
  // and not just an open file written to.
  fs::remove(state);
  writeFile(tmp / "go1", "");
  EXPECT_TRUE(fileBecomes(state, "two"));
  release();
  expectCleanEnd(*run, stateFile(run->hostPid()));
}

TEST_F(HostTest, ReaderNeverSeesAPartOrAMixture) {
  const unsigned count = 3000;
  writeFile(tmp / "stream", checkedStream(count));

  auto run = start({"wait-file", tmp / "go0", "raw-file", tmp / "stream"});
  const std::string state = stateFile(run->hostPid());
  std::atomic<bool> done = false;
  std::atomic<unsigned> reads = 0, bad = 0;
  std::thread reader([&] {
    while (!done) {
      // Before the first frame there is no file; such a read yields nothing and is not counted.
      if (std::optional<std::string> seen = readFile(state)) {
        ++reads;
        if (!isCheckedBody(*seen, count)) ++bad;
      }
    }
  });
  writeFile(tmp / "go0", "");
  // Body 2999 is the last of the 3000, so the reader has run alongside the whole stream. A failure
  // here must not leave the test early, because the thread still has to be joined.
  EXPECT_TRUE(fileBecomes(state, streamBody(count - 1), 60s));
  done = true;
  reader.join();
  // Zero bad reads would prove nothing if the reader had not seen the file at all.
  EXPECT_GT(reads.load(), 0u);
  EXPECT_EQ(bad.load(), 0u);
  release();
  expectCleanEnd(*run, stateFile(run->hostPid()));
}

}  // namespace
}  // namespace tabbridge::testing
