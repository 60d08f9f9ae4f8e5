#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "tools/ctl/doctor_fixes.h"

// What doctor finds and how it prints it: one finding per line, or one JSON text.
namespace tabbridge::ctl {

// note: nothing fails, but some runs of the browser would (a headless one); a warning is
// a risk that does not fail today; an error explains a failure.
enum class Level { Ok, Note, Warning, Error };

struct Finding {
  Level level = Level::Ok;
  std::string check;    // a stable key, e.g. "manifest.path"; docs/troubleshooting.md uses it
  std::string browser;  // empty for what no one browser owns (the exchange directory, libplist)
  std::string subject;  // the file or folder looked at; the browser's name for browser checks
  std::string found;
  std::string fix;  // empty for ok
  // The steps of the fix that doctor --fix can take itself; fix is then their command.
  std::vector<Repair> repairs = {};
};

using Findings = std::vector<Finding>;

std::size_t countLevel(const Findings& findings, Level level);

// Permission bits as findings show them: "0755".
std::string modeText(unsigned mode);

std::size_t countNotes(const Findings& findings);

// What one browser in use does for one extension: the lookup's verdict, as printed.
struct VerdictLine {
  std::string browser;
  std::string extension;  // empty: no installed extension names the host yet
  bool connects = false;
  std::string message;  // fails: the browser's own message
  std::string check;    // fails: the finding that explains it
  std::string text;     // "Chromium: abc… connects"
};

// The verdicts, one line each, then the findings, one line each, and a last line that
// counts errors, warnings and notes. Findings that differ only in their browser are one
// line naming those browsers (what is said of whole browsers, such as "not installed",
// names them all as its subject); names, paths and what programs printed are escaped and
// cut to stay on their line. problemsOnly: no ok findings.
void printFindings(const std::vector<VerdictLine>& verdicts, const Findings& findings, bool problemsOnly = false);

// {"hostName", "errors", "warnings", "notes", "verdicts": [{"browser", "extension",
// "connects", "message", "check", "line"}, ...], "findings": [{"level", "check",
// "browser", "subject", "found", "fix"}, ...]} on one line, one finding per browser.
void printFindingsJson(const std::vector<VerdictLine>& verdicts, const Findings& findings, bool problemsOnly = false);

}  // namespace tabbridge::ctl
