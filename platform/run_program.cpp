#include "platform/run_program.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace tabbridge {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kOutputLimit = 64 * 1024;
// How often a wait looks again whether something has ended.
constexpr int kStepMs = 10;
// How long after the deadline what the program left behind may take to be ended and
// reaped: a killed process ends when it next runs, which a loaded machine may put off.
// Only what cannot be killed at all waits that long.
constexpr std::chrono::seconds kEndGrace{2};
// How much longer the caller waits for the keeper's last word before it stops listening.
constexpr std::chrono::seconds kReportGrace{1};

int remainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// The start of a /proc/<pid>/stat line is "pid (name) state ppid"; the name may hold
// spaces and parentheses. Absent when the line is not of that shape.
std::optional<long> parentInStat(const char* text, std::size_t size) {
  const char* close = nullptr;
  for (std::size_t i = 0; i < size; ++i) {
    if (text[i] == ')') close = text + i;
  }
  if (close == nullptr || close + 4 >= text + size || close[1] != ' ' || close[3] != ' ') return std::nullopt;
  long parent = 0;
  const char* at = close + 4;
  if (at == text + size || *at < '0' || *at > '9') return std::nullopt;
  for (; at < text + size && *at >= '0' && *at <= '9'; ++at) parent = parent * 10 + (*at - '0');
  return parent;
}

// Calls each(pid) for every process whose parent is this one, living or ended and not
// yet reaped. Reads /proc with plain system calls and buffers on the stack: it runs in
// a forked copy of a process that may have had other threads.
template <typename Each>
void forEachChild(Each each) {
  const long self = getpid();
  const int proc = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc < 0) return;
  alignas(dirent64) char entries[8192];
  long got;
  while ((got = syscall(SYS_getdents64, proc, entries, sizeof entries)) > 0) {
    for (long at = 0; at < got;) {
      const char* entry = entries + at;
      unsigned short size;
      std::memcpy(&size, entry + offsetof(dirent64, d_reclen), sizeof size);
      at += size;
      const char* name = entry + offsetof(dirent64, d_name);
      const char* end = name;
      long pid = 0;
      for (; *end >= '0' && *end <= '9' && end - name < 12; ++end) pid = pid * 10 + (*end - '0');
      if (end == name || *end != '\0') continue;
      char path[32] = "/proc/";
      const std::size_t digits = static_cast<std::size_t>(end - name);
      std::memcpy(path + 6, name, digits);
      std::memcpy(path + 6 + digits, "/stat", 6);
      const int stat = open(path, O_RDONLY | O_CLOEXEC);
      if (stat < 0) continue;
      char text[512];
      const ssize_t length = read(stat, text, sizeof text);
      close(stat);
      if (length > 0 && parentInStat(text, static_cast<std::size_t>(length)) == self) {
        each(static_cast<pid_t>(pid));
      }
    }
  }
  close(proc);
}

// What the program gets to start with, as "su -" and sudo's env_reset give it: the
// account's PATH, HOME and USER, and LANG; nothing else of this process's environment
// (which root may have been given by someone else).
std::vector<std::string> freshEnvironment() {
  const uid_t user = geteuid();
  std::vector<std::string> env = {user == 0 ? "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
                                            : "PATH=/usr/local/bin:/usr/bin:/bin"};
  const passwd* entry = getpwuid(user);
  env.push_back("HOME=" + std::string(entry != nullptr && entry->pw_dir[0] != '\0' ? entry->pw_dir : "/"));
  env.push_back("USER=" + (entry != nullptr ? std::string(entry->pw_name) : std::to_string(user)));
  if (const char* lang = std::getenv("LANG")) env.push_back("LANG=" + std::string(lang));
  return env;
}

// The program's start, made ready before the fork so that the keeper allocates nothing.
struct Launch {
  std::string path;
  std::vector<std::string> argvText;
  std::vector<char*> argv;
  std::vector<std::string> envText;
  std::vector<char*> envp;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  int output[2] = {-1, -1};

  Launch(const std::string& program, const std::vector<std::string>& args) : path(program) {
    argvText = {program};
    argvText.insert(argvText.end(), args.begin(), args.end());
    for (std::string& a : argvText) argv.push_back(a.data());
    argv.push_back(nullptr);
    envText = freshEnvironment();
    for (std::string& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    if (pipe2(output, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // Nothing else of this process's: not a file root opened, not the keeper's report
    // (as su closes what it was given; close_range underneath).
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    // A group of its own, so that one signal ends whatever the program started as well.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
  }
  ~Launch() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    closeOutput();
  }
  Launch(const Launch&) = delete;
  Launch& operator=(const Launch&) = delete;

  bool ready() const { return output[0] >= 0; }
  void closeOutput() {
    for (int& fd : output) {
      if (fd >= 0) close(fd);
      fd = -1;
    }
  }
};

// What the keeper tells the caller, in this order: the head; the program's output,
// head.length bytes of it; and one byte once nothing the program started is left.
struct ReportHead {
  std::uint8_t started = 0;
  std::uint8_t timedOut = 0;
  std::int32_t exitStatus = -1;
  std::uint32_t length = 0;
};

bool writeAll(int fd, const void* data, std::size_t size) {
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t wrote = write(fd, bytes, size);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    bytes += wrote;
    size -= static_cast<std::size_t>(wrote);
  }
  return true;
}

// Output collected by the keeper, in a buffer that was allocated before the fork.
struct Collected {
  char* bytes;
  std::size_t size = 0;
};

// Whether the program has ended; it stays unreaped, so its pid (and so its group's id)
// cannot be taken by another process meanwhile.
bool hasEnded(pid_t pid) {
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// Appends to output what fd holds now, up to the limit, and passes over the rest so that
// the writer is not held up; reads a bounded amount per call. False once the writers
// have closed it.
bool readAvailable(int fd, Collected& output) {
  char chunk[4096];
  for (int reads = 0; reads < 64; ++reads) {
    ssize_t got = read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errno == EAGAIN;
    if (got == 0) return false;
    const std::size_t kept = std::min(static_cast<std::size_t>(got), kOutputLimit - output.size);
    std::memcpy(output.bytes + output.size, chunk, kept);
    output.size += kept;
  }
  return true;
}

// Collects the program's output until the program itself ends or the deadline passes,
// whichever comes first: what it leaves running may hold the pipe open for ever. True
// when the deadline came first.
bool waitForProgram(pid_t pid, int fd, Clock::time_point deadline, Collected& output) {
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  bool open = true;
  while (!hasEnded(pid)) {
    const int left = remainingMs(deadline);
    if (left == 0) return true;
    const int step = std::min(left, kStepMs);
    if (!open) {
      std::this_thread::sleep_for(std::chrono::milliseconds(step));
      continue;
    }
    pollfd ready{fd, POLLIN, 0};
    if (poll(&ready, 1, step) > 0) open = readAvailable(fd, output);
  }
  return false;
}

// Kills and reaps every child of the keeper until it has none: they are all the
// program's, and each one killed can hand its own children over. False when some are
// still there at `until`: a process that became another user cannot be killed.
bool endEverything(Clock::time_point until) {
  while (true) {
    forEachChild([](pid_t child) { kill(child, SIGKILL); });
    pid_t reaped;
    while ((reaped = waitpid(-1, nullptr, WNOHANG)) > 0) continue;
    if (reaped < 0 && errno == ECHILD) return true;
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(kStepMs));
  }
}

// The keeper: a process that exists only to run the program. As the subreaper of what
// the program starts it is handed everything the program leaves, whatever session it
// moved to, and nothing else; the caller is never a subreaper. Ends on its own by the
// deadline and the grace after it.
[[noreturn]] void keep(Launch& launch, int report, Clock::time_point deadline, Collected output) {
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  ReportHead head;
  pid_t pid = -1;
  if (posix_spawn(&pid, launch.path.c_str(), &launch.actions, &launch.attr, launch.argv.data(), launch.envp.data()) != 0) {
    writeAll(report, &head, sizeof head);
    _exit(0);
  }
  close(launch.output[1]);
  head.started = 1;
  head.timedOut = waitForProgram(pid, launch.output[0], deadline, output);
  // The program's group: the program itself when its time is up, else what it left in it.
  kill(-pid, SIGKILL);
  if (!head.timedOut) {
    int status = 0;
    pid_t reaped;
    while ((reaped = waitpid(pid, &status, 0)) < 0 && errno == EINTR) continue;
    if (reaped == pid && WIFEXITED(status)) head.exitStatus = WEXITSTATUS(status);
  }
  // What the program wrote before it ended, which the pipe holds.
  readAvailable(launch.output[0], output);
  head.length = static_cast<std::uint32_t>(output.size);
  if (!writeAll(report, &head, sizeof head) || !writeAll(report, output.bytes, output.size)) _exit(1);
  if (endEverything(deadline + kEndGrace)) {
    const char ended = 1;
    writeAll(report, &ended, 1);
  }
  _exit(0);
}

// What the caller heard from the keeper, and whether it heard the end of it.
struct Heard {
  std::string bytes;
  bool whole = false;
};

// Reads the keeper's report until it ends or `until` passes, whichever comes first.
Heard receive(int fd, Clock::time_point until) {
  Heard heard;
  char chunk[16384];
  while (true) {
    const int left = remainingMs(until);
    if (left == 0) return heard;
    pollfd ready{fd, POLLIN, 0};
    const int polled = poll(&ready, 1, left);
    if (polled < 0 && errno != EINTR) return heard;
    if (polled <= 0) continue;
    const ssize_t got = read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return heard;
    if (got == 0) {
      heard.whole = true;
      return heard;
    }
    heard.bytes.append(chunk, static_cast<std::size_t>(got));
  }
}

}  // namespace

std::optional<ProgramResult> runProgram(const std::string& path, const std::vector<std::string>& args,
                                        std::chrono::milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  Launch launch(path, args);
  if (!launch.ready()) return std::nullopt;
  std::string buffer(kOutputLimit, '\0');
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return std::nullopt;
  const pid_t keeper = fork();
  if (keeper == 0) {
    close(report[0]);
    keep(launch, report[1], deadline, Collected{buffer.data()});
  }
  close(report[1]);
  launch.closeOutput();
  if (keeper < 0) {
    close(report[0]);
    return std::nullopt;
  }
  const Heard heard = receive(report[0], deadline + kEndGrace + kReportGrace);
  close(report[0]);
  // The keeper has ended or is given up on; either way it goes now, and what it could
  // not end is left to whoever reaps orphans.
  kill(keeper, SIGKILL);
  while (waitpid(keeper, nullptr, 0) < 0 && errno == EINTR) continue;

  ProgramResult result;
  ReportHead head;
  if (heard.bytes.size() < sizeof head) {
    // A keeper that ended without a word did not start the program; one that said
    // nothing by the end of the grace was held up with the program still running.
    if (heard.whole) return std::nullopt;
    result.timedOut = true;
    result.leftRunning = true;
    return result;
  }
  std::memcpy(&head, heard.bytes.data(), sizeof head);
  if (head.started == 0) return std::nullopt;
  const std::size_t length = std::min<std::size_t>(head.length, heard.bytes.size() - sizeof head);
  result.timedOut = head.timedOut != 0;
  result.exitStatus = head.exitStatus;
  result.output = heard.bytes.substr(sizeof head, length);
  // The last byte comes only once nothing the program started is left.
  result.leftRunning = heard.bytes.size() != sizeof head + head.length + 1;
  return result;
}

}  // namespace tabbridge
