// Eight hosts of one browser at once, each storing 10,000 messages while a reader
// polls every state file, then one command that addresses each host by its pid.

#include <atomic>
#include <cstdio>
#include <thread>

#include "channel/frame.h"
#include "tests/process/host_fixture.h"

namespace tabbridge::testing {
namespace {

constexpr int kHosts = 8;
constexpr unsigned kMessages = 10000;

// "host seq len " then filler up to len bytes: a read can tell a whole body from a
// part or a mixture of two.
std::string hostBody(int host, unsigned seq) {
  const std::size_t len = 24 + (seq * 7919u + static_cast<unsigned>(host) * 104729u) % 3000;
  char header[40];
  int n = std::snprintf(header, sizeof header, "%d %05u %04zu ", host, seq, len);
  std::string body(header, static_cast<std::size_t>(n));
  body.resize(len, static_cast<char>('a' + (seq + static_cast<unsigned>(host)) % 26));
  return body;
}

bool isHostBody(const std::string& body, int host) {
  int h = -1;
  unsigned seq = 0;
  std::size_t len = 0;
  if (std::sscanf(body.c_str(), "%d %05u %04zu ", &h, &seq, &len) != 3) return false;
  return h == host && seq < kMessages && body == hostBody(host, seq);
}

// Waits until each state file holds its host's last body. Fails only on a stall, when no
// state file has changed for stall: a slow or loaded machine takes longer, never fails.
bool everyHostReaches(const std::vector<std::string>& states, const std::vector<std::string>& last,
                      std::chrono::seconds stall) {
  std::vector<std::optional<std::string>> seen(states.size());
  auto progress = std::chrono::steady_clock::now();
  for (;;) {
    bool done = true;
    for (std::size_t h = 0; h < states.size(); ++h) {
      std::optional<std::string> now = readFile(states[h]);
      if (now != seen[h]) {
        seen[h] = std::move(now);
        progress = std::chrono::steady_clock::now();
      }
      if (seen[h] != last[h]) done = false;
    }
    if (done) return true;
    if (std::chrono::steady_clock::now() - progress > stall) {
      for (std::size_t h = 0; h < states.size(); ++h) {
        std::fprintf(stderr, "host %zu stalled at: %.24s\n", h, seen[h] ? seen[h]->c_str() : "(no file)");
      }
      return false;
    }
    std::this_thread::sleep_for(20ms);
  }
}

TEST_F(HostTest, EightHostsOfOneBrowserUnderLoad) {
  std::vector<std::unique_ptr<PeerRun>> runs;
  std::vector<std::string> states;
  for (int h = 0; h < kHosts; ++h) {
    const std::string file = tmp / ("stream" + std::to_string(h));
    writeFile(file, framedStream(kMessages, [h](unsigned seq) { return hostBody(h, seq); }));
    // All start streaming together, once every host is up.
    runs.push_back(start({"wait-file", tmp / "begin", "raw-file", file}));
    const int pid = runs.back()->hostPid();
    ASSERT_GT(pid, 0);
    states.push_back(stateFile(pid));
  }

  std::atomic<bool> done = false;
  std::atomic<unsigned> reads = 0, bad = 0;
  std::thread reader([&] {
    while (!done) {
      for (int h = 0; h < kHosts; ++h) {
        if (std::optional<std::string> seen = readFile(states[h])) {
          ++reads;
          if (!isHostBody(*seen, h)) ++bad;
        }
      }
    }
  });
  writeFile(tmp / "begin", "");
  std::vector<std::string> last;
  for (int h = 0; h < kHosts; ++h) last.push_back(hostBody(h, kMessages - 1));
  EXPECT_TRUE(everyHostReaches(states, last, 30s));
  done = true;
  reader.join();
  EXPECT_GT(reads.load(), 0u);
  EXPECT_EQ(bad.load(), 0u);

  // One command for all of them; each forwards it with its own "max".
  std::string byPid;
  for (int h = 0; h < kHosts; ++h) {
    byPid += (h ? "," : "") + ("\"" + std::to_string(runs[h]->hostPid()) + "\":" + std::to_string(100 + h));
  }
  replaceFile(commandFile(), R"({"cmd":"limit","maxByPid":{)" + byPid + "}}");
  for (int h = 0; h < kHosts; ++h) EXPECT_TRUE(runs[h]->waitForFrames(1)) << h;
  release();
  for (int h = 0; h < kHosts; ++h) {
    expectCleanEnd(*runs[h], states[h]);
    std::vector<Frame> frames = runs[h]->frames();
    ASSERT_EQ(frames.size(), 1u) << h;
    EXPECT_EQ(frames[0].body, R"({"cmd":"limit","max":)" + std::to_string(100 + h) + "}") << h;
  }
}

}  // namespace
}  // namespace tabbridge::testing
