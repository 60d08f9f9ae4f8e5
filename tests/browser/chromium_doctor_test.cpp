// tab-bridge-ctl doctor against a real Chromium: for a sound manifest and for broken
// ones, doctor's verdict agrees with what the browser does. The extension either connects
// or reports the browser's error message (through a second, sound host), and
// docs/troubleshooting.md must send a user with that message to the finding doctor gave.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/browser/chromium_run.h"

namespace tabbridge::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct Outcome {
  bool connected = false;
  std::string error;  // the browser's message when the extension could not connect
};

// The section of docs/troubleshooting.md whose heading holds the message: the text up to
// the next heading of the same or a higher level.
std::string troubleshootingSection(const std::string& message) {
  std::string doc = readFile(TAB_BRIDGE_TROUBLESHOOTING).value_or("");
  std::size_t at = 0, start = std::string::npos;
  std::size_t level = 0;
  while (at < doc.size()) {
    std::size_t end = doc.find('\n', at);
    if (end == std::string::npos) end = doc.size();
    std::string line = doc.substr(at, end - at);
    std::size_t hashes = line.find_first_not_of('#');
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

class DoctorAgreesWithChromium : public ChromiumTest {
 protected:
  // What the extension reports first in the exchange directory: a connection of the host
  // under test, or the error message it got instead. Absent when nothing came in time.
  std::optional<Outcome> extensionOutcome(std::chrono::milliseconds timeout) {
    std::optional<Outcome> outcome;
    eventually(
        [&] {
          for (int pid : statePids(listDir(browser_->exchangeDir()), browserName_)) {
            std::optional<json> report = state(pid);
            if (!report || !report->is_object() || report->value("from", "") != "tab-bridge-test-extension") {
              continue;
            }
            outcome = report->contains("error") ? Outcome{false, (*report)["error"].get<std::string>()}
                                                : Outcome{true, ""};
            return true;
          }
          return false;
        },
        timeout);
    return outcome;
  }
};

TEST_F(DoctorAgreesWithChromium, OnSoundAndBrokenManifests) {
  struct Case {
    const char* fault;
    // Changes the sound manifest; returns false to write none.
    std::function<bool(json&, const std::string& scratch)> breakIt;
    std::string check;    // the error doctor finds; empty for none
    // Chromium's message to the extension; empty: it connects. A host that ends at
    // once races Chromium's first read: either of two messages may come.
    std::string message;
    std::string orMessage = "";
  };
  const std::vector<Case> cases = {
      {"sound manifest", [](json&, const std::string&) { return true; }, "", ""},
      {"missing manifest", [](json&, const std::string&) { return false; }, "manifest.exists",
       "Specified native messaging host not found."},
      {"name not matching the file",
       [](json& m, const std::string&) {
         m["name"] = "com.orvex.other";
         return true;
       },
       "manifest.name", "Specified native messaging host not found."},
      {"relative path",
       [](json& m, const std::string&) {
         m["path"] = "tab-bridge";
         return true;
       },
       "manifest.path", "Specified native messaging host not found."},
      {"path not executable",
       [](json& m, const std::string& scratch) {
         std::string copy = scratch + "/tab-bridge";
         fs::copy_file(hostBinary(), copy);
         fs::permissions(copy, fs::perms::owner_read | fs::perms::owner_write);
         m["path"] = copy;
         return true;
       },
       // The browser starts it, but exec fails in the child: to the browser the host
       // started and ended at once.
       "manifest.path", "Native host has exited.", "Error when communicating with the native messaging host."},
      {"path to another program",
       [](json& m, const std::string&) {
         m["path"] = "/bin/true";
         return true;
       },
       "manifest.path", "Native host has exited.", "Error when communicating with the native messaging host."},
      {"empty allowed list",
       [](json& m, const std::string&) {
         m["allowed_origins"] = json::array();
         return true;
       },
       "manifest.allowed", "Access to the specified native messaging host is forbidden."},
      {"origin without trailing slash",
       [](json& m, const std::string&) {
         m["allowed_origins"] = {std::string("chrome-extension://") + kTestExtensionId};
         return true;
       },
       "manifest.allowed", "Specified native messaging host not found."},
      {"Firefox key in a Chromium manifest",
       [](json& m, const std::string&) {
         m.erase("allowed_origins");
         m["allowed_extensions"] = {"tab-bridge@example.org"};
         return true;
       },
       "manifest.allowed", "Specified native messaging host not found."},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    TempDir scratch, systemRoot;
    prepareChromium();
    registerHost(kReportHostName, hostBinary());
    json manifest = chromiumManifest(kTestHostName, hostBinary());
    if (c.breakIt(manifest, scratch.path())) {
      writeFile(manifestPath(kTestHostName), manifest.dump(2));
    }

    // doctor first, on the same HOME; system-wide folders of this machine stay out of it.
    PeerRun doctor(TAB_BRIDGE_CTL_BINARY,
                   {"doctor", "--browser", "chromium", "--system-root", systemRoot.path(), "--json"},
                   {{"HOME", browser_->home()}});
    const int status = doctor.finish(30s);
    const std::vector<std::string> lines = doctor.lines();
    json report = json::parse(lines.empty() ? "" : lines.front(), nullptr, false);
    std::set<std::string> errors;
    if (report.contains("findings")) {
      for (const json& f : report["findings"]) {
        if (f["level"] == "error") errors.insert(f["check"].get<std::string>());
      }
    }
    EXPECT_EQ(status, c.check.empty() ? 0 : 1) << report.dump(2);
    EXPECT_EQ(errors, c.check.empty() ? std::set<std::string>{} : std::set<std::string>{c.check})
        << report.dump(2);

    startChromium();
    std::optional<Outcome> outcome = extensionOutcome(30s);
    if (!outcome) {
      ADD_FAILURE() << "the extension reported neither a connection nor an error; the browser's log:\n"
                    << browser_->log();
      browser_.reset();
      continue;
    }
    if (c.message.empty()) {
      EXPECT_TRUE(outcome->connected) << "Chromium reported: " << outcome->error;
    } else {
      EXPECT_FALSE(outcome->connected) << "the extension connected, yet doctor found " << c.check;
      EXPECT_TRUE(outcome->error == c.message || (!c.orMessage.empty() && outcome->error == c.orMessage))
          << "Chromium reported: " << outcome->error;
      // The user starts from the browser's message; the guide must lead to this finding.
      std::string section = troubleshootingSection(outcome->error);
      EXPECT_NE(section, "") << "docs/troubleshooting.md has no heading with \"" << outcome->error << "\"";
      EXPECT_NE(section.find("`" + c.check + "`"), std::string::npos)
          << "docs/troubleshooting.md does not lead from \"" << outcome->error << "\" to " << c.check;
    }
    browser_.reset();
  }
}

}  // namespace
}  // namespace tabbridge::testing
