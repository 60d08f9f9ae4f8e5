// tab-bridge-ctl watch run as a program in a temporary HOME, beside real hosts under the
// test peer: the events it prints as hosts come, talk and go, and as commands change.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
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
json commandEvent(const std::string& browser) { return {{"event", "command"}, {"browser", browser}}; }

// The pids of the processes whose parent is pid.
std::vector<int> childrenOf(int pid) {
  std::vector<int> children;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::optional<std::string> stat = readFile(entry.path() / "stat");
    if (!stat || stat->rfind(')') == std::string::npos) continue;
    std::istringstream rest(stat->substr(stat->rfind(')') + 1));
    std::string state;
    int parent = 0;
    rest >> state >> parent;
    if (parent == pid) children.push_back(std::stoi(name));
  }
  return children;
}

// User plus system CPU time of a process, in clock ticks.
long cpuTicks(int pid) {
  std::optional<std::string> stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return -1;
  std::istringstream rest(stat->substr(stat->rfind(')') + 2));
  std::vector<std::string> fields;
  for (std::string field; rest >> field;) fields.push_back(field);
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
  // fails, with what it printed, when it did not in time.
  static ::testing::AssertionResult waitForEvent(PeerRun& run, const json& wanted,
                                                 std::chrono::milliseconds timeout = 20s, std::size_t from = 0) {
    // Each line is parsed once; a burst prints thousands of them.
    std::size_t checked = from;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const std::vector<std::string> lines = run.lines();
      for (; checked < lines.size(); ++checked) {
        if (json::parse(lines[checked], nullptr, false) == wanted) return ::testing::AssertionSuccess();
      }
      if (std::chrono::steady_clock::now() > deadline) {
        ::testing::AssertionResult failed = ::testing::AssertionFailure();
        failed << "no " << wanted.dump() << " among " << lines.size() << " lines; the last:";
        for (std::size_t i = lines.size() > 8 ? lines.size() - 8 : 0; i < lines.size(); ++i) {
          failed << "\n  " << lines[i].substr(0, 200);
        }
        return failed << "\nstderr: " << run.errors();
      }
      std::this_thread::sleep_for(20ms);
    }
  }

  // A host started by a peer that looks like the browser NAME to it.
  PeerRun& startHost(const std::string& browser, const std::vector<std::string>& actions) {
    // Installed once: a copy over a peer that runs would fail.
    const std::string relative = browser + ".app/Contents/MacOS/peer";
    const std::string peer = fs::exists(tmp / relative) ? tmp / relative : installPeer(tmp.path(), relative);
    std::vector<std::string> args = {hostBinary()};
    args.insert(args.end(), actions.begin(), actions.end());
    peers.push_back(std::make_unique<PeerRun>(peer, args, env));
    return *peers.back();
  }

  int ctl(const std::vector<std::string>& args) {
    PeerRun run(TAB_BRIDGE_CTL_BINARY, args, env);
    int status = run.finish();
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
};

TEST_F(WatchTest, ReportsHostMessageCommandAndGoneInOrderForTwoBrowsers) {
  fs::create_directories(dir);
  auto w = watch();
  // Alpha stores a message, forwards one command, stores another and ends cleanly;
  // Beta stores a message, forwards one command and is killed.
  const std::string go = tmp / "go";
  PeerRun& alpha = startHost("Alpha", {"send", R"({"n":1})", "wait-frames", "1", "20000", "send", R"({"n":2})",
                                       "wait-file", go});
  const int a = alpha.hostPid();
  ASSERT_GT(a, 0);
  ASSERT_TRUE(waitForEvent(*w, messageEvent("Alpha", a, {{"n", 1}})));
  PeerRun& beta = startHost("Beta", {"send", "[\"b\",1]", "wait-frames", "1", "20000", "wait-exit", "30000"});
  const int b = beta.hostPid();
  ASSERT_GT(b, 0);
  ASSERT_TRUE(waitForEvent(*w, messageEvent("Beta", b, {"b", 1})));

  ctl({"send", "Alpha", R"({"cmd":1})"});
  ASSERT_TRUE(waitForEvent(*w, messageEvent("Alpha", a, {{"n", 2}})));
  ctl({"send", "Beta", R"({"cmd":1})"});
  ASSERT_TRUE(beta.waitForFrames(1));
  ASSERT_TRUE(waitForEvent(*w, commandEvent("Beta")));
  kill(b, SIGKILL);
  ASSERT_TRUE(waitForEvent(*w, goneEvent("Beta", b, false)));
  writeFile(go, "");
  ASSERT_TRUE(waitForEvent(*w, goneEvent("Alpha", a, true)));
  EXPECT_EQ(alpha.finish(), 0);
  EXPECT_EQ(beta.finish(), 0);
  EXPECT_EQ(beta.hostEnd(), "signal 9");
  EXPECT_FALSE(fs::exists(stateFile("Alpha", a)));
  ASSERT_TRUE(fs::exists(stateFile("Beta", b)));

  // The application cleans up after Beta: that is no event. A last command marks the end.
  fs::remove(stateFile("Beta", b));
  const std::size_t before = w->lines().size();
  ctl({"send", "Alpha", R"({"cmd":2})"});
  ASSERT_TRUE(waitForEvent(*w, commandEvent("Alpha"), 20s, before));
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
  PeerRun& alpha = startHost("Alpha", {"send", R"({"n":1})", "wait-frames", "1", "30000"});
  PeerRun& beta = startHost("Beta", {"send", "\"left\"", "wait-exit", "30000"});
  const int a = alpha.hostPid(), b = beta.hostPid();
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  ASSERT_TRUE(eventually([&] { return fs::exists(stateFile("Alpha", a)) && fs::exists(stateFile("Beta", b)); }));
  kill(b, SIGKILL);
  EXPECT_EQ(beta.finish(), 0);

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
  EXPECT_EQ(alpha.finish(), 0);
}

TEST_F(WatchTest, WaitsForTheDirectoryAndFollowsItWhenItIsRemovedAndMadeAgain) {
  // Not even the folders above the exchange directory exist yet.
  auto w = watch();
  const std::string go = tmp / "go";
  PeerRun& first = startHost("Alpha", {"send", R"({"n":1})", "wait-file", go});
  const int a = first.hostPid();
  ASSERT_GT(a, 0);
  ASSERT_TRUE(waitForEvent(*w, messageEvent("Alpha", a, {{"n", 1}})));
  writeFile(go, "");
  ASSERT_TRUE(waitForEvent(*w, goneEvent("Alpha", a, true)));
  EXPECT_EQ(first.finish(), 0);

  fs::remove_all(home + "/Library");
  // A command written into a directory made again is new.
  ctl({"send", "Alpha", R"({"cmd":1})"});
  ASSERT_TRUE(waitForEvent(*w, commandEvent("Alpha")));
  fs::remove_all(dir);
  PeerRun& second = startHost("Alpha", {"send", R"({"n":2})", "wait-file", go + "2"});
  const int a2 = second.hostPid();
  ASSERT_GT(a2, 0);
  ASSERT_TRUE(waitForEvent(*w, messageEvent("Alpha", a2, {{"n", 2}})));
  writeFile(go + "2", "");
  ASSERT_TRUE(waitForEvent(*w, goneEvent("Alpha", a2, true)));
  EXPECT_EQ(second.finish(), 0);
  EXPECT_EQ(events(*w), (std::vector<json>{hostEvent("Alpha", a), messageEvent("Alpha", a, {{"n", 1}}),
                                           goneEvent("Alpha", a, true), commandEvent("Alpha"),
                                           hostEvent("Alpha", a2), messageEvent("Alpha", a2, {{"n", 2}}),
                                           goneEvent("Alpha", a2, true)}));
  EXPECT_EQ(w->errors(), "");
}

TEST_F(WatchTest, ABurstEndsWithEachHostsLastMessageAndNoPartOfOne) {
  constexpr unsigned kHosts = 4, kPerHost = 2500;
  std::string stream;
  for (unsigned seq = 0; seq < kPerHost; ++seq) {
    const std::string body = burstBody(seq);
    auto field = encodeFrameLength(static_cast<std::uint32_t>(body.size()));
    stream.append(field.data(), field.size());
    stream += body;
  }
  writeFile(tmp / "stream", stream);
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
    PeerRun& marker = startHost("Marker", {"send", "{}", "wait-file", go});
    ASSERT_TRUE(waitForEvent(*w, messageEvent("Marker", marker.hostPid(), json::object())));
    const int watchPid = watchProcess();
    ASSERT_GT(watchPid, 0);
    if (stopped) kill(watchPid, SIGSTOP);
    for (unsigned i = 0; i < kHosts; ++i) {
      hosts.push_back(&startHost("Burst" + std::to_string(i), {"raw-file", tmp / "stream", "wait-file", go}));
      pids.push_back(hosts.back()->hostPid());
      ASSERT_GT(pids.back(), 0);
    }
    if (stopped) {
      for (unsigned i = 0; i < kHosts; ++i) {
        ASSERT_TRUE(eventually([&] { return readFile(stateFile("Burst" + std::to_string(i), pids[i])) == last; }, 60s));
      }
      kill(watchPid, SIGCONT);
    }
    for (unsigned i = 0; i < kHosts; ++i) {
      ASSERT_TRUE(waitForEvent(*w, messageEvent("Burst" + std::to_string(i), pids[i], last), 60s)) << i;
    }
    writeFile(go, "");
    for (unsigned i = 0; i < kHosts; ++i) {
      ASSERT_TRUE(waitForEvent(*w, goneEvent("Burst" + std::to_string(i), pids[i], true))) << i;
      EXPECT_EQ(hosts[i]->finish(), 0);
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
    EXPECT_EQ(marker.finish(), 0);
    EXPECT_EQ(w->errors(), "");
    fs::remove_all(home + "/Library");
  }
}

TEST_F(WatchTest, UsesNoCpuWhileNothingHappens) {
  fs::create_directories(dir);
  const std::string go = tmp / "go";
  PeerRun& alpha = startHost("Alpha", {"send", "{}", "wait-file", go});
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
  EXPECT_EQ(alpha.finish(), 0);
}

TEST_F(WatchTest, EndsWhenNobodyReadsItAnyMore) {
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    setenv("HOME", home.c_str(), 1);
    execl(TAB_BRIDGE_CTL_BINARY, TAB_BRIDGE_CTL_BINARY, "watch", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  close(out[0]);
  int status = 0;
  const bool ended = eventually([&] { return waitpid(child, &status, WNOHANG) == child; }, 10s);
  if (!ended) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
  }
  EXPECT_TRUE(ended) << "watch still ran with no reader of its output";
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
  PeerRun& first = startHost("Alpha", {"send", R"({"n":1})", "wait-frames", "2", "30000", "wait-file", go});
  const int a1 = first.hostPid();
  ASSERT_GT(a1, 0);
  ASSERT_TRUE(eventually([&] { return fs::exists(stateFile("Alpha", a1)); }));
  env["TAB_BRIDGE_CTL"] = TAB_BRIDGE_CTL_BINARY;
  PeerRun app("/usr/bin/env", {"python3", example}, env);
  ASSERT_TRUE(first.waitForFrames(1, 20s)) << app.errors();
  PeerRun& second = startHost("Alpha", {"send", R"({"n":2})", "wait-frames", "1", "30000", "wait-exit", "30000"});
  const int a2 = second.hostPid();
  ASSERT_GT(a2, 0);
  ASSERT_TRUE(second.waitForFrames(1, 20s)) << app.errors();
  ASSERT_TRUE(first.waitForFrames(2, 20s)) << app.errors();
  // Each new host got the current command, made new with the next sequence number.
  EXPECT_EQ(json::parse(first.frames()[0].body), (json{{"action", "limit"}, {"max", 30}, {"seq", 1}}));
  EXPECT_EQ(json::parse(first.frames()[1].body), (json{{"action", "limit"}, {"max", 30}, {"seq", 2}}));
  EXPECT_EQ(json::parse(second.frames()[0].body), (json{{"action", "limit"}, {"max", 30}, {"seq", 2}}));
  ASSERT_TRUE(eventually([&] { return app.lines().size() >= 2; }));
  EXPECT_EQ(app.lines()[0], "Alpha " + std::to_string(a1) + ": {\"n\": 1}");
  EXPECT_EQ(app.lines()[1], "Alpha " + std::to_string(a2) + ": {\"n\": 2}");

  // The killed host's file is cleaned up by the application.
  kill(a2, SIGKILL);
  EXPECT_EQ(second.finish(), 0);
  EXPECT_TRUE(eventually([&] { return !fs::exists(stateFile("Alpha", a2)); })) << app.errors();
  writeFile(go, "");
  EXPECT_EQ(first.finish(), 0);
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
  app.finish(10s);
  EXPECT_TRUE(eventually([&] { return !processAlive(watcher); }));
}

TEST_F(WatchTest, RefusesWhatItDoesNotTake) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"watch", "--browser"}, {"watch", "Alpha"}, {"watch", "--json"}}) {
    PeerRun run(TAB_BRIDGE_CTL_BINARY, args, env);
    EXPECT_EQ(run.finish(10s), 2) << args.back();
    EXPECT_NE(run.errors().find("watch takes"), std::string::npos) << run.errors();
  }
}

}  // namespace
}  // namespace tabbridge::testing
