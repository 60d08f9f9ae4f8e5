/*
 * Runs recoverManifest over a table of texts, broken ones among them, and compares the three
 * recovered fields with what each row expects. The loop reads with the key "allowed_origins"; a
 * last check outside it uses the other family's key.
 */
#include "tools/ctl/manifest_recovery.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tabbridge::ctl {
namespace {

TEST(ManifestRecovery, TheTopLevelMembersOfABrokenManifestAreRead) {
  // host, path and allowed are the expected results; {} for an optional means that the member must
  // come back absent, not empty.
  struct Case {
    std::string name;
    std::string text;
    std::optional<std::string> host;
    std::optional<std::string> path;
    std::vector<std::string> allowed;
  };
  const std::string origin = "chrome-extension://abcdefghijklmnopabcdefghijklmnop/";
  // In the text cut short, the string y has no closing quote, so readString gives nothing, the
  // loop stops and only x stays in the list. In the row about allowed entries, z and w sit at
  // depth 3 and are left out.
  const Case cases[] = {
      {"a trailing comma in the list",
       "{\n  \"name\": \"com.orvex.tab_bridge\",\n  \"path\": \"/opt/tb/tab-bridge\",\n  \"type\": \"stdio\",\n"
       "  \"allowed_origins\": [\n    \"" + origin + "\",\n  ]\n}\n",
       "com.orvex.tab_bridge", "/opt/tb/tab-bridge", {origin}},
      {"a trailing comma after the last member", "{\"path\": \"/a\", \"allowed_origins\": [\"x\", \"y\"],}", {}, "/a",
       {"x", "y"}},
      {"a comma missing between members", "{\"path\": \"/a\" \"allowed_origins\": [\"x\"]}", {}, "/a", {"x"}},
      {"comments", "{// mine\n\"path\": \"/a\", /* old: \"path\": \"/b\" */ \"allowed_origins\": [\"x\"]}", {}, "/a",
       {"x"}},
      {"escapes undone", R"({"path": "/a\"b\\c\u00e9\ud83d\ude00"})", {}, "/a\"b\\c\xC3\xA9\xF0\x9F\x98\x80", {}},
      {"the last of a name counts", "{\"path\": \"/a\", \"path\": \"/b\",}", {}, "/b", {}},
      {"members of nested objects are not the manifest's",
       "{\"x\": {\"path\": \"/nested\", \"allowed_origins\": [\"n\"]}, \"path\": \"/top\",}", {}, "/top", {}},
      {"only strings are allowed entries", "{\"allowed_origins\": [\"x\", 3, {\"y\": \"z\"}, [\"w\"], \"v\",]}", {}, {},
       {"x", "v"}},
      {"a value that is no string names no path", "{\"path\": 3, \"path2\": \"/c\",}", {}, {}, {}},
      {"the other family's list is not read", "{\"allowed_extensions\": [\"a@b\"],}", {}, {}, {}},
      {"a text cut short keeps what it held", "{\"path\": \"/a\", \"allowed_origins\": [\"x\", \"y", {}, "/a", {"x"}},
      {"no object", "[\"path\", \"/a\"]", {}, {}, {}},
      {"nothing", "", {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RecoveredManifest r = recoverManifest(c.text, "allowed_origins");
    EXPECT_EQ(r.name, c.host);
    EXPECT_EQ(r.path, c.path);
    EXPECT_EQ(r.allowed, c.allowed);
  }
  // An "allowed_extensions" list, which the table expects to be ignored, is read once its key is
  // the one asked for.
  EXPECT_EQ(recoverManifest("{\"allowed_extensions\": [\"a@b\",],}", "allowed_extensions").allowed,
            std::vector<std::string>{"a@b"});
}

}  // namespace
}  // namespace tabbridge::ctl
