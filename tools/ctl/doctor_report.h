#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "tools/ctl/doctor_fixes.h"

// What doctor finds and how it prints it: one finding per line, or one JSON text.
namespace tabbridge::ctl {

enum class Level { Ok, Warning, Error };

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

// An ok finding whose text starts so is a note: nothing fails, but some runs of the
// browser would (a headless one); the summary counts notes, so that a reader sees them.
inline constexpr char kNotePrefix[] = "note: ";
std::size_t countNotes(const Findings& findings);

// The findings, one line each, and a last line that counts errors, warnings and notes.
// Findings that differ only in their browser are one line naming those browsers (what
// is said of whole browsers, such as "not installed", names them all as its subject);
// names, paths and what programs printed are escaped and cut to stay on their line.
void printFindings(const Findings& findings);

// {"hostName", "errors", "warnings", "notes", "findings": [{"level", "check", "browser",
// "subject", "found", "fix"}, ...]} on one line, one finding per browser.
void printFindingsJson(const Findings& findings);

}  // namespace tabbridge::ctl
