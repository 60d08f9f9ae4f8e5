// A real Chromium starts the built host for a real extension, and everything is checked
// through the exchange directory only, as the host application sees it.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/harness.h"

extern char** environ;

namespace tabbridge::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr char hostName[] = "com.orvex.tab_bridge";
// Follows from the public key in extension/manifest.json (only that half of the key pair
// was kept): base64 -d <<<"$key" | sha256sum | cut -c1-32 | tr 0-9a-f a-p
constexpr char extensionId[] = "eladpdibajjnhanfpcbogkbhlliemhij";
constexpr char idleMin[] = "2.5";
// Everything the test waits for together takes a few seconds; past this, something hangs.
constexpr auto hardLimit = 120s;

std::optional<std::string> chromiumOnPath() {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(start, end - start) + "/chromium";
    if (end > start && access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

// A file under /proc, read with plain read(2): the process may end while it is read,
// which an ifstream reports by throwing.
std::optional<std::string> readProcFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string bytes;
  char chunk[4096];
  ssize_t n;
  while ((n = read(fd, chunk, sizeof chunk)) > 0) bytes.append(chunk, static_cast<std::size_t>(n));
  close(fd);
  if (n < 0) return std::nullopt;
  return bytes;
}

std::optional<int> parentOf(int pid) {
  auto stat = readProcFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  std::size_t close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  int parent = 0;
  char state = 0;
  if (std::sscanf(stat->c_str() + close + 1, " %c %d", &state, &parent) != 2) return std::nullopt;
  return parent;
}

// Whether the process runs: it exists and is not a zombie. (The harness's processAlive
// reads with an ifstream, which throws when the process is reaped meanwhile.)
bool running(int pid) {
  auto stat = readProcFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  std::size_t close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] != 'Z';
}

std::string executableOf(int pid) {
  std::error_code ec;
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).native();
}

// The running processes whose environment holds this exact entry (a zombie shows none):
// with a HOME made for one run, the run's browser and all it started, however they
// detached (the crash handler makes its own session).
std::vector<int> processesWithEnvironmentEntry(const std::string& entry) {
  std::vector<int> pids;
  for (const auto& name : listDir("/proc")) {
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    int pid = std::stoi(name);
    if (pid == getpid()) continue;
    auto environment = readProcFile("/proc/" + name + "/environ");
    if (!environment) continue;
    std::size_t start = 0;
    while (start < environment->size()) {
      std::size_t end = environment->find('\0', start);
      if (end == std::string::npos) end = environment->size();
      if (environment->compare(start, end - start, entry) == 0) {
        pids.push_back(pid);
        break;
      }
      start = end + 1;
    }
  }
  return pids;
}

// The state files in a listing, by the host pid in their names.
std::set<int> statePids(const std::vector<std::string>& names) {
  std::set<int> pids;
  for (const auto& name : names) {
    constexpr std::string_view prefix = "chromium-", suffix = ".json";
    if (name.size() <= prefix.size() + suffix.size() || name.rfind(prefix, 0) != 0 ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
      continue;
    }
    std::string digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    if (digits.find_first_not_of("0123456789") == std::string::npos) pids.insert(std::stoi(digits));
  }
  return pids;
}

// One headless Chromium in a throw-away HOME, profile and TMPDIR, and every process it
// leads to. Whatever happens, nothing it started outlives the test: the browser dies with
// the test process, and the rest is ended by pid at the end or when the time is up.
class ChromiumRun {
 public:
  explicit ChromiumRun(const std::string& chromium) {
    fs::create_directories(home());
    fs::create_directories(profile() + "/NativeMessagingHosts");
    fs::create_directories(root_ / "tmp");
    // A copy, so that whatever the browser keeps beside an unpacked extension stays here.
    fs::copy(TAB_BRIDGE_TEST_EXTENSION, extension(), fs::copy_options::recursive);
    json manifest = {{"name", hostName},
                     {"description", "tab-bridge under test"},
                     {"path", hostBinary()},
                     {"type", "stdio"},
                     {"allowed_origins", {std::string("chrome-extension://") + extensionId + "/"}}};
    writeFile(profile() + "/NativeMessagingHosts/" + hostName + ".json", manifest.dump(2));
    // Orphans of the browser (its crash handler, a host left behind) become this process's
    // children rather than init's, so that they are reaped here.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    watchdog_ = std::thread([this] { watch(); });
    start(chromium);
  }

  ~ChromiumRun() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      finished_ = true;
    }
    done_.notify_all();
    watchdog_.join();
    stopEverything();
  }

  ChromiumRun(const ChromiumRun&) = delete;
  ChromiumRun& operator=(const ChromiumRun&) = delete;

  int pid() const { return pid_; }
  std::string home() const { return root_ / "home"; }
  std::string profile() const { return root_ / "profile"; }
  std::string extension() const { return root_ / "extension"; }
  std::string exchangeDir() const { return home() + "/Library/Application Support/Orvex/browsers"; }
  std::string log() const { return readFile(root_ / "chromium.log").value_or("(no log)"); }

  // Sends SIGTERM and waits for the browser to end; false if it did not in time.
  bool terminate(std::chrono::milliseconds timeout) {
    kill(pid_, SIGTERM);
    return reap(timeout);
  }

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

  void start(const std::string& chromium) {
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry = *e;
      if (entry.rfind("HOME=", 0) == 0 || entry.rfind("TMPDIR=", 0) == 0 || entry.rfind("ZT_", 0) == 0 ||
          entry.rfind("XDG_", 0) == 0 || entry.rfind("CHROMIUM_FLAGS=", 0) == 0) {
        continue;
      }
      environment.push_back(entry);
    }
    environment.push_back("HOME=" + home());
    // Otherwise every run leaves an org.chromium.Chromium.* folder in /tmp.
    environment.push_back("TMPDIR=" + (root_ / "tmp"));
    // The host inherits the browser's environment.
    environment.push_back(std::string("ZT_TAB_IDLE_MIN=") + idleMin);

    std::vector<std::string> args = {
        chromium, "--headless=new", "--no-sandbox", "--disable-gpu",
        // Without these the browser reaches for the network, which this machine refuses.
        "--disable-quic", "--no-first-run", "--disable-background-networking", "--disable-component-update",
        "--disable-sync",
        // Shows the service worker's console in the log.
        "--enable-logging=stderr", "--v=0", "--user-data-dir=" + profile(), "--load-extension=" + extension(),
        "about:blank"};
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string logPath = root_ / "chromium.log";
    pid_t parent = getpid();

    pid_ = fork();
    ASSERT_GE(pid_, 0) << "fork failed";
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(126);
      int in = open("/dev/null", O_RDONLY);
      int out = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (in < 0 || out < 0 || chdir(root_.path().c_str()) != 0) _exit(126);
      dup2(in, STDIN_FILENO);
      dup2(out, STDOUT_FILENO);
      dup2(out, STDERR_FILENO);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
  }

  bool reap(std::chrono::milliseconds timeout) {
    if (reaped_ || pid_ <= 0) return true;
    auto deadline = Clock::now() + timeout;
    while (waitpid(pid_, nullptr, WNOHANG) == 0) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    reaped_ = true;
    return true;
  }

  // The crash handler and the hosts end by themselves once the browser is gone; what does
  // not is killed.
  void stopEverything() {
    if (!reaped_ && pid_ > 0) {
      kill(pid_, SIGKILL);
      reap(10s);
    }
    eventually([&] { return descendants().empty(); }, 5s);
    for (int pid : descendants()) kill(pid, SIGKILL);
    eventually([&] { return descendants().empty(); }, 5s);
    while (waitpid(-1, nullptr, WNOHANG) > 0) continue;
  }

  void watch() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (done_.wait_for(lock, hardLimit, [&] { return finished_; })) return;
    std::cerr << "chromium_test: still running after " << hardLimit.count() << " s; the browser's log:\n"
              << log() << std::endl;
    stopEverything();
    std::error_code ec;
    fs::remove_all(root_.path(), ec);
    _exit(1);
  }
};

class ChromiumTest : public ::testing::Test {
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

  std::optional<json> state(int hostPid) {
    auto bytes = readFile(browser_->exchangeDir() + "/chromium-" + std::to_string(hostPid) + ".json");
    if (!bytes) return std::nullopt;
    json parsed = json::parse(*bytes, nullptr, false);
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
  json received(int hostPid, std::size_t count) {
    json last;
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

  void command(const json& body) { replaceFile(browser_->exchangeDir() + "/chromium.cmd", body.dump()); }

  std::string chromium_;
  std::optional<ChromiumRun> browser_;
};

TEST_F(ChromiumTest, ChromiumRunsTheHostForTheExtensionThroughTheExchangeDirectory) {
  browser_.emplace(chromium_);
  const int browserPid = browser_->pid();
  const json config = {{"type", "config"}, {"idleMin", std::stod(idleMin)}};

  // The extension connects at start: the browser starts the host, which names its state
  // file after the parent's executable, /usr/lib/chromium/chromium.
  const int first = newHost({}, 30s);
  ASSERT_GT(first, 0) << "no state file appeared in " << browser_->exchangeDir();
  EXPECT_EQ(parentOf(first), browserPid);
  EXPECT_EQ(executableOf(first), fs::canonical(hostBinary()).native());
  auto hello = state(first);
  ASSERT_TRUE(hello) << "the state file holds no JSON";
  EXPECT_EQ((*hello)["from"], "tab-bridge-test-extension") << hello->dump();
  EXPECT_EQ((*hello)["connection"], 1) << hello->dump();

  EXPECT_EQ(received(first, 1), json::array({config}));

  // The command reaches the extension rewritten for this host, and comes back as its report.
  command({{"type", "probe"},
           {"text", "grüße ✓"},
           {"maxByPid", {{std::to_string(first), 7}, {std::to_string(first + 1), 3}}}});
  EXPECT_EQ(received(first, 2), json::array({config, {{"type", "probe"}, {"text", "grüße ✓"}, {"max", 7}}}));

  // The extension lets go of the port and connects anew. The first host cleans up and
  // ends by itself: the browser kills it only 2 s after closing its input.
  command({{"disconnect", true}, {"reconnect", true}});
  ASSERT_TRUE(eventually([&] { return !statePids(listDir(browser_->exchangeDir())).count(first); }, 10s))
      << "the first host kept its state file after the extension disconnected";
  auto removed = Clock::now();
  ASSERT_TRUE(eventually([&] { return !running(first); }, 5s)) << "the first host still runs";
  auto lag = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - removed);
  // The browser's kill comes about 2 s after it closed the input, and the removal comes
  // right after that close: a host ending by itself is far below this line.
  EXPECT_LT(lag, 1500ms) << "the first host ended late, as if killed by the browser";
  std::cout << "The first host ended " << lag.count() << " ms after removing its state file." << std::endl;

  const int second = newHost({first}, 10s);
  ASSERT_GT(second, 0) << "the extension's second connection started no host";
  EXPECT_EQ(parentOf(second), browserPid);
  EXPECT_EQ(received(second, 1), json::array({config}));
  EXPECT_EQ(state(second).value_or(json())["connection"], 2);

  // Ending the browser ends the host it still runs, which leaves nothing behind.
  ASSERT_TRUE(browser_->terminate(15s)) << "chromium did not end after SIGTERM";
  EXPECT_TRUE(eventually([&] { return !running(second); }, 5s)) << "the second host outlived the browser";
  EXPECT_TRUE(eventually(
      [&] {
        for (int pid : browser_->descendants()) {
          if (executableOf(pid) == fs::canonical(hostBinary()).native()) return false;
        }
        return true;
      },
      5s))
      << "a host outlived the browser";
  EXPECT_EQ(listDir(browser_->exchangeDir()), std::vector<std::string>{"chromium.cmd"});
}

}  // namespace
}  // namespace tabbridge::testing
