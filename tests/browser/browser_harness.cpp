/*
 * Runs a real browser in a throw-away home folder, finds its processes through /proc and reads the
 * state files its hosts leave there. Processes are tied to a run by the HOME entry in their
 * environment: start() sets it, and descendants() looks for it whatever group or session a process
 * has moved to. A watchdog thread shares only the finished flag, under a mutex, with the
 * destructor; whichever of the two ends the run goes through stopEverything(). The fixture's
 * readers poll the exchange directory with a time limit, and need browser_ to be set first.
 */
#include "tests/browser/browser_harness.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "bridge/exchange_names.h"
#include "platform/program_search.h"

extern char** environ;

namespace tabbridge::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Searching backwards from position 0 can match only there, so the rest of the text is not
// scanned.
bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

std::optional<std::string> readProcFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string bytes;
  char chunk[4096];
  // Declared outside the loop because its last value tells the end of the file (0) from a failed
  // read (-1). After a failure the bytes read so far are dropped, so a caller never takes part of
  // a file for the whole.
  ssize_t n;
  while ((n = read(fd, chunk, sizeof chunk)) > 0) bytes.append(chunk, static_cast<std::size_t>(n));
  close(fd);
  if (n < 0) return std::nullopt;
  return bytes;
}

std::optional<int> parentOf(int pid) {
  std::vector<std::string> fields = statFields(pid);
  if (fields.size() < 2) return std::nullopt;
  return std::stoi(fields[1]);
}

bool running(int pid) {
  std::vector<std::string> fields = statFields(pid);
  // Field 0 is the state letter and field 1 the parent's pid. A zombie keeps its entry in /proc
  // until it is reaped, hence the test for Z.
  return !fields.empty() && fields[0] != "Z";
}

std::string executableOf(int pid) {
  std::error_code ec;
  // The error code overload keeps a vanished process from throwing; the result is then an empty
  // path.
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).native();
}

std::vector<std::string> argumentsOf(int pid) {
  std::vector<std::string> args;
  auto cmdline = readProcFile("/proc/" + std::to_string(pid) + "/cmdline");
  if (!cmdline) return args;
  std::size_t start = 0;
  // Each argument ends in a NUL: "sh\0-c\0ls\0" gives sh, -c and ls, and start then equals the
  // size, 9, which ends the loop. An empty argument is kept as an empty string.
  while (start < cmdline->size()) {
    std::size_t end = cmdline->find('\0', start);
    if (end == std::string::npos) end = cmdline->size();
    args.push_back(cmdline->substr(start, end - start));
    start = end + 1;
  }
  if (!args.empty()) args.erase(args.begin());
  return args;
}

std::string workingDirectoryOf(int pid) {
  std::error_code ec;
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd", ec).native();
}

std::vector<int> processesWithEnvironmentEntry(const std::string& entry) {
  std::vector<int> pids;
  for (const auto& name : listDir("/proc")) {
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    int pid = std::stoi(name);
    // The caller is left out, since stopEverything() kills what this returns.
    if (pid == getpid()) continue;
    auto environment = readProcFile("/proc/" + name + "/environ");
    if (!environment) continue;
    std::size_t start = 0;
    while (start < environment->size()) {
      std::size_t end = environment->find('\0', start);
      if (end == std::string::npos) end = environment->size();
      // Compares the whole entry, not a prefix: HOME=/tmp/a does not match a process with
      // HOME=/tmp/ab. /proc shows the environment the process was started with, so one that
      // changes its own later is still found.
      if (environment->compare(start, end - start, entry) == 0) {
        pids.push_back(pid);
        break;
      }
      start = end + 1;
    }
  }
  return pids;
}

std::set<int> statePids(const std::vector<std::string>& names, const std::string& browser) {
  std::set<int> pids;
  for (const auto& name : names) {
    auto parsed = parseStateFileName(name);
    if (parsed && parsed->browser == browser) pids.insert(parsed->pid);
  }
  return pids;
}

std::vector<std::string> withFoldersReplaced(const std::map<std::string, std::string>& folders,
                                             const std::vector<std::string>& argv) {
  // unshare execs the shell, and the shell the browser: the browser keeps the pid that
  // BrowserRun started. Mounts made in a private namespace stay in it.
  std::vector<std::string> wrapped = {
      "/usr/bin/unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c",
      "set -e; while [ \"$1\" != -- ]; do mount --bind \"$2\" \"$1\"; shift 2; done; shift; exec \"$@\"", "sh"};
  // The script takes pairs up to the "--". With {/etc/x: /tmp/y} and argv {b, -v} the shell gets
  // /etc/x /tmp/y -- b -v: it binds /tmp/y over /etc/x, shifts by two, sees "--", drops it and
  // execs b -v. The mount point must exist already; under set -e a failed mount ends the shell
  // before the browser starts.
  for (const auto& [folder, content] : folders) {
    wrapped.push_back(folder);
    wrapped.push_back(content);
  }
  wrapped.push_back("--");
  wrapped.insert(wrapped.end(), argv.begin(), argv.end());
  return wrapped;
}

std::optional<std::string> whyFoldersCannotBeReplaced() {
  if (geteuid() != 0) return "replacing a system folder for the browser alone needs root (a mount namespace)";
  if (access("/usr/bin/unshare", X_OK) != 0) return "/usr/bin/unshare is missing";
  return std::nullopt;
}

BrowserRun::BrowserRun(std::string label, std::function<void()> giveUp, std::chrono::seconds limit)
    : label_(std::move(label)), giveUp_(std::move(giveUp)), limit_(limit) {
  fs::create_directories(home());
  fs::create_directories(root_ / "tmp");
  // Orphans of the browser (a crash handler, a host left behind) become this process's
  // children rather than init's, so that they are reaped here.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  // Started in the body, when every member is initialised: giveUp_ and limit_ are declared after
  // watchdog_, and the thread reads both. The time limit therefore counts from construction, not
  // from start().
  watchdog_ = std::thread([this] { watch(); });
}

BrowserRun::~BrowserRun() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    finished_ = true;
  }
  done_.notify_all();
  // The watchdog must be gone before the clean-up, so that two threads never run stopEverything()
  // at once.
  watchdog_.join();
  stopEverything();
}

std::string BrowserRun::log() const { return readFile(root_ / "browser.log").value_or("(no log)"); }

void BrowserRun::start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                       const std::vector<std::string>& drop) {
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    // The "=" confines a match to that one variable, while ZT_ and XDG_ take whole families.
    // Entries of drop are plain prefixes too: "PATH" would also drop PATH_X. What env adds is only
    // appended, so an inherited variable it is to replace has to be dropped here.
    bool dropped = startsWith(entry, "HOME=") || startsWith(entry, "TMPDIR=") || startsWith(entry, "ZT_") ||
                   startsWith(entry, "XDG_") || startsWith(entry, "TAB_BRIDGE_LOG=");
    for (const auto& prefix : drop) dropped = dropped || startsWith(entry, prefix);
    if (!dropped) environment.push_back(entry);
  }
  environment.push_back("HOME=" + home());
  // Otherwise the browser leaves its temporary folders in /tmp.
  environment.push_back("TMPDIR=" + (root_ / "tmp"));
  // The host inherits the browser's environment: every host of the run traces into one
  // file, which tells how each of them ended.
  environment.push_back("TAB_BRIDGE_LOG=" + hostTrace());
  for (const auto& [name, value] : env) environment.push_back(name + "=" + value);

  std::vector<std::string> args = argv;
  // Both arrays point into args and environment, which must not change until execve. They are
  // built before the fork because the watchdog makes this process multithreaded, and the child of
  // such a process should not allocate memory.
  std::vector<char*> argp, envp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string logPath = root_ / "browser.log";
  pid_t parent = getpid();

  // A run may start its browser again once it has ended (terminate).
  reaped_ = false;
  pid_ = fork();
  ASSERT_GE(pid_, 0) << "fork failed";
  if (pid_ == 0) {
    // Survives execve, and fires when the thread that called start() ends, so that thread has to
    // live as long as the browser is needed. If the parent died before this call no signal would
    // come; the comparison with the pid taken before the fork catches that.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(126);
    // A group of its own, so that the browser's helpers, which stay in it, can be
    // ended at once.
    setpgid(0, 0);
    int in = open("/dev/null", O_RDONLY);
    // Truncated at each start, so after a restart log() shows only the latest browser's output.
    int out = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || chdir(root_.path().c_str()) != 0) _exit(126);
    dup2(in, STDIN_FILENO);
    dup2(out, STDOUT_FILENO);
    dup2(out, STDERR_FILENO);
    execve(argp[0], argp.data(), envp.data());
    // Reached only when execve failed; 126 above means that the set-up before it did. _exit skips
    // the exit handlers and buffers copied from the test process.
    _exit(127);
  }
  // Set from both sides, so that the group exists before anything here signals it.
  setpgid(pid_, pid_);
}

bool BrowserRun::terminate(std::chrono::milliseconds timeout) {
  kill(pid_, SIGTERM);
  return reap(timeout);
}

std::vector<int> BrowserRun::descendants() const { return processesWithEnvironmentEntry("HOME=" + home()); }

bool BrowserRun::reap(std::chrono::milliseconds timeout) {
  // True also when nothing was started or the browser was reaped before. Once reaped, its pid may
  // go to another process, so reaped_ also keeps stopEverything() from sending SIGKILL to it.
  if (reaped_ || pid_ <= 0) return true;
  auto deadline = Clock::now() + timeout;
  // 0 means still running. Anything else ends the wait, including -1 when there is no such child
  // left to collect.
  while (waitpid(pid_, nullptr, WNOHANG) == 0) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  reaped_ = true;
  return true;
}

// The helpers and the hosts end by themselves once the browser is gone; what does not
// is killed.
void BrowserRun::stopEverything() {
  if (pid_ <= 0) return;
  if (!reaped_) {
    kill(pid_, SIGKILL);
    reap(10s);
  }
  // A zombie shows no environment, so an empty list means that nothing runs, not that all is
  // reaped; the last loop collects what is left. It takes any ended child of the test process, not
  // only this run's.
  eventually([&] { return descendants().empty(); }, 5s);
  // The group outlives its leader while a member runs, so its id is still this run's.
  kill(-pid_, SIGKILL);
  // Processes that left the browser's group escape the signal above and are found by their HOME
  // instead.
  for (int pid : descendants()) kill(pid, SIGKILL);
  eventually([&] { return descendants().empty(); }, 5s);
  while (waitpid(-1, nullptr, WNOHANG) > 0) continue;
}

void BrowserRun::watch() {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate covers a destructor that set the flag before this thread began to wait, and
  // spurious wake-ups. It returns false only when the limit passed with the run unfinished.
  if (done_.wait_for(lock, limit_, [&] { return finished_; })) return;
  std::cerr << label_ << ": still running after " << limit_.count() << " s; the browser's log:\n"
            << log() << std::endl;
  // The log is printed before the folder goes, and the processes end before it is removed, so that
  // they cannot write into it again. _exit runs no destructors, which is why the folder is removed
  // by hand.
  stopEverything();
  std::error_code ec;
  fs::remove_all(root_.path(), ec);
  if (giveUp_) giveUp_();
  _exit(1);
}

BrowserTest::BrowserTest(std::string program, std::string browser)
    : programName_(std::move(program)), browserName_(std::move(browser)) {}

void BrowserTest::SetUp() {
  auto found = findOnPath(programName_);
  if (!found) {
    // An empty CI counts as unset. Failing there keeps a missing browser from passing as a skipped
    // test.
    if (const char* ci = std::getenv("CI"); ci != nullptr && ci[0] != '\0') {
      FAIL() << programName_ << " is not installed; in CI scripts/setup installs it";
    }
    GTEST_SKIP() << programName_ << " is not installed; `scripts/setup --browser` installs it";
  }
  program_ = *found;
}

void BrowserTest::TearDown() {
  // browser_ is empty when SetUp skipped or failed. The log has to be read before the reset
  // destroys the run.
  if (HasFailure() && browser_) std::cerr << "The browser's log:\n" << browser_->log() << std::endl;
  browser_.reset();
}

std::optional<std::string> BrowserTest::stateBytes(int hostPid) {
  return readFile(browser_->exchangeDir() + "/" + stateFileName(browserName_, hostPid));
}

std::optional<json> BrowserTest::state(int hostPid) {
  auto bytes = stateBytes(hostPid);
  if (!bytes) return std::nullopt;
  // With exceptions off, text that does not parse comes back as discarded; the caller sees nothing
  // and can poll again.
  json parsed = json::parse(*bytes, nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

std::optional<nlohmann::json> BrowserTest::extensionReport(std::chrono::milliseconds timeout) {
  std::optional<nlohmann::json> found;
  eventually(
      [&] {
        for (int pid : statePids(listDir(browser_->exchangeDir()), browserName_)) {
          std::optional<nlohmann::json> report = state(pid);
          if (report && report->is_object() && report->value("from", "") == "tab-bridge-test-extension") {
            found = std::move(report);
            return true;
          }
        }
        return false;
      },
      timeout);
  return found;
}

int BrowserTest::newHost(const std::set<int>& seen, std::chrono::milliseconds timeout) {
  int found = -1;
  eventually(
      [&] {
        for (int pid : statePids(listDir(browser_->exchangeDir()), browserName_)) {
          // The pids come in ascending order, so if several new hosts appear in one look, the
          // highest wins.
          if (!seen.count(pid)) found = pid;
        }
        return found > 0;
      },
      timeout);
  return found;
}

json BrowserTest::received(int hostPid, std::size_t count) {
  json last;
  eventually(
      [&] {
        auto report = state(hostPid);
        if (!report || !report->contains("received") || !(*report)["received"].is_array()) return false;
        // Kept on every look, so a timeout returns what did arrive: 2 messages when 3 were asked
        // for, or null when there was no report at all.
        last = (*report)["received"];
        return last.size() >= count;
      },
      kPatience);
  return last;
}

void BrowserTest::command(const json& body) {
  replaceFile(browser_->exchangeDir() + "/" + commandFileName(browserName_), body.dump());
}

bool BrowserTest::stateFileGone(int hostPid) {
  return !statePids(listDir(browser_->exchangeDir()), browserName_).count(hostPid);
}

std::string BrowserTest::hostEnd(int hostPid) {
  const std::string mark = "tab-bridge[" + std::to_string(hostPid) + "] end: ";
  const std::string trace = readFile(browser_->hostTrace()).value_or("");
  const std::size_t at = trace.find(mark);
  if (at == std::string::npos) return "";
  const std::size_t from = at + mark.size();
  // If the line has no newline yet, find gives npos and substr stops at the end of the trace.
  return trace.substr(from, trace.find('\n', from) - from);
}

bool BrowserTest::noHostRemains(std::chrono::milliseconds timeout) {
  // /proc gives the executable with links resolved, so the host's path is resolved too before they
  // are compared.
  const std::string host = fs::canonical(hostBinary()).native();
  return eventually(
      [&] {
        for (int pid : browser_->descendants()) {
          if (executableOf(pid) == host) return false;
        }
        return true;
      },
      timeout);
}

}  // namespace tabbridge::testing
