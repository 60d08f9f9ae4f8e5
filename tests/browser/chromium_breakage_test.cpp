// The breakage table with a real Chromium (breakage_table.h): each row breaks a working
// set-up as users do, and Chromium, doctor, the printed fix and doctor --fix must agree.
// Each row is a test case of its own, in a HOME and profile of its own, so that ctest
// runs rows side by side. The extension reports Chromium's message through a second,
// sound host (com.orvex.tab_bridge_report).

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/browser/breakage_table.h"
#include "tests/browser/chromium_run.h"
#include "tests/browser/display.h"

namespace tabbridge::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;


// One row's world, and how its browser starts now (a break may change that).
struct Rig : RowWorld {
  std::string policies;  // <systemRoot>/etc/chromium/policies/managed
  std::string host;      // the host program the working set-up registers

  // How the browser starts.
  std::optional<std::string> userDataDir;  // --user-data-dir; else ~/.config/chromium
  std::string profileDirectory;            // --profile-directory; "" for Default
  bool headlessOwnProfile = false;         // headless, no --user-data-dir: a new profile folder each run
  bool xdgConfigHome = false;              // on a display, with XDG_CONFIG_HOME=~/xdg

  std::string defaultFolder() const { return home + "/.config/chromium"; }
  std::string perUser() const override { return defaultFolder() + "/NativeMessagingHosts"; }
  void registerHost(const std::string& executable, const std::vector<std::string>& more = {}) const {
    RowWorld::registerHost({"--browser", "chromium", "--chromium-id", kTestExtensionId}, executable, more);
  }
};

// How a row needs its browser run.
struct Needs {
  bool ordinaryAccount = false;  // browser, doctor and the user's fixes as an ordinary account (root runs the test)
  // The row's manifests or policies are system-wide: the browser must see the system
  // root's etc/chromium (a mount namespace, which needs root; other rows use it when they can).
  bool systemFolders = false;
  bool display = false;          // an Xvfb screen
  bool doctorWhileRunning = false;
  bool forget = false;           // the profile's records of the extension gone before doctor runs
  bool root = false;             // anything else that needs root (a mount)
};

struct ChromiumRow {
  const char* name;   // the test's name
  const char* setUp;  // what the row does
  std::function<void(Rig&)> arrange;  // beyond the default: the working registration
  std::function<void(Rig&)> breakIt;
  Breakage expected;
  Needs needs = {};
};

void registerDefault(Rig& r) { r.registerHost(r.host); }

std::string appendTrailingComma(const std::string& text) { return text.substr(0, text.rfind('}')) + ",}\n"; }

const std::vector<ChromiumRow>& rows() {
  static const std::vector<ChromiumRow> table = {
      {"TrailingCommaWithTheExtensionInstalled", "a trailing comma in the manifest, the extension installed",
       registerDefault,
       [](Rig& r) { writeFile(r.manifest(r.perUser()), appendTrailingComma(readFile(r.manifest(r.perUser())).value_or(""))); },
       {{kNotFound}, "error manifest.json", "not valid JSON"}},
      {"TrailingCommaWithNoExtensionInstalled", "a trailing comma in the manifest, no extension in the profile",
       registerDefault,
       [](Rig& r) { writeFile(r.manifest(r.perUser()), appendTrailingComma(readFile(r.manifest(r.perUser())).value_or(""))); },
       {{kNotFound}, "error manifest.json", "not valid JSON"}, {.forget = true}},
      {"HostMoved", "the host moved away after register",
       [](Rig& r) {
         std::error_code ec;
         for (const std::string& name : listDir(r.scratch)) {
           if (name.rfind("install", 0) == 0 || name.rfind("moved", 0) == 0) fs::remove_all(r.scratch + "/" + name, ec);
         }
         fs::create_directories(r.scratch + "/install");
         fs::copy_file(hostBinary(), r.scratch + "/install/tab-bridge");
         r.registerHost(r.scratch + "/install/tab-bridge", {"--replace"});
       },
       [](Rig& r) { fs::rename(r.scratch + "/install", r.scratch + "/moved"); },
       {{kNotFound}, "error manifest.path"}},
      {"ManifestIsADanglingLink", "the per-user manifest is a link to nothing", registerDefault,
       [](Rig& r) {
         fs::remove(r.manifest(r.perUser()));
         fs::create_symlink(r.scratch + "/gone.json", r.manifest(r.perUser()));
       },
       {{kNotFound}, "error manifest.exists"}},
      {"WrongIdExtensionInDefault", "another extension allowed, the extension installed in Default", registerDefault,
       [](Rig& r) {
         r.editManifest([](json& m) { m["allowed_origins"] = {std::string("chrome-extension://") + kOtherExtensionId + "/"}; });
       },
       {{kForbidden}, "error manifest.allowed"}},
      {"WrongIdExtensionInProfile1Only", "another extension allowed, the extension installed in Profile 1 only",
       [](Rig& r) {
         r.profileDirectory = "Profile 1";
         registerDefault(r);
       },
       [](Rig& r) {
         r.editManifest([](json& m) { m["allowed_origins"] = {std::string("chrome-extension://") + kOtherExtensionId + "/"}; });
       },
       {{kForbidden}, "error manifest.allowed"}},
      {"ExchangeFolderMadeByRoot", "the exchange folder made by root in the user's home", registerDefault,
       [](Rig& r) {
         const std::string exchange = r.home + "/Library/Application Support/Orvex/browsers";
         fs::remove_all(r.home + "/Library");
         fs::create_directories(exchange);
       },
       {{kEveryMessageLost}, "error exchange.owner", "", Mend::ByTheAdministrator}, {.ordinaryAccount = true}},
      {"HostOnANoexecMount", "the host registered from a noexec mount",
       [](Rig& r) {
         fs::remove(r.scratch + "/noexec/tab-bridge");
         registerDefault(r);
       },
       // register refuses a program it cannot run, so the manifest names it by hand (as a
       // home mounted noexec later, or a copied set-up, leaves it).
       [](Rig& r) {
         fs::copy_file(hostBinary(), r.scratch + "/noexec/tab-bridge");
         chmod((r.scratch + "/noexec/tab-bridge").c_str(), 0755);
         r.editManifest([&](json& m) { m["path"] = r.scratch + "/noexec/tab-bridge"; });
       },
       {{kExited, kCommunication}, "error manifest.path", "noexec"}, {.root = true}},
      {"BrowsersXdgConfigHomeDiffersFromTheShells", "the browser runs with XDG_CONFIG_HOME, the shell without",
       [](Rig& r) {
         r.xdgConfigHome = false;
         registerDefault(r);
       },
       [](Rig& r) { r.xdgConfigHome = true; }, {{kNotFound}, "error manifest.exists"},
       {.display = true, .doctorWhileRunning = true}},
      {"RootRegistersWithHomeRoot", "root registers with HOME=/root for the user's browser", registerDefault,
       [](Rig& r) {
         fs::remove(r.manifest(r.perUser()));
         // /root is a folder of the row's own in the mount namespace register runs in.
         const std::string rootHome = r.scratch + "/root-home";
         fs::create_directories(rootHome);
         const std::vector<std::string> argv = withFoldersReplaced(
             {{"/root", rootHome}}, {TAB_BRIDGE_CTL_BINARY, "register", "--browser", "chromium", "--name", kTestHostName,
                                     "--executable", hostBinary(), "--chromium-id", kTestExtensionId});
         PeerRun reg(argv.front(), {argv.begin() + 1, argv.end()}, {{"HOME", "/root"}});
         const int status = reg.finish(120s);
         const std::string registerSaid = reg.errors() + ::testing::PrintToString(reg.lines());
         EXPECT_EQ(status, 0) << registerSaid;
         EXPECT_TRUE(fs::exists(rootHome + "/.config/chromium/NativeMessagingHosts/" + kTestHostName + ".json"));
         // register, or doctor run the same way, says whom such manifests serve.
         const std::vector<std::string> doctorArgv = withFoldersReplaced(
             {{"/root", rootHome}}, {TAB_BRIDGE_CTL_BINARY, "doctor", "--browser", "chromium", "--json"});
         PeerRun doctor(doctorArgv.front(), {doctorArgv.begin() + 1, doctorArgv.end()}, {{"HOME", "/root"}});
         doctor.finish(120s);
         const std::string doctorSaid = ::testing::PrintToString(doctor.lines());
         EXPECT_TRUE(registerSaid.find("no other account") != std::string::npos ||
                     doctorSaid.find("no other account") != std::string::npos)
             << "neither register nor doctor, as root with HOME=/root, says that no other account's browser reads "
                "those manifests:\n"
             << registerSaid << "\n"
             << doctorSaid;
       },
       {{kNotFound}, "error manifest.exists"}, {.ordinaryAccount = true}},
      {"UserLevelHostsOffByPolicy", "a per-user manifest while NativeMessagingUserLevelHosts is false", registerDefault,
       [](Rig& r) {
         fs::create_directories(r.policies);
         writeFile(r.policies + "/tab-bridge-test.json", json{{"NativeMessagingUserLevelHosts", false}}.dump());
       },
       {{kNotFound}, "error policy.user_level", "", Mend::ByTheAdministrator}, {.systemFolders = true}},
      {"HostOnTheBlocklist", "the host on a managed policy's blocklist", registerDefault,
       [](Rig& r) {
         fs::create_directories(r.policies);
         writeFile(r.policies + "/tab-bridge-test.json", json{{"NativeMessagingBlocklist", {kTestHostName}}}.dump());
       },
       {{kByPolicy}, "error policy.blocklist", "", Mend::ByNoOne}, {.systemFolders = true}},
      {"UserDataDirDoctorWasNotTold", "Chromium runs with a --user-data-dir that doctor is not told", registerDefault,
       [](Rig& r) { r.userDataDir = r.home + "/other-profile"; }, {{kNotFound}, "error manifest.exists"},
       {.doctorWhileRunning = true}},
      {"HeadlessWithoutUserDataDirPerUserOnly",
       "a running --headless=new Chromium without --user-data-dir, the host registered per user only", registerDefault,
       [](Rig& r) { r.headlessOwnProfile = true; },
       {{kNotFound}, "error manifest.headless", "", Mend::ByTheAdministrator},
       {.systemFolders = true, .doctorWhileRunning = true}},
      // The browser runs as the user, who cannot reach the program the manifest names.
      {"HostInAFolderTheUserCannotSearch", "the host in a folder of root's that the user cannot search",
       registerDefault,
       hideHostInRootsFolder<Rig>,
       // Measured: Chromium 156 takes a program it cannot reach for a missing one.
       {{kNotFound}, "error manifest.path"}, {.ordinaryAccount = true}},
      // Oddities the browser takes: doctor must not call them errors.
      {"ManifestIsALinkToASoundManifest", "the per-user manifest is a link to a sound manifest elsewhere",
       registerDefault,
       linkManifestFromElsewhere<Rig>,
       {{}, "", "", Mend::NothingToMend}},
      {"HostPathIsALink", "the manifest names a link to the host", registerDefault,
       nameTheHostThroughALink<Rig>,
       {{}, "", "", Mend::NothingToMend}},
  };
  return table;
}

class ChromiumBreakage : public ChromiumTest, public ::testing::WithParamInterface<std::size_t> {
 protected:
  ChromiumBreakage() { runLimit_ = std::chrono::seconds(900); }

  const ChromiumRow& row() const { return rows()[GetParam()]; }

  // The report host wherever this start of the browser reads manifests.
  void placeReportHost(const Needs& needs) {
    std::vector<std::string> folders = {rig_.perUser()};
    if (rig_.userDataDir) folders.push_back(*rig_.userDataDir + "/NativeMessagingHosts");
    folders.push_back(rig_.home + "/xdg/chromium/NativeMessagingHosts");
    if (needs.systemFolders) folders.push_back(rig_.systemWide);
    for (const std::string& folder : folders) {
      fs::create_directories(folder);
      const std::string file = folder + "/" + kReportHostName + ".json";
      writeFile(file, chromiumManifest(kReportHostName, hostBinary()).dump(2));
      // The user's own, and the folders on the way from HOME (nothing else under HOME).
      if (!rig_.user || file.rfind(rig_.home + "/", 0) != 0) continue;
      for (fs::path p = file; p.native().size() > rig_.home.size(); p = p.parent_path()) {
        EXPECT_EQ(lchown(p.c_str(), rig_.user->uid, rig_.user->gid), 0) << p;
      }
    }
  }

  std::optional<Outcome> browse(const Needs& needs) {
    placeReportHost(needs);
    std::error_code ec;
    for (const std::string& name : listDir(browser_->exchangeDir())) {
      if (name.rfind("chromium-", 0) == 0) fs::remove(browser_->exchangeDir() + "/" + name, ec);
    }
    writeFile(browser_->hostTrace(), "");
    std::vector<std::string> runAs;
    if (rig_.user) {
      EXPECT_EQ(chown(browser_->hostTrace().c_str(), rig_.user->uid, rig_.user->gid), 0);
      if (rig_.userDataDir) fs::create_directories(*rig_.userDataDir);
      giveTo(rig_.home + "/.config", *rig_.user);
      giveTo(browser_->root() + "/tmp", *rig_.user);
      runAs = {"/usr/bin/setpriv", "--reuid=" + std::to_string(rig_.user->uid),
               "--regid=" + std::to_string(rig_.user->gid), "--clear-groups"};
    }
    // Where it can, the browser sees the row's system root in place of /etc/chromium, so that
    // nothing installed on the machine (a package's manifest, a policy) serves or stops it.
    std::vector<std::string> wrapper = runAs;
    if (!whyFoldersCannotBeReplaced()) {
      wrapper = withFoldersReplaced({{"/etc/chromium", rig_.systemRoot + "/etc/chromium"}}, runAs);
    }
    if (rig_.headlessOwnProfile) {
      startChromiumHeadlessOnAProfileOfItsOwn(wrapper);
    } else if (needs.display) {
      std::map<std::string, std::string> env;
      if (rig_.xdgConfigHome) env["XDG_CONFIG_HOME"] = rig_.home + "/xdg";
      startChromiumOnDisplay(display_->name(), env, wrapper);
    } else {
      std::vector<std::string> flags;
      if (!rig_.profileDirectory.empty()) flags.push_back("--profile-directory=" + rig_.profileDirectory);
      startChromium(wrapper, rig_.userDataDir.value_or(rig_.defaultFolder()), flags);
    }
    std::optional<Outcome> outcome = awaitOutcome([&] { return extensionReport(0ms); }, browser_->hostTrace());
    if (!outcome) ADD_FAILURE() << "no report from the extension; the browser's log:\n" << browser_->log();
    return outcome;
  }

  // Whether the profile this start of the browser uses records the extension in its
  // Preferences (written some seconds after the browser starts, and as it ends).
  bool recorded() {
    std::vector<std::string> profiles;
    if (rig_.headlessOwnProfile) {
      // Each run's own folder; every one left must have it.
      for (const std::string& config : {rig_.home + "/.config", rig_.home + "/xdg"}) {
        for (const std::string& name : listDir(config + "/chromium-headless")) {
          if (name.rfind("scoped_dir", 0) == 0) profiles.push_back(config + "/chromium-headless/" + name + "/Default");
        }
      }
      if (profiles.empty()) return false;
    } else {
      const std::string folder = rig_.xdgConfigHome ? rig_.home + "/xdg/chromium"
                                                    : rig_.userDataDir.value_or(rig_.defaultFolder());
      profiles.push_back(folder + "/" + (rig_.profileDirectory.empty() ? "Default" : rig_.profileDirectory));
    }
    for (const std::string& profile : profiles) {
      if (readFile(profile + "/Preferences").value_or("").find(kTestExtensionId) == std::string::npos) return false;
    }
    return true;
  }

  void stop() {
    if (!browser_) return;
    EXPECT_TRUE(browser_->terminate(kPatience)) << "chromium did not end after SIGTERM";
    EXPECT_TRUE(noHostRemains(kPatience)) << "a host outlived the browser";
  }

  Rig rig_;
  std::unique_ptr<XvfbDisplay> display_;
};

TEST_P(ChromiumBreakage, BrowserDoctorAndFixesAgree) {
  const ChromiumRow& r = row();
  const Needs& needs = r.needs;
  if (needs.ordinaryAccount || needs.systemFolders || needs.root) {
    if (std::optional<std::string> why = whyFoldersCannotBeReplaced()) GTEST_SKIP() << *why;
  }
  if (needs.display) {
    if (std::optional<std::string> why = whyNoDisplay()) {
      if (const char* ci = std::getenv("CI"); ci != nullptr && ci[0] != '\0') FAIL() << *why;
      GTEST_SKIP() << *why;
    }
    display_ = std::make_unique<XvfbDisplay>();
    ASSERT_FALSE(display_->name().empty());
  }
  prepareChromium();
  rig_.home = browser_->home();
  rig_.scratch = browser_->root() + "/scratch";
  rig_.systemRoot = browser_->root() + "/system";
  rig_.systemWide = rig_.systemRoot + "/etc/chromium/native-messaging-hosts";
  rig_.policies = rig_.systemRoot + "/etc/chromium/policies/managed";
  rig_.host = hostBinary();
  fs::create_directories(rig_.scratch);
  fs::create_directories(rig_.systemRoot + "/etc/chromium");
  if (fs::exists("/etc/chromium/master_preferences")) {
    fs::copy_file("/etc/chromium/master_preferences", rig_.systemRoot + "/etc/chromium/master_preferences");
  }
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

  std::vector<std::string> doctorArgs = {"--browser", "chromium", "--system-root", rig_.systemRoot};
  RowSteps steps;
  steps.browserName = "Chromium";
  steps.setUp = r.setUp;
  steps.systemRoot = rig_.systemRoot;
  steps.doctorWhileRunning = needs.doctorWhileRunning;
  steps.arrange = [&] {
    // Back to the start: no manifest of the test host anywhere, no policy, the default start.
    std::error_code ec;
    for (const std::string& folder : {rig_.perUser(), rig_.systemWide, rig_.home + "/other-profile/NativeMessagingHosts",
                                      rig_.home + "/xdg/chromium/NativeMessagingHosts"}) {
      fs::remove(rig_.manifest(folder), ec);
    }
    fs::remove_all(rig_.policies, ec);
    rig_.userDataDir.reset();
    rig_.headlessOwnProfile = false;
    rig_.xdgConfigHome = false;
    r.arrange(rig_);
  };
  steps.breakIt = [&] {
    r.breakIt(rig_);
    if (rig_.user) giveTo(rig_.home + "/.config", *rig_.user);
  };
  steps.browse = [&] { return browse(needs); };
  steps.stop = [&] { stop(); };
  steps.recorded = [&] { return recorded(); };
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
      fs::remove_all(rig_.defaultFolder() + "/Default", ec);
      fs::remove_all(rig_.defaultFolder() + "/Profile 1", ec);
    };
  }
  runBreakageRow(steps, r.expected);
}

INSTANTIATE_TEST_SUITE_P(Rows, ChromiumBreakage, ::testing::Range<std::size_t>(0, rows().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) { return rows()[info.param].name; });

}  // namespace
}  // namespace tabbridge::testing
