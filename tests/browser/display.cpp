/*
 * Runs an Xvfb server for as long as an XvfbDisplay object lives. The constructor forks it and
 * waits about a minute at most for the display number on a pipe; the destructor ends and reaps it.
 * A failed start is recorded as a test failure without throwing, and name_ is then not set.
 */
#include "tests/browser/display.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "platform/program_search.h"

namespace tabbridge::testing {

std::optional<std::string> whyNoDisplay() {
  if (findOnPath("Xvfb")) return std::nullopt;
  return "Xvfb is not installed; `scripts/setup --browser` installs it";
}

XvfbDisplay::XvfbDisplay() {
  std::optional<std::string> program = findOnPath("Xvfb");
  if (!program) {
    ADD_FAILURE() << *whyNoDisplay();
    return;
  }
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2 failed";
    return;
  }
  const std::string writeEnd = std::to_string(fds[1]);
  pid_ = fork();
  if (pid_ == 0) {
    // The server must not outlive the test, whatever ends it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Both pipe ends are close-on-exec; clearing that on this one lets Xvfb inherit it under the
    // number in writeEnd.
    fcntl(fds[1], F_SETFD, 0);
    int devNull = open("/dev/null", O_RDWR);
    dup2(devNull, STDIN_FILENO);
    dup2(devNull, STDOUT_FILENO);
    dup2(devNull, STDERR_FILENO);
    execl(program->c_str(), "Xvfb", "-displayfd", writeEnd.c_str(), "-nolisten", "tcp", "-screen", "0",
          "1280x800x24", static_cast<char*>(nullptr));
    _exit(127);
  }
  // With the parent's copy closed, a server that exits early causes end of file, which stops the
  // loop before the deadline.
  close(fds[1]);
  // Xvfb writes the display number once it takes clients.
  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, 1000) <= 0) continue;
    char chunk[16];
    ssize_t n = read(fds[0], chunk, sizeof chunk);
    if (n <= 0) break;
    number.append(chunk, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  if (number.find('\n') == std::string::npos) {
    ADD_FAILURE() << "Xvfb did not say which display it took";
    return;
  }
  name_ = ":" + number.substr(0, number.find('\n'));
}

XvfbDisplay::~XvfbDisplay() {
  // After a failed fork pid_ is -1, and kill(-1) would signal every process it may.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  // 100 waits of 50 ms give the server about 5 s before SIGKILL.
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid_, &status, WNOHANG) == pid_) return;
    usleep(50'000);
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, &status, 0);
}

}  // namespace tabbridge::testing
