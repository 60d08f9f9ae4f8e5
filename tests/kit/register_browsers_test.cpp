// tab-bridge-ctl register and doctor, browser by browser: a temporary HOME with one
// stand-in executable (Linux) or application bundle (macOS) per case, and the folders
// that browser reads in its order, written down here from the browser's own source
// rather than taken from packaging/browsers.txt, so that a wrong row shows. Then the
// variables and the profile folder that move a Chromium-family browser's folders, the
// IDs the browsers refuse, the defaults a build's cache gives, and the manifest's text
// against the install's.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/kit/temp_home.h"
#include "tests/support/extension_id_rows.h"
#include "tests/support/harness.h"

namespace tabbridge::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr char kHost[] = "com.orvex.tab_bridge";
constexpr char kChromeId[] = "abcdefghijklmnopabcdefghijklmnop";
constexpr char kFirefoxId[] = "tab-bridge@example.org";

struct Result {
  int status = -1;
  std::string out;
  std::string err;
};

// Every file and folder under root, relative to it.
std::vector<std::string> tree(const std::string& root) {
  std::vector<std::string> paths;
  for (const auto& entry : fs::recursive_directory_iterator(root)) paths.push_back(fs::relative(entry.path(), root));
  std::sort(paths.begin(), paths.end());
  return paths;
}

// The files under root, relative to it: what a run wrote.
std::vector<std::string> filesUnder(const std::string& root) {
  std::vector<std::string> files;
  for (const std::string& path : tree(root)) {
    if (fs::is_regular_file(root + "/" + path)) files.push_back(path);
  }
  return files;
}

class RegisterBrowsersTest : public ::testing::Test, protected TempHome {
 protected:
  Result ctl(std::vector<std::string> args, const std::map<std::string, std::string>& extra = {}) {
    std::map<std::string, std::string> env = environment();
    env.insert(extra.begin(), extra.end());
    PeerRun run(TAB_BRIDGE_CTL_BINARY, args, env);
    Result r;
    r.status = run.finish();
    for (const std::string& line : run.lines()) r.out += line + "\n";
    r.err = run.errors();
    return r;
  }

  Result registerWith(std::vector<std::string> extra, const std::map<std::string, std::string>& env = {}) {
    std::vector<std::string> args = {"register",      "--executable", hostBinary(), "--chromium-id", kChromeId,
                                     "--firefox-id",  kFirefoxId,     "--name",     kHost};
    args.insert(args.end(), extra.begin(), extra.end());
    return ctl(args, env);
  }

  // doctor's findings for one browser, as JSON.
  json doctor(const std::string& browser, const std::map<std::string, std::string>& env = {},
              std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"doctor", "--browser", browser, "--system-root", root, "--json"};
    args.insert(args.end(), extra.begin(), extra.end());
    Result r = ctl(args, env);
    json report = json::parse(r.out, nullptr, false);
    EXPECT_FALSE(report.is_discarded()) << r.out << r.err;
    return report;
  }
};

struct Row {
  std::string os;
  std::string browser;  // the row's name, as register prints it and doctor --browser takes it
  std::string program;  // an executable on PATH (Linux) or a bundle in ~/Applications (macOS);
                        // empty: found by its configuration folder alone
  // Every folder it reads a manifest from, in its order: "~/..." per user, absolute
  // system-wide. register writes into the first per-user one.
  std::vector<std::string> reads;
  std::string configFolder = "";  // under HOME; made for a row without a program
};

// Chrome's channels, Brave, Vivaldi and Opera on Linux read Chrome's system-wide folder;
// Edge's channels their own. Vivaldi also reads Chromium's, or instead (its sources
// disagree), and then Chrome's per-user folder, always under ~/.config.
constexpr char kChromeSystem[] = "/etc/opt/chrome/native-messaging-hosts";
constexpr char kChromiumSystem[] = "/etc/chromium/native-messaging-hosts";
constexpr char kChromeUserFallback[] = "~/.config/google-chrome/NativeMessagingHosts";
constexpr char kEdgeSystem[] = "/etc/opt/edge/native-messaging-hosts";
constexpr char kMacChromeUser[] = "~/Library/Application Support/Google/Chrome/NativeMessagingHosts";
constexpr char kMacChromeSystem[] = "/Library/Google/Chrome/NativeMessagingHosts";
constexpr char kMacEdgeSystem[] = "/Library/Microsoft/Edge/NativeMessagingHosts";
constexpr char kMacMozillaUser[] = "~/Library/Application Support/Mozilla/NativeMessagingHosts";
constexpr char kMacMozillaSystem[] = "/Library/Application Support/Mozilla/NativeMessagingHosts";
const std::vector<std::string> kMozilla = {"~/.mozilla/native-messaging-hosts", "/usr/lib/mozilla/native-messaging-hosts",
                                           "/usr/lib64/mozilla/native-messaging-hosts"};

const std::vector<Row>& rows() {
  static const std::vector<Row> table = {
      {"linux", "Chrome", "google-chrome-stable", {"~/.config/google-chrome/NativeMessagingHosts", kChromeSystem}},
      {"linux", "Chrome Beta", "google-chrome-beta", {"~/.config/google-chrome-beta/NativeMessagingHosts", kChromeSystem}},
      {"linux", "Chrome Dev", "google-chrome-unstable",
       {"~/.config/google-chrome-unstable/NativeMessagingHosts", kChromeSystem}},
      {"linux", "Chrome Canary", "google-chrome-canary",
       {"~/.config/google-chrome-canary/NativeMessagingHosts", kChromeSystem}},
      {"linux", "Chrome for Testing", "",
       {"~/.config/google-chrome-for-testing/NativeMessagingHosts", "/etc/opt/chrome_for_testing/native-messaging-hosts"},
       ".config/google-chrome-for-testing"},
      {"linux", "Chromium", "chromium", {"~/.config/chromium/NativeMessagingHosts", "/etc/chromium/native-messaging-hosts"}},
      {"linux", "Brave", "brave-browser", {"~/.config/BraveSoftware/Brave-Browser/NativeMessagingHosts", kChromeSystem}},
      {"linux", "Brave Beta", "brave-browser-beta",
       {"~/.config/BraveSoftware/Brave-Browser-Beta/NativeMessagingHosts", kChromeSystem}},
      {"linux", "Brave Dev", "brave-browser-dev",
       {"~/.config/BraveSoftware/Brave-Browser-Dev/NativeMessagingHosts", kChromeSystem}},
      {"linux", "Brave Nightly", "brave-browser-nightly",
       {"~/.config/BraveSoftware/Brave-Browser-Nightly/NativeMessagingHosts", kChromeSystem}},
      {"linux", "Edge", "microsoft-edge", {"~/.config/microsoft-edge/NativeMessagingHosts", kEdgeSystem}},
      {"linux", "Edge Beta", "microsoft-edge-beta", {"~/.config/microsoft-edge-beta/NativeMessagingHosts", kEdgeSystem}},
      {"linux", "Edge Dev", "microsoft-edge-dev", {"~/.config/microsoft-edge-dev/NativeMessagingHosts", kEdgeSystem}},
      {"linux", "Vivaldi", "vivaldi",
       {"~/.config/vivaldi/NativeMessagingHosts", kChromeSystem, kChromiumSystem, kChromeUserFallback}},
      {"linux", "Vivaldi Snapshot", "vivaldi-snapshot",
       {"~/.config/vivaldi-snapshot/NativeMessagingHosts", kChromeSystem, kChromiumSystem, kChromeUserFallback}},
      // Opera's documentation names no per-user folder on Linux.
      {"linux", "Opera", "opera", {kChromeSystem}},
      {"linux", "Thorium", "thorium-browser",
       {"~/.config/thorium/NativeMessagingHosts", "/etc/thorium/native-messaging-hosts"}},
      {"linux", "Firefox", "firefox-esr", kMozilla},
      // Zen reads Mozilla's folders; it keeps its profiles in ~/.zen.
      {"linux", "Zen", "zen", kMozilla},
      {"linux", "Zen", "", kMozilla, ".zen"},
      {"linux", "LibreWolf", "librewolf",
       {"~/.librewolf/native-messaging-hosts", "/usr/lib/librewolf/native-messaging-hosts",
        "/usr/lib64/librewolf/native-messaging-hosts", kMozilla[0], kMozilla[1], kMozilla[2]}},
      // Its own folders, then the ones its older releases read instead: Mozilla's.
      {"linux", "Waterfox", "waterfox",
       {"~/.waterfox/native-messaging-hosts", "/usr/lib/waterfox/native-messaging-hosts",
        "/usr/lib64/waterfox/native-messaging-hosts", kMozilla[0], kMozilla[1], kMozilla[2]}},
      {"macos", "Chrome", "Google Chrome.app", {kMacChromeUser, kMacChromeSystem}},
      {"macos", "Chrome Beta", "Google Chrome Beta.app",
       {"~/Library/Application Support/Google/Chrome Beta/NativeMessagingHosts", kMacChromeSystem}},
      {"macos", "Chrome Canary", "Google Chrome Canary.app",
       {"~/Library/Application Support/Google/Chrome Canary/NativeMessagingHosts", kMacChromeSystem}},
      {"macos", "Chrome for Testing", "Google Chrome for Testing.app",
       {"~/Library/Application Support/Google/Chrome for Testing/NativeMessagingHosts",
        "/Library/Google/ChromeForTesting/NativeMessagingHosts"}},
      {"macos", "Chromium", "Chromium.app",
       {"~/Library/Application Support/Chromium/NativeMessagingHosts",
        "/Library/Application Support/Chromium/NativeMessagingHosts"}},
      // Brave on macOS, every channel, and Opera read Chrome's folders.
      {"macos", "Brave", "Brave Browser.app", {kMacChromeUser, kMacChromeSystem}},
      {"macos", "Brave Beta", "Brave Browser Beta.app", {kMacChromeUser, kMacChromeSystem}},
      {"macos", "Brave Nightly", "Brave Browser Nightly.app", {kMacChromeUser, kMacChromeSystem}},
      {"macos", "Opera", "Opera.app", {kMacChromeUser}},
      {"macos", "Edge", "Microsoft Edge.app",
       {"~/Library/Application Support/Microsoft Edge/NativeMessagingHosts", kMacEdgeSystem}},
      {"macos", "Edge Beta", "Microsoft Edge Beta.app",
       {"~/Library/Application Support/Microsoft Edge Beta/NativeMessagingHosts", kMacEdgeSystem}},
      {"macos", "Edge Dev", "Microsoft Edge Dev.app",
       {"~/Library/Application Support/Microsoft Edge Dev/NativeMessagingHosts", kMacEdgeSystem}},
      {"macos", "Edge Canary", "Microsoft Edge Canary.app",
       {"~/Library/Application Support/Microsoft Edge Canary/NativeMessagingHosts", kMacEdgeSystem}},
      {"macos", "Vivaldi", "Vivaldi.app",
       {"~/Library/Application Support/Vivaldi/NativeMessagingHosts",
        "/Library/Application Support/Chromium/NativeMessagingHosts", kMacChromeUser}},
      {"macos", "Arc", "Arc.app", {"~/Library/Application Support/Arc/User Data/NativeMessagingHosts"}},
      {"macos", "Thorium", "Thorium.app",
       {"~/Library/Application Support/Thorium/NativeMessagingHosts",
        "/Library/Application Support/Thorium/NativeMessagingHosts"}},
      {"macos", "Firefox", "Firefox.app", {kMacMozillaUser, kMacMozillaSystem}},
      {"macos", "Zen", "Zen Browser.app", {kMacMozillaUser, kMacMozillaSystem}},
      {"macos", "LibreWolf", "LibreWolf.app",
       {"~/Library/Application Support/LibreWolf/NativeMessagingHosts",
        "/Library/Application Support/LibreWolf/NativeMessagingHosts", kMacMozillaUser, kMacMozillaSystem}},
      // Waterfox on macOS reads Mozilla's folders (its NativeManifests.sys.mjs).
      {"macos", "Waterfox", "Waterfox.app", {kMacMozillaUser, kMacMozillaSystem}},
  };
  return table;
}

// The first per-user folder of a row, under HOME; empty when it reads none.
std::string perUserFolder(const Row& row) {
  for (const std::string& folder : row.reads) {
    if (folder.rfind("~/", 0) == 0) return folder.substr(2);
  }
  return "";
}

// The folders of a row as doctor names them: per user under HOME, system-wide under the
// system root.
std::vector<std::string> pathsOf(const Row& row, const std::string& home, const std::string& root) {
  std::vector<std::string> paths;
  for (const std::string& folder : row.reads) {
    paths.push_back(folder.rfind("~/", 0) == 0 ? home + folder.substr(1) : root + folder);
  }
  return paths;
}

// Each browser alone, found by its executable (or its configuration folder) on a fresh
// account: register names the first folder it reads per user and no other (a channel is
// never registered in the stable one's), writes the manifest there, and --unregister
// takes the manifest away again (the folder stays); doctor looks in every folder the browser
// reads, in its order.
TEST_F(RegisterBrowsersTest, EachChannelAndForkIsRegisteredInItsOwnFolder) {
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.os + " " + row.browser + " (" + row.program + ")");
    fs::remove_all(home);
    fs::remove_all(bin);
    fs::create_directories(home);
    fs::create_directories(bin);
    if (row.program.empty()) {
      fs::create_directories(home + "/" + row.configFolder);
    } else if (row.os == "linux") {
      installProgram(row.program);
    } else {
      fs::create_directories(home + "/Applications/" + row.program);
    }
    const bool linux = row.os == "linux";
    const std::vector<std::string> untouched = tree(home);

    if (linux) {
      // Before: doctor says where it looked, every folder in the browser's order.
      json before = doctor(row.browser);
      std::string where;
      for (const std::string& path : pathsOf(row, home, root)) where += (where.empty() ? "" : " or ") + path;
      EXPECT_NE(before.dump().find(" in " + where + ";"), std::string::npos) << where << "\n" << before.dump(2);
    }

    const std::string relative = perUserFolder(row);
    if (relative.empty()) {
      // Nothing to write per user: the package's system-wide manifest serves it.
      Result reg = registerWith({"--os", row.os});
      EXPECT_EQ(reg.status, 1) << reg.out << reg.err;
      EXPECT_NE(reg.err.find(row.browser + ": skipped: it reads no per-user manifest folder, only " + row.reads.front()),
                std::string::npos)
          << reg.err;
      EXPECT_EQ(tree(home), untouched);
      continue;
    }
    const std::string folder = home + "/" + relative;
    const std::string manifest = folder + "/" + kHost + ".json";

    Result dry = registerWith({"--os", row.os, "--dry-run"});
    EXPECT_EQ(dry.status, 0) << dry.out << dry.err;
    EXPECT_NE(dry.out.find(row.browser + ": would register: " + manifest + "\n"), std::string::npos) << dry.out;
    std::size_t wouldRegister = 0;
    for (std::size_t at = dry.out.find("would register"); at != std::string::npos; at = dry.out.find("would register", at + 1)) {
      ++wouldRegister;
    }
    EXPECT_EQ(wouldRegister, 1u) << "more than the one browser installed: " << dry.out;
    EXPECT_EQ(tree(home), untouched) << "the dry run wrote";

    Result reg = registerWith({"--os", row.os});
    EXPECT_EQ(reg.status, 0) << reg.out << reg.err;
    std::vector<std::string> files;
    for (const std::string& path : tree(home)) {
      if (fs::is_regular_file(home + "/" + path)) files.push_back(path);
    }
    EXPECT_EQ(files, std::vector<std::string>{relative + "/" + kHost + ".json"});

    if (linux) {
      json after = doctor(row.browser);
      bool read = false;
      for (const json& f : after["findings"]) read = read || f["subject"] == manifest;
      EXPECT_TRUE(read) << "doctor does not judge " << manifest << ": " << after.dump(2);
    }

    Result un = ctl({"register", "--os", row.os, "--unregister", "--executable", hostBinary(), "--name", kHost});
    EXPECT_EQ(un.status, 0) << un.out << un.err;
    EXPECT_FALSE(fs::exists(manifest));
    // The folder stays: the browser may have made it.
    EXPECT_TRUE(fs::is_directory(folder)) << "the manifest folder went";
    EXPECT_TRUE(fs::is_directory(fs::path(folder).parent_path())) << "the browser's own folder went";
  }
}

// Every row at once: the dry run lists each, and --unregister removes the manifest from
// each folder, leaving a foreign file and the folder that holds it.
TEST_F(RegisterBrowsersTest, UnregisterRemovesFromEveryBrowserAndKeepsForeignFiles) {
  for (const Row& row : rows()) {
    if (row.os != "linux") continue;
    if (row.program.empty()) {
      fs::create_directories(home + "/" + row.configFolder);
    } else {
      installProgram(row.program);
    }
  }
  Result dry = registerWith({"--os", "linux", "--dry-run"});
  ASSERT_EQ(dry.status, 0) << dry.err;
  for (const Row& row : rows()) {
    if (row.os != "linux" || perUserFolder(row).empty()) continue;
    EXPECT_NE(dry.out.find(row.browser + ": would register: " + home + "/" + perUserFolder(row) + "/"), std::string::npos)
        << row.browser << ": " << dry.out;
  }
  ASSERT_EQ(registerWith({"--os", "linux"}).status, 0);
  const std::string foreign = home + "/.config/thorium/NativeMessagingHosts/com.other.host.json";
  writeFile(foreign, "{}");

  Result un = ctl({"register", "--unregister", "--executable", hostBinary(), "--name", kHost});
  EXPECT_EQ(un.status, 0) << un.out << un.err;
  for (const Row& row : rows()) {
    if (row.os != "linux" || perUserFolder(row).empty()) continue;
    EXPECT_FALSE(fs::exists(home + "/" + perUserFolder(row) + "/" + kHost + ".json")) << row.browser;
  }
  EXPECT_EQ(readFile(foreign), "{}");
  std::vector<std::string> files;
  for (const std::string& path : tree(home)) {
    if (fs::is_regular_file(home + "/" + path)) files.push_back(path);
  }
  EXPECT_EQ(files, std::vector<std::string>{".config/thorium/NativeMessagingHosts/com.other.host.json"});

  // Found by its folder alone, the executable gone: still unregistered.
  ASSERT_EQ(registerWith({"--os", "linux"}).status, 0);
  fs::remove_all(bin);
  fs::create_directories(bin);
  un = ctl({"register", "--unregister", "--executable", hostBinary(), "--name", kHost});
  EXPECT_EQ(un.status, 0) << un.err;
  EXPECT_NE(un.out.find("Thorium: removed: "), std::string::npos) << un.out;
}

// What counts as installed: /usr/bin/google-chrome is an alternative that every Chrome
// channel's package installs, so it alone is no stable Chrome; google-chrome-stable or
// the configuration folder is. Firefox keeps its profiles in $XDG_CONFIG_HOME/mozilla
// when ~/.mozilla does not exist, and reads manifests from ~/.mozilla all the same.
TEST_F(RegisterBrowsersTest, InstalledAsEachBrowserKnowsItself) {
  struct Case {
    std::string what;
    std::vector<std::string> programs;
    std::vector<std::string> folders;  // under tmp
    std::map<std::string, std::string> env;
    std::vector<std::string> registered;  // under tmp
  };
  const std::string chrome = "home/.config/google-chrome/NativeMessagingHosts/" + std::string(kHost) + ".json";
  const std::string beta = "home/.config/google-chrome-beta/NativeMessagingHosts/" + std::string(kHost) + ".json";
  const std::string firefox = "home/.mozilla/native-messaging-hosts/" + std::string(kHost) + ".json";
  const std::vector<Case> cases = {
      {"Chrome Beta with its google-chrome alternative", {"google-chrome", "google-chrome-beta"}, {}, {}, {beta}},
      {"google-chrome-stable", {"google-chrome", "google-chrome-stable"}, {}, {}, {chrome}},
      {"Chrome's configuration folder", {}, {"home/.config/google-chrome"}, {}, {chrome}},
      {"Firefox's profiles in ~/.config/mozilla", {}, {"home/.config/mozilla"}, {}, {firefox}},
      {"Firefox's profiles in $XDG_CONFIG_HOME/mozilla", {}, {"xdg/mozilla"}, {{"XDG_CONFIG_HOME", tmp / "xdg"}},
       {firefox}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    emptyFolders();
    fs::remove_all(tmp / "xdg");
    for (const std::string& program : c.programs) installProgram(program);
    for (const std::string& folder : c.folders) fs::create_directories(tmp / folder);
    Result r = registerWith({"--os", "linux"}, c.env);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::vector<std::string> files;
    for (const std::string& path : tree(tmp.path())) {
      if (fs::is_regular_file(tmp / path) && path.rfind("bin/", 0) != 0) files.push_back(path);
    }
    EXPECT_EQ(files, c.registered) << r.out;
  }
}

// XDG_CONFIG_HOME and CHROME_CONFIG_HOME move every Chromium-family browser's
// configuration folder, and its manifest folder with it (CHROME_CONFIG_HOME first;
// measured with Chromium in tests/browser); Firefox's manifest folder stays in HOME.
// --user-data-dir puts it into the profile folder the browser runs with.
TEST_F(RegisterBrowsersTest, ConfigurationHomeAndProfileFolderMoveTheChromiumFamily) {
  const std::string xdg = tmp / "xdg", chromeHome = tmp / "chrome home", profile = tmp / "a profile";
  struct Case {
    std::string program;
    std::string browser;
    std::map<std::string, std::string> env;
    std::vector<std::string> extra;
    std::string folder;  // where the manifest goes
  };
  const std::vector<Case> cases = {
      {"chromium", "Chromium", {{"XDG_CONFIG_HOME", xdg}}, {}, xdg + "/chromium/NativeMessagingHosts"},
      {"chromium", "Chromium", {{"CHROME_CONFIG_HOME", chromeHome}}, {}, chromeHome + "/chromium/NativeMessagingHosts"},
      {"chromium",
       "Chromium",
       {{"XDG_CONFIG_HOME", xdg}, {"CHROME_CONFIG_HOME", chromeHome}},
       {},
       chromeHome + "/chromium/NativeMessagingHosts"},
      // Set but empty is unset, as the browsers take it.
      {"chromium", "Chromium", {{"XDG_CONFIG_HOME", ""}, {"CHROME_CONFIG_HOME", ""}}, {},
       home + "/.config/chromium/NativeMessagingHosts"},
      {"brave-browser", "Brave", {{"XDG_CONFIG_HOME", xdg}}, {}, xdg + "/BraveSoftware/Brave-Browser/NativeMessagingHosts"},
      // Brave's configuration folder follows XDG_CONFIG_HOME alone (brave-core's
      // chrome_paths_linux.cc).
      {"brave-browser", "Brave", {{"CHROME_CONFIG_HOME", chromeHome}}, {},
       home + "/.config/BraveSoftware/Brave-Browser/NativeMessagingHosts"},
      {"brave-browser-beta", "Brave Beta", {{"XDG_CONFIG_HOME", xdg}, {"CHROME_CONFIG_HOME", chromeHome}}, {},
       xdg + "/BraveSoftware/Brave-Browser-Beta/NativeMessagingHosts"},
      {"google-chrome-beta", "Chrome Beta", {{"CHROME_CONFIG_HOME", chromeHome}}, {},
       chromeHome + "/google-chrome-beta/NativeMessagingHosts"},
      {"firefox", "Firefox", {{"XDG_CONFIG_HOME", xdg}, {"CHROME_CONFIG_HOME", chromeHome}}, {},
       home + "/.mozilla/native-messaging-hosts"},
      {"chromium", "Chromium", {{"XDG_CONFIG_HOME", xdg}}, {"--browser", "chromium", "--user-data-dir", profile},
       profile + "/NativeMessagingHosts"},
      // Named with its profile folder, a browser need not be found otherwise.
      {"", "Chrome Beta", {}, {"--browser", "Chrome Beta", "--user-data-dir", profile}, profile + "/NativeMessagingHosts"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.browser + " " + (c.extra.empty() ? "" : c.extra.back()));
    emptyFolders();
    for (const std::string& folder : {xdg, chromeHome, profile}) fs::remove_all(folder);
    if (!c.program.empty()) installProgram(c.program);
    const std::string manifest = c.folder + "/" + kHost + ".json";

    // doctor's fix for the missing manifest, run as it stands, registers where the
    // browser reads.
    std::vector<std::string> doctorExtra = {"--extension-id", c.browser == "Firefox" ? kFirefoxId : kChromeId};
    if (c.extra.size() == 4) doctorExtra.insert(doctorExtra.end(), c.extra.begin() + 2, c.extra.end());
    json before = doctor(c.browser, c.env, doctorExtra);
    std::string fix;
    for (const json& f : before["findings"]) {
      if (f["check"] == "manifest.exists") fix = f.value("fix", "");
    }
    const std::string family = c.browser == "Firefox" ? "--firefox-id " + std::string(kFirefoxId)
                                                      : "--chromium-id " + std::string(kChromeId);
    const std::string name = c.browser.find(' ') == std::string::npos ? c.browser : "'" + c.browser + "'";
    // doctor names itself by its path: the build is not on the PATH it runs with; the
    // variables the browser's folders follow go with it.
    std::string variables;
    for (const char* variable : {"XDG_CONFIG_HOME", "CHROME_CONFIG_HOME"}) {
      if (!c.env.count(variable) || c.env.at(variable).empty()) continue;  // empty is unset to the browsers
      const std::string& value = c.env.at(variable);
      variables += std::string(variable) + "=" + (value.find(' ') == std::string::npos ? value : "'" + value + "'") + " ";
    }
    EXPECT_EQ(fix, variables + TAB_BRIDGE_CTL_BINARY + " register " + family + " --browser " + name +
                       (c.extra.empty() ? "" : " --user-data-dir '" + profile + "'"))
        << before.dump(2);

    // The fix as a user runs it, from a shell, with tab-bridge-ctl on PATH.
    writeFile(bin + "/tab-bridge-ctl", std::string("#!/bin/sh\nexec ") + TAB_BRIDGE_CTL_BINARY + " \"$@\"\n");
    fs::permissions(bin + "/tab-bridge-ctl", fs::perms::owner_all);
    std::map<std::string, std::string> env = environment();
    env.insert(c.env.begin(), c.env.end());
    PeerRun shell("/bin/sh", {"-c", fix}, env);
    Result r;
    r.status = shell.finish();
    for (const std::string& line : shell.lines()) r.out += line + "\n";
    r.err = shell.errors();
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(c.browser + ": registered: " + manifest + "\n"), std::string::npos) << r.out << r.err;
    std::vector<std::string> files;
    for (const std::string& path : tree(tmp.path())) {
      if (fs::is_regular_file(tmp / path) && fs::path(path).parent_path() != "bin") files.push_back(tmp / path);
    }
    EXPECT_EQ(files, std::vector<std::string>{manifest});

    json after = doctor(c.browser, c.env, doctorExtra);
    bool judged = false;
    for (const json& f : after["findings"]) {
      judged = judged || f["subject"] == manifest;
      if (f["check"].get<std::string>().rfind("manifest.", 0) == 0) {
        EXPECT_NE(f["level"], "error") << f.dump();
      }
    }
    EXPECT_TRUE(judged) << "doctor does not judge " << manifest << ": " << after.dump(2);

    std::vector<std::string> unregister = {"register", "--unregister", "--executable", hostBinary(), "--name", kHost};
    unregister.insert(unregister.end(), c.extra.begin(), c.extra.end());
    Result un = ctl(unregister, c.env);
    EXPECT_EQ(un.status, 0) << un.err;
    EXPECT_FALSE(fs::exists(c.folder + "/" + kHost + ".json")) << un.out;
    // The folder stays: the browser may have made it.
    EXPECT_TRUE(fs::is_directory(c.folder)) << un.out;
  }
}

// A profile folder belongs to one Chromium-family browser that reads manifests from it,
// named with --browser; anything else is refused before anything is written.
TEST_F(RegisterBrowsersTest, UserDataDirNeedsAChromiumBrowserThatReadsIt) {
  installProgram("chromium");
  installProgram("firefox");
  installProgram("opera");
  const std::string profile = tmp / "profile";
  struct Case {
    std::vector<std::string> args;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {{"--user-data-dir", profile}, "name that browser with --browser"},
      {{"--browser", "firefox", "--user-data-dir", profile}, "name that browser with --browser"},
      {{"--browser", "opera", "--user-data-dir", profile}, "Opera reads no manifests from its profile folder"},
      // Brave sets its per-user folder from its default configuration folder, whatever
      // profile folder it runs with: registering in the profile would serve nothing.
      {{"--browser", "brave", "--user-data-dir", profile},
       "Brave reads per-user manifests only from " + home +
           "/.config/BraveSoftware/Brave-Browser/NativeMessagingHosts, whatever --user-data-dir it runs with: leave out "
           "--user-data-dir"},
      {{"--browser", "netscape"}, "unknown browser \"netscape\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    Result r = registerWith(c.args);
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(tree(home), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(profile));
  }
}

// A Chromium-family Flatpak reads manifests only in its sandbox and starts hosts only
// through flatpak-spawn: plain register leaves it alone and says so; --flatpak-spawn
// writes the manifest there and the wrapper it names, prints the override the user may
// run, and --unregister takes away both, only what it wrote.
TEST_F(RegisterBrowsersTest, AChromiumFlatpakIsServedOnlyByFlatpakSpawn) {
  const std::string installation = home + "/.local/share/flatpak/app/org.chromium.Chromium/current/active";
  fs::create_directories(installation);
  writeFile(installation + "/metadata", "[Application]\nname=org.chromium.Chromium\n");
  const std::string app = home + "/.var/app/org.chromium.Chromium";
  const std::string manifest = app + "/config/chromium/NativeMessagingHosts/" + kHost + ".json";
  const std::string wrapper = app + "/tab-bridge/" + kHost;
  const std::string override = "flatpak override --user '--talk-name=org.freedesktop.Flatpak' org.chromium.Chromium";
  const std::vector<std::string> installed = {".local/share/flatpak/app/org.chromium.Chromium/current/active/metadata"};

  Result plain = registerWith({"--os", "linux"});
  EXPECT_EQ(plain.status, 1) << plain.out << plain.err;
  EXPECT_NE(plain.out.find("Chromium: skipped the Flatpak org.chromium.Chromium"), std::string::npos) << plain.out;
  EXPECT_NE(plain.out.find("register --flatpak-spawn --browser Chromium"), std::string::npos) << plain.out;
  EXPECT_EQ(filesUnder(home), installed);

  Result dry = registerWith({"--flatpak-spawn", "--dry-run"});
  EXPECT_EQ(dry.status, 0) << dry.out << dry.err;
  EXPECT_NE(dry.out.find("would write the wrapper " + wrapper), std::string::npos) << dry.out;
  EXPECT_NE(dry.out.find("would register: " + manifest), std::string::npos) << dry.out;
  EXPECT_NE(dry.out.find("\n  " + override + "\n"), std::string::npos) << dry.out;
  EXPECT_EQ(filesUnder(home), installed);

  Result done = registerWith({"--flatpak-spawn", "--browser", "chromium"});
  ASSERT_EQ(done.status, 0) << done.out << done.err;
  EXPECT_NE(done.out.find("\n  " + override + "\n"), std::string::npos) << done.out;
  EXPECT_NE(done.out.find("run any program outside its sandbox"), std::string::npos) << done.out;
  json m = json::parse(readFile(manifest).value_or(""), nullptr, false);
  EXPECT_EQ(m.value("path", ""), wrapper) << m.dump();
  EXPECT_EQ(m.value("allowed_origins", json()), json::array({std::string("chrome-extension://") + kChromeId + "/"}));
  const std::string text = readFile(wrapper).value_or("");
  EXPECT_NE(text.find("exec /usr/bin/flatpak-spawn --host --watch-bus \"$@\""), std::string::npos) << text;
  EXPECT_NE(text.find("host='" + fs::canonical(hostBinary()).native() + "'"), std::string::npos) << text;
  EXPECT_EQ(fs::status(wrapper).permissions() & fs::perms::all, fs::perms(0755));
  // Nothing was run: no override was written.
  EXPECT_FALSE(fs::exists(home + "/.local/share/flatpak/overrides"));
  Result again = registerWith({"--flatpak-spawn"});
  EXPECT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_NE(again.out.find("already registered: " + manifest), std::string::npos) << again.out;

  // A file of another program where the wrapper goes is left alone, and nothing written.
  Result un = ctl({"register", "--unregister", "--flatpak-spawn", "--executable", hostBinary(), "--name", kHost});
  EXPECT_EQ(un.status, 0) << un.out << un.err;
  EXPECT_FALSE(fs::exists(manifest));
  EXPECT_FALSE(fs::exists(wrapper));
  writeFile(wrapper, "#!/bin/sh\nexec someone-elses-program\n");
  Result blocked = registerWith({"--flatpak-spawn"});
  EXPECT_EQ(blocked.status, 1) << blocked.out << blocked.err;
  EXPECT_NE(blocked.err.find("left " + wrapper + " alone"), std::string::npos) << blocked.err;
  EXPECT_FALSE(fs::exists(manifest));
  Result unForeign = ctl({"register", "--unregister", "--flatpak-spawn", "--executable", hostBinary(), "--name", kHost});
  EXPECT_EQ(readFile(wrapper).value_or(""), "#!/bin/sh\nexec someone-elses-program\n") << unForeign.out << unForeign.err;
}

// A sandboxed Firefox reaches hosts through the portal or the proxy, which read the usual
// Mozilla folder: registered there even with no ~/.mozilla yet; a sandboxed fork of
// Firefox with a folder of its own is only noted (a Chromium-family Flatpak: below).
TEST_F(RegisterBrowsersTest, SandboxedFirefoxIsRegisteredWhereItsLauncherLooks) {
  struct Case {
    std::string sandbox;  // under HOME
    bool registered;
  };
  const std::vector<Case> cases = {
      {"snap/firefox", true},
      {".var/app/org.mozilla.firefox", true},
      // The launcher would read ~/.mozilla, not the fork's ~/.librewolf.
      {".var/app/io.gitlab.librewolf-community", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sandbox);
    fs::remove_all(home);
    fs::create_directories(home + "/" + c.sandbox);
    Result r = registerWith({"--os", "linux"});
    const std::string manifest = home + "/.mozilla/native-messaging-hosts/" + kHost + ".json";
    EXPECT_EQ(fs::exists(manifest), c.registered) << r.out << r.err;
    EXPECT_EQ(r.status, c.registered ? 0 : 1) << r.out << r.err;
    EXPECT_NE(r.out.find("~/" + c.sandbox + " is a sandboxed"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("cannot start native hosts") == std::string::npos, c.registered) << r.out;
    const std::string written = ".mozilla/native-messaging-hosts/" + std::string(kHost) + ".json";
    EXPECT_EQ(filesUnder(home), c.registered ? std::vector<std::string>{written} : std::vector<std::string>{});
  }
}

// The browsers' own rules for IDs (tests/support/extension_id_rows.h): a refused ID
// stops the run with status 2 before anything is written or printed.
TEST_F(RegisterBrowsersTest, IdsTheBrowsersRefuseAreRefusedWithStatusTwo) {
  installProgram("chromium");
  installProgram("firefox");
  struct Case {
    std::vector<std::string> ids;
    std::string reason;
  };
  std::vector<Case> cases;
  for (const ExtensionIdRow& row : extensionIdRows()) {
    if (row.accepted) continue;
    cases.push_back({{"--" + row.family + "-id", row.id},
                     std::string("invalid ") + (row.family == "chromium" ? "Chromium" : "Firefox") +
                         " extension ID \"" + row.id + "\""});
  }
  // A good ID beside a bad one writes nothing for either family.
  cases.push_back({{"--chromium-id", kChromeId, "--firefox-id", "a+b@example.org"}, "invalid Firefox extension ID"});
  cases.push_back({{"--firefox-id", kFirefoxId, "--chromium-id", "chrome-extension://abcdefghijklmnopabcdefghijklmnop/"},
                   "invalid Chromium extension ID"});
  for (const bool unregister : {false, true}) {
    for (const Case& c : cases) {
      std::vector<std::string> args = {"register", "--executable", hostBinary()};
      if (unregister) args.push_back("--unregister");
      args.insert(args.end(), c.ids.begin(), c.ids.end());
      Result r = ctl(args);
      SCOPED_TRACE(c.ids.back());
      EXPECT_EQ(r.status, 2) << r.out << r.err;
      EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(tree(home), std::vector<std::string>{});
    }
  }
  // Every form the browsers take is taken: both of Firefox's, in any letter case.
  for (const ExtensionIdRow& row : extensionIdRows()) {
    if (!row.accepted) continue;
    Result r = ctl({"register", "--executable", hostBinary(), "--" + row.family + "-id", row.id, "--dry-run"});
    EXPECT_EQ(r.status, 0) << row.id << ": " << r.err;
  }
}

// --build DIR: the host name and IDs come from that build's CMake cache, and its host is
// the default executable.
TEST_F(RegisterBrowsersTest, BuildCacheGivesTheDefaults) {
  installProgram("chromium");
  const std::string build = tmp / "build";
  fs::create_directories(build);
  fs::copy_file(hostBinary(), build + "/tab-bridge");
  writeFile(build + "/CMakeCache.txt",
            "# This is the CMakeCache file.\n"
            "TAB_BRIDGE_HOST_NAME:STRING=org.example.cached\n"
            "TAB_BRIDGE_CHROMIUM_EXTENSION_IDS:STRING=pppppppppppppppppppppppppppppppp;" +
                std::string(kChromeId) + "\n");
  Result r = ctl({"register", "--build", build});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("host: " + fs::canonical(build).native() + "/tab-bridge (the build in "), std::string::npos)
      << r.out;
  const std::string manifest = home + "/.config/chromium/NativeMessagingHosts/org.example.cached.json";
  json m = json::parse(readFile(manifest).value_or(""), nullptr, false);
  ASSERT_FALSE(m.is_discarded()) << "no manifest at " << manifest;
  EXPECT_EQ(m["allowed_origins"],
            json::array({"chrome-extension://pppppppppppppppppppppppppppppppp/",
                         std::string("chrome-extension://") + kChromeId + "/"}));

  // A cached ID that the browsers refuse is refused as if given.
  writeFile(build + "/CMakeCache.txt", "TAB_BRIDGE_FIREFOX_EXTENSION_IDS:STRING={1234}\n");
  r = ctl({"register", "--build", build});
  EXPECT_EQ(r.status, 2) << r.out << r.err;
}

// The manifests register writes are byte for byte the ones the install writes from the
// same templates (packaging/manifests.cmake).
TEST_F(RegisterBrowsersTest, ManifestIsWhatTheInstallWrites) {
  installProgram("chromium");
  installProgram("firefox");
  const std::string exe = tmp / "a \"quoted\" \\ folder/tab-bridge";
  fs::create_directories(fs::path(exe).parent_path());
  fs::copy_file(hostBinary(), exe);
  Result r = ctl({"register", "--executable", exe, "--name", kHost, "--chromium-id", kChromeId, "--chromium-id",
                  "pppppppppppppppppppppppppppppppp", "--firefox-id", kFirefoxId});
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  const std::string out = tmp / "install";
  PeerRun cmake(TAB_BRIDGE_CMAKE_COMMAND,
                {"-DNAME=" + std::string(kHost), "-DEXECUTABLE=" + exe,
                 "-DCHROMIUM_IDS=" + std::string(kChromeId) + ";pppppppppppppppppppppppppppppppp",
                 "-DFIREFOX_IDS=" + std::string(kFirefoxId), "-DOUTPUT_DIR=" + out, "-P",
                 std::string(TAB_BRIDGE_SOURCE_DIR) + "/packaging/manifests.cmake"},
                {});
  ASSERT_EQ(cmake.finish(), 0) << cmake.errors();
  EXPECT_EQ(readFile(home + "/.config/chromium/NativeMessagingHosts/" + kHost + ".json"),
            readFile(out + "/chromium/" + kHost + ".json"));
  EXPECT_EQ(readFile(home + "/.mozilla/native-messaging-hosts/" + kHost + ".json"),
            readFile(out + "/firefox/" + kHost + ".json"));
}

}  // namespace
}  // namespace tabbridge::testing
