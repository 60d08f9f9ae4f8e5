// A real Chromium starts the built host for a real extension, and everything is checked
// through the exchange directory only, as the host application sees it. Also after root
// registered the host in a user's home: that user's own Chromium starts and reaches it.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/browser/chromium_run.h"

namespace tabbridge::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

TEST_F(ChromiumTest, ChromiumRunsTheHostForTheExtensionThroughTheExchangeDirectory) {
  prepareChromium();
  registerHost(kTestHostName, hostBinary());
  startChromium();
  const int browserPid = browser_->pid();
  const json config = {{"type", "config"}, {"idleMin", std::stod(kTestIdleMin)}};

  // The extension connects at start: the browser starts the host, which names its state
  // file after the parent's executable, /usr/lib/chromium/chromium.
  const int first = newHost({}, kPatience);
  ASSERT_GT(first, 0) << "no state file appeared in " << browser_->exchangeDir();
  EXPECT_EQ(parentOf(first), browserPid);
  EXPECT_EQ(executableOf(first), fs::canonical(hostBinary()).native());
  // One argument, the extension's origin: what a launcher passes in Chromium's place.
  EXPECT_EQ(argumentsOf(first), (std::vector<std::string>{std::string("chrome-extension://") + kTestExtensionId + "/"}));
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
  ASSERT_TRUE(eventually([&] { return stateFileGone(first); }))
      << "the first host kept its state file after the extension disconnected";
  ASSERT_TRUE(eventually([&] { return !running(first); })) << "the first host still runs";
  // A host the browser ended (a signal) leaves no end in its trace.
  EXPECT_EQ(hostEnd(first).rfind("end of input;", 0), 0u)
      << "the first host did not end by itself: " << readFile(browser_->hostTrace()).value_or("(no trace)");

  const int second = newHost({first}, kPatience);
  ASSERT_GT(second, 0) << "the extension's second connection started no host";
  EXPECT_EQ(parentOf(second), browserPid);
  EXPECT_EQ(received(second, 1), json::array({config}));
  EXPECT_EQ(state(second).value_or(json())["connection"], 2);

  // Ending the browser ends the host it still runs, which leaves nothing behind.
  ASSERT_TRUE(browser_->terminate(kPatience)) << "chromium did not end after SIGTERM";
  EXPECT_TRUE(eventually([&] { return !running(second); })) << "the second host outlived the browser";
  EXPECT_TRUE(noHostRemains(kPatience)) << "a host outlived the browser";
  EXPECT_EQ(listDir(browser_->exchangeDir()), std::vector<std::string>{"chromium.cmd"});
}

// An administrator runs register as root with HOME set to a user's fresh home; then the
// user starts Chromium on its default profile folder, which register's folders are
// part of. The host runs from a copy the user can reach.
TEST_F(ChromiumTest, TheUsersOwnChromiumReachesTheHostThatRootRegisteredInTheirHome) {
  const std::optional<Account> user = ordinaryAccountForRoot();
  if (!user) GTEST_SKIP() << "needs root: root registers in a home another account owns";
  prepareChromium();
  const std::string root = browser_->root();
  const std::string host = root + "/host/tab-bridge";
  fs::remove_all(browser_->home() + "/.config");
  chmod(root.c_str(), 0755);
  fs::create_directories(root + "/host");
  fs::copy_file(hostBinary(), host);
  chmod(host.c_str(), 0755);
  writeFile(browser_->hostTrace(), "");
  giveTo(browser_->home(), *user);
  giveTo(root + "/tmp", *user);
  ASSERT_EQ(chown(browser_->hostTrace().c_str(), user->uid, user->gid), 0);

  PeerRun ctl(TAB_BRIDGE_CTL_BINARY,
              {"register", "--browser", "chromium", "--executable", host, "--name", kTestHostName, "--chromium-id",
               kTestExtensionId},
              {{"HOME", browser_->home()}});
  ASSERT_EQ(ctl.finish(), 0) << ctl.errors();
  EXPECT_NE(ctl.errors().find("working as that account"), std::string::npos) << ctl.errors();
  ASSERT_TRUE(fs::is_regular_file(manifestPath(kTestHostName)));

  startChromium({"/usr/bin/setpriv", "--reuid=" + std::to_string(user->uid), "--regid=" + std::to_string(user->gid),
                 "--clear-groups"});
  const int hostPid = newHost({}, kPatience);
  ASSERT_GT(hostPid, 0) << "no state file appeared in " << browser_->exchangeDir();
  EXPECT_EQ(executableOf(hostPid), fs::canonical(host).native());
  struct stat info {};
  ASSERT_EQ(stat(("/proc/" + std::to_string(hostPid)).c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, user->uid) << "the host runs as another account than the user's";
  auto hello = state(hostPid);
  ASSERT_TRUE(hello) << "the state file holds no JSON";
  EXPECT_EQ((*hello)["from"], "tab-bridge-test-extension") << hello->dump();
  EXPECT_EQ((*hello)["connection"], 1) << hello->dump();
  ASSERT_TRUE(browser_->terminate(kPatience)) << "chromium did not end after SIGTERM";
}

}  // namespace
}  // namespace tabbridge::testing
