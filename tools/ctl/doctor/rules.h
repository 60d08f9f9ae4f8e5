#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tools/ctl/doctor/facts.h"
#include "tools/ctl/doctor/lookup.h"

// doctor's rules: each a plain function of one browser's facts that returns findings,
// their repairs as data (doctor_fixes.h). A new rule is one function and one row of
// kBrowserRules in rules.cpp.
namespace tabbridge::ctl {

struct BrowserRule {
  const char* name;
  Findings (*apply)(const BrowserFacts& f);
};

// Every rule about one browser, in the order its findings are printed.
const std::vector<BrowserRule>& browserRules();

// Whether doctor looks at the browser at all: installed, configured, named, or with a
// manifest of this host in a folder of its own (one in a folder it shares with another
// browser was put there for that one).
bool lookedAt(const BrowserFacts& f);

// Whether the browser has a manifest of the host at all.
bool registered(const BrowserFacts& f);

// Every rule applied to f; a browser that is not looked at gets one line that says so.
// The verdict's failure is an error: a finding that explains it is made one (a browser
// in use fails), and a browser that is not in use has no errors.
Findings applyRules(const BrowserFacts& f, const std::vector<Verdict>& verdicts);

// The IDs a new manifest for b is to allow, out of what base allows: those given with
// --extension-id, the installed extensions whose files name this host, the IDs this
// build was made for. Never an installed extension merely because it asks for native
// messaging: it may be another program's (a password manager's).
std::vector<std::string> idsToAllow(const BrowserFacts& f, std::vector<std::string> base);

// register's run for the browser that leaves a manifest allowing ids and naming
// executable (absent: the host register picks): absent when register could not, or
// would change nothing.
std::optional<Repair> registrationOf(const BrowserFacts& f, const std::vector<std::string>& ids,
                                     const std::optional<std::string>& executable);

}  // namespace tabbridge::ctl
