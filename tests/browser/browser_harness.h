#pragma once

// What the real-browser tests and the package test share: looking at processes through
// /proc, a browser run that nothing outlives, and a fixture that finds the browser and
// reads and writes the exchange directory as the host application does. chromium_run.h
// puts Chromium and its test extension into it; firefox_test.cpp does so for Firefox.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/harness.h"

namespace tabbridge::testing {

// The host name that both test extensions connect to.
constexpr char kTestHostName[] = "com.orvex.tab_bridge";
// What the browser passes on to the host in ZT_TAB_IDLE_MIN, and the host to the
// extension in its config message.
constexpr char kTestIdleMin[] = "2.5";

// A file under /proc, read with plain read(2): the process may end while it is read,
// which an ifstream reports by throwing.
std::optional<std::string> readProcFile(const std::string& path);
std::optional<int> parentOf(int pid);
// Whether the process runs: it exists and is not a zombie. (The harness's processAlive
// reads with an ifstream, which throws when the process is reaped meanwhile.)
bool running(int pid);
std::string executableOf(int pid);
// The arguments after the program's own path; empty when the process is gone.
std::vector<std::string> argumentsOf(int pid);
std::string workingDirectoryOf(int pid);
// The running processes whose environment holds this exact entry (a zombie shows none).
std::vector<int> processesWithEnvironmentEntry(const std::string& entry);

// The state files of this browser in a listing, by the host pid in their names.
std::set<int> statePids(const std::vector<std::string>& names, const std::string& browser);

// argv as run in a mount namespace of its own in which each folder (a key of folders)
// shows the content of another (its value): the browser sees files there, such as a
// system-wide manifest or an administrator's policy, that no other process on the machine
// does. Needs root (canReplaceFolders); nothing outside the namespace changes.
std::vector<std::string> withFoldersReplaced(const std::map<std::string, std::string>& folders,
                                             const std::vector<std::string>& argv);
// Whether this process may do so; the reason when it may not.
std::optional<std::string> whyFoldersCannotBeReplaced();

// One browser in a throw-away HOME and TMPDIR, and every process it leads to. Whatever
// happens, nothing it started outlives the test: the browser dies with the test process,
// and the rest is ended at the end, or when the time is up.
class BrowserRun {
 public:
  // label names the browser in messages; nothing runs before start(), so that a test can
  // put the profile and the manifests it wants in place first. giveUp runs when the time
  // is up, before the process ends without unwinding (to undo what the test did outside
  // its folders). limit: how long everything the run does may take, past which
  // something hangs (a run that starts the browser many times needs more).
  explicit BrowserRun(std::string label, std::function<void()> giveUp = {},
                      std::chrono::seconds limit = std::chrono::seconds(120));
  ~BrowserRun();
  BrowserRun(const BrowserRun&) = delete;
  BrowserRun& operator=(const BrowserRun&) = delete;

  // Starts argv in a process group of its own, with stdout and stderr into log(), in the
  // folder root(), and with the test's environment without HOME, TMPDIR, XDG_* and ZT_*
  // and the entries that begin with a prefix in drop, plus HOME, TMPDIR and env.
  void start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
             const std::vector<std::string>& drop = {});

  int pid() const { return pid_; }
  std::string root() const { return root_.path(); }
  std::string home() const { return root_ / "home"; }
  std::string exchangeDir() const { return home() + "/Library/Application Support/Orvex/browsers"; }
  std::string log() const;
  // The trace of every host the browser starts (TAB_BRIDGE_LOG).
  std::string hostTrace() const { return root_ / "host-trace.log"; }

  // Sends SIGTERM and waits for the browser to end; false if it did not in time. The
  // browser may then be started again, on the same HOME.
  bool terminate(std::chrono::milliseconds timeout);

  // The processes that run with this run's HOME: the browser while it runs, and every
  // process it led to, however they detached (Chromium's crash handler makes its own
  // session).
  std::vector<int> descendants() const;

 private:
  std::string label_;
  TempDir root_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::mutex mutex_;
  std::condition_variable done_;
  bool finished_ = false;
  std::thread watchdog_;
  std::function<void()> giveUp_;
  std::chrono::seconds limit_;

  bool reap(std::chrono::milliseconds timeout);
  void stopEverything();
  void watch();
};

// A test of one browser: finds it on PATH (skipped where it is missing, failed in CI),
// and reads the host's state files and writes the browser's command file.
class BrowserTest : public ::testing::Test {
 protected:
  // program: the executable looked up on PATH; browser: the name the host gives the
  // browser, the stem of its state and command files.
  BrowserTest(std::string program, std::string browser);

  void SetUp() override;
  void TearDown() override;

  // The state file of this host as JSON; nothing while it is missing or no JSON.
  std::optional<nlohmann::json> state(int hostPid);
  std::optional<std::string> stateBytes(int hostPid);
  // The first report of the test extension in the exchange directory (its state files'
  // "from" is "tab-bridge-test-extension"): a connection, or the browser's message in
  // "error". Absent when none came in time.
  std::optional<nlohmann::json> extensionReport(std::chrono::milliseconds timeout);
  // Waits for a state file of a host not seen before and returns its pid; -1 if none came.
  int newHost(const std::set<int>& seen, std::chrono::milliseconds timeout);
  // Waits until the host's state file holds a report of the extension with at least
  // count received messages, and returns them.
  nlohmann::json received(int hostPid, std::size_t count);
  void command(const nlohmann::json& body);
  bool stateFileGone(int hostPid);
  // How the host said it ended in its trace ("end of input; 1 messages stored; state
  // file removed"); empty when it did not, as when a signal ended it.
  std::string hostEnd(int hostPid);
  // Whether no process of this run is the host any more, within timeout.
  bool noHostRemains(std::chrono::milliseconds timeout);

  std::string programName_;
  std::string browserName_;
  std::string program_;  // the full path found on PATH
  std::optional<BrowserRun> browser_;
  // BrowserRun's limit for the runs that prepareChromium and prepareFirefox make.
  std::chrono::seconds runLimit_{120};
};

}  // namespace tabbridge::testing
