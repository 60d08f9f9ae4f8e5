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

}  // namespace
}  // namespace tabbridge::ctl
