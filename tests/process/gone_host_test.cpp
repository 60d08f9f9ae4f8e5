// A host killed without end of input (xdg-native-messaging-proxy answers a browser's Close
// with SIGKILL) cannot remove its state file; the next host of the browser removes it, and
// nothing that may belong to a live host or to someone else.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "tests/process/host_fixture.h"

namespace tabbridge::testing {
namespace {

namespace fs = std::filesystem;

// Above the largest pid_max Linux allows: no process ever has such an id.
constexpr int kNoPid = 4194304 + 1000;

// Each test lays out files that gone or live hosts could have left, either by really killing hosts
// or by writing the files itself, then starts one more host with a trace file. That host does its
// removal at a moment the test cannot see, so the tests wait for the trace line that ends it
// before they judge which files are still there.
class GoneHostTest : public HostTest {
 protected:
  const std::string proxy = "usr/libexec/xdg-native-messaging-proxy";
  const std::string origin = "chrome-extension://abcdefghijklmnopabcdefghijklmnop/";

  // Mirrors the name the host gives its lock file: the state file's name with a dot before it and
  // .lock after it, in the same folder. For pid 77, chromium-77.json has .chromium-77.json.lock
  // beside it.
  std::string lockFile(int pid, const std::string& browser = "chromium") const {
    return exchange() + "/." + browser + "-" + std::to_string(pid) + ".json.lock";
  }

  // A host that the stand-in proxy starts for a Chromium-family browser, so named chromium.
  std::unique_ptr<PeerRun> startThroughProxy(std::vector<std::string> actions,
                                             std::map<std::string, std::string> env = {}) {
    std::string peer = tmp / proxy;
    // Hosts in one test run at the same time from this one peer, and a running executable cannot
    // be overwritten, so it is installed only by the first call.
    if (!fs::exists(peer)) peer = installPeer(tmp.path(), proxy);
    // The origin has to come before the host's path, as an option of the peer. It is this argument
    // that makes the host call itself chromium instead of taking the proxy's name.
    actions.insert(actions.begin(), {"--arg", origin, hostBinary()});
    env.emplace("HOME", home);
    return std::make_unique<PeerRun>(peer, actions, env);
  }

  // Waits for the host's line that ends its removal of gone hosts' files.
  static bool removalEnded(const std::string& log) {
    // A log that does not exist yet reads as empty text, so the wait may begin before the host has
    // opened it.
    return eventually([&] { return readFile(log).value_or("").find("gone hosts of") != std::string::npos; });
  }
};

TEST_F(GoneHostTest, FilesOfAHostTheProxyKilledAreGoneOnceTheNextHostOfTheBrowserRuns) {
  const std::string goKill = tmp / "kill";
  // The kill has its own go file, so the test decides when it happens, after it has seen the files
  // on disk.
  auto killed = startThroughProxy({"send", "last words", "wait-file", goKill, "kill-host", "wait-exit"});
  // One more, killed before it stored anything: all it leaves is its lock file.
  const std::string goKillEarly = tmp / "kill early";
  auto early = startThroughProxy({"wait-file", goKillEarly, "kill-host", "wait-exit"});
  const int killedPid = killed->hostPid();
  const int earlyPid = early->hostPid();
  ASSERT_GT(killedPid, 0);
  ASSERT_GT(earlyPid, 0);
  ASSERT_TRUE(fileBecomes(stateFile(killedPid, "chromium"), "last words"));
  // This host is sent no message, so its lock file is the only sign that it has started far
  // enough. Killed sooner, it might leave nothing to remove.
  ASSERT_TRUE(eventually([&] { return fs::exists(lockFile(earlyPid)); }));
  writeFile(goKill, "");
  writeFile(goKillEarly, "");
  for (PeerRun* run : {killed.get(), early.get()}) {
    // Status 0 is the peer's own; the host's end is reported apart, and signal 9 proves that it
    // had no chance to tidy up.
    EXPECT_EQ(run->finish(), 0) << ::testing::PrintToString(run->lines());
    EXPECT_EQ(run->hostEnd(), "signal 9");
    EXPECT_EQ(run->errors(), "");
  }
  // What the host application sees until another host of the browser runs.
  EXPECT_EQ(readFile(stateFile(killedPid, "chromium")), "last words");
  EXPECT_TRUE(fs::exists(lockFile(killedPid)));
  EXPECT_TRUE(fs::exists(lockFile(earlyPid)));

  const std::string log = tmp / "trace";
  auto next = startThroughProxy({"send", "next", "wait-file", go}, {{"TAB_BRIDGE_LOG", log}});
  const int nextPid = next->hostPid();
  ASSERT_GT(nextPid, 0);
  // Polls for the three absences together, so no order of removal is assumed.
  EXPECT_TRUE(eventually([&] {
    return !fs::exists(stateFile(killedPid, "chromium")) && !fs::exists(lockFile(killedPid)) &&
           !fs::exists(lockFile(earlyPid));
  })) << ::testing::PrintToString(listDir(exchange()));
  EXPECT_TRUE(fileBecomes(stateFile(nextPid, "chromium"), "next"));
  EXPECT_TRUE(fs::exists(lockFile(nextPid)));
  ASSERT_TRUE(removalEnded(log));
  // The killed host left a state file with its lock, which gives the first 1; the early one left a
  // lock alone, which gives the second. The running host's own files must not count as kept, hence
  // 0.
  EXPECT_NE(readFile(log).value_or("").find(R"(gone hosts of "chromium": 1 state files removed with their lock )"
                                            "files, 1 lock files alone; 0 kept"),
            std::string::npos)
      << readFile(log).value_or("");
  release();
  expectCleanEnd(*next, stateFile(nextPid, "chromium"));
  // An empty folder also shows that the last host removed its own lock file, which expectCleanEnd
  // does not look at.
  EXPECT_EQ(listDir(exchange()), std::vector<std::string>{});
}

TEST_F(GoneHostTest, OnlyTheOwnRegularFilesOfGoneHostsOfTheBrowserGo) {
  const std::optional<Account> other = ordinaryAccountForRoot();
  fs::create_directories(exchange());
  const std::string outside = tmp / "outside";
  writeFile(outside, "not the host's");
  struct Row {
    std::string what;
    std::string browser;
    int pid;
    // Makes the state file and the lock file (either may stay missing).
    std::function<void(const std::string& state, const std::string& lock)> make;
    // What must exist after the removal. A file that the row never made is false here too, as the
    // lock in the row without one.
    bool stateStays;
    bool lockStays;
  };
  const auto plain = [](const std::string& state, const std::string& lock) {
    writeFile(state, "stale");
    writeFile(lock, "");
  };
  // Changes the owner of the path itself, never of a link's target. A failed ASSERT leaves only
  // this lambda, so the test still goes on to the next row.
  const auto chownTo = [&](const std::string& path) {
    ASSERT_EQ(lchown(path.c_str(), other->uid, other->gid), 0) << path;
  };
  // Each row has its own pid, so no two share a file. The chromium-beta row guards against
  // matching by prefix: chromium-beta-4195311.json also begins with "chromium-", but what follows
  // is not just a pid.
  std::vector<Row> rows = {
      {"a gone host's files", "chromium", kNoPid, plain, false, false},
      {"a gone host's lock file alone", "chromium", kNoPid + 1,
       [](const std::string&, const std::string& lock) { writeFile(lock, ""); }, false, false},
      {"no lock file beside it (a host that made none)", "chromium", kNoPid + 2,
       [](const std::string& state, const std::string&) { writeFile(state, "stale"); }, true, false},
      {"the pid of a live process", "chromium", static_cast<int>(getpid()), plain, true, true},
      {"a link as the state file", "chromium", kNoPid + 3,
       [&](const std::string& state, const std::string& lock) {
         fs::create_symlink(outside, state);
         writeFile(lock, "");
       },
       true, true},
      {"a link as the lock file", "chromium", kNoPid + 4,
       [&](const std::string& state, const std::string& lock) {
         writeFile(state, "stale");
         fs::create_symlink(tmp / "lock target", lock);
         writeFile(tmp / "lock target", "");
       },
       true, true},
      {"a folder as the state file", "chromium", kNoPid + 5,
       [](const std::string& state, const std::string& lock) {
         fs::create_directory(state);
         writeFile(lock, "");
       },
       true, true},
      {"another browser's", "firefox", kNoPid + 6, plain, true, true},
      {"a browser whose name begins like this one's", "chromium-beta", kNoPid + 7, plain, true, true},
  };
  if (other) {
    rows.push_back({"a state file of another account", "chromium", kNoPid + 8,
                    [&](const std::string& state, const std::string& lock) {
                      plain(state, lock);
                      chownTo(state);
                    },
                    true, true});
    rows.push_back({"a lock file of another account", "chromium", kNoPid + 9,
                    [&](const std::string& state, const std::string& lock) {
                      plain(state, lock);
                      chownTo(lock);
                    },
                    true, true});
  } else {
    std::cout << "no second account to own files: the rows of another account's files are left out\n";
  }
  // The files must be in place before the host starts, or its removal could pass before they
  // exist.
  for (const Row& row : rows) row.make(stateFile(row.pid, row.browser), lockFile(row.pid, row.browser));

  const std::string log = tmp / "trace";
  auto host = startThroughProxy({"send", "ready", "wait-file", go}, {{"TAB_BRIDGE_LOG", log}});
  const int pid = host->hostPid();
  ASSERT_GT(pid, 0);
  // Without this wait the rows whose files stay would pass even if the removal had not run yet.
  ASSERT_TRUE(removalEnded(log)) << readFile(log).value_or("");
  for (const Row& row : rows) {
    const std::string state = stateFile(row.pid, row.browser);
    const std::string lock = lockFile(row.pid, row.browser);
    // symlink_status looks at the link itself; plain exists would follow it and report on the
    // target instead.
    EXPECT_EQ(fs::exists(fs::symlink_status(state)), row.stateStays) << row.what << ": " << state;
    EXPECT_EQ(fs::exists(fs::symlink_status(lock)), row.lockStays) << row.what << ": " << lock;
  }
  // The link in the state file's place points here, so unchanged content shows that nothing was
  // done through the link.
  EXPECT_EQ(readFile(outside), "not the host's");
  EXPECT_EQ(readFile(stateFile(kNoPid + 4, "chromium")), "stale");
  EXPECT_TRUE(fileBecomes(stateFile(pid, "chromium"), "ready"));
  release();
  expectCleanEnd(*host, stateFile(pid, "chromium"));
  EXPECT_FALSE(fs::exists(lockFile(pid)));
}

// A host inside a sandbox writes its file under its pid in the sandbox's pid namespace.
// Here that pid is one that no process has outside, so the pid alone would call it gone.
TEST_F(GoneHostTest, ALiveHostInAnotherPidNamespaceKeepsItsFiles) {
  // Tries the very options used below, since making a pid namespace needs rights that many
  // accounts and containers lack.
  if (std::system("unshare --pid --fork --mount-proc true >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "unshare --pid --fork --mount-proc is not allowed here";
  }
  // Stays in force if the file cannot be opened, because a stream that failed to open leaves the
  // variable untouched.
  int pidMax = 32768;
  std::ifstream("/proc/sys/kernel/pid_max") >> pidMax;
  // The search goes down from here to the first pid without a process outside: with a maximum of
  // 32768 it starts at 32668.
  int sandboxPid = pidMax - 100;
  while (sandboxPid > 300 && processAlive(sandboxPid)) --sandboxPid;
  std::string peer = tmp / proxy;
  if (!fs::exists(peer)) peer = installPeer(tmp.path(), proxy);
  // A separate go file lets the sandboxed host end while the outside one is still running.
  const std::string goSandbox = tmp / "go sandbox";
  // The next pid in the new namespace is the host's: the shell execs the peer as pid 1.
  auto sandboxed = std::make_unique<PeerRun>(
      "/usr/bin/unshare",
      std::vector<std::string>{"--pid", "--fork", "--mount-proc", "/bin/sh", "-c",
                               "echo " + std::to_string(sandboxPid - 1) +
                                   " > /proc/sys/kernel/ns_last_pid && exec \"$0\" \"$@\"",
                               peer, "--arg", origin, hostBinary(), "send", "sandboxed", "wait-file", goSandbox},
      std::map<std::string, std::string>{{"HOME", home}});
  // The kernel hands out the number after ns_last_pid, so writing 32667 gives the host 32668. The
  // file names below are built from this number, so the test cannot go on without it.
  ASSERT_EQ(sandboxed->hostPid(), sandboxPid) << ::testing::PrintToString(sandboxed->lines()) << sandboxed->errors();
  ASSERT_TRUE(fileBecomes(stateFile(sandboxPid, "chromium"), "sandboxed"));
  ASSERT_TRUE(fs::exists(lockFile(sandboxPid)));
  // If a process outside had this pid, a check of the pid alone would keep the files too, and the
  // test would prove nothing.
  EXPECT_FALSE(processAlive(sandboxPid)) << "pid " << sandboxPid << " was taken outside meanwhile";

  const std::string log = tmp / "trace";
  // Shares HOME, and so the folder, with the sandboxed host, but runs in the test's own pid
  // namespace, where the sandboxed host's number means no process.
  auto outsider = startThroughProxy({"send", "outside", "wait-file", go}, {{"TAB_BRIDGE_LOG", log}});
  const int outsiderPid = outsider->hostPid();
  ASSERT_GT(outsiderPid, 0);
  ASSERT_TRUE(removalEnded(log)) << readFile(log).value_or("");
  EXPECT_EQ(readFile(stateFile(sandboxPid, "chromium")), "sandboxed");
  EXPECT_TRUE(fs::exists(lockFile(sandboxPid)));
  EXPECT_TRUE(fileBecomes(stateFile(outsiderPid, "chromium"), "outside"));

  writeFile(goSandbox, "");
  EXPECT_EQ(sandboxed->finish(), 0) << ::testing::PrintToString(sandboxed->lines());
  EXPECT_EQ(sandboxed->hostEnd(), "exit 0");
  EXPECT_EQ(sandboxed->errors(), "");
  // The sandboxed host still finds and removes its files under its inner pid, so surviving the
  // other host's removal did not upset its own ending.
  EXPECT_FALSE(fs::exists(stateFile(sandboxPid, "chromium")));
  EXPECT_FALSE(fs::exists(lockFile(sandboxPid)));
  release();
  expectCleanEnd(*outsider, stateFile(outsiderPid, "chromium"));
  EXPECT_EQ(listDir(exchange()), std::vector<std::string>{});
}

}  // namespace
}  // namespace tabbridge::testing
