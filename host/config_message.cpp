/*
 * Turns the text of the idle setting into a double, and a double into the JSON body that carries
 * it.
 */
#include "host/config_message.h"

#include <charconv>
#include <cmath>

#include "platform/number.h"

namespace tabbridge {

std::optional<double> idleThreshold(const std::string& value) {
  if (value.empty()) return std::nullopt;
  switch (value.front()) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
      return std::nullopt;
    default:
      break;
  }
  const char* end = nullptr;
  double number = strtodPosix(value.c_str(), &end);
  // For "5min" end stops after the 5, short of the full size.
  if (end != value.c_str() + value.size()) return std::nullopt;
  return number;
}

std::optional<std::string> configMessage(double idleMin) {
  if (!std::isfinite(idleMin)) return std::nullopt;
  char digits[32];
  // The shortest form of a double takes at most 24 characters, so 32 always suffice.
  auto result = std::to_chars(digits, digits + sizeof digits, idleMin);
  std::string body = R"({"type":"config","idleMin":)";
  body.append(digits, result.ptr);
  body += '}';
  return body;
}

}  // namespace tabbridge
