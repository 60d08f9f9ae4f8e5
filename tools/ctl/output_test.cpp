#include "tools/ctl/output.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace tabbridge::ctl {
namespace {

// A message goes into one line of JSON output as the browser wrote it: always valid JSON,
// never spread over lines.
TEST(JsonMessage, IsTheStoredTextWhereThatIsJsonElseAString) {
  struct Case {
    std::string stored;
    std::string inserted;
  };
  const std::vector<Case> cases = {
      {R"({"b":1,"a":2,"a":3})", R"({"b":1,"a":2,"a":3})"},  // order and repeated names kept
      {"{\n  \"a\": [1, 2]\n}", R"({"a":[1,2]})"},
      {"\xEF\xBB\xBF{\"a\":1}", R"({"a":1})"},  // the reader passes over a byte order mark
      {"not json", R"("not json")"},
      {"{\"a\":1", R"("{\"a\":1")"},
  };
  for (const Case& c : cases) {
    const std::string inserted = jsonMessage(c.stored);
    EXPECT_EQ(inserted, c.inserted) << c.stored;
    EXPECT_EQ(inserted.find('\n'), std::string::npos);
    EXPECT_FALSE(nlohmann::json::parse("[" + inserted + "]", nullptr, false).is_discarded()) << inserted;
  }
}

// Members keep the order they were added in, even a repeated name; strings are escaped,
// raw JSON is not.
TEST(JsonObject, WritesMembersInOrderOnOneLine) {
  const std::string text = JsonObject()
                               .string("z", "a \"quoted\"\nline\xFF")
                               .number("a", -12)
                               .boolean("b", false)
                               .raw("list", jsonArray({"{}", "[1]"}))
                               .raw("z", R"({"k":"v"})")
                               .text();
  EXPECT_EQ(text, R"({"z":"a \"quoted\"\nline)" "\xEF\xBF\xBD" R"(","a":-12,"b":false,"list":[{},[1]],"z":{"k":"v"}})");
  EXPECT_EQ(JsonObject().text(), "{}");
  EXPECT_EQ(jsonArray({}), "[]");
}

// Text from the disk keeps a line of text output to itself: no control character
// reaches the terminal, and a long text is cut at a character's edge, saying so.
TEST(LineText, EscapesControlCharactersAndCutsLongText) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"plain /path/é", 100, "plain /path/é"},
      {std::string("a\0b\nc\rd\te\x1b[2J\x7f", 14), 100, "a\\x00b\\nc\\rd\\te\\x1B[2J\\x7F"},
      {"\xc2\x9b" "31m", 100, "\\u009B31m"},  // a C1 control
      {"nb\xc2\xa0sp", 100, "nb\xc2\xa0sp"},  // a no-break space, just past the C1 controls
      {"bin\xff", 100, "bin\xEF\xBF\xBD"},  // no UTF-8: U+FFFD
      {"abcdef", 3, "abc... (3 bytes more)"},
      {"ab\xc3\xa9\xc3\xa9", 3, "ab\xC3\xA9... (2 bytes more)"},  // never half a character
  };
  for (const Case& c : cases) EXPECT_EQ(lineText(c.text, c.limit), c.shown) << c.text;
}

}  // namespace
}  // namespace tabbridge::ctl
