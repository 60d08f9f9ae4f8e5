/*
 * Pins down both halves of the config message: which texts count as a number, and which exact
 * bytes a number becomes. The tables compare whole optionals, so a wrongly accepted text fails as
 * surely as a wrong value. The locale test changes a process-wide setting and puts it back at its
 * end.
 */
#include "host/config_message.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace tabbridge {
namespace {

TEST(IdleThreshold, WholeValueMustBeANumber) {
  struct Case {
    const char* text;
    std::optional<double> number;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // 0x1p4 is 1 times 2 to the power 4, thus 16. The out-of-range 1e400 still counts as a number
  // and becomes infinity.
  const Case cases[] = {
      {"15", 15.0},       {"2.5", 2.5},     {"0", 0.0},          {"-3", -3.0},
      {"+5", 5.0},        {"0x1p4", 16.0},  {"1e1", 10.0},       {".5", 0.5},
      {"1e-320", 1e-320}, {"inf", inf},     {"-Infinity", -inf}, {"1e400", inf},
      {"", std::nullopt}, {" 5", std::nullopt},  {"\t5", std::nullopt}, {"\n5", std::nullopt},
      {"\v5", std::nullopt}, {"\f5", std::nullopt}, {"\r5", std::nullopt}, {"5 ", std::nullopt},
      {"5\n", std::nullopt}, {"2,5", std::nullopt}, {"5min", std::nullopt}, {"min", std::nullopt},
      {"1,000", std::nullopt}, {"-", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(idleThreshold(c.text), c.number) << '"' << c.text << '"';
  }
  // NaN is unequal even to itself, so the table's comparison could not check it.
  std::optional<double> nan = idleThreshold("nan");
  ASSERT_TRUE(nan.has_value());
  EXPECT_TRUE(std::isnan(*nan));
}

TEST(IdleThreshold, DecimalPointWhateverTheLocale) {
  const char* locales[] = {"de_DE.UTF-8", "fr_FR.UTF-8", "de_DE", "fr_FR"};
  const char* chosen = nullptr;
  for (const char* name : locales) {
    // A null result leaves the locale as it was, so the first success is the one in force.
    if (std::setlocale(LC_ALL, name) != nullptr) {
      chosen = name;
      break;
    }
  }
  if (chosen == nullptr) {
    // In CI a missing locale fails instead of skipping, so the check cannot drop out unnoticed.
    if (const char* ci = std::getenv("CI"); ci != nullptr && ci[0] != '\0') {
      FAIL() << "no locale with a decimal comma is installed; in CI scripts/setup generates de_DE.UTF-8";
    }
    GTEST_SKIP() << "no locale with a decimal comma is installed; scripts/setup generates de_DE.UTF-8";
  }
  EXPECT_EQ(idleThreshold("2.5"), 2.5) << chosen;
  EXPECT_EQ(idleThreshold("2,5"), std::nullopt);
  std::setlocale(LC_ALL, "C");
}

TEST(ConfigMessage, CompactAndReadsBackAsTheSameDouble) {
  struct Case {
    double value;
    const char* body;
  };
  // 5e-324 is the shortest text that reads back as the smallest subnormal double; negative zero
  // keeps its sign.
  const Case cases[] = {
      {15, R"({"type":"config","idleMin":15})"},
      {2.5, R"({"type":"config","idleMin":2.5})"},
      {-3, R"({"type":"config","idleMin":-3})"},
      {0.1, R"({"type":"config","idleMin":0.1})"},
      {1e21, R"({"type":"config","idleMin":1e+21})"},
      {4.9406564584124654e-324, R"({"type":"config","idleMin":5e-324})"},
      {-0.0, R"({"type":"config","idleMin":-0})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(configMessage(c.value), c.body);
  }
  EXPECT_EQ(configMessage(std::numeric_limits<double>::infinity()), std::nullopt);
  EXPECT_EQ(configMessage(-std::numeric_limits<double>::infinity()), std::nullopt);
  EXPECT_EQ(configMessage(std::nan("")), std::nullopt);
}

}  // namespace
}  // namespace tabbridge
