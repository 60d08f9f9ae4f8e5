/*
 * Turns bytes into printable text and back, with kHex supplying the digits one way and hexDigit
 * reading them the other way.
 */
#include "tools/peer/frame_line.h"

namespace tabbridge {

namespace {

constexpr char kHex[] = "0123456789abcdef";

std::optional<int> hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return std::nullopt;
}

}  // namespace

std::string escapeFrameBody(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  // Unsigned, so bytes from 0x80 up stay positive and c >> 4 stays within 0 to 15 as an index into
  // kHex.
  for (unsigned char c : body) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::optional<std::string> unescapeFrameBody(std::string_view escaped) {
  std::string body;
  body.reserve(escaped.size());
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    if (escaped[i] != '\\') {
      body += escaped[i];
      continue;
    }
    const std::string_view rest = escaped.substr(i + 1);
    if (!rest.empty() && rest[0] == '\\') {
      body += '\\';
      i += 1;
      continue;
    }
    if (rest.size() < 3 || rest[0] != 'x') return std::nullopt;
    const std::optional<int> high = hexDigit(rest[1]);
    const std::optional<int> low = hexDigit(rest[2]);
    if (!high || !low) return std::nullopt;
    body += static_cast<char>(*high * 16 + *low);
    // Skips the x and both digits; the loop's own ++i accounts for the backslash, so "\x0a" at i =
    // 0 continues at 4.
    i += 3;
  }
  return body;
}

}  // namespace tabbridge
