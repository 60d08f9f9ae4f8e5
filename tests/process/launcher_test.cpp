// Sandboxed browsers reach the host through a launcher outside the sandbox, which starts
// it the way the browser would have: the browser name comes from those arguments.

#include <set>

#include "tests/process/host_fixture.h"

namespace tabbridge::testing {
namespace {

TEST_F(HostTest, LauncherStartsTheHostForTheBrowserItsArgumentsName) {
  const std::string manifest = home + "/.mozilla/native-messaging-hosts/com.orvex.tab_bridge.json";
  const std::string addon = "tab-bridge@example.org";
  const std::string origin = "chrome-extension://abcdefghijklmnopabcdefghijklmnop/";
  struct Case {
    std::string parent;
    std::vector<std::string> arguments;
    std::string browser;
    std::string traced;  // the launcher's trace line; empty for a browser
  };
  const std::vector<Case> cases = {
      {"usr/libexec/xdg-desktop-portal", {manifest, addon}, "firefox",
       R"(launcher "xdg-desktop-portal": browser "firefox" from its arguments)"},
      {"usr/libexec/xdg-desktop-portal", {origin}, "chromium",
       R"(launcher "xdg-desktop-portal": browser "chromium" from its arguments)"},
      {"usr/libexec/xdg-native-messaging-proxy", {manifest, addon}, "firefox",
       R"(launcher "xdg-native-messaging-proxy": browser "firefox" from its arguments)"},
      {"usr/libexec/xdg-native-messaging-proxy", {origin}, "chromium",
       R"(launcher "xdg-native-messaging-proxy": browser "chromium" from its arguments)"},
      {"usr/libexec/flatpak-session-helper", {origin}, "chromium",
       R"(launcher "flatpak-session-helper": browser "chromium" from its arguments)"},
      {"usr/libexec/xdg-native-messaging-proxy", {origin, manifest}, "xdg-native-messaging-proxy",
       R"(launcher "xdg-native-messaging-proxy": browser "xdg-native-messaging-proxy" after the launcher: )"
       "its arguments have neither browser's shape"},
      // Browsers that start the host themselves, with the same arguments, are named as ever.
      {"usr/lib/firefox-esr/firefox-esr", {manifest, addon}, "firefox-esr", ""},
      {"opt/google/chrome/chrome", {origin}, "chrome", ""},
      {"usr/lib/chromium/chromium", {manifest, addon}, "chromium", ""},
  };
  std::vector<std::unique_ptr<PeerRun>> runs;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    std::string peer = tmp / c.parent;
    if (!std::filesystem::exists(peer)) peer = installPeer(tmp.path(), c.parent);
    std::vector<std::string> args;
    for (const std::string& argument : c.arguments) args.insert(args.end(), {"--arg", argument});
    args.insert(args.end(), {hostBinary(), "send", "{\"case\":" + std::to_string(i) + "}", "wait-frames", "1", "30000"});
    // A user service's environment and working directory, not the browser's.
    runs.push_back(std::make_unique<PeerRun>(
        peer, args,
        std::map<std::string, std::string>{{"HOME", home}, {"TAB_BRIDGE_LOG", tmp / ("trace" + std::to_string(i))}},
        home));
  }
  std::set<std::string> browsers;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const int pid = runs[i]->hostPid();
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(fileBecomes(stateFile(pid, cases[i].browser), "{\"case\":" + std::to_string(i) + "}"))
        << cases[i].parent << " " << cases[i].browser;
    browsers.insert(cases[i].browser);
  }
  // Every host has read its command file by now: what is written next reaches it.
  for (const std::string& browser : browsers) replaceFile(commandFile(browser), "{\"to\":\"" + browser + "\"}");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    ASSERT_TRUE(runs[i]->waitForFrames(1, 30s)) << cases[i].parent;
    EXPECT_EQ(runs[i]->frames().at(0).body, "{\"to\":\"" + cases[i].browser + "\"}") << cases[i].parent;
    expectCleanEnd(*runs[i], stateFile(runs[i]->hostPid(), cases[i].browser));
    const std::string trace = readFile(tmp / ("trace" + std::to_string(i))).value_or("");
    if (cases[i].traced.empty()) {
      EXPECT_EQ(trace.find("launcher"), std::string::npos) << trace;
    } else {
      EXPECT_NE(trace.find(cases[i].traced), std::string::npos) << trace;
    }
  }
}

}  // namespace
}  // namespace tabbridge::testing
