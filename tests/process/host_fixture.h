#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "tests/support/harness.h"

namespace tabbridge::testing {

// A temporary HOME, a browser-like peer placed in an application bundle, and the
// host it starts. The peer ends its script with "wait-file <go>", so a test can look
// at the running host for as long as it needs and then let the browser hang up.
class HostTest : public ::testing::Test {
 protected:
  TempDir tmp;
  std::string home = tmp / "home";
  std::string go = tmp / "go";
  std::string browserApp = "Example Browser.app/Contents/MacOS/Example Browser";
  // Whom the browser, and so its host, runs as; none: the test's own user.
  std::optional<Account> account;

  HostTest() { std::filesystem::create_directories(home); }

  std::string exchange(const std::string& folder = "Orvex") const {
    return home + "/Library/Application Support/" + folder + "/browsers";
  }

  // Starts the peer at <tmp>/<relative> with the host and the given actions.
  std::unique_ptr<PeerRun> startAt(const std::string& relative, std::vector<std::string> actions,
                                   std::map<std::string, std::string> env = {},
                                   const std::string& host = hostBinary(), const std::string& cwd = "") {
    // Installed once: a running peer's executable cannot be overwritten.
    std::string peer = tmp / relative;
    if (!std::filesystem::exists(peer)) peer = installPeer(tmp.path(), relative);
    env.emplace("HOME", home);
    actions.insert(actions.begin(), reachable(host));
    return std::make_unique<PeerRun>(peer, actions, env, cwd, account);
  }

  // The host as the browser's account can run it: another account may not reach the
  // build's folders (a checkout under /root), so it gets a copy in the test's folder.
  std::string reachable(const std::string& host) {
    if (!account) return host;
    const std::string copy = tmp / ("host/" + std::filesystem::path(host).filename().native());
    if (!std::filesystem::exists(copy)) {
      std::filesystem::create_directories(tmp / "host");
      std::filesystem::copy_file(host, copy);
    }
    return copy;
  }

  // The usual browser: actions, then it waits for the go file, then hangs up.
  std::unique_ptr<PeerRun> start(std::vector<std::string> actions = {},
                                 std::map<std::string, std::string> env = {}) {
    actions.push_back("wait-file");
    actions.push_back(go);
    return startAt(browserApp, actions, env);
  }

  // The usual browser with peer options (before the host) that shape the host's start.
  std::unique_ptr<PeerRun> startWith(std::vector<std::string> options, std::vector<std::string> actions) {
    std::string peer = tmp / browserApp;
    if (!std::filesystem::exists(peer)) peer = installPeer(tmp.path(), browserApp);
    options.push_back(reachable(hostBinary()));
    options.insert(options.end(), actions.begin(), actions.end());
    options.push_back("wait-file");
    options.push_back(go);
    return std::make_unique<PeerRun>(peer, options, std::map<std::string, std::string>{{"HOME", home}}, "", account);
  }

  // A browser whose host has finished start-up: its first message has been stored,
  // and the input thread starts only after the command file was first read.
  std::unique_ptr<PeerRun> startReady(std::map<std::string, std::string> env = {}) {
    auto run = start({"send", "ready"}, env);
    EXPECT_TRUE(fileBecomes(stateFile(run->hostPid()), "ready"));
    return run;
  }

  void release() { writeFile(go, ""); }

  // Long enough for two ticks of the one-second timer, for a check that nothing happens
  // where no tick can be counted (an absent or empty command file). A loaded machine
  // only makes such a check weaker, never wrong.
  static constexpr auto kTwoTicks = 2200ms;

  std::string stateFile(int pid, const std::string& browser = "Example Browser",
                        const std::string& folder = "Orvex") const {
    return exchange(folder) + "/" + browser + "-" + std::to_string(pid) + ".json";
  }

  std::string commandFile(const std::string& browser = "Example Browser",
                          const std::string& folder = "Orvex") const {
    return exchange(folder) + "/" + browser + ".cmd";
  }

  // Waits until the host has read the command file, of size bytes, ticks more times: the
  // proof that its ticks ran, for a check that something was not sent.
  static bool ticksRead(int pid, std::size_t size, int ticks, std::chrono::milliseconds timeout = kPatience) {
    const long long start = bytesRead(pid);
    const long long wanted = start + static_cast<long long>(size) * ticks;
    return start >= 0 && eventually([&] { return bytesRead(pid) >= wanted; }, timeout);
  }

  // The lines of a trace file (TAB_BRIDGE_LOG); none when it is missing.
  static std::vector<std::string> traceLines(const std::string& path) {
    const std::string text = readFile(path).value_or("");
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      lines.push_back(text.substr(start, end - start));
    }
    return lines;
  }

  // Waits until the file holds exactly bytes.
  static bool fileBecomes(const std::string& path, const std::string& bytes,
                          std::chrono::milliseconds timeout = kPatience) {
    return eventually([&] { return readFile(path) == bytes; }, timeout);
  }

  // The end every run must have: status 0, nothing on stderr, its state file gone.
  static void expectCleanEnd(PeerRun& run, const std::string& state) {
    EXPECT_EQ(run.finish(), 0) << ::testing::PrintToString(run.lines());
    EXPECT_EQ(run.hostEnd(), "exit 0");
    EXPECT_EQ(run.errors(), "");
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(state))) << state;
  }

  // Once every host has ended, no temporary file may be left anywhere under HOME.
  void TearDown() override {
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(home, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      std::string name = it->path().filename();
      EXPECT_NE(name.rfind(".tab-bridge-", 0), 0u) << "left behind: " << it->path();
    }
  }
};

}  // namespace tabbridge::testing
