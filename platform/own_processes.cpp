#include "platform/own_processes.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "platform/other_processes.h"

namespace tabbridge {

namespace {

// Up to limit bytes of a /proc file; complete says that its end was reached. Absent
// when it cannot be opened or read.
struct Text {
  std::string bytes;
  bool complete = false;
};

std::optional<Text> readProcText(const std::string& path, std::size_t limit) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  Text text;
  char buffer[16384];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      close(fd);
      return std::nullopt;
    }
    if (got == 0) {
      text.complete = true;
      break;
    }
    const std::size_t room = limit - text.bytes.size();
    text.bytes.append(buffer, std::min(static_cast<std::size_t>(got), room));
    if (static_cast<std::size_t>(got) >= room) break;
  }
  close(fd);
  return text;
}

std::optional<std::string> linkTarget(const std::string& path) {
  std::string target(4096, '\0');
  const ssize_t size = readlink(path.c_str(), target.data(), target.size());
  if (size < 0 || static_cast<std::size_t>(size) == target.size()) return std::nullopt;
  target.resize(static_cast<std::size_t>(size));
  return target;
}

std::optional<ProcessView> lookAt(int pid, const std::vector<std::string>& variables) {
  const std::string folder = "/proc/" + std::to_string(pid);
  std::optional<Text> cmdline = readProcText(folder + "/cmdline", kProcessTextLimit);
  if (!cmdline || cmdline->bytes.empty()) return std::nullopt;
  ProcessView p;
  p.pid = pid;
  // "pid (name) state ppid ...": the name may hold spaces and ")", the fields after the
  // last ")" do not.
  if (std::optional<Text> stat = readProcText(folder + "/stat", 4096)) {
    const std::size_t close = stat->bytes.rfind(')');
    if (close != std::string::npos) {
      const char* at = stat->bytes.c_str() + close + 1;
      char state = 0;
      int parent = 0;
      if (std::sscanf(at, " %c %d", &state, &parent) == 2) p.parent = parent;
    }
  }
  p.arguments = nulSeparated(cmdline->bytes, cmdline->complete);
  if (p.arguments.empty()) return std::nullopt;
  p.executable = linkTarget(folder + "/exe");
  p.workingFolder = linkTarget(folder + "/cwd");
  if (!variables.empty()) {
    if (std::optional<Text> environ = readProcText(folder + "/environ", kProcessTextLimit)) {
      for (const std::string& entry : nulSeparated(environ->bytes, environ->complete)) {
        const std::size_t equals = entry.find('=');
        if (equals == std::string::npos) continue;
        const std::string name = entry.substr(0, equals);
        for (const std::string& wanted : variables) {
          // The first of a name is the one getenv() gives the process.
          if (name == wanted && !p.environment.count(name)) p.environment[name] = entry.substr(equals + 1);
        }
      }
    }
  }
  return p;
}

}  // namespace

std::vector<std::string> nulSeparated(const std::string& bytes, bool complete) {
  std::vector<std::string> items;
  std::size_t start = 0;
  while (start < bytes.size()) {
    const std::size_t end = bytes.find('\0', start);
    if (end == std::string::npos) {
      if (complete) items.push_back(bytes.substr(start));
      break;
    }
    items.push_back(bytes.substr(start, end - start));
    start = end + 1;
  }
  return items;
}

std::vector<ProcessView> ownProcesses(const std::vector<std::string>& variables) {
  std::vector<ProcessView> processes;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return processes;
  const unsigned me = geteuid();
  try {
    while (const dirent* entry = readdir(proc)) {
      char* end = nullptr;
      const long pid = std::strtol(entry->d_name, &end, 10);
      if (end == entry->d_name || *end != '\0' || pid <= 0) continue;
      const std::vector<std::uint32_t> ids = processUserIds(static_cast<int>(pid));
      if (ids.empty() || ids.front() != me) continue;
      if (std::optional<ProcessView> p = lookAt(static_cast<int>(pid), variables)) processes.push_back(std::move(*p));
    }
  } catch (const std::bad_alloc&) {
    // What was read so far is the answer: a listing is a hint, never a reason to stop.
  }
  closedir(proc);
  return processes;
}

std::optional<std::string> userDatabaseHome() {
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string scratch(hint > 0 ? static_cast<std::size_t>(hint) : 16384, '\0');
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(geteuid(), &entry, scratch.data(), scratch.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    return std::string(found->pw_dir);
  }
  return std::nullopt;
}

}  // namespace tabbridge
