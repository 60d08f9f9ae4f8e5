// The config message that start-up sends from ZT_TAB_IDLE_MIN.

#include "tests/process/host_fixture.h"

namespace tabbridge::testing {
namespace {

// Sets ZT_TAB_IDLE_MIN to one text per host and compares the frames that host sends with the
// expected body, or with none. All hosts are started before the first is checked, so their
// start-ups overlap. The number is sent in JSON's own form: 0x1p4 is 1 times 2 to the 4th and
// arrives as 16, +5 as 5. Blanks, trailing text, infinities and overflow such as 1e400 give no
// message.
TEST_F(HostTest, ConfigMessageIsSentOnlyForANumberJsonCanCarry) {
  struct Case {
    std::optional<std::string> value;
    std::optional<std::string> body;
  };
  auto config = [](const char* number) { return std::string(R"({"type":"config","idleMin":)") + number + "}"; };
  const std::vector<Case> cases = {
      {"15", config("15")},  {"2.5", config("2.5")},  {"0", config("0")},
      {"-3", config("-3")},  {"+5", config("5")},     {"0x1p4", config("16")},
      {"1e1", config("10")}, {"1e-320", config("1e-320")},
      {std::nullopt, std::nullopt}, {"", std::nullopt}, {" 5", std::nullopt},
      {"5 ", std::nullopt},  {"\t5", std::nullopt},   {"5\n", std::nullopt},
      {"2,5", std::nullopt}, {"5min", std::nullopt},  {"inf", std::nullopt},
      {"nan", std::nullopt}, {"1e400", std::nullopt},
  };
  // Each host ends right after start-up: the peer closes its input at once.
  std::vector<std::unique_ptr<PeerRun>> runs;
  for (const Case& c : cases) {
    std::map<std::string, std::string> env;
    if (c.value) env["ZT_TAB_IDLE_MIN"] = *c.value;
    runs.push_back(startAt(browserApp, {}, env));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string label = cases[i].value ? "\"" + *cases[i].value + "\"" : "(unset)";
    // The run is finished before its frames are read; an empty list read earlier could just mean
    // that the host had not sent yet.
    expectCleanEnd(*runs[i], stateFile(runs[i]->hostPid()));
    std::vector<Frame> frames = runs[i]->frames();
    if (cases[i].body) {
      ASSERT_EQ(frames.size(), 1u) << label;
      EXPECT_EQ(frames[0].body, *cases[i].body) << label;
    } else {
      EXPECT_TRUE(frames.empty()) << label;
    }
  }
}

}  // namespace
}  // namespace tabbridge::testing
