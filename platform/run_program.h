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
// error discarded, and waits at most timeout for the program itself to end (not for
// what it leaves running, which may hold its output open). Then everything it started
// is killed and reaped, whatever process group or session it moved to: the calling
// process becomes the subreaper of its descendants for that, and a child of the caller
// that appears while the program runs counts as the program's. What still runs when the
// time is up is killed the same way. Absent when it could not be started at all.
std::optional<ProgramResult> runProgram(const std::string& path, const std::vector<std::string>& args,
                                        std::chrono::milliseconds timeout);

}  // namespace tabbridge
