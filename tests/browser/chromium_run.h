#pragma once

// A real headless Chromium with the test extension (extension/), for the tests that
// check what a browser does with the host: the run, its clean-up, and a fixture that
// reads the exchange directory as the host application does.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/harness.h"

namespace tabbridge::testing {

// The host name that the test extension connects to.
constexpr char kTestHostName[] = "com.orvex.tab_bridge";
// The host the test extension tells when it cannot connect to kTestHostName: the
// browser's error message, in the state file of this second host.
constexpr char kReportHostName[] = "com.orvex.tab_bridge_report";
// Follows from the public key in extension/manifest.json (only that half of the key pair
// was kept): base64 -d <<<"$key" | sha256sum | cut -c1-32 | tr 0-9a-f a-p
constexpr char kTestExtensionId[] = "eladpdibajjnhanfpcbogkbhlliemhij";
// What the browser passes on to the host in ZT_TAB_IDLE_MIN.
constexpr char kTestIdleMin[] = "2.5";
// Everything a test waits for together takes a few seconds; past this, something hangs.
constexpr auto kHardLimit = 120s;

std::optional<std::string> chromiumOnPath();
// A file under /proc, read with plain read(2): the process may end while it is read,
// which an ifstream reports by throwing.
std::optional<std::string> readProcFile(const std::string& path);
std::optional<int> parentOf(int pid);
// Whether the process runs: it exists and is not a zombie. (The harness's processAlive
// reads with an ifstream, which throws when the process is reaped meanwhile.)
bool running(int pid);
std::string executableOf(int pid);
// The running processes whose environment holds this exact entry (a zombie shows none):
// with a HOME made for one run, the run's browser and all it started, however they
// detached (the crash handler makes its own session).
std::vector<int> processesWithEnvironmentEntry(const std::string& entry);
// The state files in a listing, by the host pid in their names.
std::set<int> statePids(const std::vector<std::string>& names);

// A sound manifest for the host under name, naming that executable and allowing the
// test extension.
nlohmann::json hostManifest(const std::string& name, const std::string& executable);

// One headless Chromium in a throw-away HOME (its default profile folder in it) and
// TMPDIR, and every process it leads to. Whatever happens, nothing it started outlives
// the test: the browser dies with the test process, and the rest is ended by pid at the
// end or when the time is up.
class ChromiumRun {
 public:
  // Prepares the folders and the extension; nothing runs before start(), so that a test
  // can put the manifests it wants in place first (without any, the browser finds a
  // host only where it looks system-wide). giveUp runs when the time is up, before the
  // process ends without unwinding.
  explicit ChromiumRun(std::function<void()> giveUp = {});
  ~ChromiumRun();

  ChromiumRun(const ChromiumRun&) = delete;
  ChromiumRun& operator=(const ChromiumRun&) = delete;

  // Writes the per-user manifest for the host under name, naming executable.
  void registerHost(const std::string& name, const std::string& executable);
  void start(const std::string& chromium);

  int pid() const { return pid_; }
  std::string home() const { return root_ / "home"; }
  // Chromium's default profile folder, where it reads per-user manifests too, so that
  // what tab-bridge-ctl doctor checks is what the browser reads.
  std::string profile() const { return home() + "/.config/chromium"; }
  std::string manifestPath(const std::string& name) const {
    return profile() + "/NativeMessagingHosts/" + name + ".json";
  }
  std::string extension() const { return root_ / "extension"; }
  std::string exchangeDir() const { return home() + "/Library/Application Support/Orvex/browsers"; }
  std::string log() const { return readFile(root_ / "chromium.log").value_or("(no log)"); }

  // Sends SIGTERM and waits for the browser to end; false if it did not in time.
  bool terminate(std::chrono::milliseconds timeout);

  // The processes that run with this run's HOME: the browser while it runs, and every
  // process it led to.
  std::vector<int> descendants() const { return processesWithEnvironmentEntry("HOME=" + home()); }

 private:
  TempDir root_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::mutex mutex_;
  std::condition_variable done_;
  bool finished_ = false;
  std::thread watchdog_;
  std::function<void()> giveUp_;

  bool reap(std::chrono::milliseconds timeout);
  void stopEverything();
  void watch();
};

// Finds Chromium on PATH; skips the test without it, and fails it in CI, where
// scripts/setup installs it. Shows the browser's log when the test failed.
class ChromiumFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto found = chromiumOnPath();
    if (!found) {
      if (const char* ci = std::getenv("CI"); ci != nullptr && ci[0] != '\0') {
        FAIL() << "chromium is not installed; in CI scripts/setup installs it";
      }
      GTEST_SKIP() << "chromium is not installed; `scripts/setup --browser` installs it";
    }
    chromium_ = *found;
  }

  void TearDown() override {
    if (HasFailure() && browser_) std::cerr << "The browser's log:\n" << browser_->log() << std::endl;
    browser_.reset();
  }

  std::optional<nlohmann::json> state(int hostPid) {
    auto bytes = readFile(browser_->exchangeDir() + "/chromium-" + std::to_string(hostPid) + ".json");
    if (!bytes) return std::nullopt;
    nlohmann::json parsed = nlohmann::json::parse(*bytes, nullptr, false);
    if (parsed.is_discarded()) return std::nullopt;
    return parsed;
  }

  // Waits for a state file of a host not seen before and returns its pid; -1 if none came.
  int newHost(const std::set<int>& seen, std::chrono::milliseconds timeout) {
    int found = -1;
    eventually(
        [&] {
          for (int pid : statePids(listDir(browser_->exchangeDir()))) {
            if (!seen.count(pid)) found = pid;
          }
          return found > 0;
        },
        timeout);
    return found;
  }

  // Waits until the host's state file holds a report of the extension with at least
  // `count` received messages, and returns them.
  nlohmann::json received(int hostPid, std::size_t count) {
    nlohmann::json last;
    eventually(
        [&] {
          auto report = state(hostPid);
          if (!report || !report->contains("received") || !(*report)["received"].is_array()) return false;
          last = (*report)["received"];
          return last.size() >= count;
        },
        10s);
    return last;
  }

  void command(const nlohmann::json& body) { replaceFile(browser_->exchangeDir() + "/chromium.cmd", body.dump()); }

  std::string chromium_;
  std::optional<ChromiumRun> browser_;
};

}  // namespace tabbridge::testing
