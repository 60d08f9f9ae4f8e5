#include "tools/ctl/doctor_report.h"

#include <algorithm>

#include "tools/ctl/built_in.h"
#include "tools/ctl/output.h"

namespace tabbridge::ctl {

namespace {

const char* levelName(Level level) {
  switch (level) {
    case Level::Ok:
      return "ok";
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

void printFindings(const Findings& findings) {
  std::size_t width = 0;
  for (const Finding& f : findings) width = std::max(width, f.check.size());
  for (const Finding& f : findings) {
    std::string line = levelName(f.level);
    line += std::string(8 - line.size(), ' ') + f.check + std::string(width - f.check.size() + 2, ' ');
    if (!f.browser.empty() && f.subject != f.browser) line += f.browser + " ";
    line += f.subject + ": " + f.found;
    if (!f.fix.empty()) line += "; fix: " + f.fix;
    print(line + "\n");
  }
  const std::size_t errors = countLevel(findings, Level::Error), warnings = countLevel(findings, Level::Warning);
  print(std::to_string(errors) + (errors == 1 ? " error, " : " errors, ") + std::to_string(warnings) +
        (warnings == 1 ? " warning\n" : " warnings\n"));
}

void printFindingsJson(const Findings& findings) {
  std::vector<std::string> items;
  for (const Finding& f : findings) {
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
            .raw("findings", jsonArray(items))
            .text() +
        "\n");
}

}  // namespace tabbridge::ctl
