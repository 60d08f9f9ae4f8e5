/*
 * Looks up HOST in a table of small cache texts and compares each result with the expected value,
 * or with its absence.
 */
#include "tools/ctl/cmake_cache.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tabbridge::ctl {
namespace {

TEST(CmakeCacheValue, ReadsTheFirstEntryOfTheName) {
  struct Case {
    std::string cache;
    std::optional<std::string> value;
  };
  const std::string longLine(100000, 'x');
  // The row with a NUL gives its length, 37, because a plain literal would be cut at the NUL.
  const Case cases[] = {
      {"# comment\n//help\nHOST:STRING=com.example.a\n", "com.example.a"},
      {"HOST:STRING=\n", ""},
      {"HOST:=no type\n", "no type"},
      {"HOST:INTERNAL=a=b:c\n", "a=b:c"},
      {"HOST:STRING=first\nHOST:STRING=second\n", "first"},
      {"HOST:STRING=crlf\r\n", "crlf"},
      {"HOST:STRING=no line end", "no line end"},
      {"HOSTS:STRING=other\nXHOST:STRING=other\nHOST:string=lower-case type\n", std::nullopt},
      {"HOST=no type at all\n HOST:STRING=indented\n\"HOST\":STRING=quoted\n", std::nullopt},
      {"", std::nullopt},
      {"\n\n\r\n", std::nullopt},
      {longLine + "\n" + "HOST:STRING=" + longLine + "\n", longLine},
      {std::string("A\0B:STRING=x\nHOST:STRING=after a NUL\n", 37), "after a NUL"},
  };
  for (const Case& c : cases) {
    // Names the failing row by the start of its text; without the cut, the long row would print
    // over 200000 characters.
    SCOPED_TRACE(c.cache.substr(0, 60));
    EXPECT_EQ(cmakeCacheValue(c.cache, "HOST"), c.value);
  }
}

}  // namespace
}  // namespace tabbridge::ctl
