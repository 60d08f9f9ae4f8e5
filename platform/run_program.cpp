#include "platform/run_program.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

namespace tabbridge {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kOutputLimit = 64 * 1024;
// How often the wait looks whether the program has ended while its output is quiet.
constexpr int kStepMs = 10;

int remainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// The processes whose parent is this one, living or ended and not yet reaped.
std::vector<pid_t> childProcesses() {
  std::vector<pid_t> children;
  const pid_t self = getpid();
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return children;
  while (dirent* entry = readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    FILE* stat = std::fopen(path, "re");
    if (stat == nullptr) continue;
    char text[512];
    const std::size_t got = std::fread(text, 1, sizeof text - 1, stat);
    std::fclose(stat);
    text[got] = '\0';
    // "pid (name) state ppid ...": the name may hold spaces and parentheses.
    const char* close = std::strrchr(text, ')');
    char state = 0;
    long parent = 0;
    if (close != nullptr && std::sscanf(close + 1, " %c %ld", &state, &parent) == 2 && parent == self) {
      children.push_back(static_cast<pid_t>(pid));
    }
  }
  closedir(proc);
  return children;
}

// A started program and the read end of its standard output.
struct Spawned {
  pid_t pid = -1;
  int output = -1;
};

// Starts the program at path with args in a process group of its own, standard input at
// end of file and standard error discarded. Absent when it could not be started.
std::optional<Spawned> spawnProgram(const std::string& path, const std::vector<std::string>& args) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // A group of its own, so that one signal ends whatever the program started as well.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);

  std::vector<std::string> argvText = {path};
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    return std::nullopt;
  }
  return Spawned{pid, out[0]};
}

// Whether the program has ended; it stays unreaped, so its pid (and so its group's id)
// cannot be taken by another process meanwhile.
bool hasEnded(pid_t pid) {
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// Appends to output what fd holds now, up to the limit, and passes over the rest so that
// the writer is not held up; reads a bounded amount per call. False once the writers
// have closed it.
bool readAvailable(int fd, std::string& output) {
  char chunk[4096];
  for (int reads = 0; reads < 64; ++reads) {
    ssize_t got = read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errno == EAGAIN;
    if (got == 0) return false;
    output.append(chunk, std::min(static_cast<std::size_t>(got), kOutputLimit - output.size()));
  }
  return true;
}

// Collects the program's output until the program itself ends or the deadline passes,
// whichever comes first: what it leaves running may hold the pipe open for ever. True
// when the deadline came first.
bool waitForProgram(pid_t pid, int fd, Clock::time_point deadline, std::string& output) {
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

// Kills and reaps every child of this process that `before` does not hold: what the
// program started and left behind comes back to this process, the subreaper, when its
// parent ends, even after setsid. Each kill can hand over the killed one's children,
// so it goes on until none is left.
void endLeftBehind(const std::vector<pid_t>& before) {
  while (true) {
    std::vector<pid_t> left;
    for (pid_t child : childProcesses()) {
      if (std::find(before.begin(), before.end(), child) == before.end()) left.push_back(child);
    }
    if (left.empty()) return;
    for (pid_t child : left) kill(child, SIGKILL);
    for (pid_t child : left) {
      while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) continue;
    }
  }
}

}  // namespace

std::optional<ProgramResult> runProgram(const std::string& path, const std::vector<std::string>& args,
                                        std::chrono::milliseconds timeout) {
  // Orphans of what runs below come to this process rather than to init, so that it can
  // end them: nothing a probed program starts may outlive the caller.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  const std::vector<pid_t> before = childProcesses();
  std::optional<Spawned> program = spawnProgram(path, args);
  if (!program) return std::nullopt;
  ProgramResult result;
  result.timedOut = waitForProgram(program->pid, program->output, Clock::now() + timeout, result.output);
  // The program's group: the program itself when its time is up, else what it left in it.
  kill(-program->pid, SIGKILL);
  int status = 0;
  while (waitpid(program->pid, &status, 0) < 0 && errno == EINTR) continue;
  if (!result.timedOut && WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
  endLeftBehind(before);
  // What the program wrote before it ended, which the pipe holds (no more than the
  // output keeps); nothing writes to it any more.
  readAvailable(program->output, result.output);
  close(program->output);
  return result;
}

}  // namespace tabbridge
