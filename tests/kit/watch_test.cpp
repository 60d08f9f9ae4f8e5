// tab-bridge-ctl watch run as a program in a temporary HOME, beside real hosts under the
// test peer: the events it prints as hosts come, talk and go, and as commands change.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "channel/frame.h"
#include "tests/support/harness.h"

namespace tabbridge::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Only for the checks that a host's last message arrives whole: big enough to be
// written in several blocks.
std::string burstBody(unsigned seq) { return checkedBody(seq, 16 + (seq * 7919u) % 3000); }

json hostEvent(const std::string& browser, int pid) { return {{"event", "host"}, {"browser", browser}, {"pid", pid}}; }
json messageEvent(const std::string& browser, int pid, const json& message) {
  return {{"event", "message"}, {"browser", browser}, {"pid", pid}, {"message", message}};
}
json goneEvent(const std::string& browser, int pid, bool clean) {
  return {{"event", "gone"}, {"browser", browser}, {"pid", pid}, {"clean", clean}};
}
json commandEvent(const std::string& browser, bool forwarded = true) {
  return {{"event", "command"}, {"browser", browser}, {"forwarded", forwarded}};
}

// How long a peer waits for what the test does next. Only a test that has already
// failed lets it run out: the peers wait for conditions, never for a speed.
const std::string kPeerPatience = "600000";

// The pids of the processes whose parent is pid.
std::vector<int> childrenOf(int pid) {
  std::vector<int> children;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::vector<std::string> fields = statFields(entry.path() / "stat");
    if (fields.size() > 1 && fields[1] == std::to_string(pid)) children.push_back(std::stoi(name));
  }
  return children;
}

// User plus system CPU time of a process, in clock ticks.
long cpuTicks(int pid) {
  std::vector<std::string> fields = statFields(pid);
  if (fields.empty()) return -1;
  // Counted from the state, the third field: utime and stime are the 14th and 15th.
  return std::stol(fields.at(11)) + std::stol(fields.at(12));
}

class WatchTest : public ::testing::Test {
 protected:
  TempDir tmp;
  std::string home = tmp / "home";
  std::map<std::string, std::string> env{{"HOME", home}};
  std::string dir = home + "/Library/Application Support/Orvex/browsers";
  std::vector<std::unique_ptr<PeerRun>> peers;

  WatchTest() { fs::create_directories(home); }

  std::unique_ptr<PeerRun> watch(const std::vector<std::string>& args = {}) {
    std::vector<std::string> all = {"watch"};
    all.insert(all.end(), args.begin(), args.end());
    return std::make_unique<PeerRun>(TAB_BRIDGE_CTL_BINARY, all, env);
  }

  // Every line watch has printed, each parsed as JSON.
  static std::vector<json> events(PeerRun& run) {
    std::vector<json> parsed;
    for (const std::string& line : run.lines()) {
      json event = json::parse(line, nullptr, false);
      EXPECT_FALSE(event.is_discarded()) << line;
      parsed.push_back(event);
    }
    return parsed;
  }

  // Waits until watch has printed the event, among its lines from number `from` on;
  // fails, with what it printed, when watch ends without it, or prints nothing else
  // either for timeout: a burst on a loaded machine may take longer, but it keeps
  // printing. Woken by each new line, never polling, and each line is parsed once: a
  // burst prints thousands of them, and copying them all on every look starved the
  // thread that reads them.
  static ::testing::AssertionResult waitForEvent(PeerRun& run, const json& wanted,
                                                 std::chrono::milliseconds timeout = kPatience, std::size_t from = 0) {
    std::size_t checked = from;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    bool ended = false;
    while (!ended && std::chrono::steady_clock::now() < deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      const std::vector<std::string> more = run.linesAfter(checked, std::max(left, std::chrono::milliseconds(1)), &ended);
      if (!more.empty()) deadline = std::chrono::steady_clock::now() + timeout;
      for (const std::string& line : more) {
        ++checked;
        if (json::parse(line, nullptr, false) == wanted) return ::testing::AssertionSuccess();
      }
    }
    const std::vector<std::string> lines = run.lines();
    ::testing::AssertionResult failed = ::testing::AssertionFailure();
    failed << "no " << wanted.dump() << " among " << lines.size() << " lines" << (ended ? " (watch has ended)" : "")
           << "; the last:";
    for (std::size_t i = lines.size() > 8 ? lines.size() - 8 : 0; i < lines.size(); ++i) {
      failed << "\n  " << lines[i].substr(0, 200);
    }
    return failed << "\nstderr: " << run.errors();
  }

  // Stops or continues watch, and returns once the kernel says it has: a signal is
  // delivered some time after kill returns, and a watch still running would read the
  // events the row means to pile up.
  static ::testing::AssertionResult signalled(int pid, int signal) {
    if (kill(pid, signal) != 0) return ::testing::AssertionFailure() << "kill: " << std::strerror(errno);
    const bool stopping = signal == SIGSTOP;
    if (eventually([&] {
          std::vector<std::string> fields = statFields(pid);
          return !fields.empty() && (fields[0] == "T") == stopping;
        })) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "watch " << pid << (stopping ? " did not stop" : " did not go on");
  }

  // A host started by a peer that looks like the browser NAME to it.
  PeerRun& startHost(const std::string& browser, const std::vector<std::string>& actions) {
    // Installed once: a copy over a peer that runs would fail.
    const std::string relative = browser + ".app/Contents/MacOS/peer";
    const std::string peer = fs::exists(tmp / relative) ? tmp / relative : installPeer(tmp.path(), relative);
    std::vector<std::string> args = {hostBinary()};
    args.insert(args.end(), actions.begin(), actions.end());
    peers.push_back(std::make_unique<PeerRun>(peer, args, env));
    // Read now, with time to spare, so that later calls answer at once.
    peers.back()->hostPid(kPatience);
    return *peers.back();
  }

  int ctl(const std::vector<std::string>& args) {
    PeerRun run(TAB_BRIDGE_CTL_BINARY, args, env);
    int status = run.finish(kPatience);
    EXPECT_EQ(status, 0) << run.errors();
    return status;
  }

  // The pid of the one watch this test runs; -1 when there is none.
  static int watchProcess() {
    for (int child : childrenOf(getpid())) {
      std::optional<std::string> cmdline = readFile("/proc/" + std::to_string(child) + "/cmdline");
      if (cmdline && cmdline->find(std::string("watch") + '\0') != std::string::npos) return child;
    }
    return -1;
  }

  std::string stateFile(const std::string& browser, int pid) const {
    return dir + "/" + browser + "-" + std::to_string(pid) + ".json";
  }

  // Returns once watch follows the directory: a command file written from then on is an
  // event. Writes Ready.cmd anew until a command event for it is reported (one more may
  // follow).
  static ::testing::AssertionResult following(PeerRun& run, const std::string& dir) {
    int written = 0;
    const bool seen = eventually([&] {
      replaceFile(dir + "/Ready.cmd", std::to_string(++written));
      for (const std::string& line : run.lines()) {
        if (json::parse(line, nullptr, false) == commandEvent("Ready")) return true;
      }
      return false;
    }, kPatience);
    if (seen) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "no command event for Ready.cmd; stderr: " << run.errors();
  }

  // The events watch has printed but those for Ready.cmd.
  static std::vector<json> eventsButReady(PeerRun& run) {
    std::vector<json> kept;
    for (const json& event : events(run)) {
      if (event["browser"] != "Ready") kept.push_back(event);
    }
    return kept;
  }

  // The largest resident size the process has had, in KiB; -1 when it cannot be read.
  static long peakKb(int pid) {
    std::optional<std::string> status = readFile("/proc/" + std::to_string(pid) + "/status");
    if (!status) return -1;
    const std::size_t at = status->find("VmHWM:");
    return at == std::string::npos ? -1 : std::stol(status->substr(at + 6));
  }
};

TEST_F(WatchTest, ReportsHostMessageCommandAndGoneInOrderForTwoBrowsers) {
  fs::create_directories(dir);
  auto w = watch();
  // Alpha stores a message, forwards one command, stores another and ends cleanly;
  // Beta stores a message, forwards one command and is killed.
  const std::string go = tmp / "go";
  PeerRun& alpha = startHost("Alpha", {"send", R"({"n":1})", "wait-frames", "1", kPeerPatience, "send",
                                       R"({"n":2})", "wait-file", go, kPeerPatience});
  const int a = alpha.hostPid();
  ASSERT_GT(a, 0);
  ASSERT_TRUE(waitForEvent(*w, messageEvent("Alpha", a, {{"n", 1}})));
  PeerRun& beta = startHost("Beta", {"send", "[\"b\",1]", "wait-frames", "1", kPeerPatience, "wait-exit", kPeerPatience});
  const int b = beta.hostPid();
  ASSERT_GT(b, 0);
  ASSERT_TRUE(waitForEvent(*w, messageEvent("Beta", b, {"b", 1})));

  ctl({"send", "Alpha", R"({"cmd":1})"});
  ASSERT_TRUE(waitForEvent(*w, messageEvent("Alpha", a, {{"n", 2}})));
  ctl({"send", "Beta", R"({"cmd":1})"});
  ASSERT_TRUE(beta.waitForFrames(1, kPatience));
  ASSERT_TRUE(waitForEvent(*w, commandEvent("Beta")));
  kill(b, SIGKILL);
  ASSERT_TRUE(waitForEvent(*w, goneEvent("Beta", b, false)));
  writeFile(go, "");
  ASSERT_TRUE(waitForEvent(*w, goneEvent("Alpha", a, true)));
  EXPECT_EQ(alpha.finish(kPatience), 0);
  EXPECT_EQ(beta.finish(kPatience), 0);
  EXPECT_EQ(beta.hostEnd(), "signal 9");
  EXPECT_FALSE(fs::exists(stateFile("Alpha", a)));
  ASSERT_TRUE(fs::exists(stateFile("Beta", b)));

  // The application cleans up after Beta: that is no event. A last command marks the end.
  fs::remove(stateFile("Beta", b));
  const std::size_t before = w->lines().size();
  ctl({"send", "Alpha", R"({"cmd":2})"});
  ASSERT_TRUE(waitForEvent(*w, commandEvent("Alpha"), kPatience, before));
  const std::vector<json> expected = {
      hostEvent("Alpha", a), messageEvent("Alpha", a, {{"n", 1}}),
      hostEvent("Beta", b),  messageEvent("Beta", b, {"b", 1}),
      commandEvent("Alpha"), messageEvent("Alpha", a, {{"n", 2}}),
      commandEvent("Beta"),  goneEvent("Beta", b, false),
      goneEvent("Alpha", a, true), commandEvent("Alpha"),
  };
  EXPECT_EQ(events(*w), expected);
  // Compact: one object per line, no white space outside strings.
  EXPECT_EQ(w->lines().front(), R"({"event":"host","browser":"Alpha","pid":)" + std::to_string(a) + "}");
  EXPECT_EQ(w->errors(), "");
}

TEST_F(WatchTest, StartsWithWhatIsThere) {
  fs::create_directories(dir);
  // Before the hosts start, so Alpha's host only records it and waits for the next one.
  writeFile(dir + "/Alpha.cmd", R"({"old":1})");
  // Alpha runs until the test has seen all it wants: its end must not depend on how fast
  // the rest goes.
  const std::string go = tmp / "go";
  PeerRun& alpha = startHost("Alpha", {"send", R"({"n":1})", "wait-file", go, kPeerPatience});
  PeerRun& beta = startHost("Beta", {"send", "\"left\"", "wait-exit", kPeerPatience});
  const int a = alpha.hostPid(), b = beta.hostPid();
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  ASSERT_TRUE(eventually([&] { return fs::exists(stateFile("Alpha", a)) && fs::exists(stateFile("Beta", b)); }, kPatience));
  kill(b, SIGKILL);
  EXPECT_EQ(beta.finish(kPatience), 0);

  // A host that runs is a host with its message; a file left by a killed one is gone;
  // the command already there is old news.
  auto all = watch();
  ASSERT_TRUE(waitForEvent(*all, goneEvent("Beta", b, false)));
  auto onlyAlpha = watch({"--browser", "Alpha"});
  ASSERT_TRUE(waitForEvent(*onlyAlpha, messageEvent("Alpha", a, {{"n", 1}})));
  ctl({"send", "Beta", R"({"cmd":1})"});
  ctl({"send", "Alpha", R"({"cmd":1})"});
  ASSERT_TRUE(waitForEvent(*all, commandEvent("Alpha")));
  ASSERT_TRUE(waitForEvent(*onlyAlpha, commandEvent("Alpha")));
  EXPECT_EQ(events(*all), (std::vector<json>{hostEvent("Alpha", a), messageEvent("Alpha", a, {{"n", 1}}),
                                             goneEvent("Beta", b, false), commandEvent("Beta"),
                                             commandEvent("Alpha")}));
  EXPECT_EQ(events(*onlyAlpha), (std::vector<json>{hostEvent("Alpha", a), messageEvent("Alpha", a, {{"n", 1}}),
                                                   commandEvent("Alpha")}));
  writeFile(go, "");
  EXPECT_EQ(alpha.finish(kPatience), 0);
}

TEST_F(WatchTest, WaitsForTheDirectoryAndFollowsItWhenItIsRemovedAndMadeAgain) {
  // Not even the folders above the exchange directory exist yet.
  auto w = watch();
  const std::string go = tmp / "go";
  PeerRun& first = startHost("Alpha", {"send", R"({"n":1})", "wait-file", go, kPeerPatience});
  const int a = first.hostPid();
  ASSERT_GT(a, 0);
  ASSERT_TRUE(waitForEvent(*w, messageEvent("Alpha", a, {{"n", 1}})));
  writeFile(go, "");
  ASSERT_TRUE(waitForEvent(*w, goneEvent("Alpha", a, true)));
  EXPECT_EQ(first.finish(kPatience), 0);

  fs::remove_all(home + "/Library");
  // A command written into a directory made again is new.
  ctl({"send", "Alpha", R"({"cmd":1})"});
  ASSERT_TRUE(waitForEvent(*w, commandEvent("Alpha")));
  fs::remove_all(dir);
  PeerRun& second = startHost("Alpha", {"send", R"({"n":2})", "wait-file", go + "2", kPeerPatience});
  const int a2 = second.hostPid();
  ASSERT_GT(a2, 0);
  ASSERT_TRUE(waitForEvent(*w, messageEvent("Alpha", a2, {{"n", 2}})));
  writeFile(go + "2", "");
  ASSERT_TRUE(waitForEvent(*w, goneEvent("Alpha", a2, true)));
  EXPECT_EQ(second.finish(kPatience), 0);
  EXPECT_EQ(events(*w), (std::vector<json>{hostEvent("Alpha", a), messageEvent("Alpha", a, {{"n", 1}}),
                                           goneEvent("Alpha", a, true), commandEvent("Alpha"),
                                           hostEvent("Alpha", a2), messageEvent("Alpha", a2, {{"n", 2}}),
                                           goneEvent("Alpha", a2, true)}));
  EXPECT_EQ(w->errors(), "");
}

TEST_F(WatchTest, ABurstEndsWithEachHostsLastMessageAndNoPartOfOne) {
  constexpr unsigned kHosts = 4, kPerHost = 2500;
  writeFile(tmp / "stream", framedStream(kPerHost, burstBody));
  const std::string last = burstBody(kPerHost - 1);

  // Once followed as it comes, and once with watch stopped meanwhile, so that the
  // kernel's event queue runs over and watch must look at the whole directory again.
  for (const bool stopped : {false, true}) {
    SCOPED_TRACE(stopped ? "watch stopped during the burst" : "watch following the burst");
    fs::create_directories(dir);
    auto w = watch();
    std::vector<PeerRun*> hosts;
    std::vector<int> pids;
    const std::string go = tmp / (stopped ? "go-stopped" : "go");
    // watch is in place once it reports the first host.
    PeerRun& marker = startHost("Marker", {"send", "{}", "wait-file", go, kPeerPatience});
    ASSERT_TRUE(waitForEvent(*w, messageEvent("Marker", marker.hostPid(), json::object())));
    const int watchPid = watchProcess();
    ASSERT_GT(watchPid, 0);
    if (stopped) {
      ASSERT_TRUE(signalled(watchPid, SIGSTOP));
    }
    for (unsigned i = 0; i < kHosts; ++i) {
      hosts.push_back(
          &startHost("Burst" + std::to_string(i), {"raw-file", tmp / "stream", "wait-file", go, kPeerPatience}));
      pids.push_back(hosts.back()->hostPid());
      ASSERT_GT(pids.back(), 0);
    }
    if (stopped) {
      for (unsigned i = 0; i < kHosts; ++i) {
        ASSERT_TRUE(eventually([&] { return readFile(stateFile("Burst" + std::to_string(i), pids[i])) == last; }, kPatience));
      }
      ASSERT_TRUE(signalled(watchPid, SIGCONT));
    }
    for (unsigned i = 0; i < kHosts; ++i) {
      ASSERT_TRUE(waitForEvent(*w, messageEvent("Burst" + std::to_string(i), pids[i], last))) << i;
    }
    writeFile(go, "");
    for (unsigned i = 0; i < kHosts; ++i) {
      ASSERT_TRUE(waitForEvent(*w, goneEvent("Burst" + std::to_string(i), pids[i], true))) << i;
      EXPECT_EQ(hosts[i]->finish(kPatience), 0);
    }

    // Per host: one host event first, then messages in the order sent, each whole, the
    // last one last, and the clean end.
    std::map<int, std::vector<json>> byHost;
    for (const json& event : events(*w)) {
      if (event["browser"].get<std::string>().rfind("Burst", 0) == 0) byHost[event["pid"].get<int>()].push_back(event);
    }
    for (unsigned i = 0; i < kHosts; ++i) {
      const std::vector<json>& seen = byHost[pids[i]];
      ASSERT_GE(seen.size(), 3u) << i;
      EXPECT_EQ(seen.front()["event"], "host");
      EXPECT_EQ(seen.back(), goneEvent("Burst" + std::to_string(i), pids[i], true));
      EXPECT_EQ(seen[seen.size() - 2]["message"], last);
      int previous = -1;
      for (std::size_t k = 1; k + 1 < seen.size(); ++k) {
        ASSERT_EQ(seen[k]["event"], "message") << seen[k];
        const std::string body = seen[k]["message"].get<std::string>();
        ASSERT_TRUE(isCheckedBody(body, kPerHost)) << body.substr(0, 40);
        int seq = std::stoi(body.substr(0, 6));
        EXPECT_GT(seq, previous);
        previous = seq;
      }
    }
    EXPECT_EQ(marker.finish(kPatience), 0);
    EXPECT_EQ(w->errors(), "");
    fs::remove_all(home + "/Library");
  }
}

TEST_F(WatchTest, AfterTheEventQueueRunsOverEveryHostIsFoundByALookAtEverything) {
  // With watch stopped, more changes than the kernel queues for it, and only then a host
  // that stores its one message: its events are lost, so only the look at the whole
  // directory that an overflow calls for can find it.
  fs::create_directories(dir);
  auto w = watch();
  const std::string go = tmp / "go";
  PeerRun& marker = startHost("Marker", {"send", "{}", "wait-file", go, kPeerPatience});
  ASSERT_TRUE(waitForEvent(*w, messageEvent("Marker", marker.hostPid(), json::object())));
  const int watchPid = watchProcess();
  ASSERT_GT(watchPid, 0);
  ASSERT_TRUE(signalled(watchPid, SIGSTOP));
  // Read in one go: a sysctl file answers only a read at its start.
  long queued = 0;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queued;
  ASSERT_GT(queued, 0);
  // Two names in turn: the kernel merges an event only into an identical one before it.
  for (long i = 0; i <= queued; ++i) writeFile(dir + "/filler" + std::to_string(i % 2), std::to_string(i));
  PeerRun& late = startHost("Late", {"send", R"({"late":1})", "wait-file", go, kPeerPatience});
  const int pid = late.hostPid();
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(eventually([&] { return readFile(stateFile("Late", pid)) == R"({"late":1})"; }));
  ASSERT_TRUE(signalled(watchPid, SIGCONT));
  ASSERT_TRUE(waitForEvent(*w, hostEvent("Late", pid)));
  EXPECT_TRUE(waitForEvent(*w, messageEvent("Late", pid, {{"late", 1}})));
  writeFile(go, "");
  EXPECT_TRUE(waitForEvent(*w, goneEvent("Late", pid, true)));
  EXPECT_EQ(late.finish(kPatience), 0);
  EXPECT_EQ(marker.finish(kPatience), 0);
  EXPECT_EQ(w->errors(), "");
}

TEST_F(WatchTest, UsesNoCpuWhileNothingHappens) {
  fs::create_directories(dir);
  const std::string go = tmp / "go";
  PeerRun& alpha = startHost("Alpha", {"send", "{}", "wait-file", go, kPeerPatience});
  auto w = watch();
  ASSERT_TRUE(waitForEvent(*w, messageEvent("Alpha", alpha.hostPid(), json::object())));
  const int watchPid = watchProcess();
  ASSERT_GT(watchPid, 0);

  // A watcher that polled would spend time on every round; one that blocks spends none.
  const long before = cpuTicks(watchPid);
  std::this_thread::sleep_for(3s);
  const long after = cpuTicks(watchPid);
  ASSERT_GE(before, 0);
  EXPECT_LE(after - before, 2) << "clock ticks of CPU time in 3 idle seconds (" << sysconf(_SC_CLK_TCK) << " a second)";

  // And it still follows.
  writeFile(go, "");
  EXPECT_TRUE(waitForEvent(*w, goneEvent("Alpha", alpha.hostPid(), true)));
  EXPECT_EQ(alpha.finish(kPatience), 0);
}

// A reader such as head that leaves is how watch normally ends: status 0, whether watch
// waits for news then or is in the middle of writing a long start.
TEST_F(WatchTest, EndsWithStatusZeroWhenItsReaderLeaves) {
  struct Case {
    std::string name;
    int leftOver;  // state files of ended hosts: a "gone" line each at start
  };
  const Case cases[] = {{"idle", 0}, {"in the middle of its output", 3000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home + "/Library");
    fs::create_directories(dir);
    // Ids of no process, from the top of the range down: far more output than a pipe holds.
    int pid = 4194304;
    for (int made = 0; made < c.leftOver; --pid) {
      if (kill(pid, 0) != 0 && errno == ESRCH) {
        writeFile(stateFile("Left", pid), "{}");
        ++made;
      }
    }
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      close(out[1]);
      // As from a shell: a write to a pipe that nobody reads raises SIGPIPE.
      signal(SIGPIPE, SIG_DFL);
      setenv("HOME", home.c_str(), 1);
      execl(TAB_BRIDGE_CTL_BINARY, TAB_BRIDGE_CTL_BINARY, "watch", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    if (c.leftOver > 0) {
      // One line, as head -n 1 takes it, and then the reader is gone.
      char first[256];
      ASSERT_GT(read(out[0], first, sizeof first), 0);
      ASSERT_EQ(std::string(first, 5), "{\"eve");
    }
    close(out[0]);
    int status = 0;
    const bool ended = eventually([&] { return waitpid(child, &status, WNOHANG) == child; }, kPatience);
    if (!ended) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
    }
    EXPECT_TRUE(ended) << "watch still ran with no reader of its output";
    EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
  }
}

// One descriptor per running host: when the limit leaves too few, watch says so and
// ends, rather than taking the hosts it cannot follow for ended ones. The hosts store
// no message: watch knows a host only by its file and its process.
TEST_F(WatchTest, FollowsEveryHostOrSaysWhichItCannot) {
  fs::create_directories(dir);
  std::vector<int> pids;
  for (int i = 0; i < 15; ++i) {
    pids.push_back(startHost("Quiet", {"wait-exit", kPeerPatience}).hostPid());
    ASSERT_GT(pids.back(), 0);
    // Written after the process started, as a host's first message is.
    writeFile(stateFile("Stand", pids.back()), "{\"i\":" + std::to_string(i) + "}");
  }
  struct Case {
    int openFiles;  // ulimit -n
    bool followsAll;
  };
  for (const Case c : {Case{12, false}, Case{64, true}}) {
    SCOPED_TRACE("ulimit -n " + std::to_string(c.openFiles));
    PeerRun w("/bin/sh", {"-c", "ulimit -n " + std::to_string(c.openFiles) + " && exec \"$0\" watch",
                          TAB_BRIDGE_CTL_BINARY}, env);
    // Every host is reported either way: each file is read with one descriptor at a time.
    for (int i = 0; i < 15; ++i) {
      ASSERT_TRUE(waitForEvent(w, messageEvent("Stand", pids[i], {{"i", i}}))) << i;
    }
    if (c.followsAll) {
      const int last = pids.back();
      ASSERT_EQ(kill(last, SIGKILL), 0);
      ASSERT_TRUE(waitForEvent(w, goneEvent("Stand", last, false)));
      EXPECT_EQ(w.errors(), "");
      EXPECT_EQ(events(w).size(), 31u) << "a host, a message for each, and the one gone";
    } else {
      EXPECT_EQ(w.finish(kPatience), 1);
      EXPECT_NE(w.errors().find("cannot watch the end of host Stand "), std::string::npos) << w.errors();
      for (const json& event : events(w)) EXPECT_NE(event["event"], "gone") << event;
    }
  }
}

// No host stores a message of kInboundLengthLimit bytes or more; a file that large is
// reported as such and never read.
TEST_F(WatchTest, AStateFileLargerThanAnyMessageIsReportedNotRead) {
  fs::create_directories(dir);
  const int host = startHost("Quiet", {"wait-exit", kPeerPatience}).hostPid();
  ASSERT_GT(host, 0);
  const std::string big = stateFile("Big", host);
  {
    std::ofstream file(big);
  }
  fs::resize_file(big, 200 << 20);  // sparse: no disk space, and 200 MB to read
  auto w = watch();
  ASSERT_TRUE(waitForEvent(*w, json{{"event", "tooLarge"}, {"browser", "Big"}, {"pid", host}}));
  const int watchPid = watchProcess();
  ASSERT_GT(watchPid, 0);
  // The largest resident size it has had, in kB: far below the file's size.
  std::optional<std::string> status = readFile("/proc/" + std::to_string(watchPid) + "/status");
  ASSERT_TRUE(status);
  const std::size_t at = status->find("VmHWM:");
  ASSERT_NE(at, std::string::npos);
  EXPECT_LT(std::stol(status->substr(at + 6)), 100 * 1024) << status->substr(at, 30);
  EXPECT_EQ(events(*w), (std::vector<json>{hostEvent("Big", host),
                                           {{"event", "tooLarge"}, {"browser", "Big"}, {"pid", host}}}));
}

// A command over the browsers' limit is held back by every host; the event says so.
TEST_F(WatchTest, TellsWhetherTheHostsForwardACommand) {
  fs::create_directories(dir);
  const std::string go = tmp / "go";
  PeerRun& alpha = startHost("Alpha", {"send", "{}", "wait-file", go, kPeerPatience});
  const int a = alpha.hostPid();
  ASSERT_GT(a, 0);
  auto w = watch();
  ASSERT_TRUE(waitForEvent(*w, messageEvent("Alpha", a, json::object())));
  const std::string over = "{\"pad\":\"" + std::string(1024 * 1024, 'x') + "\"}";
  replaceFile(dir + "/Alpha.cmd", over);
  ASSERT_TRUE(waitForEvent(*w, commandEvent("Alpha", false)));
  ctl({"send", "Alpha", R"({"cmd":1})"});
  ASSERT_TRUE(waitForEvent(*w, commandEvent("Alpha", true)));
  ASSERT_TRUE(alpha.waitForFrames(1, kPatience));
  writeFile(go, "");
  EXPECT_EQ(alpha.finish(kPatience), 0);
  ASSERT_EQ(alpha.frames().size(), 1u);
  EXPECT_EQ(alpha.frames()[0].body, R"({"cmd":1})");
}

// The example of docs/integration.md, run as it stands against real hosts.
TEST_F(WatchTest, TheHostApplicationExampleInTheDocsWorks) {
  const std::string example = std::string(TAB_BRIDGE_SOURCE_DIR) + "/docs/examples/host_application.py";
  std::optional<std::string> code = readFile(example);
  std::optional<std::string> docs = readFile(std::string(TAB_BRIDGE_SOURCE_DIR) + "/docs/integration.md");
  ASSERT_TRUE(code && docs);
  EXPECT_NE(docs->find("```python\n" + *code + "```\n"), std::string::npos)
      << "docs/integration.md must quote " << example << " verbatim";

  fs::create_directories(dir);
  const std::string go = tmp / "go";
  // One host runs before the application starts, one starts after it; the second is killed.
  PeerRun& first =
      startHost("Alpha", {"send", R"({"n":1})", "wait-frames", "2", kPeerPatience, "wait-file", go, kPeerPatience});
  const int a1 = first.hostPid();
  ASSERT_GT(a1, 0);
  ASSERT_TRUE(eventually([&] { return fs::exists(stateFile("Alpha", a1)); }, kPatience));
  env["TAB_BRIDGE_CTL"] = TAB_BRIDGE_CTL_BINARY;
  PeerRun app("/usr/bin/env", {"python3", example}, env);
  ASSERT_TRUE(first.waitForFrames(1, kPatience)) << app.errors();
  PeerRun& second =
      startHost("Alpha", {"send", R"({"n":2})", "wait-frames", "1", kPeerPatience, "wait-exit", kPeerPatience});
  const int a2 = second.hostPid();
  ASSERT_GT(a2, 0);
  ASSERT_TRUE(second.waitForFrames(1, kPatience)) << app.errors();
  ASSERT_TRUE(first.waitForFrames(2, kPatience)) << app.errors();
  // Each new host got the current command, made new with the next sequence number.
  EXPECT_EQ(json::parse(first.frames()[0].body), (json{{"action", "limit"}, {"max", 30}, {"seq", 1}}));
  EXPECT_EQ(json::parse(first.frames()[1].body), (json{{"action", "limit"}, {"max", 30}, {"seq", 2}}));
  EXPECT_EQ(json::parse(second.frames()[0].body), (json{{"action", "limit"}, {"max", 30}, {"seq", 2}}));
  ASSERT_TRUE(eventually([&] { return app.lines().size() >= 2; }, kPatience));
  EXPECT_EQ(app.lines()[0], "Alpha " + std::to_string(a1) + ": {\"n\": 1}");
  EXPECT_EQ(app.lines()[1], "Alpha " + std::to_string(a2) + ": {\"n\": 2}");

  // The killed host's file is cleaned up by the application.
  kill(a2, SIGKILL);
  EXPECT_EQ(second.finish(kPatience), 0);
  EXPECT_TRUE(eventually([&] { return !fs::exists(stateFile("Alpha", a2)); }, kPatience)) << app.errors();
  writeFile(go, "");
  EXPECT_EQ(first.finish(kPatience), 0);
  EXPECT_EQ(app.errors(), "");

  // Its watch ends with it.
  int python = -1, watcher = -1;
  for (int child : childrenOf(getpid())) {
    std::optional<std::string> cmdline = readFile("/proc/" + std::to_string(child) + "/cmdline");
    if (cmdline && cmdline->find("host_application.py") != std::string::npos) python = child;
  }
  ASSERT_GT(python, 0);
  for (int child : childrenOf(python)) watcher = child;
  ASSERT_GT(watcher, 0);
  kill(python, SIGTERM);
  app.finish(kPatience);
  EXPECT_TRUE(eventually([&] { return !processAlive(watcher); }, kPatience));
}

// What is renamed in under the name of a command or state file but cannot be read as
// one (a looping link, a socket, a FIFO) is neither: no event, and watch goes on, as its
// look at start-up passes over the same files.
TEST_F(WatchTest, AFileItCannotReadIsNoEventAndNoEnd) {
  fs::create_directories(dir);
  auto w = watch();
  ASSERT_TRUE(following(*w, dir));
  struct Case {
    std::string name;  // in the exchange directory
    std::string kind;
  };
  const Case cases[] = {
      {"Loop.cmd", "looping link"}, {"Socket.cmd", "socket"}, {"Fifo.cmd", "FIFO"},
      {"Loop-1.json", "looping link"}, {"Socket-1.json", "socket"}, {"Fifo-1.json", "FIFO"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + ", a " + c.kind);
    const std::string made = tmp / "made";
    if (c.kind == "looping link") {
      fs::create_symlink(c.name, made);  // itself, once renamed
    } else if (c.kind == "FIFO") {
      ASSERT_EQ(mkfifo(made.c_str(), 0600), 0);
    } else {
      const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
      ASSERT_GE(fd, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      ASSERT_LT(made.size(), sizeof address.sun_path);
      made.copy(address.sun_path, made.size());
      ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
      close(fd);
    }
    ASSERT_EQ(rename(made.c_str(), (dir + "/" + c.name).c_str()), 0) << std::strerror(errno);
  }
  // Looked at after all of them: the event says watch is still there.
  replaceFile(dir + "/Alpha.cmd", R"({"cmd":1})");
  ASSERT_TRUE(waitForEvent(*w, commandEvent("Alpha"))) << w->errors();
  EXPECT_EQ(eventsButReady(*w), std::vector<json>{commandEvent("Alpha")});
  EXPECT_EQ(w->errors(), "");
  // A watch started now passes over the same files.
  auto again = watch();
  ASSERT_TRUE(following(*again, dir));
  EXPECT_EQ(again->errors(), "");
}

// A command file is compared with what was seen last through its whole length, and held
// in memory only up to a bound, whatever its size: a gigabyte is reported held back, as
// over the browsers' limit, without being held.
TEST_F(WatchTest, ACommandFileIsComparedWholeAndHeldWithinABound) {
  fs::create_directories(dir);
  auto w = watch();
  ASSERT_TRUE(following(*w, dir));
  const int watchPid = watchProcess();
  ASSERT_GT(watchPid, 0);
  const std::string a(64 * 1024, 'A'), b(64 * 1024, 'B');
  // The same length, different only after the first 64 KiB: a new command.
  replaceFile(dir + "/Alpha.cmd", a + b);
  ASSERT_TRUE(waitForEvent(*w, commandEvent("Alpha")));
  std::size_t before = w->lines().size();
  replaceFile(dir + "/Alpha.cmd", a + a);
  ASSERT_TRUE(waitForEvent(*w, commandEvent("Alpha"), kPatience, before));

  const std::string big = tmp / "big";
  {
    std::ofstream file(big);
  }
  fs::resize_file(big, std::uintmax_t{1} << 30);  // sparse: no disk space, and a GiB to read
  before = w->lines().size();
  ASSERT_EQ(rename(big.c_str(), (dir + "/Alpha.cmd").c_str()), 0);
  ASSERT_TRUE(waitForEvent(*w, commandEvent("Alpha", false), kPatience, before));
  before = w->lines().size();
  replaceFile(dir + "/Alpha.cmd", R"({"cmd":2})");
  ASSERT_TRUE(waitForEvent(*w, commandEvent("Alpha", true), kPatience, before));
  const long peak = peakKb(watchPid);
  ASSERT_GT(peak, 0);
  EXPECT_LT(peak, 64 * 1024) << "KiB at most resident, for a command file of 1 GiB";
  EXPECT_EQ(w->errors(), "");
}

// A command file over the read limit costs a bounded look per change, whatever its size:
// a sparse file of 64 GiB holds no other event back, and is read no further than a
// sample. Its very last byte is in the sample, even when the size is no whole number of
// words and the change keeps the file, its size and its time.
TEST_F(WatchTest, ALargeCommandFileIsLookedAtWithinABoundPerChange) {
  fs::create_directories(dir);
  auto w = watch();
  ASSERT_TRUE(following(*w, dir));
  const int watchPid = watchProcess();
  ASSERT_GT(watchPid, 0);

  const std::string huge = tmp / "huge";
  {
    std::ofstream file(huge);
  }
  fs::resize_file(huge, std::uintmax_t{64} << 30);
  const long long before = bytesRead(watchPid);
  ASSERT_GE(before, 0);
  std::size_t from = w->lines().size();
  ASSERT_EQ(rename(huge.c_str(), (dir + "/Alpha.cmd").c_str()), 0);
  replaceFile(dir + "/Beta.cmd", R"({"cmd":1})");
  ASSERT_TRUE(waitForEvent(*w, commandEvent("Beta"), kPatience, from));
  ASSERT_TRUE(waitForEvent(*w, commandEvent("Alpha", false), kPatience, from));
  EXPECT_LT(bytesRead(watchPid) - before, 16ll << 20) << "bytes read for a command file of 64 GiB";

  // 4 MiB and 5 bytes, then its last byte changed in place with its time set back.
  const std::string path = dir + "/Gamma.cmd";
  from = w->lines().size();
  writeFile(path, std::string((4u << 20) + 5, 'x'));
  ASSERT_TRUE(waitForEvent(*w, commandEvent("Gamma", false), kPatience, from));
  struct stat written {};
  ASSERT_EQ(stat(path.c_str(), &written), 0);
  from = w->lines().size();
  const int fd = open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, "y", 1, written.st_size - 1), 1);
  const struct timespec times[2] = {written.st_atim, written.st_mtim};
  ASSERT_EQ(futimens(fd, times), 0);
  ASSERT_EQ(close(fd), 0);
  ASSERT_TRUE(waitForEvent(*w, commandEvent("Gamma", false), kPatience, from));
  EXPECT_EQ(w->errors(), "");
}

// watch judges a host as list does: a process that runs no host program is no host,
// and a file time past 2262 is no time in the past.
TEST_F(WatchTest, AHostIsAProcessOfTheHostsProgramWhateverItsFileTime) {
  fs::create_directories(dir);
  PeerRun sleeper("/bin/sleep", {"600"}, env);
  const int host = startHost("Quiet", {"wait-exit", kPeerPatience}).hostPid();
  ASSERT_GT(host, 0);
  writeFile(stateFile("First", 1), "{}");
  writeFile(stateFile("Late", host), "{}");
  writeFile(stateFile("Sleep", sleeper.pid()), "{}");
  // 2400-01-01T00:00:00Z
  const struct timespec times[2] = {{13569465600, 0}, {13569465600, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, stateFile("Late", host).c_str(), times, 0), 0);
  auto w = watch();
  ASSERT_TRUE(following(*w, dir));
  kill(host, SIGKILL);
  ASSERT_TRUE(waitForEvent(*w, goneEvent("Late", host, false)));
  EXPECT_EQ(eventsButReady(*w),
            (std::vector<json>{goneEvent("First", 1, false), hostEvent("Late", host),
                               messageEvent("Late", host, json::object()), goneEvent("Sleep", sleeper.pid(), false),
                               goneEvent("Late", host, false)}));
  EXPECT_EQ(w->errors(), "");
}

TEST_F(WatchTest, RefusesWhatItDoesNotTake) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"watch", "--browser"}, {"watch", "Alpha"}, {"watch", "--json"}}) {
    PeerRun run(TAB_BRIDGE_CTL_BINARY, args, env);
    EXPECT_EQ(run.finish(kPatience), 2) << args.back();
    EXPECT_NE(run.errors().find("watch takes"), std::string::npos) << run.errors();
  }
}

}  // namespace
}  // namespace tabbridge::testing
