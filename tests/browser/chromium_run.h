#pragma once

// Headless Chromium with the test extension (chromium-extension/) in a BrowserRun: the
// extension's ID, the manifests that name a host for it, and the fixture of the tests
// that run it (the end-to-end test, the doctor's test and the package test).

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/browser/browser_harness.h"

namespace tabbridge::testing {

// The host the test extension tells when it cannot connect to kTestHostName: the
// browser's error message, in the state file of this second host.
constexpr char kReportHostName[] = "com.orvex.tab_bridge_report";
// Follows from the public key in chromium-extension/manifest.json (only that half of the
// key pair was kept): base64 -d <<<"$key" | sha256sum | cut -c1-32 | tr 0-9a-f a-p
constexpr char kTestExtensionId[] = "eladpdibajjnhanfpcbogkbhlliemhij";

// What Chromium 156 tells the extension, as measured with the tests' rows.
constexpr char kNotFound[] = "Specified native messaging host not found.";
constexpr char kForbidden[] = "Access to the specified native messaging host is forbidden.";
constexpr char kExited[] = "Native host has exited.";
constexpr char kCommunication[] = "Error when communicating with the native messaging host.";
constexpr char kByPolicy[] = "Access to the native messaging host was disabled by the system administrator.";
// A well-formed extension ID that is not the test extension's.
constexpr char kOtherExtensionId[] = "abcdefghijklmnopabcdefghijklmnop";

// A sound manifest for the host under name, naming that executable and allowing the
// test extension.
nlohmann::json chromiumManifest(const std::string& name, const std::string& executable);

// The flags every test run passes, but --no-sandbox: for a Chromium that runs as an
// ordinary account and so can start its own sandbox.
std::vector<std::string> chromiumFlagsWithItsOwnSandbox();

class ChromiumTest : public BrowserTest {
 protected:
  ChromiumTest() : BrowserTest("chromium", "chromium") {}

  // A throw-away HOME with a copy of the test extension and no manifest yet: without
  // one the browser finds a host only where it looks system-wide. giveUp as BrowserRun's.
  void prepareChromium(std::function<void()> giveUp = {});
  // Chromium's default profile folder, where it reads per-user manifests, so that what
  // tab-bridge-ctl doctor checks in this HOME is what the browser reads.
  std::string profile() const { return browser_->home() + "/.config/chromium"; }
  std::string manifestPath(const std::string& name) const {
    return profile() + "/NativeMessagingHosts/" + name + ".json";
  }
  // Starts Chromium headless as a user or an automation tool may: without
  // --user-data-dir, so that it makes a new profile folder of its own; wrapper as
  // startChromium's.
  void startChromiumHeadlessOnAProfileOfItsOwn(const std::vector<std::string>& wrapper = {});
  // Writes the per-user manifest for the host under name, naming executable.
  void registerHost(const std::string& name, const std::string& executable);
  // Starts Chromium on its default profile folder, or on userDataDir when given;
  // wrapper (e.g. withFoldersReplaced's) goes before its command line, flags (such as
  // --profile-directory) after the common ones.
  void startChromium(const std::vector<std::string>& wrapper = {}, const std::string& userDataDir = "",
                     const std::vector<std::string>& flags = {});
  // Starts Chromium with windows on display (DISPLAY) and no --user-data-dir, so that it
  // finds its profile folder itself, from HOME and env (XDG_CONFIG_HOME,
  // CHROME_CONFIG_HOME); wrapper as startChromium's.
  void startChromiumOnDisplay(const std::string& display, const std::map<std::string, std::string>& env,
                              const std::vector<std::string>& wrapper = {});
};

}  // namespace tabbridge::testing
