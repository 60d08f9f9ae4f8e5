#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// The verbs of tab-bridge-ctl, one file each. Each reads the arguments after its name
// and touches no file doing so; what it then does runs later (runVerb, in home_owner.h),
// once it is settled as which account.
namespace tabbridge::ctl {

using Args = std::vector<std::string>;

struct Verb {
  // Ended while reading the command line (its help, a wrong argument); implicit, so that
  // a verb's "return usageError(...)" stands as it is.
  Verb(int endedWith) : status(endedWith) {}
  // work returns the exit status; userDataDir is the profile folder it works in besides
  // HOME (register's and doctor's --user-data-dir), as given.
  explicit Verb(std::function<int()> work, std::optional<std::string> userDataDir = std::nullopt)
      : work(std::move(work)), userDataDir(std::move(userDataDir)) {}

  std::optional<int> status;
  std::function<int()> work;
  std::optional<std::string> userDataDir;
};

Verb dirVerb(const Args& args);
Verb listVerb(const Args& args);
Verb showVerb(const Args& args);
Verb sendVerb(const Args& args);
Verb doctorVerb(const Args& args);
Verb watchVerb(const Args& args);
Verb registerVerb(const Args& args);

}  // namespace tabbridge::ctl
