// TabBridge::forProfile on arbitrary commands, judged by simdjson: a second strict JSON
// parser that shares nothing with the reader under test, so that a fault of that reader
// cannot hide behind the same fault in the judge. The first byte picks the pid: one of
// the names in "maxByPid" when there is one, else a number made from that byte.
// Invariants:
// - A command the oracle refuses as JSON comes back unchanged.
// - A command the oracle reads as an object whose last "maxByPid" is an object of 64-bit
//   integers, within the depth limit and with every number finite, is rewritten.
// - A rewrite is compact JSON, members sorted by name at every depth, and reads back as
//   the command's object without "maxByPid" and with "max" holding the pid's integer
//   (0 when unlisted), names that occur twice keeping their last value.

#include <simdjson.h>

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/json.h"
#include "bridge/tab_bridge.h"
#include "fuzz/check.h"

using tabbridge::TabBridge;
namespace dom = simdjson::dom;

namespace {

enum class Verdict { Valid, Invalid, None };

// What the oracle makes of text. No verdict where the two parsers may rightly differ:
// integers beyond 64 bits and numbers beyond a double (the reader under test keeps or
// refuses those by rules of its own), and nesting deeper than either allows.
Verdict judge(dom::parser& parser, std::string_view text, dom::element& root) {
  simdjson::error_code error = parser.parse(text.data(), text.size()).get(root);
  switch (error) {
    case simdjson::SUCCESS: return Verdict::Valid;
    case simdjson::NUMBER_ERROR:
    case simdjson::NUMBER_OUT_OF_RANGE:
    case simdjson::DEPTH_ERROR:
    case simdjson::CAPACITY:
    case simdjson::MEMALLOC:
      return Verdict::None;
    default: return Verdict::Invalid;
  }
}

// Calls each(c) for every character of the JSON text outside strings, until it
// returns false; returns whether it ran to the end.
template <typename Each>
bool outsideStrings(std::string_view text, Each each) {
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (!each(c)) {
      return false;
    }
  }
  return true;
}

// Deepest nesting of objects and arrays.
std::size_t nesting(std::string_view text) {
  std::size_t depth = 0, deepest = 0;
  outsideStrings(text, [&](char c) {
    if (c == '{' || c == '[') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == '}' || c == ']') && depth > 0) {
      --depth;
    }
    return true;
  });
  return deepest;
}

bool compact(std::string_view text) {
  return outsideStrings(text, [](char c) { return c != ' ' && c != '\t' && c != '\n' && c != '\r'; });
}

// An object's members by name, each name with its last value, as the reader keeps them.
std::map<std::string_view, dom::element> lastValues(dom::object object) {
  std::map<std::string_view, dom::element> members;
  for (dom::key_value_pair field : object) members[field.key] = field.value;
  return members;
}

// Whether every object, at every depth, lists its names in strictly increasing order.
bool sortedEverywhere(dom::element value) {
  if (value.is_object()) {
    std::optional<std::string_view> previous;
    for (dom::key_value_pair field : dom::object(value)) {
      if (previous && !(*previous < field.key)) return false;
      previous = field.key;
      if (!sortedEverywhere(field.value)) return false;
    }
  } else if (value.is_array()) {
    for (dom::element item : dom::array(value)) {
      if (!sortedEverywhere(item)) return false;
    }
  }
  return true;
}

bool finiteEverywhere(dom::element value) {
  if (value.is_double()) return std::isfinite(double(value));
  if (value.is_object()) {
    for (dom::key_value_pair field : dom::object(value)) {
      if (!finiteEverywhere(field.value)) return false;
    }
  } else if (value.is_array()) {
    for (dom::element item : dom::array(value)) {
      if (!finiteEverywhere(item)) return false;
    }
  }
  return true;
}

// The same JSON value, names that occur twice in the command taking their last value.
bool sameValue(dom::element a, dom::element b) {
  if (a.is_object() && b.is_object()) {
    auto left = lastValues(dom::object(a)), right = lastValues(dom::object(b));
    if (left.size() != right.size()) return false;
    for (const auto& [name, value] : left) {
      auto other = right.find(name);
      if (other == right.end() || !sameValue(value, other->second)) return false;
    }
    return true;
  }
  if (a.is_array() && b.is_array()) {
    dom::array x(a), y(b);
    if (x.size() != y.size()) return false;
    for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
      if (!sameValue(*i, *j)) return false;
    }
    return true;
  }
  if (a.is_number() && b.is_number()) {
    if (a.is_int64() && b.is_int64()) return int64_t(a) == int64_t(b);
    if (a.is_uint64() && b.is_uint64()) return uint64_t(a) == uint64_t(b);
    // An integer written -0 comes back as 0; the oracle reads it as the double -0.0.
    return a.get_double().value() == b.get_double().value();
  }
  if (a.is_string() && b.is_string()) return std::string_view(a) == std::string_view(b);
  if (a.is_bool() && b.is_bool()) return bool(a) == bool(b);
  return a.is_null() && b.is_null();
}

// The integer the per-process map holds for a value: JSON integers of 64 signed bits only.
std::optional<std::int64_t> mapInteger(dom::element value) {
  if (value.is_int64()) return int64_t(value);
  return std::nullopt;
}

// The last "maxByPid" of the command when it is an object of 64-bit integers. Sets
// ambiguous for a zero the oracle reads as a double: "-0" is an integer to the reader
// under test, while the oracle cannot tell it from -0.0.
std::optional<std::map<std::string_view, dom::element>> perProcessMap(dom::element root, bool& ambiguous) {
  if (!root.is_object()) return std::nullopt;
  auto members = lastValues(dom::object(root));
  auto byPid = members.find("maxByPid");
  if (byPid == members.end() || !byPid->second.is_object()) return std::nullopt;
  auto map = lastValues(dom::object(byPid->second));
  for (const auto& [name, value] : map) {
    if (value.is_double() && double(value) == 0) ambiguous = true;
    if (!mapInteger(value)) return std::nullopt;
  }
  return map;
}

std::int32_t choosePid(std::uint8_t selector, const std::optional<std::map<std::string_view, dom::element>>& map) {
  if (map && !map->empty() && selector < 128) {
    auto it = map->begin();
    std::advance(it, selector % map->size());
    std::string_view name = it->first;
    std::int32_t pid = 0;
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec == std::errc() && end == name.data() + name.size()) return pid;
  }
  return static_cast<std::int32_t>(selector * 16777619u);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view command(reinterpret_cast<const char*>(data) + 1, size - 1);
  static dom::parser commandParser, resultParser;
  dom::element original;
  // The reader under test passes over a leading UTF-8 byte order mark (as the platform's
  // JSON reader does); the oracle does not, so it judges the text after the mark.
  std::string_view judged = command;
  if (judged.starts_with("\xEF\xBB\xBF")) judged.remove_prefix(3);
  const Verdict verdict = judge(commandParser, judged, original);
  std::optional<std::map<std::string_view, dom::element>> byPid;
  bool ambiguous = false;
  if (verdict == Verdict::Valid) byPid = perProcessMap(original, ambiguous);
  if (ambiguous) return 0;
  const std::int32_t pid = choosePid(data[0], byPid);

  const std::string result = TabBridge::forProfile(command, pid);

  if (result == command) {
    // Passing unchanged is right only where the rewrite has to give up.
    FUZZ_CHECK(!byPid || nesting(judged) > tabbridge::json::kMaxDepth || !finiteEverywhere(original));
    return 0;
  }

  // The reader under test took for one JSON text what the oracle refuses.
  FUZZ_CHECK(verdict != Verdict::Invalid);
  if (verdict == Verdict::None) return 0;
  FUZZ_CHECK(byPid.has_value());

  dom::element rewritten;
  FUZZ_CHECK(judge(resultParser, result, rewritten) == Verdict::Valid);
  FUZZ_CHECK(rewritten.is_object());
  FUZZ_CHECK(compact(result));
  FUZZ_CHECK(sortedEverywhere(rewritten));

  auto want = lastValues(dom::object(original));
  auto got = lastValues(dom::object(rewritten));
  want.erase("maxByPid");
  want.erase("max");
  auto max = got.find("max");
  FUZZ_CHECK(max != got.end());
  FUZZ_CHECK(mapInteger(max->second).has_value());
  auto listed = byPid->find(std::to_string(pid));
  const std::int64_t expected = listed == byPid->end() ? 0 : *mapInteger(listed->second);
  FUZZ_CHECK(*mapInteger(max->second) == expected);
  got.erase(max);
  FUZZ_CHECK(want.size() == got.size());
  for (const auto& [name, value] : want) {
    auto other = got.find(name);
    FUZZ_CHECK(other != got.end());
    FUZZ_CHECK(sameValue(value, other->second));
  }
  return 0;
}
