#pragma once

#include <string>

// Whether a program is this host: an executable file that answers --version with
// "tab-bridge VERSION". doctor asks it of the program each manifest names, register of
// the program it is about to name in its manifests.
namespace tabbridge::ctl {

// The steps are asked in the order the kernel meets them when it starts the program:
// the path leads to it (every folder on it searchable), it is a regular file, its file
// system allows execution, its mode does; then whether it runs and answers.
struct HostProbe {
  enum class Outcome {
    Host,
    Missing,              // nothing at the path (or a folder on it is missing)
    FolderNotSearchable,  // where: the first folder on the path this user may not search
    NotRegularFile,       // a folder, device, ... (a link is followed, as exec follows it)
    NoexecMount,          // where: the mount point of the file system mounted noexec
    NotExecutable,        // its mode lets this user not execute it
    CannotStart,          // exec failed all the same
    NoAnswer,             // --version did not answer within 5 s
    CannotEnd,            // it left processes that could not be ended
    NotHost,              // it answered, but not as tab-bridge
    // This process could not try it (out of descriptors or memory), which says nothing
    // of the program.
    CannotTell,
  };
  Outcome outcome = Outcome::CannotStart;
  // What was seen, for a finding or an error: "\"/usr/bin/true\" is not tab-bridge:
  // --version printed \"\"". Quotes at most a few hundred bytes of what the program said.
  std::string found;
  std::string version;  // the answer's first line, "tab-bridge 1.4.0", for a host
  std::string where;    // FolderNotSearchable: that folder; NoexecMount: the mount point (else empty)
};

// The program at the absolute path, run with --version and given 5 s to answer. Each
// path is run once per process, and later asks get the first answer: doctor asks about
// one program for every browser whose manifest names it, and a program that hangs
// would cost 5 s each time. Nothing the program starts outlives the answer; what it
// started and could not be ended (it became another user) makes it CannotEnd, a few
// seconds after the 5 s at most, whatever it answered.
const HostProbe& probeHost(const std::string& path);

// Forgets every answer: after doctor --fix has changed a program, it asks again.
void forgetHostProbes();

}  // namespace tabbridge::ctl
