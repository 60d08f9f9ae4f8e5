#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Other programs, as the tools look at them: where one is, whether it may run, what
// it answers.
namespace tabbridge {

// The first executable file called name in the folders of PATH; absent when there is
// none (or PATH is not set).
std::optional<std::string> findOnPath(std::string_view name);

// Whether this process may execute the regular file at path.
bool isExecutableFile(const std::string& path);

struct ProgramResult {
  bool timedOut = false;  // the program was killed when the time was up
  int exitStatus = -1;    // its exit status; -1 when it ended by a signal or timed out
  std::string output;     // its standard output, the first 64 KiB of it
};

// Runs the program at path with args, standard input at end of file and standard
// error discarded, and waits at most timeout for it to end; what still runs then (the
// program and whatever it started in its process group) is killed. Absent when it
// could not be started at all.
std::optional<ProgramResult> runProgram(const std::string& path, const std::vector<std::string>& args,
                                        std::chrono::milliseconds timeout);

}  // namespace tabbridge
