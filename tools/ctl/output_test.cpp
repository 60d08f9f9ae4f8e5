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

}  // namespace
}  // namespace tabbridge::ctl
