/*
 * Compares the output of TabBridge::forProfile with expected text byte for byte, so member order,
 * number spelling and escapes are fixed along with the values. Most tests are tables run through
 * expectRewrites, with 812 as the pid unless a test passes another. A rewritten command comes out
 * without spaces and with its members sorted by name; one that cannot be rewritten must come back
 * exactly as it was given. The last test compares parsed objects instead, using a second JSON
 * library as the judge.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "bridge/json.h"
#include "bridge/tab_bridge.h"

namespace tabbridge {
namespace {

using namespace std::string_literals;

struct Case {
  std::string command;
  std::string expected;  // "=" for the command unchanged
};

void expectRewrites(const std::vector<Case>& cases, std::int32_t pid = 812) {
  for (const Case& c : cases) {
    const std::string& expected = c.expected == "=" ? c.command : c.expected;
    EXPECT_EQ(TabBridge::forProfile(c.command, pid), expected) << c.command;
  }
}

TEST(ForProfile, PerProcessValueBecomesMax) {
  // In the first row the map gives 12 for pid 812, "maxByPid" goes, and "max" is written after "a"
  // because names are sorted. A pid that is not listed gives 0, which also replaces an existing
  // "max" of 99. 9007199254740993 is 2^53 + 1, which a double cannot hold, so that row fails if
  // the value ever passes through floating point. In the row with "x" and 4 under the same name,
  // the earlier member must be gone before the map is read, as one non-integer value would reject
  // the whole map.
  expectRewrites({
      {R"({"maxByPid":{"812":12,"9":3},"a":1.5})", R"({"a":1.5,"max":12})"},
      {R"({ "z" : true , "maxByPid" : { "812" : 7 } , "max" : 99 })", R"({"max":7,"z":true})"},
      {R"({"maxByPid":{"9":3},"max":99})", R"({"max":0})"},
      {R"({"maxByPid":{}})", R"({"max":0})"},
      {R"({"maxByPid":{"812":-5}})", R"({"max":-5})"},
      {R"({"maxByPid":{"812":9007199254740993}})", R"({"max":9007199254740993})"},
      {R"({"maxByPid":{"812":9223372036854775807}})", R"({"max":9223372036854775807})"},
      {R"({"maxByPid":{"812":-9223372036854775808}})", R"({"max":-9223372036854775808})"},
      // Names that only resemble the key never match it; any text name is allowed.
      {R"({"maxByPid":{"0812":1," 812":2,"+812":3,"812 ":4,"pid":5}})", R"({"max":0})"},
      // Of two equal names the last one counts, in the map as everywhere.
      {R"({"maxByPid":{"812":"x","812":4}})", R"({"max":4})"},
      {R"({"maxByPid":{"812":1},"maxByPid":{"812":2}})", R"({"max":2})"},
      {R"({"k":1,"k":2,"maxByPid":{}})", R"({"k":2,"max":0})"},
  });
}

// The key looked up is the plain decimal text of the pid, sign included, with no check that the
// pid is positive.
TEST(ForProfile, NegativeProcessIdKey) {
  expectRewrites({{R"({"maxByPid":{"-4":8}})", R"({"max":8})"}}, -4);
}

TEST(ForProfile, CommandsThatCannotBeRewrittenPassUnchanged) {
  // A command passes unchanged for one of three reasons: it does not parse, it is not an object
  // with "maxByPid" at its top level, or that member is not a map of integers only. The rows with
  // a NUL byte need the s suffix, since a plain literal would be cut at the first NUL on its way
  // into std::string. 9223372036854775808 and -9223372036854775809 lie just outside the signed
  // 64-bit range on either side.
  expectRewrites({
      {"", "="},
      {"not json", "="},
      {R"({"maxByPid":{"812":1})", "="},            // truncated
      {R"({"maxByPid":{"812":1},})", "="},          // trailing comma
      {"{\"maxByPid\":{\"812\":1}} // note", "="},  // comment
      {"/* c */ {\"maxByPid\":{}}", "="},
      {R"({'maxByPid':{}})", "="},
      {R"({"maxByPid":{}} x)", "="},
      // A NUL byte after a complete value does not end the text.
      {"{\"maxByPid\":{\"812\":7},\"a\":1}\0GARBAGE not json"s, "="},
      {"{\"maxByPid\":{\"812\":7}}\0"s, "="},
      {"{\"maxByPid\":{\"812\":7},\"s\":\"a\0b\"}"s, "="},
      {"{\"maxByPid\":{},\"s\":\"\xFF\"}", "="},    // not UTF-8
      {R"([{"maxByPid":{"812":1}}])", "="},         // top-level array
      {"7", "="},
      {R"("text")", "="},
      {R"({ "max" : 5, "a":[1, 2] })", "="},        // no maxByPid: byte for byte
      {R"({"nested":{"maxByPid":{"812":1}}})", "="},
      {R"({"maxByPid":[1]})", "="},
      {R"({"maxByPid":null})", "="},
      {R"({"maxByPid":{"812":"3"}})", "="},
      {R"({"maxByPid":{"812":null}})", "="},
      {R"({"maxByPid":{"812":true}})", "="},
      {R"({"maxByPid":{"812":3.0}})", "="},
      {R"({"maxByPid":{"812":1e2}})", "="},
      {R"({"maxByPid":{"812":2.5}})", "="},
      {R"({"maxByPid":{"812":1,"9":2.5}})", "="},   // all or nothing, other ids included
      {R"({"maxByPid":{"812":1,"9":9223372036854775808}})", "="},
      {R"({"maxByPid":{"812":1,"9":-9223372036854775809}})", "="},
      {R"({"maxByPid":{"812":1,"9":{}}})", "="},
      {R"({"maxByPid":{"812":1},"big":1e400})", "="},  // cannot be carried exactly
  });
}

TEST(ForProfile, OtherMembersKeepTheirExactValues) {
  expectRewrites({
      {R"({"maxByPid":{},"n":[0,-0,-0.0,1.0,1E5,1e-7,0.1,123456789012345678901234567890,-1.50]})",
       R"({"max":0,"n":[0,0,-0.0,1.0,1E5,1e-7,0.1,123456789012345678901234567890,-1.50]})"},
      {R"({"maxByPid":{},"u":18446744073709551615,"i":-42})",
       R"({"i":-42,"max":0,"u":18446744073709551615})"},
      {R"({"maxByPid":{},"s":"a\/b \u00e9 \u0001\n\t\"\\ \ud83d\ude00 \u007f"})",
       "{\"max\":0,\"s\":\"a/b \xC3\xA9 \\u0001\\n\\t\\\"\\\\ \xF0\x9F\x98\x80 \x7F\"}"},
      {R"({"maxByPid":{},"z":{"b":[{"y":1,"x":2}],"a":null},"A":false,"é":1,"e":2})",
       "{\"A\":false,\"e\":2,\"max\":0,\"z\":{\"a\":null,\"b\":[{\"x\":2,\"y\":1}]},\"\xC3\xA9\":1}"},
      {R"({"maxByPid":{},"":"","\u0000":0})", R"({"":"","\u0000":0,"max":0})"},
  });
}

// The object itself is the first level, so depth - 1 arrays make up the rest: depth 3 gives
// "d":[[]]. A depth of 0 would wrap around in the subtraction, so it must be at least 1.
std::string nested(std::size_t depth) {
  return R"({"maxByPid":{},"d":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
}

TEST(ForProfile, NestingUpToTheLimitIsRewrittenBeyondItPassesUnchanged) {
  const std::size_t limit = json::kMaxDepth;
  std::string atLimit = nested(limit);
  std::string expected = R"({"d":)" + std::string(limit - 1, '[') + std::string(limit - 1, ']') + R"(,"max":0})";
  EXPECT_EQ(TabBridge::forProfile(atLimit, 812), expected);

  std::string beyond = nested(limit + 1);
  EXPECT_EQ(TabBridge::forProfile(beyond, 812), beyond);

  // With 200000 levels, a parser that recursed without a bound could exhaust the stack instead of
  // returning the command.
  std::string deep = R"({"maxByPid":{},"d":)" + std::string(200000, '[') + std::string(200000, ']') + "}";
  EXPECT_EQ(TabBridge::forProfile(deep, 812), deep);
}

TEST(ForProfile, RewriteReadsBackAsTheSameObject) {
  const std::string command =
      R"({"cmd":"focus","tabs":[{"id":3,"title":"Caf\u00e9 / \"menu\"","w":0.25}],)"
      R"("maxByPid":{"812":40,"813":41},"meta":{"z":1,"a":[true,false,null]}})";
  // The expected object is made by editing the parsed command, so member order and escapes play no
  // part in the comparison. The value 41 of pid 813 must not appear anywhere in the result.
  nlohmann::json expected = nlohmann::json::parse(command);
  expected.erase("maxByPid");
  expected["max"] = 40;
  EXPECT_EQ(nlohmann::json::parse(TabBridge::forProfile(command, 812)), expected);
}

}  // namespace
}  // namespace tabbridge
