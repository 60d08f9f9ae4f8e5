// The breakage table with a real Firefox ESR (breakage_table.h), the twin of
// chromium_breakage_test.cpp: each row breaks a working set-up as users do, and Firefox,
// doctor, the printed fix and doctor --fix must agree. Each row is a test case of its
// own, in a HOME and profile of its own. The add-on reports Firefox's message through a
// second, sound host (com.orvex.tab_bridge_report).

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/browser/breakage_table.h"
#include "tests/browser/firefox_run.h"

namespace tabbridge::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;


struct Rig : RowWorld {
  std::string profile;  // the profile Firefox runs with (--profile), outside HOME
  bool listed = true;   // ~/.mozilla/firefox/profiles.ini lists the profile
  // The list is ~/.config/mozilla/firefox/profiles.ini instead, where Firefox keeps it on
  // an account without ~/.mozilla/firefox (as docs/integration.md's recipe makes it).
  bool listedInConfig = false;
  // The add-on is installed packed, as <profile>/extensions/<ID>.xpi, not through a proxy file.
  bool packed = false;
  std::string firefox;  // the browser's program

  // Has Firefox itself list the profile, as docs/integration.md's recipe does:
  // firefox-esr --headless -CreateProfile "NAME DIR".
  void createProfile() {
    listed = false;  // Firefox's own list, not the test's
    PeerRun create(firefox, {"--headless", "-CreateProfile", "tab-bridge-test " + profile},
                   {{"HOME", home}, {"MOZ_CRASHREPORTER_DISABLE", "1"}});
    ASSERT_EQ(create.finish(), 0) << create.errors();
  }

  std::string perUser() const override { return home + "/.mozilla/native-messaging-hosts"; }
  void registerHost(const std::string& executable, const std::vector<std::string>& more = {}) const {
    RowWorld::registerHost({"--browser", "firefox", "--firefox-id", kAddonId}, executable, more);
  }
};

struct Needs {
  bool ordinaryAccount = false;
  // The row needs a system-wide folder: the browser must see the system root's
  // usr/lib/mozilla (a mount namespace, which needs root; other rows use it when they can).
  bool systemFolders = false;
  bool doctorWhileRunning = false;
  bool forget = false;  // the profile's records of the add-on gone before doctor runs
  bool root = false;
};

struct FirefoxRow {
  const char* name;
  const char* setUp;
  std::function<void(Rig&)> arrange;
  std::function<void(Rig&)> breakIt;
  Breakage expected;
  Needs needs = {};
};

void registerListed(Rig& r) {
  r.listed = true;
  r.registerHost(hostBinary());
}

void registerListedInConfig(Rig& r) {
  r.listed = true;
  r.listedInConfig = true;
  r.registerHost(hostBinary());
}

void registerUnlisted(Rig& r) {
  r.listed = false;
  r.registerHost(hostBinary());
}

void addTrailingComma(Rig& r) {
  const std::string text = readFile(r.manifest(r.perUser())).value_or("");
  writeFile(r.manifest(r.perUser()), text.substr(0, text.rfind('}')) + ",}\n");
}

void allowAnotherAddon(Rig& r) {
  r.editManifest([](json& m) { m["allowed_extensions"] = {"other@example.org"}; });
}

const std::vector<FirefoxRow>& rows() {
  static const std::vector<FirefoxRow> table = {
      {"TrailingCommaWithTheAddonInstalled", "a trailing comma in the manifest, the add-on in a listed profile",
       registerListed, addTrailingComma, {{kNoSuchApplication}, "error manifest.json", "not valid JSON"}},
      {"TrailingCommaWithNoAddonInstalled", "a trailing comma in the manifest, no add-on in the listed profile",
       registerListed, addTrailingComma, {{kNoSuchApplication}, "error manifest.json", "not valid JSON"},
       {.forget = true}},
      {"TrailingCommaProfileNotInProfilesIni", "a trailing comma in the manifest, the profile not in profiles.ini",
       registerUnlisted, addTrailingComma, {{kNoSuchApplication}, "error manifest.json", "not valid JSON"}},
      {"HostMoved", "the host moved away after register",
       [](Rig& r) {
         r.listed = true;
         std::error_code ec;
         for (const std::string& name : listDir(r.scratch)) {
           if (name.rfind("install", 0) == 0 || name.rfind("moved", 0) == 0) fs::remove_all(r.scratch + "/" + name, ec);
         }
         fs::create_directories(r.scratch + "/install");
         fs::copy_file(hostBinary(), r.scratch + "/install/tab-bridge");
         r.registerHost(r.scratch + "/install/tab-bridge", {"--replace"});
       },
       [](Rig& r) { fs::rename(r.scratch + "/install", r.scratch + "/moved"); },
       {{kUnexpectedError}, "error manifest.path"}},
      {"ManifestIsADanglingLink", "the per-user manifest is a link to nothing", registerListed,
       [](Rig& r) {
         fs::remove(r.manifest(r.perUser()));
         fs::create_symlink(r.scratch + "/gone.json", r.manifest(r.perUser()));
       },
       {{kNoSuchApplication}, "error manifest.exists"}},
      // Everything in ~/.mozilla goes with it, profiles.ini too: doctor learns the add-on
      // from the running browser.
      {"MozillaFolderIsADanglingLink", "~/.mozilla is a link to nothing", registerListed,
       [](Rig& r) {
         fs::remove_all(r.home + "/.mozilla");
         fs::remove_all(r.scratch + "/mozilla-gone");  // what an earlier fix made there
         fs::create_symlink(r.scratch + "/mozilla-gone", r.home + "/.mozilla");
       },
       {{kNoSuchApplication}, "error manifest.exists"}, {.systemFolders = true, .doctorWhileRunning = true}},
      {"WrongIdAddonInAListedProfile", "another add-on allowed, the add-on installed in a listed profile",
       registerListed, allowAnotherAddon, {{kNoSuchApplication}, "error manifest.allowed"}},
      {"WrongIdAddonInAProfileListedInConfigMozilla",
       "another add-on allowed, the add-on in a profile listed in ~/.config/mozilla/firefox/profiles.ini",
       registerListedInConfig, allowAnotherAddon, {{kNoSuchApplication}, "error manifest.allowed"}},
      {"WrongIdAddonInAProfileMadeAsTheGuideSays",
       "another add-on allowed, the add-on in a profile made with firefox-esr -CreateProfile",
       [](Rig& r) {
         r.createProfile();
         r.registerHost(hostBinary());
       },
       allowAnotherAddon, {{kNoSuchApplication}, "error manifest.allowed"}},
      {"WrongIdRunningProfileNotInProfilesIni",
       "another add-on allowed, the add-on in a running profile that profiles.ini does not list", registerUnlisted,
       allowAnotherAddon, {{kNoSuchApplication}, "error manifest.allowed"}, {.doctorWhileRunning = true}},
      {"HostOnANoexecMount", "the host registered from a noexec mount",
       [](Rig& r) {
         fs::remove(r.scratch + "/noexec/tab-bridge");
         registerListed(r);
       },
       // register refuses a program it cannot run, so the manifest names it by hand.
       [](Rig& r) {
         fs::copy_file(hostBinary(), r.scratch + "/noexec/tab-bridge");
         chmod((r.scratch + "/noexec/tab-bridge").c_str(), 0755);
         r.editManifest([&](json& m) { m["path"] = r.scratch + "/noexec/tab-bridge"; });
       },
       {{kNoErrorGiven}, "error manifest.path", "noexec"}, {.root = true}},
      {"ExchangeFolderMadeByRoot", "the exchange folder made by root in the user's home", registerListed,
       [](Rig& r) {
         fs::remove_all(r.home + "/Library");
         fs::create_directories(r.home + "/Library/Application Support/Orvex/browsers");
       },
       {{kEveryMessageLost}, "error exchange.owner", "", Mend::ByTheAdministrator}, {.ordinaryAccount = true}},
      {"WrongIdAddonInstalledAsAnXpi", "another add-on allowed, the add-on installed as an .xpi in a listed profile",
       [](Rig& r) {
         r.packed = true;
         registerListed(r);
       },
       allowAnotherAddon, {{kNoSuchApplication}, "error manifest.allowed"}},
      {"HostInAFolderTheUserCannotSearch", "the host in a folder of root's that the user cannot search",
       registerListed,
       hideHostInRootsFolder<Rig>,
       {{kUnexpectedError}, "error manifest.path"}, {.ordinaryAccount = true}},
      // Oddities the browser takes: doctor must not call them errors.
      {"ManifestIsALinkToASoundManifest", "the per-user manifest is a link to a sound manifest elsewhere",
       registerListed,
       linkManifestFromElsewhere<Rig>,
       {{}, "", "", Mend::NothingToMend}},
      {"HostPathIsALink", "the manifest names a link to the host", registerListed,
       nameTheHostThroughALink<Rig>,
       {{}, "", "", Mend::NothingToMend}},
  };
  return table;
}

class FirefoxBreakage : public FirefoxTest, public ::testing::WithParamInterface<std::size_t> {
 protected:
  FirefoxBreakage() { runLimit_ = std::chrono::seconds(900); }

  const FirefoxRow& row() const { return rows()[GetParam()]; }

  // Firefox's profile list, as its profile manager writes one for a profile elsewhere.
  void listProfile() {
    if (!rig_.listed || fs::is_symlink(rig_.home + "/.mozilla")) return;
    const std::string folder = rig_.home + (rig_.listedInConfig ? "/.config/mozilla/firefox" : "/.mozilla/firefox");
    fs::create_directories(folder);
    writeFile(folder + "/profiles.ini", "[Profile0]\nName=test\nIsRelative=0\nPath=" + rig_.profile +
                       "\nDefault=1\n\n[General]\nStartWithLastProfile=1\nVersion=2\n");
  }

  // <profile>/extensions/<ID>.xpi: the add-on's files in a zip, as Firefox installs a
  // packed add-on.
  void packAddon() {
    const std::string xpi = rig_.profile + "/extensions/" + kAddonId + ".xpi";
    if (fs::exists(xpi)) return;
    PeerRun zip("/usr/bin/python3", {"-m", "zipfile", "-c", xpi, "manifest.json", "background.js"}, {},
                browser_->root() + "/addon");
    ASSERT_EQ(zip.finish(), 0) << zip.errors();
  }

  void ownForTheUser(const std::string& path) {
    if (!rig_.user || path.rfind(rig_.home + "/", 0) != 0) return;
    for (fs::path p = path; p.native().size() > rig_.home.size(); p = p.parent_path()) {
      EXPECT_EQ(lchown(p.c_str(), rig_.user->uid, rig_.user->gid), 0) << p;
    }
  }

  std::optional<Outcome> browse(const Needs& needs) {
    // The report host where this browser reads; never through a link the row broke.
    const std::string reportFolder = needs.systemFolders ? rig_.systemWide : rig_.perUser();
    fs::create_directories(reportFolder);
    const std::string report = reportFolder + "/" + kFirefoxReportHostName + ".json";
    writeFile(report, firefoxManifest(kFirefoxReportHostName, hostBinary()).dump(2));
    ownForTheUser(report);
    // The add-on, as installed (forget takes it away).
    fs::create_directories(rig_.profile + "/extensions");
    if (rig_.packed) {
      packAddon();
    } else {
      writeFile(rig_.profile + "/extensions/" + kAddonId, browser_->root() + "/addon\n");
    }
    std::error_code ec;
    for (const std::string& name : listDir(browser_->exchangeDir())) {
      if (name.rfind("firefox-esr-", 0) == 0) fs::remove(browser_->exchangeDir() + "/" + name, ec);
    }
    writeFile(browser_->hostTrace(), "");
    std::vector<std::string> runAs;
    if (rig_.user) {
      EXPECT_EQ(chown(browser_->hostTrace().c_str(), rig_.user->uid, rig_.user->gid), 0);
      giveTo(rig_.profile, *rig_.user);
      giveTo(browser_->root() + "/tmp", *rig_.user);
      runAs = {"/usr/bin/setpriv", "--reuid=" + std::to_string(rig_.user->uid),
               "--regid=" + std::to_string(rig_.user->gid), "--clear-groups"};
    }
    // Where it can, the browser sees the row's system root in place of /usr/lib/mozilla, so
    // that no manifest installed on the machine serves it.
    std::vector<std::string> wrapper = runAs;
    if (!whyFoldersCannotBeReplaced()) {
      wrapper = withFoldersReplaced({{"/usr/lib/mozilla", rig_.systemRoot + "/usr/lib/mozilla"}}, runAs);
    }
    startFirefox(wrapper);
    std::optional<Outcome> outcome = awaitOutcome([&] { return extensionReport(0ms); }, browser_->hostTrace());
    if (!outcome) ADD_FAILURE() << "no report from the add-on; the browser's log:\n" << browser_->log();
    return outcome;
  }

  void stop() {
    if (!browser_) return;
    EXPECT_TRUE(browser_->terminate(kPatience)) << "firefox did not end after SIGTERM";
    EXPECT_TRUE(noHostRemains(kPatience)) << "a host outlived the browser";
  }

  Rig rig_;
};

TEST_P(FirefoxBreakage, BrowserDoctorAndFixesAgree) {
  const FirefoxRow& r = row();
  const Needs& needs = r.needs;
  if (needs.ordinaryAccount || needs.systemFolders || needs.root) {
    if (std::optional<std::string> why = whyFoldersCannotBeReplaced()) GTEST_SKIP() << *why;
  }
  prepareFirefox();
  rig_.home = browser_->home();
  rig_.scratch = browser_->root() + "/scratch";
  rig_.systemRoot = browser_->root() + "/system";
  rig_.systemWide = rig_.systemRoot + "/usr/lib/mozilla/native-messaging-hosts";
  rig_.profile = browser_->root() + "/profile";
  rig_.firefox = program_;
  fs::create_directories(rig_.scratch);
  fs::create_directories(rig_.systemWide);
  std::optional<NoexecMount> noexec;
  if (needs.root) {
    noexec.emplace(rig_.scratch + "/noexec");
    ASSERT_TRUE(noexec->mounted()) << "cannot mount a noexec tmpfs";
  }
  if (needs.ordinaryAccount) {
    rig_.user = ordinaryAccountForRoot();
    ASSERT_TRUE(rig_.user);
    chmod(browser_->root().c_str(), 0755);
    giveTo(rig_.home, *rig_.user);
  }

  const std::vector<std::string> doctorArgs = {"--browser", "firefox", "--system-root", rig_.systemRoot};
  RowSteps steps;
  steps.browserName = "Firefox";
  steps.setUp = r.setUp;
  steps.systemRoot = rig_.systemRoot;
  steps.doctorWhileRunning = needs.doctorWhileRunning;
  steps.arrange = [&] {
    std::error_code ec;
    if (fs::is_symlink(rig_.home + "/.mozilla")) fs::remove(rig_.home + "/.mozilla", ec);
    fs::remove(rig_.manifest(rig_.perUser()), ec);
    fs::remove(rig_.manifest(rig_.systemWide), ec);
    fs::remove(rig_.home + "/.mozilla/firefox/profiles.ini", ec);
    fs::remove(rig_.home + "/.config/mozilla/firefox/profiles.ini", ec);
    rig_.listedInConfig = false;
    rig_.packed = false;
    r.arrange(rig_);
    listProfile();
    if (rig_.user) giveTo(rig_.home, *rig_.user);
  };
  steps.breakIt = [&] { r.breakIt(rig_); };
  steps.browse = [&] { return browse(needs); };
  steps.stop = [&] { stop(); };
  // Firefox records an installed add-on in the profile's extensions.json soon after it
  // starts (a run ended at once may not have written it).
  steps.recordsWhileRunning = true;
  steps.recorded = [&] {
    return readFile(rig_.profile + "/extensions.json").value_or("").find(kAddonId) != std::string::npos;
  };
  steps.doctor = [&](const std::vector<std::string>& extra) {
    std::vector<std::string> args = doctorArgs;
    args.insert(args.end(), extra.begin(), extra.end());
    return runDoctor(args, rig_.home, rig_.shellEnv, rig_.user);
  };
  steps.paste = [&](const std::string& commands, bool administrator) {
    return pasteIntoShell(commands, rig_.home, rig_.shellEnv, rig_.user, administrator);
  };
  if (needs.forget) {
    steps.forget = [&] {
      std::error_code ec;
      fs::remove(rig_.profile + "/extensions/" + kAddonId, ec);
      fs::remove(rig_.profile + "/extensions.json", ec);
      fs::remove(rig_.profile + "/addonStartup.json.lz4", ec);
    };
  }
  runBreakageRow(steps, r.expected);
}

INSTANTIATE_TEST_SUITE_P(Rows, FirefoxBreakage, ::testing::Range<std::size_t>(0, rows().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) { return rows()[info.param].name; });

}  // namespace
}  // namespace tabbridge::testing
