/*
 * Checks the two functions against fixed text and against each other: a table pins the exact line
 * for chosen bodies, a sweep round-trips all 256 byte values, and the last two tests give the
 * unescaper input that the escaper does not produce.
 */
#include "tools/peer/frame_line.h"

#include <gtest/gtest.h>

#include <string>

namespace tabbridge {
namespace {

TEST(FrameLine, EscapesOnlyWhatALineCannotHoldAndReadsItBack) {
  struct Case {
    const char* what;
    std::string body;
    std::string line;
  };
  const Case cases[] = {
      {"empty frame", "", ""},
      {"printable ASCII as it is", R"({"a": "b c~"})", R"({"a": "b c~"})"},
      {"backslash doubled", "a\\b", "a\\\\b"},
      {"newline, CR and tab", "a\nb\r\tc", "a\\x0ab\\x0d\\x09c"},
      {"NUL and DEL", std::string("\0\x7f", 2), "\\x00\\x7f"},
      {"text that looks like an escape", "\\x41", "\\\\x41"},
      {"UTF-8 byte by byte", "\xc3\xa9", "\\xc3\\xa9"},
      {"not UTF-8", "\xff\xfe\x80", "\\xff\\xfe\\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string line = escapeFrameBody(c.body);
    // A round trip alone would still pass if both functions changed their format together.
    EXPECT_EQ(line, c.line);
    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_EQ(unescapeFrameBody(line), c.body);
  }
}

TEST(FrameLine, EveryByteRoundTrips) {
  std::string body;
  for (int b = 0; b < 256; ++b) body += static_cast<char>(b);
  EXPECT_EQ(unescapeFrameBody(escapeFrameBody(body)), body);
}

TEST(FrameLine, UpperCaseHexReadsTheSame) { EXPECT_EQ(unescapeFrameBody("\\xFF\\x0A"), "\xff\n"); }

TEST(FrameLine, AMalformedEscapeIsNoBody) {
  // "\x4" leaves two characters after the backslash where three are needed; "\xg0" is long enough
  // but fails in hexDigit.
  for (const char* line : {"\\", "a\\", "\\x", "\\x4", "\\xg0", "\\q", "ab\\x4"}) {
    SCOPED_TRACE(line);
    EXPECT_EQ(unescapeFrameBody(line), std::nullopt);
  }
}

}  // namespace
}  // namespace tabbridge
