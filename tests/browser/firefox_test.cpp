// A real Firefox ESR starts the built host for a real add-on, and everything is checked
// through the exchange directory and /proc only, as the host application sees it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/browser/browser_harness.h"

namespace tabbridge::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// browser_specific_settings.gecko.id in firefox-extension/manifest.json.
constexpr char kAddonId[] = "tab-bridge-test@example.org";

// A local port that stands for the whole network: the profile sends every request there
// through its proxy setting, and the test reads what arrived. Nothing answers, so a
// request waits in the queue until it is read here.
class NetworkTrap {
 public:
  NetworkTrap() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd_, 64) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      if (fd_ >= 0) close(fd_);
      throw std::runtime_error("cannot listen on a local port");
    }
    port_ = ntohs(address.sin_port);
  }
  ~NetworkTrap() { close(fd_); }
  NetworkTrap(const NetworkTrap&) = delete;
  NetworkTrap& operator=(const NetworkTrap&) = delete;

  int port() const { return port_; }

  // The first line of every request that reached the port so far ("CONNECT host:443 ...").
  std::vector<std::string> requests() {
    for (int connection; (connection = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
      pollfd readable{connection, POLLIN, 0};
      char bytes[512];
      ssize_t n = poll(&readable, 1, 500) == 1 ? recv(connection, bytes, sizeof bytes, 0) : 0;
      std::string request = n > 0 ? std::string(bytes, static_cast<std::size_t>(n)) : "(a connection, no request)";
      requests_.push_back(request.substr(0, request.find("\r\n")));
      close(connection);
    }
    return requests_;
  }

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

  // Headless Firefox in a profile of its own, with the unsigned test add-on in the
  // profile's extensions folder and the built host registered for it per user.
  void startFirefox() {
    browser_.emplace("firefox_test");
    const std::string profile = browser_->root() + "/profile";
    const std::string addon = browser_->root() + "/addon";
    // A copy, so that nothing the browser might keep beside the add-on lands in the sources.
    fs::copy(TAB_BRIDGE_FIREFOX_EXTENSION, addon, fs::copy_options::recursive);
    // A proxy file: named after the add-on's ID, it holds the folder of the unpacked add-on.
    fs::create_directories(profile + "/extensions");
    writeFile(profile + "/extensions/" + kAddonId, addon + "\n");
    std::string prefs = readFile(TAB_BRIDGE_FIREFOX_PREFS).value();
    for (const char* scheme : {"http", "ssl"}) {
      prefs += std::string("user_pref(\"network.proxy.") + scheme + "\", \"127.0.0.1\");\n";
      prefs += std::string("user_pref(\"network.proxy.") + scheme + "_port\", " + std::to_string(trap_.port()) + ");\n";
    }
    prefs += "user_pref(\"network.proxy.type\", 1);\n";
    writeFile(profile + "/user.js", prefs);

    const std::string manifests = browser_->home() + "/.mozilla/native-messaging-hosts";
    fs::create_directories(manifests);
    json manifest = {{"name", kTestHostName},
                     {"description", "tab-bridge under test"},
                     {"path", hostBinary()},
                     {"type", "stdio"},
                     {"allowed_extensions", {kAddonId}}};
    manifestPath_ = manifests + "/" + kTestHostName + ".json";
    writeFile(manifestPath_, manifest.dump(2));

    // Present before any host starts, so never to be forwarded.
    fs::create_directories(browser_->exchangeDir());
    command({{"type", "before start-up"}});

    browser_->start({program_, "--headless", "--no-remote", "--profile", profile, "about:blank"},
                    {{"ZT_TAB_IDLE_MIN", kTestIdleMin},
                     {"MOZ_DISABLE_NONLOCAL_CONNECTIONS", "1"},
                     {"MOZ_CRASHREPORTER_DISABLE", "1"}},
                    {"MOZ_", "DISPLAY=", "WAYLAND_DISPLAY="});
  }

  NetworkTrap trap_;
  std::string manifestPath_;
};

TEST_F(FirefoxTest, FirefoxRunsTheHostForTheAddonThroughTheExchangeDirectory) {
  const auto began = Clock::now();
  startFirefox();
  const int browserPid = browser_->pid();
  const std::string host = fs::canonical(hostBinary()).native();
  const json config = {{"type", "config"}, {"idleMin", std::stod(kTestIdleMin)}};

  // The add-on connects at start: the main process starts the host directly, with the
  // manifest's path and the add-on's ID, in the host's own folder.
  const int first = newHost({}, 60s);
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
  ASSERT_TRUE(eventually([&] { return stateFileGone(first); }, 10s))
      << "the first host kept its state file after the add-on disconnected";
  auto removed = Clock::now();
  ASSERT_TRUE(eventually([&] { return !running(first); }, 8s)) << "the first host still runs";
  auto lag = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - removed);
  EXPECT_LT(lag, 1500ms) << "the first host ended late, as if ended by the browser";
  std::cout << "The first host ended " << lag.count() << " ms after removing its state file." << std::endl;

  const int second = newHost({first}, 10s);
  ASSERT_GT(second, 0) << "the add-on's second connection started no host";
  EXPECT_EQ(parentOf(second), browserPid);
  EXPECT_EQ(received(second, 1), json::array({config}));
  EXPECT_EQ(state(second).value_or(json())["connection"], 2);

  // Ending Firefox closes the host's input (it sends the host no signal): the host ends
  // and leaves nothing behind.
  ASSERT_TRUE(browser_->terminate(20s)) << "firefox did not end after SIGTERM";
  EXPECT_TRUE(eventually([&] { return !running(second); }, 5s)) << "the second host outlived the browser";
  EXPECT_TRUE(noHostRemains(5s)) << "a host outlived the browser";
  EXPECT_EQ(listDir(browser_->exchangeDir()), std::vector<std::string>{"firefox-esr.cmd"});

  EXPECT_EQ(trap_.requests(), std::vector<std::string>{}) << "firefox reached for the network";
  std::cout << "Firefox ran " << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count()
            << " ms, the first host started after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(hostStarted - began).count() << " ms."
            << std::endl;
}

}  // namespace
}  // namespace tabbridge::testing
