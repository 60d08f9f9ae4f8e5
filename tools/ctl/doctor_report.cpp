#include "tools/ctl/doctor_report.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <unordered_map>

#include "tools/ctl/built_in.h"
#include "tools/ctl/output.h"

namespace tabbridge::ctl {

// The mask drops the file type bits of an st_mode and keeps set-user-ID, set-group-ID and sticky:
// 0100755 gives "0755", 041777 gives "1777". At most four octal digits remain, so 8 bytes hold
// them and the terminator.
std::string modeText(unsigned mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", mode & 07777);
  return text;
}

namespace {

const char* levelName(Level level) {
  switch (level) {
    case Level::Ok:
      return "ok";
    case Level::Note:
      return "note";
    case Level::Warning:
      return "warning";
    case Level::Error:
      return "error";
  }
  return "";
}

}  // namespace

std::size_t countLevel(const Findings& findings, Level level) {
  return static_cast<std::size_t>(
      std::count_if(findings.begin(), findings.end(), [&](const Finding& f) { return f.level == level; }));
}

std::size_t countNotes(const Findings& findings) {
  return countLevel(findings, Level::Note);
}

namespace {

// A finding's text for a line of its own; a long one (a path, what a program printed)
// is cut.
std::string shown(const std::string& text) { return lineText(text, 1000); }

// The findings that differ only in their browser as one: a file that several browsers
// read (a system-wide folder they share) is reported once, naming them all. What is
// said of a browser as a whole (not installed, nothing to check) is said once, of all of
// them. One look up per finding: an exchange directory can hold 100,000 left-over files.
Findings mergedAcrossBrowsers(const Findings& findings) {
  Findings merged;
  std::unordered_map<std::string, std::size_t> at;  // what is merged -> its index in merged
  for (const Finding& f : findings) {
    if (f.browser.empty()) {
      merged.push_back(f);
      continue;
    }
    const bool ofBrowser = f.subject == f.browser;
    std::string key(1, ofBrowser ? 'b' : 's');
    // Each part with its length first, so that no text can run into the next.
    for (const std::string* part : {&f.check, &f.found, &f.fix, ofBrowser ? nullptr : &f.subject}) {
      if (part) key += std::to_string(part->size()) + ":" + *part;
    }
    key += std::to_string(static_cast<int>(f.level));
    auto [known, isNew] = at.try_emplace(std::move(key), merged.size());
    if (isNew) {
      merged.push_back(f);
      continue;
    }
    Finding& into = merged[known->second];
    into.browser += ", " + f.browser;
    if (ofBrowser) into.subject = into.browser;
  }
  return merged;
}

}  // namespace

void printFindings(const std::vector<VerdictLine>& verdicts, const Findings& all, bool problemsOnly) {
  const Findings findings = mergedAcrossBrowsers(all);
  for (const VerdictLine& v : verdicts) print(shown(v.text) + "\n");
  std::size_t width = 0;
  for (const Finding& f : findings) width = std::max(width, f.check.size());
  for (const Finding& f : findings) {
    if (problemsOnly && f.level == Level::Ok) continue;
    std::string line = levelName(f.level);
    line += std::string(8 - line.size(), ' ') + f.check + std::string(width - f.check.size() + 2, ' ');
    if (!f.browser.empty() && f.subject != f.browser) line += shown(f.browser) + " ";
    line += shown(f.subject) + ": " + shown(f.found);
    if (!f.fix.empty()) line += "; fix: " + shown(f.fix);
    print(line + "\n");
  }
  const std::size_t errors = countLevel(findings, Level::Error), warnings = countLevel(findings, Level::Warning);
  const std::size_t notes = countNotes(findings);
  print(std::to_string(errors) + (errors == 1 ? " error, " : " errors, ") + std::to_string(warnings) +
        (warnings == 1 ? " warning, " : " warnings, ") + std::to_string(notes) + (notes == 1 ? " note\n" : " notes\n"));
}

void printFindingsJson(const std::vector<VerdictLine>& verdicts, const Findings& findings, bool problemsOnly) {
  std::vector<std::string> said;
  for (const VerdictLine& v : verdicts) {
    said.push_back(JsonObject()
                       .string("browser", v.browser)
                       .string("extension", v.extension)
                       .boolean("connects", v.connects)
                       .string("message", v.message)
                       .string("check", v.check)
                       .string("line", v.text)
                       .text());
  }
  std::vector<std::string> items;
  for (const Finding& f : findings) {
    if (problemsOnly && f.level == Level::Ok) continue;
    items.push_back(JsonObject()
                        .string("level", levelName(f.level))
                        .string("check", f.check)
                        .string("browser", f.browser)
                        .string("subject", f.subject)
                        .string("found", f.found)
                        .string("fix", f.fix)
                        .text());
  }
  print(JsonObject()
            .string("hostName", kHostName)
            .number("errors", static_cast<long long>(countLevel(findings, Level::Error)))
            .number("warnings", static_cast<long long>(countLevel(findings, Level::Warning)))
            .number("notes", static_cast<long long>(countNotes(findings)))
            .raw("verdicts", jsonArray(said))
            .raw("findings", jsonArray(items))
            .text() +
        "\n");
}

}  // namespace tabbridge::ctl
