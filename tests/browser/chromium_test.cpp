// A real Chromium starts the built host for a real extension, and everything is checked
// through the exchange directory only, as the host application sees it.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "tests/browser/browser_harness.h"

namespace tabbridge::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr char hostName[] = "com.orvex.tab_bridge";
// Follows from the public key in chromium-extension/manifest.json (only that half of the
// key pair was kept): base64 -d <<<"$key" | sha256sum | cut -c1-32 | tr 0-9a-f a-p
constexpr char extensionId[] = "eladpdibajjnhanfpcbogkbhlliemhij";
constexpr char idleMin[] = "2.5";

class ChromiumTest : public BrowserTest {
 protected:
  ChromiumTest() : BrowserTest("chromium", "chromium") {}

  // Headless Chromium with the test extension and the built host registered for it, in
  // a profile of its own.
  void startChromium() {
    browser_.emplace("chromium_test");
    const std::string profile = browser_->root() + "/profile";
    const std::string extension = browser_->root() + "/extension";
    fs::create_directories(profile + "/NativeMessagingHosts");
    // A copy, so that whatever the browser keeps beside an unpacked extension stays here.
    fs::copy(TAB_BRIDGE_CHROMIUM_EXTENSION, extension, fs::copy_options::recursive);
    json manifest = {{"name", hostName},
                     {"description", "tab-bridge under test"},
                     {"path", hostBinary()},
                     {"type", "stdio"},
                     {"allowed_origins", {std::string("chrome-extension://") + extensionId + "/"}}};
    writeFile(profile + "/NativeMessagingHosts/" + hostName + ".json", manifest.dump(2));
    browser_->start(
        {program_, "--headless=new", "--no-sandbox", "--disable-gpu",
         // Without these the browser reaches for the network, which this machine refuses.
         "--disable-quic", "--no-first-run", "--disable-background-networking", "--disable-component-update",
         "--disable-sync",
         // Shows the service worker's console in the log.
         "--enable-logging=stderr", "--v=0", "--user-data-dir=" + profile, "--load-extension=" + extension,
         "about:blank"},
        {{"ZT_TAB_IDLE_MIN", idleMin}}, {"CHROMIUM_FLAGS="});
  }
};

TEST_F(ChromiumTest, ChromiumRunsTheHostForTheExtensionThroughTheExchangeDirectory) {
  startChromium();
  const int browserPid = browser_->pid();
  const json config = {{"type", "config"}, {"idleMin", std::stod(idleMin)}};

  // The extension connects at start: the browser starts the host, which names its state
  // file after the parent's executable, /usr/lib/chromium/chromium.
  const int first = newHost({}, 30s);
  ASSERT_GT(first, 0) << "no state file appeared in " << browser_->exchangeDir();
  EXPECT_EQ(parentOf(first), browserPid);
  EXPECT_EQ(executableOf(first), fs::canonical(hostBinary()).native());
  auto hello = state(first);
  ASSERT_TRUE(hello) << "the state file holds no JSON";
  EXPECT_EQ((*hello)["from"], "tab-bridge-test-extension") << hello->dump();
  EXPECT_EQ((*hello)["connection"], 1) << hello->dump();

  EXPECT_EQ(received(first, 1), json::array({config}));

  // The command reaches the extension rewritten for this host, and comes back as its report.
  command({{"type", "probe"},
           {"text", "grüße ✓"},
           {"maxByPid", {{std::to_string(first), 7}, {std::to_string(first + 1), 3}}}});
  EXPECT_EQ(received(first, 2), json::array({config, {{"type", "probe"}, {"text", "grüße ✓"}, {"max", 7}}}));

  // The extension lets go of the port and connects anew. The first host cleans up and
  // ends by itself: the browser kills it only 2 s after closing its input.
  command({{"disconnect", true}, {"reconnect", true}});
  ASSERT_TRUE(eventually([&] { return stateFileGone(first); }, 10s))
      << "the first host kept its state file after the extension disconnected";
  auto removed = Clock::now();
  ASSERT_TRUE(eventually([&] { return !running(first); }, 5s)) << "the first host still runs";
  auto lag = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - removed);
  // The browser's kill comes about 2 s after it closed the input, and the removal comes
  // right after that close: a host ending by itself is far below this line.
  EXPECT_LT(lag, 1500ms) << "the first host ended late, as if killed by the browser";
  std::cout << "The first host ended " << lag.count() << " ms after removing its state file." << std::endl;

  const int second = newHost({first}, 10s);
  ASSERT_GT(second, 0) << "the extension's second connection started no host";
  EXPECT_EQ(parentOf(second), browserPid);
  EXPECT_EQ(received(second, 1), json::array({config}));
  EXPECT_EQ(state(second).value_or(json())["connection"], 2);

  // Ending the browser ends the host it still runs, which leaves nothing behind.
  ASSERT_TRUE(browser_->terminate(15s)) << "chromium did not end after SIGTERM";
  EXPECT_TRUE(eventually([&] { return !running(second); }, 5s)) << "the second host outlived the browser";
  EXPECT_TRUE(noHostRemains(5s)) << "a host outlived the browser";
  EXPECT_EQ(listDir(browser_->exchangeDir()), std::vector<std::string>{"chromium.cmd"});
}

}  // namespace
}  // namespace tabbridge::testing
