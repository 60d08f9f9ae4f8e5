#include "tools/ctl/browser_table.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "bridge/path_text.h"
#include "platform/file_location.h"
#include "platform/program_search.h"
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

bool exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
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

std::optional<Browser> findBrowserRow(const std::vector<Browser>& browsers, std::string_view name) {
  auto named = std::find_if(browsers.begin(), browsers.end(), [&](const Browser& b) {
    // The name a host gives the browser is its program's (firefox-esr), or a bundle's.
    auto isProgram = [&](const std::string& program) {
      return lowerEquals(program, name) ||
             (program.size() > 4 && program.compare(program.size() - 4, 4, ".app") == 0 &&
              lowerEquals(std::string_view(program).substr(0, program.size() - 4), name));
    };
    return lowerEquals(b.name, name) || std::any_of(b.executables.begin(), b.executables.end(), isProgram);
  });
  if (named == browsers.end()) return std::nullopt;
  return *named;
}

std::string browserNames(const std::vector<Browser>& browsers) {
  std::string names;
  for (const Browser& b : browsers) {
    // "Chrome Beta" in quotes, as --browser takes it from a shell.
    const std::string name = b.name.find(' ') == std::string::npos ? b.name : "\"" + b.name + "\"";
    names += (names.empty() ? "" : " ") + name;
  }
  return names;
}

Installation findInstallation(const Browser& b, const std::string& systemRoot, const std::string& home) {
  Installation found;
  for (const std::string& program : b.executables) {
    // An application bundle, where macOS installs one: for all users or for this one.
    if (program.size() > 4 && program.compare(program.size() - 4, 4, ".app") == 0) {
      for (const std::string& place : {systemRoot + "/Applications/" + program, appendingPathComponent(home, "Applications/" + program)}) {
        if (exists(place)) found.regular.push_back(place);
      }
      continue;
    }
    std::optional<std::string> onPath = findOnPath(program);
    if (!onPath) continue;
    // A snap or Flatpak puts a launcher on PATH that leads into its sandbox.
    std::string real = resolvingSymlinksInPath(*onPath);
    const bool snap = real.rfind("/snap/", 0) == 0, flatpak = real.find("/flatpak/exports/bin/") != std::string::npos;
    if (snap || flatpak) {
      found.sandboxed.push_back("a sandboxed package (" + *onPath + " leads to " + real + ")");
      found.packages.push_back(SandboxedPackage{snap ? "snap" : "flatpak", lastPathComponent(real), real});
    } else {
      found.regular.push_back(*onPath);
    }
  }
  for (const std::string& package : b.packages) {
    std::size_t colon = package.find(':');
    std::string kind = package.substr(0, colon), id = package.substr(colon + 1);
    std::vector<std::string> places;
    if (kind == "flatpak") {
      places = {systemRoot + "/var/lib/flatpak/app/" + id, appendingPathComponent(home, ".local/share/flatpak/app/" + id),
                appendingPathComponent(home, ".var/app/" + id)};
    } else if (kind == "snap") {
      places = {systemRoot + "/snap/" + id, appendingPathComponent(home, "snap/" + id)};
    }
    for (const std::string& place : places) {
      if (exists(place)) {
        found.sandboxed.push_back((kind == "flatpak" ? "a Flatpak (" : "a Snap (") + id + ", " + place + ")");
        found.packages.push_back(SandboxedPackage{kind, id, place});
        break;
      }
    }
  }
  return found;
}

}  // namespace tabbridge::ctl
