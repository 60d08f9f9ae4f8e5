#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

// Running another program to hear what it answers.
namespace tabbridge {

struct ProgramResult {
  bool timedOut = false;     // the time was up before the program ended
  int exitStatus = -1;       // its exit status; -1 when it ended by a signal or timed out
  std::string output;        // its standard output, the first 64 KiB of it
  bool leftRunning = false;  // something it started could not be ended and runs on
};

// Runs the program at path with args, standard input at end of file and standard
// error discarded, no other descriptor of this process's open, and a fresh environment
// of PATH, HOME and USER of this process's effective account and LANG (as "su -" gives), and waits at most timeout for the program itself to end (not for
// what it leaves running, which may hold its output open). Then everything it started
// is killed and reaped, whatever process group or session it moved to; what still runs
// when the time is up is killed the same way. A process that exists only for this runs
// the program and is the subreaper of what it starts, so nothing else of the caller's
// is touched: not its other children, nor orphans handed to it. Returns within timeout
// and 3 s more whatever the program does: what cannot be ended (a set-uid program that
// became another user) is left running and said so. Absent when it could not be started
// at all.
std::optional<ProgramResult> runProgram(const std::string& path, const std::vector<std::string>& args,
                                        std::chrono::milliseconds timeout);

}  // namespace tabbridge
