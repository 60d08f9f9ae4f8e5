#pragma once

#include <string>
#include <vector>

// The verbs of tab-bridge-ctl, one file each. Each takes the arguments after its name
// and returns the exit status.
namespace tabbridge::ctl {

using Args = std::vector<std::string>;

int dirVerb(const Args& args);
int listVerb(const Args& args);
int showVerb(const Args& args);
int sendVerb(const Args& args);
int doctorVerb(const Args& args);
int watchVerb(const Args& args);
int registerVerb(const Args& args);

}  // namespace tabbridge::ctl
