// tab-bridge-peer: plays the browser. Starts a host executable as its own child with
// pipes on the host's stdin and stdout, runs the actions given on the command line in
// order, prints every frame the host writes, and reports how the host ended.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "channel/frame.h"
#include "platform/file_reads.h"
#include "platform/io.h"

namespace {

using namespace tabbridge;
using Clock = std::chrono::steady_clock;

const char kUsage[] =
    "usage: tab-bridge-peer [OPTION...] HOST [ACTION...]\n"
    "Starts HOST with pipes on its stdin and stdout, then runs the actions in order.\n"
    "Options, each before HOST:\n"
    "  --argv0 TEXT            start HOST with TEXT as its argv[0]\n"
    "  --arg TEXT              pass TEXT to HOST as its next argument (repeatable)\n"
    "  --start-when-gone PATH  start HOST only once PATH no longer exists (at most 30 s)\n"
    "  --nonblocking           HOST's stdin and stdout pipes are non-blocking\n"
    "  --close-fd N            HOST starts with descriptor N (0, 1 or 2) closed\n"
    "  --limit-as BYTES        HOST's address-space limit\n"
    "Actions:\n"
    "  send TEXT          send a frame whose body is TEXT\n"
    "  send-hex HEX       send a frame whose body is the bytes HEX\n"
    "  send-file PATH     send a frame whose body is the file's bytes\n"
    "  raw-file PATH      write the file's bytes as they are (a prepared stream of frames)\n"
    "  raw HEX            write the bytes HEX as they are, with no frame around them\n"
    "  wait-frames N [MS] wait until N frames have come from the host (default 10000 ms)\n"
    "  sleep MS           wait MS milliseconds, reading what the host writes\n"
    "  wait-file PATH [MS] wait until PATH exists (default 60000 ms), reading the host's output\n"
    "  stop-reading       read nothing more from the host (its output pipe fills up)\n"
    "  resume-reading     read the host's output again\n"
    "  close-output       close our end of the host's stdout\n"
    "  close-input        close the host's stdin\n"
    "  wait-exit [MS]     wait until the host has ended (default 30000 ms)\n"
    "When the actions are done, the host's stdin is closed and the peer waits for the end.\n"
    "Prints one line each: 'pid N', 'frame MS LEN BODY' (BODY with \\\\ and \\xNN escapes),\n"
    "'exit STATUS' or 'signal N', and 'timeout ...' when a wait ran out (exit status 1).\n";

struct Host {
  pid_t pid = -1;
  int input = -1;   // we write: the host's stdin
  int output = -1;  // we read: the host's stdout
  bool reading = true;
  bool ended = false;
  int frames = 0;
  std::string pending;
  Clock::time_point started;
};

void printLine(const std::string& line) {
  std::string out = line + "\n";
  writeAll(STDOUT_FILENO, out.data(), out.size());
}

std::string escaped(std::string_view body) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : body) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

bool parseHex(const std::string& hex, std::string& bytes) {
  std::string digits;
  for (char c : hex) {
    if (c != ' ') digits += c;
  }
  if (digits.size() % 2 != 0) return false;
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    char* end = nullptr;
    std::string pair = digits.substr(i, 2);
    long v = std::strtol(pair.c_str(), &end, 16);
    if (end != pair.c_str() + 2) return false;
    bytes += static_cast<char>(v);
  }
  return true;
}

void takeFrames(Host& host) {
  for (;;) {
    if (host.pending.size() < kLengthFieldSize) return;
    std::uint32_t length = decodeFrameLength(host.pending.data());
    if (host.pending.size() - kLengthFieldSize < length) return;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - host.started);
    printLine("frame " + std::to_string(ms.count()) + " " + std::to_string(length) + " " +
              escaped(std::string_view(host.pending).substr(kLengthFieldSize, length)));
    host.pending.erase(0, kLengthFieldSize + length);
    ++host.frames;
  }
}

void reap(Host& host, bool block) {
  if (host.ended) return;
  int status = 0;
  pid_t r = waitpid(host.pid, &status, block ? 0 : WNOHANG);
  if (r != host.pid) return;
  host.ended = true;
  // Whatever the host wrote before it ended is still in the pipe; print it first.
  if (host.output >= 0 && host.reading) {
    char chunk[65536];
    ssize_t n;
    while ((n = read(host.output, chunk, sizeof chunk)) > 0) host.pending.append(chunk, static_cast<std::size_t>(n));
    takeFrames(host);
  }
  if (WIFEXITED(status)) {
    printLine("exit " + std::to_string(WEXITSTATUS(status)));
  } else if (WIFSIGNALED(status)) {
    printLine("signal " + std::to_string(WTERMSIG(status)));
  }
}

// Serves the host's output and watches for its end for up to ms, or until done().
template <typename Done>
bool serve(Host& host, long ms, Done done) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    reap(host, false);
    if (done()) return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd fd{host.output, POLLIN, 0};
    bool watch = host.output >= 0 && host.reading;
    int ready = poll(watch ? &fd : nullptr, watch ? 1 : 0, static_cast<int>(std::min<long>(left, 10)));
    if (ready > 0) {
      char chunk[65536];
      ssize_t n = read(host.output, chunk, sizeof chunk);
      if (n > 0) {
        host.pending.append(chunk, static_cast<std::size_t>(n));
        takeFrames(host);
      } else if (n == 0) {
        close(host.output);
        host.output = -1;
      }
    }
  }
}

void writeToHost(Host& host, const std::string& bytes) {
  if (host.input < 0) return;
  // A host that has ended refuses the bytes; that is for the test to see, not an error.
  writeAll(host.input, bytes.data(), bytes.size());
}

std::string framed(const std::string& body) {
  auto field = encodeFrameLength(static_cast<std::uint32_t>(body.size()));
  return std::string(field.data(), field.size()) + body;
}

struct HostOptions {
  std::string argv0;
  std::vector<std::string> arguments;
  bool nonblocking = false;
  std::vector<int> closedFds;
  rlim_t addressSpace = RLIM_INFINITY;
};

bool startHost(Host& host, const std::string& path, const HostOptions& options) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return false;
  if (options.nonblocking) {
    // The flag lives on the pipe's open file description, which the host shares.
    fcntl(in[0], F_SETFL, fcntl(in[0], F_GETFL) | O_NONBLOCK);
    fcntl(out[1], F_SETFL, fcntl(out[1], F_GETFL) | O_NONBLOCK);
  }
  std::vector<char*> args = {const_cast<char*>(options.argv0.c_str())};
  for (const std::string& argument : options.arguments) args.push_back(const_cast<char*>(argument.c_str()));
  args.push_back(nullptr);
  host.started = Clock::now();
  host.pid = fork();
  if (host.pid < 0) return false;
  if (host.pid == 0) {
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    for (int fd : options.closedFds) close(fd);
    if (options.addressSpace != RLIM_INFINITY) {
      rlimit limit{options.addressSpace, options.addressSpace};
      setrlimit(RLIMIT_AS, &limit);
    }
    signal(SIGPIPE, SIG_DFL);
    execv(path.c_str(), args.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  host.input = in[1];
  host.output = out[0];
  printLine("pid " + std::to_string(host.pid));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  HostOptions options;
  std::string startWhenGone;
  std::size_t at = 0;
  while (at + 1 < args.size() && args[at].rfind("--", 0) == 0 && args[at] != "--help") {
    const std::string option = args[at++];
    if (option == "--nonblocking") {
      options.nonblocking = true;
      continue;
    }
    const std::string value = args[at++];
    if (option == "--argv0") {
      options.argv0 = value;
    } else if (option == "--arg") {
      options.arguments.push_back(value);
    } else if (option == "--start-when-gone") {
      startWhenGone = value;
    } else if (option == "--close-fd") {
      options.closedFds.push_back(std::atoi(value.c_str()));
    } else if (option == "--limit-as") {
      options.addressSpace = std::strtoull(value.c_str(), nullptr, 10);
    } else {
      std::fprintf(stderr, "tab-bridge-peer: unknown option '%s'\n%s", option.c_str(), kUsage);
      return 2;
    }
  }
  if (at >= args.size() || args[at] == "--help" || args[at] == "-h") {
    std::fputs(kUsage, at >= args.size() ? stderr : stdout);
    return at >= args.size() ? 2 : 0;
  }
  const std::string path = args[at++];
  if (options.argv0.empty()) options.argv0 = path;

  if (!startWhenGone.empty()) {
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (access(startWhenGone.c_str(), F_OK) == 0 && Clock::now() < deadline) usleep(2000);
  }

  Host host;
  if (!startHost(host, path, options)) {
    std::perror("tab-bridge-peer: cannot start the host");
    return 2;
  }

  bool ok = true;
  auto need = [&](std::size_t n) {
    if (at + n > args.size()) {
      std::fprintf(stderr, "tab-bridge-peer: '%s' needs %zu argument(s)\n%s", args[at - 1].c_str(), n, kUsage);
      kill(host.pid, SIGKILL);
      std::exit(2);
    }
  };
  auto optionalNumber = [&](long fallback) {
    if (at < args.size() && !args[at].empty() && std::isdigit(static_cast<unsigned char>(args[at][0]))) {
      return std::strtol(args[at++].c_str(), nullptr, 10);
    }
    return fallback;
  };
  while (at < args.size()) {
    const std::string action = args[at++];
    if (action == "send") {
      need(1);
      writeToHost(host, framed(args[at++]));
    } else if (action == "send-hex" || action == "raw") {
      need(1);
      std::string bytes;
      if (!parseHex(args[at++], bytes)) {
        std::fprintf(stderr, "tab-bridge-peer: bad hex '%s'\n", args[at - 1].c_str());
        kill(host.pid, SIGKILL);
        return 2;
      }
      writeToHost(host, action == "raw" ? bytes : framed(bytes));
    } else if (action == "send-file" || action == "raw-file") {
      need(1);
      // Whole, in one go: byte-wise stream reads of a prepared stream of tens of MB take
      // seconds in sanitizer builds, long enough to push the tests that use it past
      // their time limits.
      std::string body = readWholeFile(args[at++]).value_or("");
      writeToHost(host, action == "raw-file" ? body : framed(body));
    } else if (action == "wait-frames") {
      need(1);
      int n = std::atoi(args[at++].c_str());
      long ms = optionalNumber(10000);
      if (!serve(host, ms, [&] { return host.frames >= n; })) {
        printLine("timeout waiting for " + std::to_string(n) + " frames");
        ok = false;
      }
    } else if (action == "sleep") {
      need(1);
      long ms = std::strtol(args[at++].c_str(), nullptr, 10);
      serve(host, ms, [] { return false; });
    } else if (action == "wait-file") {
      need(1);
      std::string file = args[at++];
      long ms = optionalNumber(60000);
      if (!serve(host, ms, [&] { return access(file.c_str(), F_OK) == 0; })) {
        printLine("timeout waiting for " + file);
        ok = false;
      }
    } else if (action == "stop-reading") {
      host.reading = false;
    } else if (action == "resume-reading") {
      host.reading = true;
    } else if (action == "close-output") {
      if (host.output >= 0) close(host.output);
      host.output = -1;
    } else if (action == "close-input") {
      if (host.input >= 0) close(host.input);
      host.input = -1;
    } else if (action == "wait-exit") {
      long ms = optionalNumber(30000);
      if (!serve(host, ms, [&] { return host.ended; })) {
        printLine("timeout waiting for the host to end");
        ok = false;
      }
    } else {
      std::fprintf(stderr, "tab-bridge-peer: unknown action '%s'\n%s", action.c_str(), kUsage);
      kill(host.pid, SIGKILL);
      return 2;
    }
  }
  if (host.input >= 0) close(host.input);
  host.input = -1;
  if (!serve(host, 30000, [&] { return host.ended; })) {
    printLine("timeout waiting for the host to end");
    ok = false;
    kill(host.pid, SIGKILL);
    reap(host, true);
  }
  return ok ? 0 : 1;
}
