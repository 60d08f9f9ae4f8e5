#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

// Running another program to hear what it answers.
namespace tabbridge {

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
