// tab-bridge-peer: plays the browser. Starts a host executable as its own child with
// pipes on the host's stdin and stdout, runs the actions given on the command line in
// order, prints every frame the host writes, and reports how the host ended.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "channel/frame.h"
#include "platform/file_reads.h"
#include "platform/io.h"
#include "tools/peer/frame_line.h"

namespace {

using namespace tabbridge;
using Clock = std::chrono::steady_clock;

// The usage text around the list of actions, which comes from kActions.
const char kUsageHead[] =
    "usage: tab-bridge-peer [OPTION...] HOST [ACTION...]\n"
    "Starts HOST with pipes on its stdin and stdout, then runs the actions in order.\n"
    "Options, each before HOST:\n"
    "  --argv0 TEXT            start HOST with TEXT as its argv[0]\n"
    "  --arg TEXT              pass TEXT to HOST as its next argument (repeatable)\n"
    "  --start-when-gone PATH  start HOST only once PATH no longer exists (at most 30 s)\n"
    "  --nonblocking           HOST's stdin and stdout pipes are non-blocking\n"
    "  --close-fd N            HOST starts with descriptor N (0, 1 or 2) closed\n"
    "  --limit-as BYTES        HOST's address-space limit\n"
    "Actions:\n";
const char kUsageTail[] =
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
              escapeFrameBody(std::string_view(host.pending).substr(kLengthFieldSize, length)));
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

// What the actions work on: the host, and whether every wait so far was met.
struct Session {
  Host host;
  bool ok = true;
};

// A wait that runs out is reported and fails the run; the actions go on.
template <typename Done>
void awaitOrReport(Session& session, long ms, Done done, const std::string& what) {
  if (!serve(session.host, ms, done)) {
    printLine("timeout waiting for " + what);
    session.ok = false;
  }
}

// For the table: writing never stops the peer (see writeToHost).
bool deliver(Session& session, const std::string& bytes) {
  writeToHost(session.host, bytes);
  return true;
}

// false when hex is not hex: the peer cannot do what it was asked.
bool writeHex(Session& session, const std::string& hex, bool frame) {
  std::string bytes;
  if (!parseHex(hex, bytes)) {
    std::fprintf(stderr, "tab-bridge-peer: bad hex '%s'\n", hex.c_str());
    return false;
  }
  return deliver(session, frame ? framed(bytes) : bytes);
}

// Whole, in one go: byte-wise stream reads of a prepared stream of tens of MB take
// seconds in sanitizer builds, long enough to push the tests that use it past their
// time limits.
std::string fileBytes(const std::string& path) { return readWholeFile(path).value_or(""); }

struct Action {
  const char* name;
  const char* argument;  // the name of its one argument; nullptr when it takes none
  long defaultMs;        // above 0: a number MS may follow, and this is its default
  const char* help;      // "(default)" here reads "(default <defaultMs> ms)" in the usage
  // false when the peer cannot go on; the argument is empty when the action takes none.
  bool (*run)(Session& session, const std::string& argument, long ms);
};

const Action kActions[] = {
    {"send", "TEXT", 0, "send a frame whose body is TEXT",
     [](Session& s, const std::string& text, long) { return deliver(s, framed(text)); }},
    {"send-hex", "HEX", 0, "send a frame whose body is the bytes HEX",
     [](Session& s, const std::string& hex, long) { return writeHex(s, hex, true); }},
    {"send-file", "PATH", 0, "send a frame whose body is the file's bytes",
     [](Session& s, const std::string& path, long) { return deliver(s, framed(fileBytes(path))); }},
    {"raw-file", "PATH", 0, "write the file's bytes as they are (a prepared stream of frames)",
     [](Session& s, const std::string& path, long) { return deliver(s, fileBytes(path)); }},
    {"raw", "HEX", 0, "write the bytes HEX as they are, with no frame around them",
     [](Session& s, const std::string& hex, long) { return writeHex(s, hex, false); }},
    {"wait-frames", "N", 10000, "wait until N frames have come from the host (default)",
     [](Session& s, const std::string& count, long ms) {
       const int n = std::atoi(count.c_str());
       awaitOrReport(s, ms, [&] { return s.host.frames >= n; }, std::to_string(n) + " frames");
       return true;
     }},
    {"sleep", "MS", 0, "wait MS milliseconds, reading what the host writes",
     [](Session& s, const std::string& ms, long) {
       serve(s.host, std::strtol(ms.c_str(), nullptr, 10), [] { return false; });
       return true;
     }},
    {"wait-file", "PATH", 60000, "wait until PATH exists (default), reading the host's output",
     [](Session& s, const std::string& path, long ms) {
       awaitOrReport(s, ms, [&] { return access(path.c_str(), F_OK) == 0; }, path);
       return true;
     }},
    {"stop-reading", nullptr, 0, "read nothing more from the host (its output pipe fills up)",
     [](Session& s, const std::string&, long) {
       s.host.reading = false;
       return true;
     }},
    {"resume-reading", nullptr, 0, "read the host's output again",
     [](Session& s, const std::string&, long) {
       s.host.reading = true;
       return true;
     }},
    {"close-output", nullptr, 0, "close our end of the host's stdout",
     [](Session& s, const std::string&, long) {
       if (s.host.output >= 0) close(s.host.output);
       s.host.output = -1;
       return true;
     }},
    {"close-input", nullptr, 0, "close the host's stdin",
     [](Session& s, const std::string&, long) {
       if (s.host.input >= 0) close(s.host.input);
       s.host.input = -1;
       return true;
     }},
    {"kill-host", nullptr, 0, "end the host with SIGKILL, as xdg-native-messaging-proxy answers a Close",
     [](Session& s, const std::string&, long) {
       if (!s.host.ended) kill(s.host.pid, SIGKILL);
       return true;
     }},
    {"wait-exit", nullptr, 30000, "wait until the host has ended (default)",
     [](Session& s, const std::string&, long ms) {
       awaitOrReport(s, ms, [&] { return s.host.ended; }, "the host to end");
       return true;
     }},
};

std::string usage() {
  std::string text = kUsageHead;
  for (const Action& action : kActions) {
    std::string synopsis = action.name;
    if (action.argument != nullptr) synopsis += std::string(" ") + action.argument;
    if (action.defaultMs > 0) synopsis += " [MS]";
    std::string help = action.help;
    if (const std::size_t at = help.find("(default)"); at != std::string::npos) {
      help.replace(at, 9, "(default " + std::to_string(action.defaultMs) + " ms)");
    }
    synopsis.resize(std::max<std::size_t>(synopsis.size(), 18), ' ');
    text += "  " + synopsis + " " + help + "\n";
  }
  return text + kUsageTail;
}

const Action* findAction(const std::string& name) {
  for (const Action& action : kActions) {
    if (name == action.name) return &action;
  }
  return nullptr;
}

bool startsWithDigit(const std::string& word) {
  return !word.empty() && std::isdigit(static_cast<unsigned char>(word[0]));
}

// Reads the options before HOST from args[at...]; false (with a message) on an unknown one.
bool readOptions(const std::vector<std::string>& args, std::size_t& at, HostOptions& options,
                 std::string& startWhenGone) {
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
      std::fprintf(stderr, "tab-bridge-peer: unknown option '%s'\n%s", option.c_str(), usage().c_str());
      return false;
    }
  }
  return true;
}

// Runs the actions in args[at...] in order; false (with a message) when one is unknown,
// lacks its argument, or cannot be done.
bool runActions(Session& session, const std::vector<std::string>& args, std::size_t at) {
  while (at < args.size()) {
    const std::string name = args[at++];
    const Action* action = findAction(name);
    if (action == nullptr) {
      std::fprintf(stderr, "tab-bridge-peer: unknown action '%s'\n%s", name.c_str(), usage().c_str());
      return false;
    }
    std::string argument;
    if (action->argument != nullptr) {
      if (at >= args.size()) {
        std::fprintf(stderr, "tab-bridge-peer: '%s' needs 1 argument(s)\n%s", name.c_str(), usage().c_str());
        return false;
      }
      argument = args[at++];
    }
    long ms = action->defaultMs;
    if (ms > 0 && at < args.size() && startsWithDigit(args[at])) ms = std::strtol(args[at++].c_str(), nullptr, 10);
    if (!action->run(session, argument, ms)) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> args(argv + 1, argv + argc);
  HostOptions options;
  std::string startWhenGone;
  std::size_t at = 0;
  if (!readOptions(args, at, options, startWhenGone)) return 2;
  if (at >= args.size() || args[at] == "--help" || args[at] == "-h") {
    std::fputs(usage().c_str(), at >= args.size() ? stderr : stdout);
    return at >= args.size() ? 2 : 0;
  }
  const std::string path = args[at++];
  if (options.argv0.empty()) options.argv0 = path;

  if (!startWhenGone.empty()) {
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (access(startWhenGone.c_str(), F_OK) == 0 && Clock::now() < deadline) usleep(2000);
  }

  Session session;
  Host& host = session.host;
  if (!startHost(host, path, options)) {
    std::perror("tab-bridge-peer: cannot start the host");
    return 2;
  }
  if (!runActions(session, args, at)) {
    kill(host.pid, SIGKILL);
    return 2;
  }
  if (host.input >= 0) close(host.input);
  host.input = -1;
  if (!serve(host, 30000, [&] { return host.ended; })) {
    printLine("timeout waiting for the host to end");
    session.ok = false;
    kill(host.pid, SIGKILL);
    reap(host, true);
  }
  return session.ok ? 0 : 1;
}
