#pragma once

// Headless Firefox ESR with the test add-on (firefox-extension/) in a BrowserRun: the
// add-on's ID, the manifests that name a host for it, a local port that stands for the
// network, and the fixture of the tests that run it (the end-to-end test and doctor's).

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

#include "tests/browser/browser_harness.h"

namespace tabbridge::testing {

// browser_specific_settings.gecko.id in firefox-extension/manifest.json.
constexpr char kAddonId[] = "tab-bridge-test@example.org";
// The host the test add-on tells when it cannot connect to kTestHostName: Firefox's
// error message, in the state file of this second host.
constexpr char kFirefoxReportHostName[] = "com.orvex.tab_bridge_report";

// What Firefox ESR 153 tells the add-on, as measured with the tests' rows. Every manifest
// it cannot use gives the one message, so as not to tell an add-on which hosts exist
// (NativeMessaging.sys.mjs, _throwGenericError).
inline const std::string kNoSuchApplication = std::string("No such native application ") + kTestHostName;
// When it cannot start the program the manifest names.
constexpr char kUnexpectedError[] = "An unexpected error occurred";
// What the add-on reports when the port ends without an error (a host on a noexec mount:
// the program starts as far as exec, which fails).
constexpr char kNoErrorGiven[] = "(the port ended without an error)";

// A sound Firefox manifest for the host under name, naming that executable and allowing
// the test add-on.
nlohmann::json firefoxManifest(const std::string& name, const std::string& executable);

// A local port that stands for the whole network: the profile sends every request there
// through its proxy setting, and the test reads what arrived. Nothing answers, so a
// request waits in the queue until it is read here.
class NetworkTrap {
 public:
  NetworkTrap();
  ~NetworkTrap();
  NetworkTrap(const NetworkTrap&) = delete;
  NetworkTrap& operator=(const NetworkTrap&) = delete;

  int port() const { return port_; }

  // The first line of every request that reached the port so far ("CONNECT host:443 ...").
  std::vector<std::string> requests();

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<std::string> requests_;
};

class FirefoxTest : public BrowserTest {
 protected:
  // Debian's firefox-esr on PATH is a link to /usr/lib/firefox-esr/firefox-esr, the main
  // process, which starts the host itself: its executable's name is the browser name.
  FirefoxTest() : BrowserTest("firefox-esr", "firefox-esr") {}

  // A throw-away HOME with a profile of its own, holding the unsigned test add-on in its
  // extensions folder, and no manifest yet. giveUp as BrowserRun's.
  void prepareFirefox(std::function<void()> giveUp = {});
  // The per-user manifest folder in this HOME, where Firefox reads first.
  std::string manifestPath(const std::string& name) const {
    return browser_->home() + "/.mozilla/native-messaging-hosts/" + name + ".json";
  }
  // Writes the per-user manifest for the host under name, naming executable.
  void registerHost(const std::string& name, const std::string& executable);
  // Starts Firefox; wrapper (e.g. withFoldersReplaced's) goes before its command line.
  void startFirefox(const std::vector<std::string>& wrapper = {});

  NetworkTrap trap_;
};

}  // namespace tabbridge::testing
