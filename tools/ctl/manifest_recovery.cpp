/*
 * Pulls the name, the path and the allowed strings out of text that a strict JSON parser may
 * refuse. A single loop walks the text and keeps three things: the stack of open brackets, the
 * last top-level member name still waiting for its value, and whether it is inside the allowed
 * list. Strings go through readString, which undoes escapes with hex4 and appendUtf8. Whatever
 * stops the loop early, what was found up to then is returned.
 */
#include "tools/ctl/manifest_recovery.h"

#include <cstdint>

namespace tabbridge::ctl {

namespace {

// Writes code as one to four UTF-8 bytes: 0xE9 takes the second branch and gives C3 A9. A
// surrogate left without its partner is not refused; it comes out as three bytes.
void appendUtf8(std::string& out, std::uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// Needs four digits from at on; absent when the text is shorter or one of them is no hex digit.
std::optional<std::uint32_t> hex4(std::string_view text, std::size_t at) {
  if (at + 4 > text.size()) return std::nullopt;
  std::uint32_t value = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    const char c = text[i];
    value <<= 4;
    if (c >= '0' && c <= '9') value |= static_cast<std::uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f') value |= static_cast<std::uint32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') value |= static_cast<std::uint32_t>(c - 'A' + 10);
    else return std::nullopt;
  }
  return value;
}

// The string that starts at the quote at, its escapes undone; at moves past its closing
// quote. Absent when the text ends first.
std::optional<std::string> readString(std::string_view text, std::size_t& at) {
  std::string out;
  for (++at; at < text.size(); ++at) {
    const char c = text[at];
    if (c == '"') {
      ++at;
      return out;
    }
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++at == text.size()) return std::nullopt;
    switch (text[at]) {
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        std::optional<std::uint32_t> code = hex4(text, at + 1);
        if (!code) return std::nullopt;
        // Leaves at on the last digit, since the loop's own ++at takes the step past it.
        at += 4;
        // A high surrogate joins the escape right after it if that is a low one: D83D and DE00
        // give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. Otherwise the second escape is left for
        // the next turn.
        if (*code >= 0xD800 && *code < 0xDC00 && at + 2 < text.size() && text[at + 1] == '\\' && text[at + 2] == 'u') {
          if (std::optional<std::uint32_t> low = hex4(text, at + 3); low && *low >= 0xDC00 && *low < 0xE000) {
            *code = 0x10000 + ((*code - 0xD800) << 10) + (*low - 0xDC00);
            at += 6;
          }
        }
        appendUtf8(out, *code);
        break;
      }
      default: out += text[at];  // \" \\ \/ and whatever a hand wrote
    }
  }
  return std::nullopt;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

RecoveredManifest recoverManifest(std::string_view text, std::string_view allowedKey) {
  RecoveredManifest found;
  std::size_t at = 0;
  if (text.substr(0, 3) == "\xEF\xBB\xBF") at = 3;
  while (at < text.size() && isSpace(text[at])) ++at;
  if (at == text.size() || text[at] != '{') return found;

  std::string open;                // the containers around the reader, '{' and '['
  std::optional<std::string> key;  // the top-level member whose value comes next
  bool collecting = false;         // inside the top-level allowed list
  std::vector<std::string> list;
  while (at < text.size()) {
    const char c = text[at];
    if (isSpace(c) || c == ',') {
      ++at;
    } else if (c == '/' && at + 1 < text.size() && (text[at + 1] == '/' || text[at + 1] == '*')) {
      // Comments, as people write them in JSON they edit by hand.
      const bool line = text[at + 1] == '/';
      const std::size_t end = text.find(line ? "\n" : "*/", at + 2);
      at = end == std::string_view::npos ? text.size() : end + (line ? 1 : 2);
    } else if (c == '{' || c == '[') {
      // Depth 1 is the top level, tested before the bracket is pushed. Clearing the list lets a
      // later one replace an earlier.
      if (open.size() == 1 && key && *key == allowedKey && c == '[') {
        collecting = true;
        list.clear();
      }
      key.reset();
      open += c;
      ++at;
    } else if (c == '}' || c == ']') {
      if (open.empty()) break;
      open.pop_back();
      // Back at depth 1 the list itself has closed; an array or object nested in it closes to
      // depth 2 and collecting goes on.
      if (collecting && open.size() == 1) {
        collecting = false;
        found.allowed = list;
      }
      key.reset();
      ++at;
      if (open.empty()) break;
    } else if (c == '"') {
      std::optional<std::string> s = readString(text, at);
      if (!s) break;
      std::size_t next = at;
      while (next < text.size() && isSpace(text[next])) ++next;
      // A string is a name because a colon follows it, not because a comma came before, so a comma
      // missing between members does no harm.
      const bool isName = next < text.size() && text[next] == ':' && open.size() == 1 && open.back() == '{';
      if (isName) {
        key = std::move(*s);
        at = next + 1;
        continue;
      }
      if (open.size() == 1 && key) {
        if (*key == "name") found.name = *s;
        if (*key == "path") found.path = *s;
      } else if (collecting && open.size() == 2) {
        list.push_back(std::move(*s));
      }
      // A name serves one value: without this, a second string in a row would overwrite the path.
      key.reset();
    } else {
      // A number, true, false, null or a stray word: no string of ours.
      while (at < text.size() && !isSpace(text[at]) && text[at] != ',' && text[at] != '}' && text[at] != ']' &&
             text[at] != '"' && text[at] != '{' && text[at] != '[') {
        ++at;
      }
      key.reset();
    }
  }
  // A list cut short by the end of the text keeps what it held.
  if (collecting) found.allowed = list;
  return found;
}

}  // namespace tabbridge::ctl
