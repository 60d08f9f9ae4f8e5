#pragma once

// A real headless Chromium for the browser tests: a throw-away HOME whose default
// profile holds the host manifests, the test extension loaded unpacked, and every
// process the browser leads to ended by the end of the run.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/harness.h"

namespace tabbridge::testing {

inline constexpr char hostName[] = "com.orvex.tab_bridge";
// The host the test extension tells when it cannot connect to hostName: the error
// message, in the state file of this second host.
inline constexpr char reportHostName[] = "com.orvex.tab_bridge_report";
// Follows from the public key in extension/manifest.json (only that half of the key pair
// was kept): base64 -d <<<"$key" | sha256sum | cut -c1-32 | tr 0-9a-f a-p
inline constexpr char extensionId[] = "eladpdibajjnhanfpcbogkbhlliemhij";
// What the hosts of every run get in ZT_TAB_IDLE_MIN.
inline constexpr char idleMin[] = "2.5";

// A file under /proc, read with plain read(2): the process may end while it is read.
std::optional<std::string> readProcFile(const std::string& path);
std::optional<int> parentOf(int pid);
// Whether the process runs: it exists and is not a zombie.
bool running(int pid);
std::string executableOf(int pid);
// The host pids in the names of the state files in a listing.
std::set<int> statePids(const std::vector<std::string>& names);

// A sound manifest for the host under name, naming the built tab-bridge and allowing
// the test extension.
nlohmann::json hostManifest(const std::string& name);

// One headless Chromium in a throw-away HOME, profile and TMPDIR, and every process it
// leads to. Whatever happens, nothing it started outlives the test: the browser dies with
// the test process, and the rest is ended by pid at the end or when the time is up.
class ChromiumRun {
 public:
  // Prepares the folders, the extension and the report host's manifest; start() runs
  // the browser once the test has put the host manifest it wants in place.
  ChromiumRun();
  ~ChromiumRun();
  ChromiumRun(const ChromiumRun&) = delete;
  ChromiumRun& operator=(const ChromiumRun&) = delete;

  void start(const std::string& chromium);

  int pid() const { return pid_; }
  std::string home() const { return root_ / "home"; }
  // Chromium's default profile folder under home(), where it reads per-user manifests.
  std::string profile() const { return home() + "/.config/chromium"; }
  std::string manifestPath(const std::string& name) const {
    return profile() + "/NativeMessagingHosts/" + name + ".json";
  }
  std::string extension() const { return root_ / "extension"; }
  std::string exchangeDir() const { return home() + "/Library/Application Support/Orvex/browsers"; }
  std::string log() const;

  // Sends SIGTERM and waits for the browser to end; false if it did not in time.
  bool terminate(std::chrono::milliseconds timeout);

  // The processes that run with this run's HOME: the browser while it runs, and every
  // process it led to.
  std::vector<int> descendants() const;

 private:
  TempDir root_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::mutex mutex_;
  std::condition_variable done_;
  bool finished_ = false;
  std::thread watchdog_;

  bool reap(std::chrono::milliseconds timeout);
  void stopEverything();
  void watch();
};

// Skips the test where chromium is missing, and fails it in CI, where it must run.
class ChromiumFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::string chromium_;
  std::optional<ChromiumRun> browser_;
};

}  // namespace tabbridge::testing
