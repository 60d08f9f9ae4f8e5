// TabBridge::forProfile on arbitrary commands. The first byte picks the pid: one of
// the names in "maxByPid" when there is one, else a number made from that byte.
// Invariant: the result is the command unchanged, or compact JSON whose members are
// sorted by name at every depth and which reads back as the command's object without
// "maxByPid" and with "max" holding the integer listed for the pid (0 when unlisted).
// And when the command is a strict JSON object within the depth limit whose
// "maxByPid" is an object of 64-bit integers, the result is such a rewrite.

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/json.h"
#include "bridge/tab_bridge.h"
#include "fuzz/check.h"

using tabbridge::TabBridge;
using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

namespace {

std::optional<Json> parseStrict(std::string_view text) {
  Json value = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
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

// Whether every object, at every depth, lists its names in strictly increasing order.
bool sortedEverywhere(const OrderedJson& value) {
  if (value.is_object()) {
    const std::string* previous = nullptr;
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (previous != nullptr && !(*previous < it.key())) return false;
      previous = &it.key();
      if (!sortedEverywhere(it.value())) return false;
    }
  } else if (value.is_array()) {
    for (const auto& item : value) {
      if (!sortedEverywhere(item)) return false;
    }
  }
  return true;
}

// Whether every number is finite: the reader refuses any it cannot carry exactly.
bool finiteEverywhere(const Json& value) {
  if (value.is_number_float()) return std::isfinite(value.get<double>());
  if (value.is_structured()) {
    for (const auto& item : value) {
      if (!finiteEverywhere(item)) return false;
    }
  }
  return true;
}

// The per-process map as the reference reads it: every value a JSON integer that fits
// in 64 signed bits.
std::optional<Json> perProcessMap(const Json& byPid) {
  if (!byPid.is_object()) return std::nullopt;
  for (const auto& item : byPid.items()) {
    const Json& v = item.value();
    if (v.is_number_unsigned()) {
      if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::nullopt;
      }
    } else if (!v.is_number_integer()) {
      return std::nullopt;
    }
  }
  return byPid;
}

std::int32_t choosePid(std::uint8_t selector, const std::optional<Json>& command) {
  if (command && command->is_object() && command->contains("maxByPid") &&
      (*command)["maxByPid"].is_object() && !(*command)["maxByPid"].empty() && selector < 128) {
    const Json& byPid = (*command)["maxByPid"];
    auto it = byPid.begin();
    std::advance(it, selector % byPid.size());
    const std::string& name = it.key();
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
  const std::optional<Json> original = parseStrict(command);
  const std::int32_t pid = choosePid(data[0], original);

  const std::string result = TabBridge::forProfile(command, pid);

  std::optional<Json> byPid;
  if (original && original->is_object() && original->contains("maxByPid")) {
    byPid = perProcessMap((*original)["maxByPid"]);
  }

  if (result == command) {
    // Passing unchanged is right only where the rewrite has to give up.
    FUZZ_CHECK(!byPid || nesting(command) > tabbridge::json::kMaxDepth || !finiteEverywhere(*original));
    return 0;
  }

  FUZZ_CHECK(byPid.has_value());
  std::optional<Json> rewritten = parseStrict(result);
  FUZZ_CHECK(rewritten.has_value());
  FUZZ_CHECK(compact(result));
  FUZZ_CHECK(sortedEverywhere(OrderedJson::parse(result)));

  const std::string key = std::to_string(pid);
  Json expected = *original;
  expected.erase("maxByPid");
  expected["max"] = byPid->contains(key) ? (*byPid)[key].get<std::int64_t>() : std::int64_t{0};
  FUZZ_CHECK((*rewritten)["max"].is_number_integer());
  FUZZ_CHECK(*rewritten == expected);
  return 0;
}
