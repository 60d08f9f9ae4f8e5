#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tools/ctl/browser_table.h"

// The verbs of tab-bridge-ctl, one file each. Each reads the arguments after its name
// and touches no file doing so; what it then does runs later (runVerb, in home_owner.h),
// once it is settled as which account.
namespace tabbridge::ctl {

using Args = std::vector<std::string>;

// What a verb's work will touch besides HOME, XDG_CONFIG_HOME and CHROME_CONFIG_HOME
// (which every verb may), as its command line settles it: run as root, the account it
// works as follows from all of it.
struct Touches {
  // Folders and files named on the command line or chosen by it: --user-data-dir,
  // --system-root, --build, --executable, the host a verb will run.
  std::vector<std::string> paths{};
  // The browsers whose folders the verb reads and writes: their configuration folders
  // and every manifest folder, per user (moved by userDataDir) and system-wide (under
  // systemRoot, "" for "/").
  std::vector<Browser> browsers{};
  std::optional<std::string> userDataDir{};
  std::string systemRoot{};
  // The manifests it reads in those folders ("NAME.json"); with programsOfManifests, the
  // program each names ("path") is one it may run or make executable.
  std::vector<std::string> manifestNames{};
  bool programsOfManifests = false;
  bool exchange = false;  // the exchange folder, where it reads, writes or removes
  // The browsers' running processes of HOME move those folders too (their variables,
  // --user-data-dir, profile), as doctor follows them.
  bool runningBrowsers = false;
};

struct Verb {
  // Ended while reading the command line (its help, a wrong argument); implicit, so that
  // a verb's "return usageError(...)" stands as it is.
  Verb(int endedWith) : status(endedWith) {}
  // work returns the exit status; touches is what it will touch (see Touches).
  explicit Verb(std::function<int()> work, Touches touches = {}) : work(std::move(work)), touches(std::move(touches)) {}

  std::optional<int> status;
  std::function<int()> work;
  Touches touches;
};

Verb dirVerb(const Args& args);
Verb listVerb(const Args& args);
Verb showVerb(const Args& args);
Verb sendVerb(const Args& args);
Verb doctorVerb(const Args& args);
Verb watchVerb(const Args& args);
Verb registerVerb(const Args& args);

}  // namespace tabbridge::ctl
