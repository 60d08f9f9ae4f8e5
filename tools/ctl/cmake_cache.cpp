/*
 * Reads values out of the text of a CMake cache and splits the semicolon-separated lists they may
 * hold. cmakeCacheValue goes through the text line by line and hands each line to entryValue,
 * which answers with a view into it; the first match is copied into a string, so the result
 * outlives the text.
 */
#include "tools/ctl/cmake_cache.h"

namespace tabbridge::ctl {

namespace {

bool isNameCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// The value of line when it is an entry of that name.
std::optional<std::string_view> entryValue(std::string_view line, std::string_view name) {
  std::size_t at = 0;
  while (at < line.size() && isNameCharacter(line[at])) ++at;
  // Comparing the whole run of name characters keeps HOST from matching "HOSTS:STRING=x".
  if (at == 0 || line.substr(0, at) != name || at == line.size() || line[at] != ':') return std::nullopt;
  ++at;
  while (at < line.size() && line[at] >= 'A' && line[at] <= 'Z') ++at;
  if (at == line.size() || line[at] != '=') return std::nullopt;
  return line.substr(at + 1);
}

}  // namespace

std::optional<std::string> cmakeCacheValue(std::string_view cache, std::string_view name) {
  while (!cache.empty()) {
    const std::size_t end = cache.find('\n');
    std::string_view line = cache.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (std::optional<std::string_view> value = entryValue(line, name)) return std::string(*value);
    if (end == std::string_view::npos) break;
    cache.remove_prefix(end + 1);
  }
  return std::nullopt;
}

std::vector<std::string> cmakeListItems(std::string_view text) {
  std::vector<std::string> items;
  while (!text.empty()) {
    std::size_t end = text.find(';');
    // An end of 0 is an empty item: "a;;b" gives a and b.
    if (end != 0) items.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return items;
}

}  // namespace tabbridge::ctl
