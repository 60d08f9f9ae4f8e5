// tab-bridge-ctl register and doctor, browser by browser: a temporary HOME with one
// stand-in executable (Linux) or application bundle (macOS) per case, and the folder
// that browser reads, written down here from the browser's own layout rather than taken
// from packaging/browsers.txt, so that a wrong row shows. Then the IDs the browsers
// refuse, the defaults a build's cache gives, and the manifest's text against the
// install's.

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
  Result ctl(std::vector<std::string> args) {
    PeerRun run(TAB_BRIDGE_CTL_BINARY, args, environment());
    Result r;
    r.status = run.finish();
    for (const std::string& line : run.lines()) r.out += line + "\n";
    r.err = run.errors();
    return r;
  }

  Result registerWith(std::vector<std::string> extra) {
    std::vector<std::string> args = {"register",      "--executable", hostBinary(), "--chromium-id", kChromeId,
                                     "--firefox-id",  kFirefoxId,     "--name",     kHost};
    args.insert(args.end(), extra.begin(), extra.end());
    return ctl(args);
  }

  // doctor's findings for one browser, as JSON.
  json doctor(const std::string& browser) {
    Result r = ctl({"doctor", "--browser", browser, "--system-root", root, "--json"});
    json report = json::parse(r.out, nullptr, false);
    EXPECT_FALSE(report.is_discarded()) << r.out << r.err;
    return report;
  }
};

struct Row {
  std::string os;
  std::string browser;  // the row's name, as register prints it and doctor --browser takes it
  std::string program;  // an executable on PATH (Linux) or a bundle in ~/Applications (macOS)
  std::string folder;   // the per-user manifest folder under HOME
};

const std::vector<Row>& rows() {
  static const std::vector<Row> table = {
      {"linux", "Chrome", "google-chrome", ".config/google-chrome/NativeMessagingHosts"},
      {"linux", "Chrome Beta", "google-chrome-beta", ".config/google-chrome-beta/NativeMessagingHosts"},
      {"linux", "Chrome Dev", "google-chrome-unstable", ".config/google-chrome-unstable/NativeMessagingHosts"},
      {"linux", "Chromium", "chromium", ".config/chromium/NativeMessagingHosts"},
      {"linux", "Brave", "brave-browser", ".config/BraveSoftware/Brave-Browser/NativeMessagingHosts"},
      {"linux", "Brave Beta", "brave-browser-beta", ".config/BraveSoftware/Brave-Browser-Beta/NativeMessagingHosts"},
      {"linux", "Brave Nightly", "brave-browser-nightly",
       ".config/BraveSoftware/Brave-Browser-Nightly/NativeMessagingHosts"},
      {"linux", "Edge", "microsoft-edge", ".config/microsoft-edge/NativeMessagingHosts"},
      {"linux", "Edge Beta", "microsoft-edge-beta", ".config/microsoft-edge-beta/NativeMessagingHosts"},
      {"linux", "Edge Dev", "microsoft-edge-dev", ".config/microsoft-edge-dev/NativeMessagingHosts"},
      {"linux", "Vivaldi", "vivaldi", ".config/vivaldi/NativeMessagingHosts"},
      {"linux", "Vivaldi Snapshot", "vivaldi-snapshot", ".config/vivaldi-snapshot/NativeMessagingHosts"},
      {"linux", "Thorium", "thorium-browser", ".config/thorium/NativeMessagingHosts"},
      {"linux", "Firefox", "firefox-esr", ".mozilla/native-messaging-hosts"},
      {"linux", "Firefox", "zen", ".mozilla/native-messaging-hosts"},  // Zen reads Firefox's folders
      {"linux", "LibreWolf", "librewolf", ".librewolf/native-messaging-hosts"},
      {"linux", "Waterfox", "waterfox", ".waterfox/native-messaging-hosts"},
      {"macos", "Chrome", "Google Chrome.app", "Library/Application Support/Google/Chrome/NativeMessagingHosts"},
      {"macos", "Chrome Beta", "Google Chrome Beta.app",
       "Library/Application Support/Google/Chrome Beta/NativeMessagingHosts"},
      {"macos", "Chrome Canary", "Google Chrome Canary.app",
       "Library/Application Support/Google/Chrome Canary/NativeMessagingHosts"},
      {"macos", "Arc", "Arc.app", "Library/Application Support/Arc/User Data/NativeMessagingHosts"},
      {"macos", "LibreWolf", "LibreWolf.app", "Library/Application Support/LibreWolf/NativeMessagingHosts"},
  };
  return table;
}

// Each browser alone, found by its executable on a fresh account: register names its
// own folder and no other (a channel is never registered in the stable one's), writes
// the manifest there, and --unregister takes the manifest and the folder away again;
// doctor looks in that very folder.
TEST_F(RegisterBrowsersTest, EachChannelAndForkIsRegisteredInItsOwnFolder) {
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.os + " " + row.browser + " (" + row.program + ")");
    fs::remove_all(home);
    fs::remove_all(bin);
    fs::create_directories(home);
    fs::create_directories(bin);
    if (row.os == "linux") {
      installProgram(row.program);
    } else {
      fs::create_directories(home + "/Applications/" + row.program);
    }
    const std::string folder = home + "/" + row.folder;
    const std::string manifest = folder + "/" + kHost + ".json";
    const bool linux = row.os == "linux";
    const std::vector<std::string> untouched = tree(home);

    if (linux) {
      // Before: doctor says where it looked, the browser's own folder.
      json before = doctor(row.browser);
      EXPECT_NE(before.dump().find(folder), std::string::npos) << before.dump(2);
    }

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
    EXPECT_EQ(files, std::vector<std::string>{row.folder + "/" + kHost + ".json"});

    if (linux) {
      json after = doctor(row.browser);
      bool read = false;
      for (const json& f : after["findings"]) read = read || f["subject"] == manifest;
      EXPECT_TRUE(read) << "doctor does not judge " << manifest << ": " << after.dump(2);
    }

    Result un = ctl({"register", "--os", row.os, "--unregister", "--executable", hostBinary(), "--name", kHost});
    EXPECT_EQ(un.status, 0) << un.out << un.err;
    EXPECT_FALSE(fs::exists(manifest));
    EXPECT_FALSE(fs::exists(folder)) << "the empty manifest folder stays";
    EXPECT_TRUE(fs::is_directory(fs::path(folder).parent_path())) << "the browser's own folder went";
  }
}

// Every row at once: the dry run lists each, and --unregister removes the manifest from
// each folder, leaving a foreign file and the folder that holds it.
TEST_F(RegisterBrowsersTest, UnregisterRemovesFromEveryBrowserAndKeepsForeignFiles) {
  for (const Row& row : rows()) {
    if (row.os == "linux") installProgram(row.program);
  }
  Result dry = registerWith({"--os", "linux", "--dry-run"});
  ASSERT_EQ(dry.status, 0) << dry.err;
  for (const Row& row : rows()) {
    if (row.os != "linux") continue;
    EXPECT_NE(dry.out.find(row.browser + ": would register: " + home + "/" + row.folder + "/"), std::string::npos)
        << row.browser << ": " << dry.out;
  }
  ASSERT_EQ(registerWith({"--os", "linux"}).status, 0);
  const std::string foreign = home + "/.config/thorium/NativeMessagingHosts/com.other.host.json";
  writeFile(foreign, "{}");

  Result un = ctl({"register", "--unregister", "--executable", hostBinary(), "--name", kHost});
  EXPECT_EQ(un.status, 0) << un.out << un.err;
  for (const Row& row : rows()) {
    if (row.os != "linux") continue;
    EXPECT_FALSE(fs::exists(home + "/" + row.folder + "/" + kHost + ".json")) << row.browser;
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

// A sandboxed Firefox reaches hosts through the portal or the proxy, which read the usual
// Mozilla folder: registered there even with no ~/.mozilla yet; a sandboxed Chromium
// family browser, or a sandboxed fork of Firefox with a folder of its own, is only noted.
TEST_F(RegisterBrowsersTest, SandboxedFirefoxIsRegisteredWhereItsLauncherLooks) {
  struct Case {
    std::string sandbox;  // under HOME
    bool registered;
  };
  const std::vector<Case> cases = {
      {"snap/firefox", true},
      {".var/app/org.mozilla.firefox", true},
      {".var/app/org.chromium.Chromium", false},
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
