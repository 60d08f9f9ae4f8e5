#pragma once

#include <string>

#include "tools/ctl/doctor_report.h"

// doctor's checks of the exchange directory, as a host and the host application meet it.
namespace tabbridge::ctl {

// Whether a host can create the directory and write in it. What the check creates, it
// removes again.
void checkExchangeDirectory(const std::string& dir, Findings& out);

// State files whose host has ended, as list shows them.
void checkStateFiles(const std::string& dir, Findings& out);

// Command files that the hosts hold back (over the limit) or that the browser refuses
// (not JSON).
void checkCommandFiles(const std::string& dir, Findings& out);

}  // namespace tabbridge::ctl
