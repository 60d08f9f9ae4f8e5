#pragma once

#include <string>

// Whether a program is this host: an executable file that answers --version with
// "tab-bridge VERSION". doctor asks it of the program each manifest names, register of
// the program it is about to name in its manifests.
namespace tabbridge::ctl {

struct HostProbe {
  // CannotTell: this process could not try it (out of descriptors or memory), which
  // says nothing of the program.
  enum class Outcome { Host, Missing, NotRegularFile, NotExecutable, CannotStart, NoAnswer, CannotEnd, NotHost, CannotTell };
  Outcome outcome = Outcome::CannotStart;
  // What was seen, for a finding or an error: "\"/usr/bin/true\" is not tab-bridge:
  // --version printed \"\"". Quotes at most a few hundred bytes of what the program said.
  std::string found;
  std::string version;  // the answer's first line, "tab-bridge 1.4.0", for a host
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
