// tab-bridge-ctl doctor against a real Firefox ESR: the twin of chromium_doctor_test.cpp.
// A table of set-ups (per-user and system-wide manifests, each rule of Firefox's
// manifest schema, each form of add-on ID, the add-on doctor is told of), each with what
// Firefox does (connects, or its error message) and what doctor says. doctor exits 1
// exactly on the rows where Firefox fails. The add-on reports Firefox's message through
// a second, sound host.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "tests/browser/doctor_table.h"
#include "tests/browser/firefox_run.h"

namespace tabbridge::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;


json sound() { return firefoxManifest(kTestHostName, hostBinary()); }

json with(const std::function<void(json&)>& edit) { return edited(sound(), edit); }

// Where one row puts things (Places): the per-user folder in the HOME
// (~/.mozilla/native-messaging-hosts), and the system-wide one
// (<root>/usr/lib/mozilla/native-messaging-hosts) under a system root that doctor is
// pointed at and the browser sees in place of /usr/lib/mozilla.
// A row's doctorArgs come after --browser firefox --system-root <root>.

class DoctorAgreesWithFirefox : public FirefoxTest {
 protected:
  // Each row in a fresh HOME and system root: doctor's verdict, then the browser's.
  // systemFolders: the browser sees the system root's usr/lib/mozilla in place of
  // /usr/lib/mozilla (needs root), so that no other process meets the row's manifests.
  void runRows(const std::vector<Row>& rows, bool systemFolders) {
    for (const Row& row : rows) {
      SCOPED_TRACE(row.setUp);
      TempDir systemRoot;
      prepareFirefox();
      Places s;
      s.perUser = fs::path(manifestPath(kTestHostName)).parent_path();
      s.systemWide = systemRoot / "usr/lib/mozilla/native-messaging-hosts";
      s.scratch = browser_->root() + "/scratch";
      s.home = browser_->home();
      fs::create_directories(s.scratch);
      fs::create_directories(s.systemWide);
      row.prepare(s);
      registerHost(kFirefoxReportHostName, hostBinary());

      std::vector<std::string> args = {"--browser", "firefox", "--system-root", systemRoot.path()};
      args.insert(args.end(), row.doctorArgs.begin(), row.doctorArgs.end());
      const DoctorVerdict doctor = runDoctor(args, s.home);

      std::vector<std::string> wrapper;
      if (systemFolders) wrapper = withFoldersReplaced({{"/usr/lib/mozilla", systemRoot / "usr/lib/mozilla"}}, {});
      startFirefox(wrapper);
      judgeRow(row, doctor, extensionReport(60s), "Firefox", browser_->log());
      browser_.reset();
    }
  }
};

// Broken set-ups that doctor --fix mends: Firefox runs with the test add-on and fails;
// doctor, which reads the add-on in the profile, has the finding; doctor --fix; then
// Firefox connects. The test's profile is listed in ~/.mozilla/firefox/profiles.ini, as
// Firefox's profile manager lists one it made elsewhere (IsRelative=0). No row names the
// add-on to doctor.
TEST_F(DoctorAgreesWithFirefox, FixMendsTheSetUpAndTheAddonConnects) {
  struct FixRow {
    const char* setUp;
    std::function<void(const Places&)> prepare;
    std::string finding;  // "level check" that doctor has first
  };
  const std::vector<FixRow> rows = {
      {"a manifest with a trailing comma",
       [](const Places& s) {
         const std::string text = sound().dump(2);
         s.writeText(s.manifest(s.perUser), text.substr(0, text.rfind('}')) + ",}\n");
       },
       "error manifest.json"},
      {"the host moved away",
       [](const Places& s) { s.write(s.manifest(s.perUser), with([&](json& m) { m["path"] = s.scratch + "/moved/tab-bridge"; })); },
       "error manifest.path"},
      {"another add-on allowed than the one installed",
       perUser(with([](json& m) { m["allowed_extensions"] = {"other@example.org"}; })), "error manifest.allowed"},
  };
  for (const FixRow& row : rows) {
    SCOPED_TRACE(row.setUp);
    TempDir systemRoot;
    prepareFirefox();
    Places s;
    s.perUser = fs::path(manifestPath(kTestHostName)).parent_path();
    s.scratch = browser_->root() + "/scratch";
    s.home = browser_->home();
    fs::create_directories(s.scratch);
    s.writeText(s.home + "/.mozilla/firefox/profiles.ini",
                "[Profile0]\nName=test\nIsRelative=0\nPath=" + browser_->root() + "/profile\nDefault=1\n\n"
                "[General]\nStartWithLastProfile=1\nVersion=2\n");
    row.prepare(s);
    registerHost(kFirefoxReportHostName, hostBinary());
    const std::vector<std::string> args = {"--browser", "firefox", "--system-root", systemRoot.path()};

    startFirefox();
    const std::optional<Outcome> before = outcomeOf(extensionReport(60s));
    ASSERT_TRUE(before) << browser_->log();
    EXPECT_FALSE(before->connected);
    ASSERT_TRUE(browser_->terminate(30s));
    ASSERT_TRUE(noHostRemains(30s));

    const DoctorVerdict doctor = runDoctor(args, s.home);
    EXPECT_TRUE(hasFinding(doctor, row.finding)) << "no " << row.finding << ":\n" << doctor.report.dump(2);
    const DoctorVerdict fixed = runDoctor({"--browser", "firefox", "--system-root", systemRoot.path(), "--fix"}, s.home);
    EXPECT_EQ(fixed.status, 0) << fixed.report.dump(2);
    EXPECT_EQ(fixed.errors, std::set<std::string>{}) << fixed.report.dump(2);

    startFirefox();
    const std::optional<Outcome> after = outcomeOf(extensionReport(60s));
    ASSERT_TRUE(after) << browser_->log();
    EXPECT_TRUE(after->connected) << "after doctor --fix the browser said: " << after->error;
    std::cout << row.setUp << ": Firefox said \"" << before->error << "\"; doctor exited " << doctor.status << " with "
              << row.finding << "; doctor --fix exited " << fixed.status << "; then Firefox "
              << (after->connected ? "connected" : "said \"" + after->error + "\"") << std::endl;
    browser_.reset();
  }
}

TEST_F(DoctorAgreesWithFirefox, ManifestsPerUser) {
  const std::vector<std::string> forTheAddon = {"--extension-id", kAddonId};
  auto refused = [&](const char* check) { return Expectation{{check}, {kNoSuchApplication}}; };
  const std::vector<Row> rows = {
      {"sound manifest", perUser(sound()), forTheAddon, {}},
      {"no manifest anywhere", [](const Places&) {}, {}, refused("manifest.exists")},
      {"manifest that is a link to nothing",
       [](const Places& s) {
         fs::create_directories(s.perUser);
         fs::create_symlink(s.scratch + "/gone.json", s.manifest(s.perUser));
       },
       {}, refused("manifest.exists")},
      {"invalid JSON",
       [](const Places& s) { s.writeText(s.manifest(s.perUser), "{\"name\": \"com.orvex.tab_bridge\",}"); }, {},
       refused("manifest.json")},
      {"name not matching the file", perUser(with([](json& m) { m["name"] = "com.orvex.other"; })), {},
       refused("manifest.name")},
      {"type other than stdio", perUser(with([](json& m) { m["type"] = "pkcs11"; })), {}, refused("manifest.type")},
      {"no description", perUser(with([](json& m) { m.erase("description"); })), {},
       refused("manifest.description")},
      {"an unknown property", perUser(with([](json& m) { m["comment"] = "Firefox's schema refuses this"; })), {},
       refused("manifest.property")},
      {"Chromium's key beside Firefox's",
       perUser(with([](json& m) { m["allowed_origins"] = {"chrome-extension://abcdefghijklmnopabcdefghijklmnop/"}; })),
       {}, refused("manifest.allowed")},
      {"Chromium's key instead of Firefox's",
       perUser(with([](json& m) {
         m.erase("allowed_extensions");
         m["allowed_origins"] = {"chrome-extension://abcdefghijklmnopabcdefghijklmnop/"};
       })),
       {}, refused("manifest.allowed")},
      {"empty allowed list", perUser(with([](json& m) { m["allowed_extensions"] = json::array(); })), {},
       refused("manifest.allowed")},
      {"an ID with a character outside the schema's",
       perUser(with([](json& m) { m["allowed_extensions"] = {"a+b@example.org", kAddonId}; })), {},
       refused("manifest.allowed")},
      {"a GUID that is too short", perUser(with([](json& m) { m["allowed_extensions"] = {"{1234}", kAddonId}; })),
       {}, refused("manifest.allowed")},
      {"a GUID beside the add-on's ID",
       perUser(with([](json& m) {
         m["allowed_extensions"] = {"{12345678-abcd-ABCD-1234-1234567890ab}", kAddonId};
       })),
       forTheAddon, {}},
      {"relative path", perUser(with([](json& m) { m["path"] = "tab-bridge"; })), {}, refused("manifest.path")},
      {"another add-on allowed, doctor told which should connect",
       perUser(with([](json& m) { m["allowed_extensions"] = {"other@example.org"}; })), forTheAddon,
       refused("manifest.allowed")},
  };
  runRows(rows, false);
}

// Firefox takes the manifest and then fails to start the program, or the program is not
// the host.
TEST_F(DoctorAgreesWithFirefox, ProgramsThatCannotServe) {
  const std::vector<Row> rows = {
      {"path that names no file", perUser(with([](json& m) { m["path"] = "/nonexistent/tab-bridge"; })), {},
       {{"manifest.path"}, {kUnexpectedError}}},
      {"path not executable",
       [](const Places& s) {
         std::string copy = s.scratch + "/tab-bridge";
         fs::copy_file(hostBinary(), copy);
         fs::permissions(copy, fs::perms::owner_read | fs::perms::owner_write);
         s.write(s.manifest(s.perUser), with([&](json& m) { m["path"] = copy; }));
       },
       {},
       {{"manifest.path"}, {kUnexpectedError}}},
      {"path to another program", perUser(with([](json& m) { m["path"] = "/bin/true"; })), {},
       {{"manifest.path"}, {kNoErrorGiven}, "A port that ends without an error"}},
  };
  runRows(rows, false);
}

// Firefox moves past a per-user manifest it cannot use to the system-wide one.
TEST_F(DoctorAgreesWithFirefox, PerUserAndSystemWideManifests) {
  if (std::optional<std::string> why = whyFoldersCannotBeReplaced()) GTEST_SKIP() << *why;
  const std::vector<std::string> forTheAddon = {"--extension-id", kAddonId};
  auto besideSound = [](std::function<void(const Places&)> perUserPart) {
    return [perUserPart](const Places& s) {
      perUserPart(s);
      s.write(s.manifest(s.systemWide), sound());
    };
  };
  const std::vector<Row> rows = {
      {"sound system-wide manifest, none per user", besideSound([](const Places&) {}), forTheAddon, {}},
      {"invalid per-user JSON beside a sound system-wide manifest",
       besideSound([](const Places& s) { s.writeText(s.manifest(s.perUser), "{ not json"); }), {}, {}},
      {"per-user manifest that fails the schema beside a sound system-wide one",
       besideSound([](const Places& s) { s.write(s.manifest(s.perUser), with([](json& m) { m.erase("description"); })); }),
       {}, {}},
      {"per-user manifest that is a link to nothing beside a sound system-wide one",
       besideSound([](const Places& s) {
         fs::create_directories(s.perUser);
         fs::create_symlink(s.scratch + "/gone.json", s.manifest(s.perUser));
       }),
       forTheAddon, {}},
      {"per-user manifest without the add-on beside a system-wide one with it",
       besideSound([](const Places& s) {
         s.write(s.manifest(s.perUser), with([](json& m) { m["allowed_extensions"] = {"other@example.org"}; }));
       }),
       forTheAddon, {}},
      {"broken manifests in both folders",
       [](const Places& s) {
         s.writeText(s.manifest(s.perUser), "{ not json");
         s.write(s.manifest(s.systemWide), with([](json& m) { m["name"] = "com.orvex.other"; }));
       },
       {}, {{"manifest.json", "manifest.name"}, {kNoSuchApplication}}},
  };
  runRows(rows, true);
}

}  // namespace
}  // namespace tabbridge::testing
