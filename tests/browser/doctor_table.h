#pragma once

// What the doctor tests against real browsers share: doctor run on the browser's HOME,
// and the guide that leads from a browser's message to doctor's finding.

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/browser/browser_harness.h"

namespace tabbridge::testing {

// Where one row of a table puts things; each test says what its folders are for its
// browser. Every write makes the folder it goes into first.
struct Places {
  std::string perUser;
  std::string systemWide;
  std::string policies;                    // Chromium's managed policies; unused for Firefox
  std::string scratch;                     // a folder for anything else
  std::string home;
  std::optional<std::string> userDataDir;  // Chromium: another profile folder for the browser

  std::string manifest(const std::string& folder, const std::string& name = kTestHostName) const;
  void write(const std::string& path, const nlohmann::json& content) const;
  void writeText(const std::string& path, const std::string& content) const;
};

// A row's set-up that writes m as the test host's manifest in the per-user folder.
std::function<void(const Places&)> perUser(nlohmann::json m);

struct DoctorVerdict {
  int status = -1;
  nlohmann::json report;         // its --json output
  std::set<std::string> errors;  // the checks of its error findings
};

// tab-bridge-ctl doctor --json with these arguments, in this HOME and env, as account
// when one is given.
DoctorVerdict runDoctor(const std::vector<std::string>& args, const std::string& home,
                        const std::map<std::string, std::string>& env = {},
                        const std::optional<Account>& account = std::nullopt);

// Whether doctor reported the finding "level check" (e.g. "error manifest.json").
bool hasFinding(const DoctorVerdict& doctor, const std::string& finding);

// The section of docs/troubleshooting.md whose heading holds the message: the text up to
// the next heading of the same or a higher level; empty when no heading holds it.
std::string troubleshootingSection(const std::string& message);

// What the extension got: a connection, or the browser's message.
struct Outcome {
  bool connected = false;
  std::string error;
};

// The outcome in the test extension's report; absent when there was none.
std::optional<Outcome> outcomeOf(const std::optional<nlohmann::json>& report);

// One row of a browser's table, checked: the browser did what the row says (connects,
// or one of the messages), doctor's exit status is 1 exactly when the browser failed
// (unless the row has a note, which doctor then gives), its errors are the row's, and
// the guide leads from the message to each of them.
// Where the browser fails for what doctor cannot see (how the browser is started), note
// names the check of the finding by which doctor says so, not as an error: doctor exits 0
// there, and the guide leads from the message to that check.
struct Expectation {
  std::set<std::string> checks;        // doctor's error findings; empty: none
  std::vector<std::string> messages;   // the browser's message (any of them); empty: it connects
  std::string heading = "";            // the guide's heading for it, where it is not the message
  std::string note = "";
};
void expectAgreement(const Expectation& row, const DoctorVerdict& doctor, const Outcome& outcome);

// One row of a table: what it sets up, doctor's arguments beyond those every row of the
// test passes, and what doctor and the browser then do.
struct Row {
  const char* setUp;
  std::function<void(const Places&)> prepare;
  std::vector<std::string> doctorArgs;
  Expectation expected;
};

// The manifest m with one edit made.
nlohmann::json edited(nlohmann::json m, const std::function<void(nlohmann::json&)>& edit);

// The row judged from the extension's report: the agreement above, and a line saying what
// the browser (browserName) did; a failure with the browser's log when there was no report.
void judgeRow(const Row& row, const DoctorVerdict& doctor, const std::optional<nlohmann::json>& report,
              const std::string& browserName, const std::string& browserLog);

}  // namespace tabbridge::testing
