/*
 * Checks the conversion of a timespec to 64-bit nanoseconds at and around both ends of the range,
 * then through the modification time of a real file.
 */
#include "platform/nanoseconds.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <limits>

#include "platform/file_reads.h"
#include "tests/support/harness.h"

namespace tabbridge {
namespace {

constexpr std::int64_t kLast = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kFirst = std::numeric_limits<std::int64_t>::min();

// 64 bits of nanoseconds run from 1677 to 2262; a time outside is held at the end.
TEST(Nanoseconds, ATimeBeyondWhatFitsIsHeldAtTheEnd) {
  struct Case {
    timespec time;
    std::int64_t expected;
  };
  // {-1, 999999999} is -1000000000 + 999999999 = -1, as the nanoseconds count forward even before
  // the epoch. 9223372036 s with 854775807 ns is exactly the maximum, and one more overflows in
  // the addition. At -9223372037 s the multiplication already overflows, so the minimum comes from
  // the clamp even where the true sum equals it.
  const Case cases[] = {
      {{0, 0}, 0},
      {{1714555800, 123456789}, 1714555800123456789},
      {{-1, 999999999}, -1},
      {{9223372036, 854775807}, kLast},
      {{9223372036, 854775808}, kLast},
      {{15032385535, 0}, kLast},  // a file time in the year 2446
      {{std::numeric_limits<time_t>::max(), 999999999}, kLast},
      {{-9223372036, 0}, -9223372036000000000},
      {{-9223372037, 145224192}, kFirst},  // exactly the first there is
      {{-9223372037, 0}, kFirst},
      {{std::numeric_limits<time_t>::min(), 0}, kFirst},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(nanoseconds(c.time), c.expected) << c.time.tv_sec << " s " << c.time.tv_nsec << " ns";
  }
}

TEST(Nanoseconds, AFileOfTheYear2400) {
  testing::TempDir tmp;
  testing::writeFile(tmp / "late", "{}");
  // 2400-01-01T00:00:00Z
  const timespec times[2] = {{13569465600, 0}, {13569465600, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (tmp / "late").c_str(), times, 0), 0);
  // 13569465600 s is about 1.36e19 ns, above the maximum of about 9.22e18.
  EXPECT_EQ(fileModificationTime((tmp / "late").c_str()), kLast);
}

}  // namespace
}  // namespace tabbridge
