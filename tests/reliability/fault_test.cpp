// Faults from outside while the real host runs: the file system changes under it, the
// command path turns into something that is no file, the browser stops reading or
// hangs up, the host is killed. Every run must still end with status 0, nothing on
// standard error, no state file and no temporary file left (the fixture's TearDown
// checks the last one under HOME).

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

#include "channel/frame.h"
#include "tests/process/host_fixture.h"

namespace tabbridge::testing {
namespace {

namespace fs = std::filesystem;

// A memory figure of a process in KiB from /proc/<pid>/status ("VmRSS:", resident;
// "VmSize:", address space); -1 when it cannot be read.
long statusKiB(int pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
  }
  return -1;
}

long residentKiB(int pid) { return statusKiB(pid, "VmRSS:"); }

// Whether some thread of the process sleeps in a write to a pipe.
bool blockedInPipeWrite(int pid) {
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    // "pipe_write", or "anon_pipe_write" on newer kernels.
    std::optional<std::string> wchan = readFile(task.path() / "wchan");
    if (wchan && wchan->find("pipe_write") != std::string::npos) return true;
  }
  return false;
}

TEST_F(HostTest, ExchangeFolderChangedUnderTheHost) {
  struct Case {
    const char* name;
    std::function<void(const std::string& state)> change;
    std::function<void(const std::string& state)> undo;  // none: the change stays to the end
    bool needsPermissions;
  };
  const std::string ex = exchange();
  const std::vector<Case> cases = {
      {"folder removed", [&](auto&) { fs::remove_all(ex); },
       [&](auto&) { fs::create_directories(ex); }, false},
      {"folder read-only", [&](auto&) { fs::permissions(ex, fs::perms::owner_read | fs::perms::owner_exec); },
       [&](auto&) { fs::permissions(ex, fs::perms::owner_all); }, true},
      {"folder replaced by a file", [&](auto&) { fs::remove_all(ex); writeFile(ex, "in the way"); },
       [&](auto&) { fs::remove(ex); fs::create_directories(ex); }, false},
      {"state file replaced by a folder",
       [&](const std::string& state) { fs::remove(state); fs::create_directory(state); writeFile(state + "/inside", "x"); },
       nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Root writes through read-only folders: the browser, and so its host, then run as
    // an ordinary user who owns the folders.
    account = c.needsPermissions ? ordinaryAccountForRoot() : std::nullopt;
    if (account) giveTo(tmp.path(), *account);
    const std::string changed = tmp / "changed", undone = tmp / "undone";
    fs::remove(changed);
    fs::remove(undone);
    auto run = start({"send", "ready", "wait-file", changed, "send", "during", "wait-file", undone, "send", "after"});
    const int pid = run->hostPid();
    const std::string state = stateFile(pid);
    ASSERT_TRUE(fileBecomes(state, "ready"));

    c.change(state);
    writeFile(changed, "");
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(processAlive(pid));
    EXPECT_NE(readFile(state), "during");  // nowhere to store it

    if (c.undo) c.undo(state);
    writeFile(undone, "");
    if (c.undo) {
      EXPECT_TRUE(fileBecomes(state, "after"));
    } else {
      std::this_thread::sleep_for(300ms);
      EXPECT_TRUE(fs::is_directory(state));
    }
    release();
    expectCleanEnd(*run, state);
    fs::remove(go);
    fs::remove(commandFile());
  }
}

TEST_F(HostTest, CommandPathThatIsNoFileNeitherBlocksNorGrowsTheRelay) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> make;
  };
  const std::vector<Case> cases = {
      {"fifo", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }},
      {"folder", [](const std::string& p) { fs::create_directory(p); }},
      {"link to /dev/zero", [](const std::string& p) { fs::create_symlink("/dev/zero", p); }},
      {"sparse 8 GiB", [](const std::string& p) {
         writeFile(p, "");
         ASSERT_EQ(truncate(p.c_str(), off_t{8} << 30), 0);
       }},
  };
  // One browser per case, so the hosts run side by side with command files of their own.
  std::vector<std::unique_ptr<PeerRun>> runs;
  std::vector<int> pids;
  std::vector<long> before;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string name = "B" + std::to_string(i);
    runs.push_back(startAt(name + ".app/Contents/MacOS/" + name, {"send", "ready", "wait-file", go}));
    pids.push_back(runs.back()->hostPid());
    ASSERT_TRUE(fileBecomes(stateFile(pids[i], name), "ready")) << cases[i].name;
    before.push_back(residentKiB(pids[i]));
    cases[i].make(commandFile(name));
  }
  std::this_thread::sleep_for(kTwoTicks);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_TRUE(processAlive(pids[i]));
    const long after = residentKiB(pids[i]);
    EXPECT_GT(after, 0);
    EXPECT_LT(after - before[i], 16 * 1024) << "resident KiB before " << before[i] << ", after " << after;
    // The next real command still goes out: the main thread was not stuck in a read.
    const std::string name = "B" + std::to_string(i);
    fs::remove_all(commandFile(name));
    replaceFile(commandFile(name), R"({"cmd":"real"})");
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    ASSERT_TRUE(runs[i]->waitForFrames(1));
  }
  release();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    expectCleanEnd(*runs[i], stateFile(pids[i], "B" + std::to_string(i)));
    ASSERT_EQ(runs[i]->frames().size(), 1u);
    EXPECT_EQ(runs[i]->frames()[0].body, R"({"cmd":"real"})");
  }
}

TEST_F(HostTest, BrowserThatStopsReadingStillEndsTheHostAtOnce) {
  // Commands of about 100 KB, a new one every second: the 64 KiB pipe fills with the
  // first, and the main thread then sits in a write that nobody will ever take.
  auto run = startAt(browserApp, {"send", "ready", "stop-reading", "wait-file", tmp / "hang-up",
                                  "close-input", "wait-exit", "10000"});
  const int pid = run->hostPid();
  const std::string state = stateFile(pid);
  ASSERT_TRUE(fileBecomes(state, "ready"));
  bool blocked = false;
  for (int i = 0; i < 10 && !blocked; ++i) {
    replaceFile(commandFile(), R"({"cmd":")" + std::string(100000, static_cast<char>('a' + i)) + R"("})");
    blocked = eventually([&] { return blockedInPipeWrite(pid); }, 1100ms);
  }
  ASSERT_TRUE(blocked);
  replaceFile(commandFile(), R"({"cmd":"one more"})");
  std::this_thread::sleep_for(1100ms);
  writeFile(tmp / "hang-up", "");  // the peer closes stdin and waits at most 10 s
  expectCleanEnd(*run, state);
}

TEST_F(HostTest, NonBlockingPipesStillCarryWholeFrames) {
  // The browser's pipes are non-blocking, and the host shares their descriptions: stdin
  // has nothing at first, and stdout fills up while the browser does not read.
  auto run = startWith({"--nonblocking"}, {"sleep", "500", "send", "ready", "stop-reading", "wait-file",
                                          tmp / "resume", "resume-reading", "wait-frames", "2", "30000"});
  const int pid = run->hostPid();
  const std::string state = stateFile(pid);
  ASSERT_TRUE(fileBecomes(state, "ready"));
  const std::string a = "\"" + std::string(1000000, 'a') + "\"";
  const std::string b = "\"" + std::string(900000, 'b') + "\"";
  replaceFile(commandFile(), a);
  // Read by a tick, so its frame is under way into the pipe nobody reads.
  ASSERT_TRUE(ticksRead(pid, a.size(), 1));
  replaceFile(commandFile(), b);
  std::this_thread::sleep_for(kTwoTicks);
  writeFile(tmp / "resume", "");
  ASSERT_TRUE(run->waitForFrames(2, 30s)) << ::testing::PrintToString(run->lines());
  release();
  expectCleanEnd(*run, state);
  std::vector<Frame> frames = run->frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_TRUE(frames[0].body == a) << frames[0].body.size();
  EXPECT_TRUE(frames[1].body == b) << frames[1].body.size();
}

TEST_F(HostTest, StandardDescriptorsClosedAtStartAreOpenedOnDevNull) {
  // Otherwise the first file the host opens takes the number, and frames meant for the
  // browser land in it: a state file could hold frame bytes.
  writeFile(tmp / "stream", checkedStream(2000));
  auto run = startWith({"--close-fd", "1", "--close-fd", "2"}, {"send", "ready", "raw-file", tmp / "stream"});
  const int pid = run->hostPid();
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(eventually([&] { return fs::exists(stateFile(pid)); }));
  for (const char* fd : {"1", "2"}) {
    std::error_code ec;
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + fd, ec), "/dev/null") << fd;
  }
  for (int i = 0; i < 4; ++i) {
    replaceFile(commandFile(), R"({"cmd":)" + std::to_string(i) + "}");
    std::this_thread::sleep_for(600ms);
  }
  ASSERT_TRUE(eventually([&] { return readFile(stateFile(pid)) == streamBody(1999); }, 60s));
  release();
  expectCleanEnd(*run, stateFile(pid));

  // Without any standard descriptor the input has ended at once.
  auto none = startWith({"--close-fd", "0", "--close-fd", "1", "--close-fd", "2"}, {});
  ASSERT_GT(none->hostPid(), 0);
  release();
  expectCleanEnd(*none, stateFile(none->hostPid()));
}

TEST_F(HostTest, RunningOutOfMemoryInATickForwardsNothingAndLivesOn) {
#if TAB_BRIDGE_SANITIZED
  GTEST_SKIP() << "sanitizers reserve more address space than any limit this test can set";
#endif
  // A 280 MB command under an address-space limit: too large to read at all, or read
  // but with no room to rewrite it. Either way the tick forwards nothing and the host
  // goes on; the content counts as not yet seen, and later commands still go out.
  struct Case {
    const char* name;
    const char* limit;
  };
  const Case cases[] = {{"no room to read", "209715200"}, {"no room to rewrite", "524288000"}};
  std::string big = R"({"maxByPid":{"1":1},"pad":")";
  big.resize(280u << 20, 'p');
  big += "\"}";
  writeFile(tmp / "big", big);
  big.clear();
  big.shrink_to_fit();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = startWith({"--limit-as", c.limit}, {"send", "ready"});
    const int pid = run->hostPid();
    ASSERT_TRUE(fileBecomes(stateFile(pid), "ready"));
    fs::copy_file(tmp / "big", commandFile(), fs::copy_options::overwrite_existing);
    std::this_thread::sleep_for(kTwoTicks);
    EXPECT_TRUE(processAlive(pid));
    replaceFile(commandFile(), R"({"cmd":"small"})");
    // A tick may still be reading the 280 MB before it sees the small command; on a
    // machine short of page cache that read alone can take many seconds.
    ASSERT_TRUE(run->waitForFrames(1, 180s)) << ::testing::PrintToString(run->lines());
    release();
    expectCleanEnd(*run, stateFile(pid));
    ASSERT_EQ(run->frames().size(), 1u);
    EXPECT_EQ(run->frames()[0].body, R"({"cmd":"small"})");
    fs::remove(go);
    fs::remove(commandFile());
  }
}

TEST_F(HostTest, CommandUnderTheLimitWhoseRewriteRunsOutOfMemoryWaitsForRoom) {
#if TAB_BRIDGE_SANITIZED
  GTEST_SKIP() << "sanitizers reserve more address space than any limit this test can set";
#endif
  // Under the browsers' limit, but half a million values: reading it takes 1 MB, its tree
  // many times that. With the host's address space capped a little above what it uses,
  // the read fits and the rewrite does not. Sent as it came, the command would reach the
  // extension with "maxByPid" in it; it must wait, and go out rewritten once there is room.
  const std::string log = tmp / "trace.log";
  auto run = startReady({{"TAB_BRIDGE_LOG", log}});
  const int pid = run->hostPid();
  std::string values = "[0";
  while (values.size() < 1000000) values += ",0";
  values += "]";
  const std::string command = R"({"maxByPid":{")" + std::to_string(pid) + R"(":5},"values":)" + values + "}";
  const std::string expected = R"({"max":5,"values":)" + values + "}";
  const long used = statusKiB(pid, "VmSize:");
  ASSERT_GT(used, 0);
  // The soft limit only, so that it can be raised again.
  rlimit original{};
  ASSERT_EQ(prlimit(pid, RLIMIT_AS, nullptr, &original), 0);
  rlimit capped = original;
  capped.rlim_cur = static_cast<rlim_t>(used + 4096) * 1024;
  ASSERT_EQ(prlimit(pid, RLIMIT_AS, &capped, nullptr), 0);
  replaceFile(commandFile(), command);
  ASSERT_TRUE(ticksRead(pid, command.size(), 2));
  EXPECT_TRUE(processAlive(pid));
  EXPECT_EQ(run->frames().size(), 0u) << "sent while there was no room to rewrite it";
  const std::string skipped = "command of " + std::to_string(command.size()) + " bytes skipped: out of memory";
  EXPECT_NE(readFile(log).value_or("").find(skipped), std::string::npos) << readFile(log).value_or("");

  ASSERT_EQ(prlimit(pid, RLIMIT_AS, &original, nullptr), 0);
  ASSERT_TRUE(run->waitForFrames(1));
  release();
  expectCleanEnd(*run, stateFile(pid));
  ASSERT_EQ(run->frames().size(), 1u);
  EXPECT_TRUE(run->frames()[0].body == expected) << run->frames()[0].body.substr(0, 64);
}

TEST_F(HostTest, BrowserThatClosesStdoutThenStdinGetsACleanEnd) {
  auto run = start({"send", "ready", "close-output", "wait-file", tmp / "written", "send", "after"});
  const int pid = run->hostPid();
  const std::string state = stateFile(pid);
  ASSERT_TRUE(fileBecomes(state, "ready"));
  // The next tick writes into a pipe without a reader: with SIGPIPE ignored the write
  // just fails, and the host lives on until its input ends.
  const std::string command = R"({"cmd":"nobody reads this"})";
  replaceFile(commandFile(), command);
  // The second read comes after the first tick's write.
  ASSERT_TRUE(ticksRead(pid, command.size(), 2));
  EXPECT_TRUE(processAlive(pid));
  writeFile(tmp / "written", "");
  EXPECT_TRUE(fileBecomes(state, "after"));
  release();
  expectCleanEnd(*run, state);
}

TEST_F(HostTest, KilledInTheMiddleOfWritesLeavesOneCompleteEarlierBody) {
  writeFile(tmp / "stream", checkedStream(2000));
  // Killed at a few different moments of the stream.
  for (auto delay : {0ms, 7ms, 31ms}) {
    SCOPED_TRACE(delay.count());
    auto run = startAt(browserApp, {"raw-file", tmp / "stream", "wait-exit", "30000"});
    const int pid = run->hostPid();
    const std::string state = stateFile(pid);
    ASSERT_TRUE(eventually([&] { return fs::exists(state); }, 30s));
    std::this_thread::sleep_for(delay);
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    EXPECT_EQ(run->finish(), 0);
    EXPECT_EQ(run->hostEnd(), "signal 9");
    EXPECT_EQ(run->errors(), "");
    if (std::optional<std::string> left = readFile(state)) {
      EXPECT_TRUE(isCheckedBody(*left, 2000)) << left->substr(0, 32);
    }
    // A killed host cannot clean up after itself: its state file stays, and so may
    // the temporary file of the write it was in. This is the one case exempt from the
    // no-temporary-file check, so they go before the fixture's TearDown looks.
    fs::remove(state);
    for (const std::string& name : listDir(exchange())) {
      if (name.rfind(".tab-bridge-", 0) == 0) fs::remove(exchange() + "/" + name);
    }
  }
}

}  // namespace
}  // namespace tabbridge::testing

namespace tabbridge::testing {
namespace {

// Whether every thread of the process has stopped (SIGSTOP).
bool allThreadsStopped(int pid) {
  std::error_code ec;
  bool any = false;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::vector<std::string> fields = statFields(task.path() / "stat");
    if (fields.empty() || (fields[0] != "T" && fields[0] != "t")) return false;
    any = true;
  }
  return !ec && any;
}

TEST_F(HostTest, EndSignalWhileFramesStreamInLeavesNeitherStateNorTemporaryFile) {
  // Small bodies, many of them waiting in the pipe: the input thread spends most of its
  // time replacing the state file. The host is stopped until it is caught with a
  // temporary file beside the state file, and is sent the signal right there.
  const unsigned count = 100000;
  writeFile(tmp / "stream", framedStream(count, [](unsigned seq) { return checkedBody(seq, 16 + seq % 64); }));
  auto temporaryFileThere = [&] {
    for (const std::string& name : listDir(exchange())) {
      if (name.rfind(".tab-bridge-", 0) == 0) return true;
    }
    return false;
  };
  for (int signal : {SIGTERM, SIGHUP, SIGINT}) {
    SCOPED_TRACE(strsignal(signal));
    auto run = startAt(browserApp, {"raw-file", tmp / "stream", "wait-exit", "60000"});
    const int pid = run->hostPid();
    ASSERT_TRUE(eventually([&] { return fs::exists(stateFile(pid)); }, 30s));
    bool caught = false;
    for (int attempt = 0; attempt < 1000; ++attempt) {
      ASSERT_EQ(kill(pid, SIGSTOP), 0);
      ASSERT_TRUE(eventually([&] { return allThreadsStopped(pid); }, 30s));
      caught = temporaryFileThere();
      if (caught) break;
      kill(pid, SIGCONT);
      // Lets it run on for a while that varies, to stop it at another point.
      std::this_thread::sleep_for(std::chrono::microseconds(100 + attempt % 13 * 150));
    }
    ASSERT_TRUE(caught) << "never caught between a temporary file's creation and its rename";
    ASSERT_EQ(kill(pid, signal), 0);
    ASSERT_EQ(kill(pid, SIGCONT), 0);
    EXPECT_EQ(run->finish(), 0);
    EXPECT_EQ(run->hostEnd(), "exit 0");
    EXPECT_EQ(run->errors(), "");
    EXPECT_EQ(listDir(exchange()), std::vector<std::string>{});
    fs::remove_all(exchange());  // so that each signal shows its own result
  }
}

}  // namespace
}  // namespace tabbridge::testing
