#include "tests/browser/chromium_run.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

extern char** environ;

namespace tabbridge::testing {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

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


nlohmann::json hostManifest(const std::string& name, const std::string& executable) {
  return {{"name", name},
          {"description", "tab-bridge under test"},
          {"path", executable},
          {"type", "stdio"},
          {"allowed_origins", {std::string("chrome-extension://") + kTestExtensionId + "/"}}};
}

ChromiumRun::ChromiumRun(std::function<void()> giveUp) : giveUp_(std::move(giveUp)) {
  fs::create_directories(profile());
  fs::create_directories(root_ / "tmp");
  // A copy, so that whatever the browser keeps beside an unpacked extension stays here.
  fs::copy(TAB_BRIDGE_TEST_EXTENSION, extension(), fs::copy_options::recursive);
  // Orphans of the browser (its crash handler, a host left behind) become this process's
  // children rather than init's, so that they are reaped here.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  watchdog_ = std::thread([this] { watch(); });
}

void ChromiumRun::registerHost(const std::string& name, const std::string& executable) {
  fs::create_directories(profile() + "/NativeMessagingHosts");
  writeFile(manifestPath(name), hostManifest(name, executable).dump(2));
}
ChromiumRun::~ChromiumRun() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    finished_ = true;
  }
  done_.notify_all();
  watchdog_.join();
  stopEverything();
}

bool ChromiumRun::terminate(std::chrono::milliseconds timeout) {
  kill(pid_, SIGTERM);
  return reap(timeout);
}

void ChromiumRun::start(const std::string& chromium) {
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
  environment.push_back(std::string("ZT_TAB_IDLE_MIN=") + kTestIdleMin);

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

bool ChromiumRun::reap(std::chrono::milliseconds timeout) {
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
void ChromiumRun::stopEverything() {
  if (!reaped_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    reap(10s);
  }
  eventually([&] { return descendants().empty(); }, 5s);
  for (int pid : descendants()) kill(pid, SIGKILL);
  eventually([&] { return descendants().empty(); }, 5s);
  while (waitpid(-1, nullptr, WNOHANG) > 0) continue;
}

void ChromiumRun::watch() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (done_.wait_for(lock, kHardLimit, [&] { return finished_; })) return;
  std::cerr << "chromium_test: still running after " << kHardLimit.count() << " s; the browser's log:\n"
            << log() << std::endl;
  stopEverything();
  std::error_code ec;
  fs::remove_all(root_.path(), ec);
  if (giveUp_) giveUp_();
  _exit(1);
}

}  // namespace tabbridge::testing
