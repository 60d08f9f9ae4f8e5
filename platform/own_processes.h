#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

// This user's own processes as the kernel shows them in /proc: what each runs, with
// which arguments, in which folder, and a few of its environment variables.
namespace tabbridge {

// How much of a process's argument list and of its environment is read: far above
// what a browser is started with, and a bound on what a process can make a reader hold.
inline constexpr std::size_t kProcessTextLimit = 256 << 10;

struct ProcessView {
  int pid = 0;
  int parent = 0;  // its parent's pid (0 when it cannot be read)
  // The file the kernel runs for it (/proc/PID/exe); absent when it cannot be read.
  std::optional<std::string> executable;
  // Its arguments, argv[0] first, as they stand now (a program may rewrite them).
  // Only the first kProcessTextLimit bytes are read; an argument cut there is left out.
  std::vector<std::string> arguments;
  // Its working folder (/proc/PID/cwd): what a relative path among its arguments means;
  // absent when it cannot be read.
  std::optional<std::string> workingFolder;
  // Those of the variables asked for that it has in its environment (set to nothing
  // included), as it was when the process started.
  std::map<std::string, std::string> environment;
};

// The processes whose real user id is this process's effective one, each with the
// variables named in variables, this process among them. A process that ends while it
// is read, a kernel thread and a zombie (no arguments) are left out. Never throws:
// what cannot be read is missing from the answer.
std::vector<ProcessView> ownProcesses(const std::vector<std::string>& variables);

// The home folder the user database gives this process's effective user: where a
// process of it that has no HOME looks; absent when it has no entry or no absolute home.
std::optional<std::string> userDatabaseHome();

// The strings of a NUL-separated list, as /proc/PID/cmdline and environ hold them; a
// last string without its NUL counts when complete is true.
std::vector<std::string> nulSeparated(const std::string& bytes, bool complete);

}  // namespace tabbridge
