#pragma once

#include <optional>
#include <string>

#include "tools/ctl/doctor_report.h"

// doctor's checks of the exchange directory, as a host and the host application meet it.
namespace tabbridge::ctl {

// Whether a host can create the directory and write in it. What the check creates, it
// removes again. Gives exchangeOwnedByAnother's finding when that is why it cannot.
void checkExchangeDirectory(const std::string& dir, Findings& out);

// The exchange directory, or a folder on the way to it below home, belongs to another
// account (root, when a host application or a host was once run with sudo) and this user
// cannot create or write the directory: the browser connects and starts the host, which
// cannot store its state file, so every message is lost. An error naming the highest such
// folder below home, with the fix that gives it back ("sudo chown -R \"$USER\" 'FOLDER'");
// absent when the user can write there or no such folder is in the way.
std::optional<Finding> exchangeOwnedByAnother(const std::string& dir, const std::string& home);

// State files whose host has ended, as list shows them.
void checkStateFiles(const std::string& dir, Findings& out);

// Command files that the hosts hold back (over the limit) or that the browser refuses
// (not JSON).
void checkCommandFiles(const std::string& dir, Findings& out);

}  // namespace tabbridge::ctl
