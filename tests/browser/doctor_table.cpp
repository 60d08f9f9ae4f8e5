/*
 * Runs doctor, reads its JSON report, and holds it against what a browser did and what the
 * troubleshooting guide says. runDoctor turns one run into a DoctorVerdict and outcomeOf turns the
 * extension's report into an Outcome. judgeRow brings the two together for a table row and passes
 * them to expectAgreement, which looks up the guide's section for the browser's message. The
 * checks are non-fatal gtest expectations, so one run can show several disagreements.
 */
#include "tests/browser/doctor_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iostream>

#include "tests/support/harness.h"

namespace tabbridge::testing {

namespace fs = std::filesystem;
using nlohmann::json;

std::string Places::manifest(const std::string& folder, const std::string& name) const {
  return folder + "/" + name + ".json";
}

void Places::write(const std::string& path, const json& content) const { writeText(path, content.dump(2)); }

void Places::writeText(const std::string& path, const std::string& content) const {
  fs::create_directories(fs::path(path).parent_path());
  writeFile(path, content);
}

std::function<void(const Places&)> perUser(json m) {
  // m is captured by value, so the returned function stays usable after the caller's manifest is
  // gone.
  return [m](const Places& s) { s.write(s.manifest(s.perUser), m); };
}

DoctorVerdict runDoctor(const std::vector<std::string>& args, const std::string& home,
                        const std::map<std::string, std::string>& env, const std::optional<Account>& account) {
  std::vector<std::string> all = {"doctor"};
  all.insert(all.end(), args.begin(), args.end());
  all.push_back("--json");
  std::map<std::string, std::string> environment = env;
  // Set after env is copied, so home wins over a HOME in env.
  environment["HOME"] = home;
  PeerRun doctor(TAB_BRIDGE_CTL_BINARY, all, environment, "", account);
  DoctorVerdict v;
  v.status = doctor.finish(60s);
  const std::vector<std::string> lines = doctor.lines();
  // Only the first line of output is parsed. Missing or malformed JSON gives a discarded value
  // instead of an exception, and errors then stays empty.
  v.report = json::parse(lines.empty() ? "" : lines.front(), nullptr, false);
  if (v.report.is_object() && v.report.contains("findings")) {
    for (const json& f : v.report["findings"]) {
      if (f["level"] == "error") v.errors.insert(f["check"].get<std::string>());
    }
  }
  return v;
}

bool hasFinding(const DoctorVerdict& doctor, const std::string& finding) {
  for (const json& f : doctor.report.value("findings", json::array())) {
    if (f["level"].get<std::string>() + " " + f["check"].get<std::string>() == finding) return true;
  }
  return false;
}

std::string troubleshootingSection(const std::string& message) {
  std::string doc = readFile(TAB_BRIDGE_TROUBLESHOOTING).value_or("");
  std::size_t at = 0, start = std::string::npos;
  std::size_t level = 0;
  // For a match in "## Message", level is 2: a later "### Detail" stays in the section, and the
  // next "## " or "# " line ends it.
  while (at < doc.size()) {
    std::size_t end = doc.find('\n', at);
    if (end == std::string::npos) end = doc.size();
    std::string line = doc.substr(at, end - at);
    std::size_t hashes = line.find_first_not_of('#');
    // An empty line or one of hashes alone gives npos, which must be ruled out before line[hashes]
    // is read.
    bool heading = hashes != 0 && hashes != std::string::npos && line[hashes] == ' ';
    if (heading && start != std::string::npos && hashes <= level) return doc.substr(start, at - start);
    if (heading && start == std::string::npos && line.find(message) != std::string::npos) {
      start = at;
      level = hashes;
    }
    at = end + 1;
  }
  return start == std::string::npos ? "" : doc.substr(start);
}

std::optional<Outcome> outcomeOf(const std::optional<nlohmann::json>& report) {
  if (!report) return std::nullopt;
  if (report->contains("error")) return Outcome{false, (*report)["error"].get<std::string>()};
  return Outcome{true, ""};
}

void expectAgreement(const Expectation& row, const DoctorVerdict& doctor, const Outcome& outcome) {
  const bool fails = !row.messages.empty();
  // A row with messages and no note expects 1; a row with messages and a note expects 0, as does a
  // row that connects.
  EXPECT_EQ(doctor.status, fails && row.note.empty() ? 1 : 0) << doctor.report.dump(2);
  EXPECT_EQ(doctor.errors, row.checks) << doctor.report.dump(2);
  // A copy, so that the note is looked for in the guide without counting among the expected
  // errors.
  std::set<std::string> checks = row.checks;
  if (!row.note.empty()) {
    const json& findings = doctor.report.contains("findings") ? doctor.report["findings"] : json::array();
    EXPECT_TRUE(std::any_of(findings.begin(), findings.end(), [&](const json& f) { return f["check"] == row.note; }))
        << "doctor does not say " << row.note << ":\n" << doctor.report.dump(2);
    checks.insert(row.note);
  }
  if (!fails) {
    EXPECT_TRUE(outcome.connected) << "the browser reported: " << outcome.error;
    return;
  }
  EXPECT_FALSE(outcome.connected) << "the extension connected, yet the row expects a failure";
  // The expectation above does not stop the function, and an empty error would match the guide's
  // first heading.
  if (outcome.connected) return;
  EXPECT_TRUE(std::find(row.messages.begin(), row.messages.end(), outcome.error) != row.messages.end())
      << "the browser reported: " << outcome.error;
  // The user starts from the browser's message; the guide must lead to doctor's finding.
  const std::string heading = row.heading.empty() ? outcome.error : row.heading;
  std::string section = troubleshootingSection(heading);
  EXPECT_NE(section, "") << "docs/troubleshooting.md has no heading with \"" << heading << "\"";
  for (const std::string& check : checks) {
    // The backquotes make the whole check name match, not a part of a longer one.
    EXPECT_NE(section.find("`" + check + "`"), std::string::npos)
        << "docs/troubleshooting.md does not lead from \"" << outcome.error << "\" to " << check;
  }
}

json edited(json m, const std::function<void(json&)>& edit) {
  edit(m);
  return m;
}

void judgeRow(const Row& row, const DoctorVerdict& doctor, const std::optional<json>& report,
              const std::string& browserName, const std::string& browserLog) {
  std::optional<Outcome> outcome = outcomeOf(report);
  if (!outcome) {
    ADD_FAILURE() << "the extension reported neither a connection nor an error; the browser's log:\n" << browserLog;
    return;
  }
  expectAgreement(row.expected, doctor, *outcome);
  // Printed even when an expectation above failed, so the log shows what each reporting row did.
  std::cout << row.setUp << ": " << browserName << " "
            << (outcome->connected ? std::string("connected") : "said \"" + outcome->error + "\"")
            << "; doctor exited " << doctor.status << std::endl;
}

}  // namespace tabbridge::testing
