#include "tools/ctl/browser_table.h"

#include <algorithm>
#include <cctype>

#include "platform/system_name.h"
#include "tools/ctl/built_in.h"

namespace tabbridge::ctl {

namespace {

std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  while (true) {
    std::size_t end = text.find(separator);
    parts.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) return parts;
    text.remove_prefix(end + 1);
  }
}

std::vector<std::string> listField(const std::string& field) {
  std::vector<std::string> items;
  if (field.empty()) return items;
  for (std::string& item : split(field, ';')) {
    if (!item.empty()) items.push_back(std::move(item));
  }
  return items;
}

bool lowerEquals(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

}  // namespace

std::vector<Browser> knownBrowsers(std::string_view os) {
  std::vector<Browser> browsers;
  for (const std::string& line : split(kBrowserTable, '\n')) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> f = split(line, '|');
    if (f.size() != 10 || f[0] != os) continue;
    browsers.push_back(Browser{f[1], f[2], f[3], f[4], listField(f[5]), listField(f[6]), listField(f[7]),
                               listField(f[8]), f[9]});
  }
  return browsers;
}

std::vector<Browser> knownBrowsers() { return knownBrowsers(systemName()); }

std::optional<Browser> findBrowser(const std::vector<Browser>& browsers, std::string_view name) {
  auto named = std::find_if(browsers.begin(), browsers.end(), [&](const Browser& b) { return lowerEquals(b.name, name); });
  if (named == browsers.end()) return std::nullopt;
  return *named;
}

std::string browserNames(const std::vector<Browser>& browsers) {
  std::string names;
  for (const Browser& b : browsers) names += (names.empty() ? "" : " ") + b.name;
  return names;
}

}  // namespace tabbridge::ctl
