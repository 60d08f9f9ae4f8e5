#pragma once

#include "tools/ctl/verbs.h"

// Root in another account's home: an administrator's script, "sudo" without -H. Every verb
// then does its file work and runs its probes as the owner of that home, since root that
// follows a link the owner planted there writes, removes or runs whatever the owner likes.
namespace tabbridge::ctl {

// Runs the verb: its status when it ended on its command line; else, when this process
// runs as root and the folders the verb works in (HOME, and the verb's userDataDir)
// belong to another account, becomes that account for good, saying so on one line of
// stderr, and then does the work. Status 2, with the reason and nothing done, when that
// account cannot be become.
int runVerb(const Verb& verb);

}  // namespace tabbridge::ctl
