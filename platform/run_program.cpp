#include "platform/run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

extern char** environ;

namespace tabbridge {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kOutputLimit = 64 * 1024;

int remainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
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
  // A group of its own, so that a timeout ends whatever the program started as well.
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

// Appends what arrives on fd to output, up to its limit, until the writer closes it or
// the deadline passes, and closes fd. True when the deadline passed first.
bool collectOutput(int fd, Clock::time_point deadline, std::string& output) {
  bool timedOut = false;
  char chunk[4096];
  while (true) {
    pollfd ready{fd, POLLIN, 0};
    int n = poll(&ready, 1, remainingMs(deadline));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      timedOut = true;
      break;
    }
    ssize_t got = read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    std::size_t keep = std::min(static_cast<std::size_t>(got), kOutputLimit - output.size());
    output.append(chunk, keep);
  }
  close(fd);
  return timedOut;
}

// Waits until the deadline for the program to end and takes its exit status; when the
// time is up (or was already), kills its whole group and reaps it.
void reapOrKill(pid_t pid, Clock::time_point deadline, ProgramResult& result) {
  int status = 0;
  while (!result.timedOut) {
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      if (WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
      return;
    }
    if (done < 0 && errno != EINTR) return;
    if (remainingMs(deadline) == 0) {
      result.timedOut = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  kill(-pid, SIGKILL);
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) continue;
}

}  // namespace

std::optional<ProgramResult> runProgram(const std::string& path, const std::vector<std::string>& args,
                                        std::chrono::milliseconds timeout) {
  std::optional<Spawned> program = spawnProgram(path, args);
  if (!program) return std::nullopt;
  ProgramResult result;
  const Clock::time_point deadline = Clock::now() + timeout;
  result.timedOut = collectOutput(program->output, deadline, result.output);
  reapOrKill(program->pid, deadline, result);
  return result;
}

}  // namespace tabbridge
