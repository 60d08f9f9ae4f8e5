/*
 * Builds the command lines, profile folder and host manifests with which the tests run Chromium.
 * prepareChromium must come first, because the other fixture methods here read their paths from
 * the browser_ it creates. registerHost then writes a manifest below profile(), and one of the
 * three start methods launches the browser. Those share commonFlags() and the copied extension,
 * and differ in headless mode, profile folder and environment.
 */
#include "tests/browser/chromium_run.h"

#include <filesystem>

namespace tabbridge::testing {

namespace fs = std::filesystem;
using nlohmann::json;

// The inner braces around the single origin make a JSON array of one string. The origin ends in a
// slash, as does the argument the host is started with.
json chromiumManifest(const std::string& name, const std::string& executable) {
  return {{"name", name},
          {"description", "tab-bridge under test"},
          {"path", executable},
          {"type", "stdio"},
          {"allowed_origins", {std::string("chrome-extension://") + kTestExtensionId + "/"}}};
}

void ChromiumTest::prepareChromium(std::function<void()> giveUp) {
  // Comes before the next lines, since profile() and root() go through browser_. A second call
  // would destroy the run held so far.
  browser_.emplace("chromium", std::move(giveUp), runLimit_);
  fs::create_directories(profile());
  // A copy, so that whatever the browser keeps beside an unpacked extension stays here.
  fs::copy(TAB_BRIDGE_CHROMIUM_EXTENSION, browser_->root() + "/extension", fs::copy_options::recursive);
}

void ChromiumTest::registerHost(const std::string& name, const std::string& executable) {
  fs::create_directories(profile() + "/NativeMessagingHosts");
  writeFile(manifestPath(name), chromiumManifest(name, executable).dump(2));
}

namespace {

// What every run passes, after the program.
std::vector<std::string> commonFlags() {
  // --no-sandbox has to stay first: chromiumFlagsWithItsOwnSandbox() removes it by position, not
  // by name.
  return {"--no-sandbox", "--disable-gpu",
          // Without these the browser reaches for the network, which this machine refuses.
          "--disable-quic", "--no-first-run", "--disable-background-networking", "--disable-component-update",
          "--disable-sync",
          // Shows the service worker's console in the log.
          "--enable-logging=stderr", "--v=0"};
}

}  // namespace

std::vector<std::string> chromiumFlagsWithItsOwnSandbox() {
  std::vector<std::string> flags = commonFlags();
  flags.erase(flags.begin());
  return flags;
}

void ChromiumTest::startChromium(const std::vector<std::string>& wrapper, const std::string& userDataDir,
                                 const std::vector<std::string>& flags) {
  std::vector<std::string> argv = wrapper;
  argv.insert(argv.end(), {program_, "--headless=new"});
  for (const std::string& flag : commonFlags()) argv.push_back(flag);
  argv.insert(argv.end(), flags.begin(), flags.end());
  // An empty userDataDir selects profile(), the folder below which registerHost writes its
  // manifests.
  argv.insert(argv.end(), {"--user-data-dir=" + (userDataDir.empty() ? profile() : userDataDir),
                           "--load-extension=" + browser_->root() + "/extension", "about:blank"});
  browser_->start(argv, {{"ZT_TAB_IDLE_MIN", kTestIdleMin}}, {"CHROMIUM_FLAGS="});
}

void ChromiumTest::startChromiumOnDisplay(const std::string& display, const std::map<std::string, std::string>& env,
                                          const std::vector<std::string>& wrapper) {
  std::vector<std::string> argv = wrapper;
  argv.push_back(program_);
  for (const std::string& flag : commonFlags()) argv.push_back(flag);
  argv.insert(argv.end(), {"--load-extension=" + browser_->root() + "/extension", "about:blank"});
  std::map<std::string, std::string> all = env;
  // insert keeps keys that are already there, so values in env win: with DISPLAY=:5 in env and
  // display ":7", the browser gets :5.
  all.insert({{"ZT_TAB_IDLE_MIN", kTestIdleMin}, {"DISPLAY", display}});
  browser_->start(argv, all, {"CHROMIUM_FLAGS=", "CHROME_CONFIG_HOME=", "DISPLAY=", "WAYLAND_DISPLAY="});
}

void ChromiumTest::startChromiumHeadlessOnAProfileOfItsOwn(const std::vector<std::string>& wrapper) {
  std::vector<std::string> argv = wrapper;
  argv.insert(argv.end(), {program_, "--headless=new"});
  for (const std::string& flag : commonFlags()) argv.push_back(flag);
  argv.insert(argv.end(), {"--load-extension=" + browser_->root() + "/extension", "about:blank"});
  browser_->start(argv, {{"ZT_TAB_IDLE_MIN", kTestIdleMin}}, {"CHROMIUM_FLAGS=", "CHROME_CONFIG_HOME="});
}

}  // namespace tabbridge::testing
