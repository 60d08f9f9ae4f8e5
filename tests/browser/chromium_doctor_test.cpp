// tab-bridge-ctl doctor against a real Chromium: a table of set-ups (manifests per user,
// system-wide and in a profile folder, managed policies, the extension doctor is told
// of), each with what Chromium does (connects, or its error message) and what doctor
// says. doctor exits 1 exactly on the rows where Chromium fails, and
// docs/troubleshooting.md sends a user with that message to doctor's finding. The
// extension reports Chromium's message through a second, sound host.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/browser/chromium_run.h"
#include "tests/browser/display.h"
#include "tests/browser/doctor_table.h"

namespace tabbridge::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;


json sound() { return chromiumManifest(kTestHostName, hostBinary()); }

json with(const std::function<void(json&)>& edit) { return edited(sound(), edit); }

// Where one row puts things (Places): the per-user folder is the browser's profile
// folder (<profile>/NativeMessagingHosts); the system-wide folder
// (<root>/etc/chromium/native-messaging-hosts) and the policies
// (<root>/etc/chromium/policies/managed) lie under a system root that doctor is pointed
// at, and that the browser sees in place of /etc/chromium. userDataDir is another
// profile folder for the browser.
// A row's doctorArgs come after --browser chromium --system-root <root>; "<profile>"
// stands for the other profile folder, which the browser then runs with.

// How the browser starts: on the row's profile folder (--user-data-dir), or headless
// without one, as a user or an automation tool may, so that it makes a profile folder of
// its own; then with XDG_CONFIG_HOME set to ~/xdg when xdgConfigHome.
struct Start {
  bool profileOfItsOwn = false;
  bool xdgConfigHome = false;
};

class DoctorAgreesWithChromium : public ChromiumTest {
 protected:

  // Each row in a fresh HOME and system root: doctor's verdict, then the browser's.
  // systemFolders: the browser sees the system root's etc/chromium in place of
  // /etc/chromium (needs root), so that no other process meets the row's system-wide
  // manifests and policies.
  void runRows(const std::vector<Row>& rows, bool systemFolders, Start start = {}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(row.setUp);
      TempDir systemRoot;
      prepareChromium();
      Places s;
      s.perUser = profile() + "/NativeMessagingHosts";
      s.systemWide = systemRoot / "etc/chromium/native-messaging-hosts";
      s.policies = systemRoot / "etc/chromium/policies/managed";
      s.scratch = browser_->root() + "/scratch";
      s.home = browser_->home();
      fs::create_directories(s.scratch);
      fs::create_directories(systemRoot / "etc/chromium");
      std::vector<std::string> args = {"--browser", "chromium", "--system-root", systemRoot.path()};
      for (const std::string& a : row.doctorArgs) {
        if (a != "<profile>") {
          args.push_back(a);
          continue;
        }
        s.userDataDir = s.home + "/other-profile";
        args.push_back(*s.userDataDir);
      }
      row.prepare(s);
      // The report host is sound wherever the browser looks: system-wide where the row
      // replaces the system's folders (a policy may make the browser skip per-user ones).
      const std::string reportFolder =
          systemFolders ? s.systemWide : (s.userDataDir ? *s.userDataDir + "/NativeMessagingHosts" : s.perUser);
      s.write(s.manifest(reportFolder, kReportHostName), chromiumManifest(kReportHostName, hostBinary()));

      // doctor first, on the same HOME; the system's own folders stay out of it.
      const DoctorVerdict doctor = runDoctor(args, s.home);

      std::vector<std::string> wrapper;
      if (systemFolders) {
        // The browser reads its first-run preferences there as well.
        if (fs::exists("/etc/chromium/master_preferences")) {
          fs::copy_file("/etc/chromium/master_preferences", systemRoot / "etc/chromium/master_preferences");
        }
        wrapper = withFoldersReplaced({{"/etc/chromium", systemRoot / "etc/chromium"}}, {});
      }
      if (!start.profileOfItsOwn) {
        startChromium(wrapper, s.userDataDir.value_or(""));
        judgeRow(row, doctor, extensionReport(60s), "Chromium", browser_->log());
        browser_.reset();
        continue;
      }
      const std::string configHome = start.xdgConfigHome ? s.home + "/xdg" : s.home + "/.config";
      if (start.xdgConfigHome) wrapper.insert(wrapper.end(), {"/usr/bin/env", "XDG_CONFIG_HOME=" + configHome});
      startChromiumHeadlessOnAProfileOfItsOwn(wrapper);
      judgeRow(row, doctor, extensionReport(60s), "Chromium", browser_->log());
      // Where it made that profile folder: the one it read per-user manifests from.
      std::vector<std::string> made;
      for (const std::string& name : listDir(configHome + "/chromium-headless")) {
        if (name.rfind("scoped_dir", 0) == 0) made.push_back(name);
      }
      EXPECT_EQ(made.size(), 1u) << "no profile folder of its own in " << configHome << "/chromium-headless";
      EXPECT_FALSE(fs::exists(profile() + "/Default")) << "a profile in ~/.config/chromium as well";
      std::cout << "  Chromium made its profile folder in "
                << (made.empty() ? "(none found)" : configHome.substr(s.home.size() + 1) + "/chromium-headless/" + made.front())
                << " under HOME" << std::endl;
      browser_.reset();
    }
  }
};

// Broken set-ups that doctor --fix mends, in the default profile folder and in one given
// with --user-data-dir: Chromium runs with the test extension and fails; doctor, which
// now reads the extension in the profile, has the finding; doctor --fix; then Chromium
// connects. No row names the extension to doctor: the fix takes its ID from what the
// manifest allows or, where that is not it, from the profile.
TEST_F(DoctorAgreesWithChromium, FixMendsTheSetUpAndTheExtensionConnects) {
  struct FixRow {
    const char* setUp;
    std::function<void(const Places&)> prepare;  // breaks the manifest in s.perUser
    std::string finding;                         // "level check" that doctor has first
    std::vector<std::string> failures;           // what Chromium says before
  };
  const std::vector<FixRow> rows = {
      {"a manifest with a trailing comma",
       [](const Places& s) {
         const std::string text = sound().dump(2);
         s.writeText(s.manifest(s.perUser), text.substr(0, text.rfind('}')) + ",}\n");
       },
       "error manifest.json", {kNotFound}},
      {"the host moved away",
       [](const Places& s) { s.write(s.manifest(s.perUser), with([&](json& m) { m["path"] = s.scratch + "/moved/tab-bridge"; })); },
       "error manifest.path", {kNotFound}},
      {"another extension allowed than the one installed",
       perUser(with([](json& m) { m["allowed_origins"] = {"chrome-extension://" + std::string(kOtherExtensionId) + "/"}; })),
       "error manifest.allowed", {kForbidden}},
  };
  for (bool profileFolder : {false, true}) {
    for (const FixRow& row : rows) {
      SCOPED_TRACE(std::string(row.setUp) + (profileFolder ? ", in a --user-data-dir profile" : ""));
      TempDir systemRoot;
      prepareChromium();
      Places s;
      s.home = browser_->home();
      s.scratch = browser_->root() + "/scratch";
      fs::create_directories(s.scratch);
      std::vector<std::string> args = {"--browser", "chromium", "--system-root", systemRoot.path()};
      std::string userDataDir;
      if (profileFolder) {
        userDataDir = s.home + "/other-profile";
        args.insert(args.end(), {"--user-data-dir", userDataDir});
      }
      s.perUser = (profileFolder ? userDataDir : profile()) + "/NativeMessagingHosts";
      s.write(s.manifest(s.perUser, kReportHostName), chromiumManifest(kReportHostName, hostBinary()));
      row.prepare(s);

      startChromium({}, userDataDir);
      const std::optional<Outcome> before = outcomeOf(extensionReport(60s));
      ASSERT_TRUE(before) << browser_->log();
      EXPECT_FALSE(before->connected);
      EXPECT_TRUE(std::find(row.failures.begin(), row.failures.end(), before->error) != row.failures.end())
          << before->error;
      ASSERT_TRUE(browser_->terminate(30s));
      ASSERT_TRUE(noHostRemains(30s));

      const DoctorVerdict doctor = runDoctor(args, s.home);
      EXPECT_TRUE(hasFinding(doctor, row.finding)) << "no " << row.finding << ":\n" << doctor.report.dump(2);
      std::vector<std::string> fixArgs = args;
      fixArgs.push_back("--fix");
      const DoctorVerdict fixed = runDoctor(fixArgs, s.home);
      EXPECT_EQ(fixed.status, 0) << fixed.report.dump(2);
      EXPECT_EQ(fixed.errors, std::set<std::string>{}) << fixed.report.dump(2);

      startChromium({}, userDataDir);
      const std::optional<Outcome> after = outcomeOf(extensionReport(60s));
      ASSERT_TRUE(after) << browser_->log();
      EXPECT_TRUE(after->connected) << "after doctor --fix the browser said: " << after->error;
      std::cout << row.setUp << (profileFolder ? " (--user-data-dir)" : "") << ": Chromium said \"" << before->error
                << "\"; doctor exited " << doctor.status << " with " << row.finding << "; doctor --fix exited "
                << fixed.status << "; then Chromium " << (after->connected ? "connected" : "said \"" + after->error + "\"")
                << std::endl;
      browser_.reset();
    }
  }
}

TEST_F(DoctorAgreesWithChromium, ManifestsPerUserAndInAProfileFolder) {
  const std::string id = kTestExtensionId;
  const std::vector<std::string> forTheExtension = {"--extension-id", id};
  const std::vector<Row> rows = {
      {"sound manifest", perUser(sound()), forTheExtension, {}},
      {"no manifest anywhere", [](const Places&) {}, {}, {{"manifest.exists"}, {kNotFound}}},
      {"manifest that is a link to nothing",
       [](const Places& s) {
         fs::create_directories(s.perUser);
         fs::create_symlink(s.scratch + "/gone.json", s.manifest(s.perUser));
       },
       {},
       {{"manifest.exists"}, {kNotFound}}},
      {"name not matching the file", perUser(with([](json& m) { m["name"] = "com.orvex.other"; })), {},
       {{"manifest.name"}, {kNotFound}}},
      {"invalid JSON",
       [](const Places& s) { s.writeText(s.manifest(s.perUser), "{\"name\": \"com.orvex.tab_bridge\",}"); },
       {},
       {{"manifest.json"}, {kNotFound}}},
      {"no description", perUser(with([](json& m) { m.erase("description"); })), {},
       {{"manifest.description"}, {kNotFound}}},
      {"type other than stdio", perUser(with([](json& m) { m["type"] = "pipe"; })), {},
       {{"manifest.type"}, {kNotFound}}},
      {"an unknown property", perUser(with([](json& m) { m["comment"] = "Chromium ignores this"; })), {}, {}},
      {"relative path", perUser(with([](json& m) { m["path"] = "tab-bridge"; })), {},
       {{"manifest.path"}, {kNotFound}}},
      {"path that names no file", perUser(with([](json& m) { m["path"] = "/nonexistent/tab-bridge"; })), {},
       {{"manifest.path"}, {kNotFound}}},
      // The browser starts it, but exec fails in the child: to the browser the host
      // started and ended at once, which races its first read (either message).
      {"path not executable",
       [](const Places& s) {
         std::string copy = s.scratch + "/tab-bridge";
         fs::copy_file(hostBinary(), copy);
         fs::permissions(copy, fs::perms::owner_read | fs::perms::owner_write);
         s.write(s.manifest(s.perUser), with([&](json& m) { m["path"] = copy; }));
       },
       {},
       {{"manifest.path"}, {kExited, kCommunication}}},
      {"path to another program", perUser(with([](json& m) { m["path"] = "/bin/true"; })), {},
       {{"manifest.path"}, {kExited, kCommunication}}},
      {"empty allowed list", perUser(with([](json& m) { m["allowed_origins"] = json::array(); })), {},
       {{"manifest.allowed"}, {kForbidden}}},
      {"origin as a pattern with a wildcard path",
       perUser(with([&](json& m) { m["allowed_origins"] = {"chrome-extension://" + id + "/*"}; })), forTheExtension,
       {}},
      {"a sound origin beside a malformed one",
       perUser(with([&](json& m) {
         m["allowed_origins"] = {"chrome-extension://abc/", "chrome-extension://" + id + "/"};
       })),
       forTheExtension, {}},
      {"origin without trailing slash",
       perUser(with([&](json& m) { m["allowed_origins"] = {"chrome-extension://" + id}; })), {},
       {{"manifest.allowed"}, {kNotFound}}},
      {"origin of a web page",
       perUser(with([&](json& m) { m["allowed_origins"] = {"https://example.org/", "chrome-extension://" + id + "/"}; })),
       {},
       {{"manifest.allowed"}, {kNotFound}}},
      {"bare extension ID as origin", perUser(with([&](json& m) { m["allowed_origins"] = {id}; })), {},
       {{"manifest.allowed"}, {kNotFound}}},
      {"wildcard extension",
       perUser(with([&](json& m) {
         m["allowed_origins"] = {"chrome-extension://*/", "chrome-extension://" + id + "/"};
       })),
       {},
       {{"manifest.allowed"}, {kNotFound}}},
      // The browser compares the origin only: scheme and host.
      {"origin with a path",
       perUser(with([&](json& m) { m["allowed_origins"] = {"chrome-extension://" + id + "/background.js"}; })),
       forTheExtension, {}},
      {"Firefox key in a Chromium manifest",
       perUser(with([](json& m) {
         m.erase("allowed_origins");
         m["allowed_extensions"] = {"tab-bridge@example.org"};
       })),
       {},
       {{"manifest.allowed"}, {kNotFound}}},
      {"another extension allowed, doctor told which should connect",
       perUser(with([](json& m) { m["allowed_origins"] = {std::string("chrome-extension://") + kOtherExtensionId + "/"}; })),
       forTheExtension,
       {{"manifest.allowed"}, {kForbidden}}},
      {"manifest in the profile folder the browser runs with",
       [](const Places& s) { s.write(s.manifest(*s.userDataDir + "/NativeMessagingHosts"), sound()); },
       {"--user-data-dir", "<profile>"}, {}},
      {"manifest in the default folder while the browser runs with another profile folder",
       perUser(sound()), {"--user-data-dir", "<profile>"}, {{"manifest.exists"}, {kNotFound}}},
  };
  runRows(rows, false);
}

// Started without --user-data-dir, the browser finds its profile folder from the
// environment: $CHROME_CONFIG_HOME/chromium, else $XDG_CONFIG_HOME/chromium, else
// ~/.config/chromium; it reads per-user manifests from there alone. Headless it would
// make a throw-away profile instead, so it runs with windows, on an Xvfb screen.
TEST_F(DoctorAgreesWithChromium, ConfigurationHomeMovesTheProfileFolder) {
  if (std::optional<std::string> why = whyNoDisplay()) {
    if (const char* ci = std::getenv("CI"); ci != nullptr && ci[0] != '\0') FAIL() << *why;
    GTEST_SKIP() << *why;
  }
  XvfbDisplay display;
  ASSERT_FALSE(display.name().empty());
  // Folders under HOME that the variables name; "" for unset.
  struct EnvRow {
    Row row;
    std::string xdgConfigHome;
    std::string chromeConfigHome;
    std::string profile;  // where the browser must keep its profile, under HOME
  };
  // A set-up writing the sound manifest into folder (under HOME)/NativeMessagingHosts.
  auto soundIn = [](const std::string& folder) {
    return [folder](const Places& s) { s.write(s.manifest(s.home + "/" + folder + "/NativeMessagingHosts"), sound()); };
  };
  const std::vector<std::string> forTheExtension = {"--extension-id", kTestExtensionId};
  const std::vector<EnvRow> rows = {
      {{"XDG_CONFIG_HOME set, manifest in $XDG_CONFIG_HOME/chromium", soundIn("xdg/chromium"), forTheExtension, {}},
       "xdg", "", "xdg/chromium"},
      {{"XDG_CONFIG_HOME set, manifest only in ~/.config/chromium", soundIn(".config/chromium"), {},
        {{"manifest.exists"}, {kNotFound}}},
       "xdg", "", "xdg/chromium"},
      {{"CHROME_CONFIG_HOME set, manifest in $CHROME_CONFIG_HOME/chromium", soundIn("chrome-config/chromium"),
        forTheExtension, {}},
       "", "chrome-config", "chrome-config/chromium"},
      {{"CHROME_CONFIG_HOME and XDG_CONFIG_HOME set, manifest in $XDG_CONFIG_HOME/chromium", soundIn("xdg/chromium"), {},
        {{"manifest.exists"}, {kNotFound}}},
       "xdg", "chrome-config", "chrome-config/chromium"},
      {{"CHROME_CONFIG_HOME and XDG_CONFIG_HOME set, manifest in $CHROME_CONFIG_HOME/chromium",
        soundIn("chrome-config/chromium"), forTheExtension, {}},
       "xdg", "chrome-config", "chrome-config/chromium"},
  };
  for (const EnvRow& r : rows) {
    SCOPED_TRACE(r.row.setUp);
    TempDir systemRoot;
    prepareChromium();
    Places s;
    s.home = browser_->home();
    s.perUser = s.home + "/" + r.profile + "/NativeMessagingHosts";
    s.systemWide = systemRoot / "etc/chromium/native-messaging-hosts";
    s.policies = systemRoot / "etc/chromium/policies/managed";
    s.scratch = browser_->root() + "/scratch";
    std::map<std::string, std::string> env;
    if (!r.xdgConfigHome.empty()) env["XDG_CONFIG_HOME"] = s.home + "/" + r.xdgConfigHome;
    if (!r.chromeConfigHome.empty()) env["CHROME_CONFIG_HOME"] = s.home + "/" + r.chromeConfigHome;
    r.row.prepare(s);
    // The report host where the browser must read it: it reports from nowhere else.
    s.write(s.manifest(s.perUser, kReportHostName), chromiumManifest(kReportHostName, hostBinary()));
    std::vector<std::string> args = {"--browser", "chromium", "--system-root", systemRoot.path()};
    args.insert(args.end(), r.row.doctorArgs.begin(), r.row.doctorArgs.end());
    const DoctorVerdict doctor = runDoctor(args, s.home, env);

    startChromiumOnDisplay(display.name(), env);
    judgeRow(r.row, doctor, extensionReport(60s), "Chromium", browser_->log());
    // Where the browser keeps its profile: it makes the folder of the default profile
    // there as it starts.
    const bool there = fs::is_directory(s.home + "/" + r.profile + "/Default");
    EXPECT_TRUE(there) << "no profile in ~/" << r.profile;
    EXPECT_FALSE(fs::exists(s.home + "/.config/chromium/Default")) << "a profile in ~/.config/chromium as well";
    std::cout << "  Chromium kept its profile in ~/" << r.profile << (there ? "" : " (not found there)") << std::endl;
    browser_.reset();
  }
}

// The browser reads the per-user manifest first and stops there; managed policies may
// skip it or refuse the host.
TEST_F(DoctorAgreesWithChromium, SystemWideManifestsAndPolicies) {
  if (std::optional<std::string> why = whyFoldersCannotBeReplaced()) GTEST_SKIP() << *why;
  const std::string id = kTestExtensionId;
  const std::vector<std::string> forTheExtension = {"--extension-id", id};
  const std::vector<Row> rows = {
      {"sound system-wide manifest, none per user",
       [](const Places& s) { s.write(s.manifest(s.systemWide), sound()); }, forTheExtension, {}},
      {"broken per-user manifest beside a sound system-wide one",
       [](const Places& s) {
         s.writeText(s.manifest(s.perUser), "{ not json");
         s.write(s.manifest(s.systemWide), sound());
       },
       {},
       {{"manifest.json"}, {kNotFound}}},
      {"user-level hosts off by policy, manifest per user only",
       [](const Places& s) {
         s.write(s.manifest(s.perUser), sound());
         s.write(s.policies + "/tab-bridge-test.json", {{"NativeMessagingUserLevelHosts", false}});
       },
       {},
       {{"policy.user_level"}, {kNotFound}}},
      {"user-level hosts off by policy, manifest system-wide as well",
       [](const Places& s) {
         s.write(s.manifest(s.perUser), sound());
         s.write(s.manifest(s.systemWide), sound());
         s.write(s.policies + "/tab-bridge-test.json", {{"NativeMessagingUserLevelHosts", false}});
       },
       {},
       {}},
      {"host on the policy's blocklist",
       [](const Places& s) {
         s.write(s.manifest(s.perUser), sound());
         s.write(s.policies + "/tab-bridge-test.json", {{"NativeMessagingBlocklist", {kTestHostName}}});
       },
       {},
       {{"policy.blocklist"}, {kByPolicy}}},
      {"every host blocked, others allowed",
       [](const Places& s) {
         s.write(s.manifest(s.perUser), sound());
         s.write(s.policies + "/tab-bridge-test.json",
                 {{"NativeMessagingBlocklist", {"*"}}, {"NativeMessagingAllowlist", {kReportHostName}}});
       },
       {},
       {{"policy.blocklist"}, {kByPolicy}}},
      {"every host blocked, this one allowed",
       [](const Places& s) {
         s.write(s.manifest(s.perUser), sound());
         s.write(s.policies + "/tab-bridge-test.json",
                 {{"NativeMessagingBlocklist", {"*"}},
                  {"NativeMessagingAllowlist", {kReportHostName, kTestHostName}}});
       },
       {},
       {}},
      // The browser reads the policies before it looks for a manifest.
      {"host on the policy's blocklist, no manifest anywhere",
       [](const Places& s) { s.write(s.policies + "/tab-bridge-test.json", {{"NativeMessagingBlocklist", {kTestHostName}}}); },
       {},
       {{"policy.blocklist"}, {kByPolicy}}},
      // A link to nothing is no manifest: the browser reads on.
      {"per-user manifest that is a link to nothing beside a sound system-wide one",
       [](const Places& s) {
         fs::create_directories(s.perUser);
         fs::create_symlink(s.scratch + "/gone.json", s.manifest(s.perUser));
         s.write(s.manifest(s.systemWide), sound());
       },
       forTheExtension, {}},
  };
  runRows(rows, true);
}

// Policy files as administrators write them: the browser reads every file in the folder,
// whatever its name, takes comments and trailing commas, and merges the files in the
// order of their names (not the order the folder lists them), a later one's policy over
// an earlier one's, even an empty list or true over a false.
TEST_F(DoctorAgreesWithChromium, PolicyFilesAsAdministratorsWriteThem) {
  if (std::optional<std::string> why = whyFoldersCannotBeReplaced()) GTEST_SKIP() << *why;
  const std::string blockThisHost = std::string("{\"NativeMessagingBlocklist\": [\"") + kTestHostName + "\"]}";
  auto policyFile = [](const std::string& name, const std::string& text) {
    return [name, text](const Places& s) {
      s.write(s.manifest(s.perUser), sound());
      s.writeText(s.policies + "/" + name, text);
    };
  };
  const std::vector<Row> rows = {
      {"blocklist in a policy file without an extension", policyFile("block", blockThisHost), {},
       {{"policy.blocklist"}, {kByPolicy}}},
      {"blocklist in a hidden policy file", policyFile(".block.json", blockThisHost), {},
       {{"policy.blocklist"}, {kByPolicy}}},
      {"blocklist in a policy file with a // comment and a trailing comma",
       policyFile("block.json", std::string("// the administrator's\n{\"NativeMessagingBlocklist\": [\"") + kTestHostName +
                                    "\",],}\n"),
       {},
       {{"policy.blocklist"}, {kByPolicy}}},
      {"blocklist in a policy file with a /* */ comment",
       policyFile("block.json", std::string("{/* the administrator's */ \"NativeMessagingBlocklist\": [\"") +
                                    kTestHostName + "\"]}"),
       {},
       {{"policy.blocklist"}, {kByPolicy}}},
      {"every host blocked in a.json, this one allowed in b.json",
       [](const Places& s) {
         s.write(s.manifest(s.perUser), sound());
         s.write(s.policies + "/a.json", {{"NativeMessagingBlocklist", {"*"}}});
         s.write(s.policies + "/b.json", {{"NativeMessagingAllowlist", {kReportHostName, kTestHostName}}});
       },
       {},
       {}},
      {"every host blocked in a.json, an empty blocklist in b.json",
       [](const Places& s) {
         s.write(s.manifest(s.perUser), sound());
         s.writeText(s.policies + "/a.json", "{\"NativeMessagingBlocklist\": [\"*\"]}");
         s.writeText(s.policies + "/b.json", "{\"NativeMessagingBlocklist\": []}");
       },
       {},
       {}},
      {"user-level hosts off in a.json, on in b.json",
       [](const Places& s) {
         s.write(s.manifest(s.perUser), sound());
         s.writeText(s.policies + "/a.json", "{\"NativeMessagingUserLevelHosts\": false}");
         s.writeText(s.policies + "/b.json", "{\"NativeMessagingUserLevelHosts\": true}");
       },
       {},
       {}},
      // The file whose name sorts last wins, not the one the folder lists last.
      {"every host blocked in files the folder lists after z.json, an empty blocklist in z.json",
       [](const Places& s) {
         s.write(s.manifest(s.perUser), sound());
         EXPECT_TRUE(writeFilesListedOutOfOrder(s.policies, "z.json", "{\"NativeMessagingBlocklist\": []}",
                                                "{\"NativeMessagingBlocklist\": [\"*\"]}"));
       },
       {},
       {}},
  };
  runRows(rows, true);
}

// Headless without --user-data-dir, the browser makes a new profile folder for each run
// (~/.config/chromium-headless/scoped_dir..., under $XDG_CONFIG_HOME when that is set)
// and reads per-user manifests only there: only a system-wide manifest serves it.
// doctor cannot see how the browser will be started; it says so beside a per-user
// manifest.
TEST_F(DoctorAgreesWithChromium, HeadlessOnAProfileOfItsOwn) {
  if (std::optional<std::string> why = whyFoldersCannotBeReplaced()) GTEST_SKIP() << *why;
  const std::vector<std::string> forTheExtension = {"--extension-id", kTestExtensionId};
  const Expectation perUserUnread{{}, {kNotFound}, "", "manifest.headless"};
  runRows({{"headless without --user-data-dir, manifest per user", perUser(sound()), forTheExtension, perUserUnread},
           {"headless without --user-data-dir, manifest system-wide",
            [](const Places& s) { s.write(s.manifest(s.systemWide), sound()); }, forTheExtension, {}}},
          true, Start{true, false});
  runRows({{"headless without --user-data-dir, XDG_CONFIG_HOME set, manifest per user", perUser(sound()),
            forTheExtension, perUserUnread}},
          true, Start{true, true});
}

}  // namespace
}  // namespace tabbridge::testing
