#pragma once

#include <string>
#include <vector>

#include "platform/folder_access.h"
#include "tools/ctl/verbs.h"

// Root in another account's files: an administrator's script, "sudo" without -H, plain
// "su" (which sets HOME and keeps XDG_CONFIG_HOME). Every verb then does its file work
// and runs its probes as the one account that can change the paths it touches, since
// root that follows a link that account planted writes, removes or runs whatever the
// account likes.
namespace tabbridge::ctl {

// Every path the verb will touch, absolute, each once: HOME, XDG_CONFIG_HOME,
// CHROME_CONFIG_HOME, the paths its command line names or chooses, the configuration
// and manifest folders of its browsers with the manifests it reads there (and the
// programs they name, for a verb that runs them), the exchange folder.
std::vector<std::string> pathsTouched(const Verb& verb);

// Someone other than root who can change one of those paths.
struct Changer {
  std::string path;     // the path touched
  PathChanger changer;  // who, and through which component
};
// Everyone but root who can change any of the paths (whoCanChange of each).
std::vector<Changer> judged(const std::vector<std::string>& paths);

// Runs the verb: its status when it ended on its command line; else, when this process
// runs as root and one account other than root can change the paths it touches
// (judged(pathsTouched(verb))), becomes that account for good, saying so on one line of
// stderr, and then does the work. Status 2, naming them and with nothing done, when more
// than one account (or every account) can change them, or when the account cannot be
// become.
int runVerb(const Verb& verb);

}  // namespace tabbridge::ctl
