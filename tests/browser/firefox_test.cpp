// A real Firefox ESR starts the built host for a real add-on, and everything is checked
// through the exchange directory and /proc only, as the host application sees it.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/browser/firefox_run.h"

namespace tabbridge::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

class FirefoxEndToEnd : public FirefoxTest {
 protected:
  // Headless Firefox with the test add-on and the built host registered for it per user.
  void startFirefox() {
    prepareFirefox();
    registerHost(kTestHostName, hostBinary());
    manifestPath_ = manifestPath(kTestHostName);

    // Present before any host starts, so never to be forwarded.
    fs::create_directories(browser_->exchangeDir());
    command({{"type", "before start-up"}});
    FirefoxTest::startFirefox();
  }

  std::string manifestPath_;
};

TEST_F(FirefoxEndToEnd, FirefoxRunsTheHostForTheAddonThroughTheExchangeDirectory) {
  const auto began = Clock::now();
  startFirefox();
  const int browserPid = browser_->pid();
  const std::string host = fs::canonical(hostBinary()).native();
  const json config = {{"type", "config"}, {"idleMin", std::stod(kTestIdleMin)}};

  // The add-on connects at start: the main process starts the host directly, with the
  // manifest's path and the add-on's ID, in the host's own folder.
  const int first = newHost({}, kPatience);
  ASSERT_GT(first, 0) << "no state file appeared in " << browser_->exchangeDir();
  const auto hostStarted = Clock::now();
  EXPECT_EQ(parentOf(first), browserPid);
  EXPECT_EQ(executableOf(browserPid), fs::canonical(program_).native());
  EXPECT_EQ(executableOf(first), host);
  EXPECT_EQ(argumentsOf(first), (std::vector<std::string>{manifestPath_, kAddonId}));
  EXPECT_EQ(workingDirectoryOf(first), fs::path(host).parent_path().native());

  // The config message arrives, and the state file holds the add-on's message exactly as
  // Firefox serialized it.
  EXPECT_EQ(received(first, 1), json::array({config}));
  EXPECT_EQ(stateBytes(first),
            R"({"from":"tab-bridge-test-extension","connection":1,"received":[{"type":"config","idleMin":2.5}]})");

  // The host reads the command file once a second. With the early command still in place
  // for two of its ticks, a host that forwarded it would have done so by now.
  std::this_thread::sleep_until(hostStarted + 2200ms);
  command({{"type", "probe"}, {"text", "grüße ✓"}});
  EXPECT_EQ(received(first, 2), json::array({config, {{"type", "probe"}, {"text", "grüße ✓"}}}));
  command({{"type", "limit"}, {"maxByPid", {{std::to_string(first), 7}, {std::to_string(first + 1), 3}}}});
  EXPECT_EQ(received(first, 3),
            json::array({config, {{"type", "probe"}, {"text", "grüße ✓"}}, {{"type", "limit"}, {"max", 7}}}));
  EXPECT_EQ(stateBytes(first), R"({"from":"tab-bridge-test-extension","connection":1,"received":[)"
                               R"({"type":"config","idleMin":2.5},{"text":"grüße ✓","type":"probe"},)"
                               R"({"max":7,"type":"limit"}]})");

  // The add-on lets go of the port and connects anew. The first host cleans up and ends
  // by itself: Firefox sends SIGTERM only 3 s after closing its input.
  command({{"disconnect", true}, {"reconnect", true}});
  ASSERT_TRUE(eventually([&] { return stateFileGone(first); }))
      << "the first host kept its state file after the add-on disconnected";
  ASSERT_TRUE(eventually([&] { return !running(first); })) << "the first host still runs";
  // A host the browser ended (a signal) leaves no end in its trace.
  EXPECT_EQ(hostEnd(first).rfind("end of input;", 0), 0u)
      << "the first host did not end by itself: " << readFile(browser_->hostTrace()).value_or("(no trace)");

  const int second = newHost({first}, kPatience);
  ASSERT_GT(second, 0) << "the add-on's second connection started no host";
  EXPECT_EQ(parentOf(second), browserPid);
  EXPECT_EQ(received(second, 1), json::array({config}));
  EXPECT_EQ(state(second).value_or(json())["connection"], 2);

  // Ending Firefox closes the host's input (it sends the host no signal): the host ends
  // and leaves nothing behind.
  ASSERT_TRUE(browser_->terminate(kPatience)) << "firefox did not end after SIGTERM";
  EXPECT_TRUE(eventually([&] { return !running(second); })) << "the second host outlived the browser";
  EXPECT_TRUE(noHostRemains(kPatience)) << "a host outlived the browser";
  EXPECT_EQ(listDir(browser_->exchangeDir()), std::vector<std::string>{"firefox-esr.cmd"});

  EXPECT_EQ(trap_.requests(), std::vector<std::string>{}) << "firefox reached for the network";
  std::cout << "Firefox ran " << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count()
            << " ms, the first host started after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(hostStarted - began).count() << " ms."
            << std::endl;
}

}  // namespace
}  // namespace tabbridge::testing
