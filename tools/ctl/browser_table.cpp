/*
 * Turns the built-in browser table into answers about one system: which browsers it knows, where
 * they keep settings and manifests, and which are installed. Rows are parsed into Browser values
 * whose folders stay in the table's own notation. Each query then expands them against a
 * FolderEnvironment, so the same row can be resolved for another home folder or other variables.
 * Command-line choices go through chooseBrowsers, which narrows the list and checks it against the
 * same manifest folder rules that manifestFolders applies.
 */
#include "tools/ctl/browser_table.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "bridge/path_text.h"
#include "platform/directories.h"
#include "platform/environment.h"
#include "platform/file_location.h"
#include "platform/home.h"
#include "platform/program_search.h"
#include "platform/system_name.h"
#include "tools/ctl/built_in.h"

namespace tabbridge::ctl {

namespace {

// Keeps empty parts, so "a||b" gives three and an empty text gives one empty part. The table
// parser depends on this, since an empty column must still hold its position.
std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  while (true) {
    std::size_t end = text.find(separator);
    parts.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) return parts;
    text.remove_prefix(end + 1);
  }
}

// Unlike split, this drops empty items: "a;;b;" gives a and b, and an empty column gives an empty
// list.
std::vector<std::string> listField(const std::string& field) {
  std::vector<std::string> items;
  if (field.empty()) return items;
  for (std::string& item : split(field, ';')) {
    if (!item.empty()) items.push_back(std::move(item));
  }
  return items;
}

// A variable that is set but empty counts as unset, so that folderPath falls back to its default
// instead of building a path from an empty base.
std::optional<std::string> nonEmptyVariable(const char* name) {
  std::optional<std::string> value = environmentValue(name);
  if (value && value->empty()) return std::nullopt;
  return value;
}

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// A folder of the table as a path: see browsers.txt for the forms it takes.
std::string folderPath(const std::string& folder, const FolderEnvironment& env, const std::string& systemRoot) {
  constexpr std::string_view xdg = "$XDG_CONFIG_HOME/", chrome = "$CHROME_CONFIG_HOME/";
  // This base serves both prefixes: with neither variable set, "$CHROME_CONFIG_HOME/x" and
  // "$XDG_CONFIG_HOME/x" both end up as x under .config in the home folder.
  const std::string configHome = env.xdgConfigHome.value_or(appendingPathComponent(env.home, ".config"));
  if (startsWith(folder, chrome)) {
    return appendingPathComponent(env.chromeConfigHome.value_or(configHome), folder.substr(chrome.size()));
  }
  if (startsWith(folder, xdg)) return appendingPathComponent(configHome, folder.substr(xdg.size()));
  // The folder brings its own leading slash, so plain concatenation is enough: root "/tmp/r" and
  // "/etc/x" give "/tmp/r/etc/x". Folders under the home folder or a variable never get the root.
  if (!folder.empty() && folder[0] == '/') return systemRoot + folder;
  return appendingPathComponent(env.home, folder);
}

// An item of a row's manifest folders, its marks taken off (browsers.txt says what
// they mean).
struct TableFolder {
  std::vector<std::string> folders;  // one, or the alternatives of "A or B"
  // Keeps profileHolding from tying the folder to a configuration folder, so a user data folder
  // does not move it.
  bool fixed = false;
  bool unsettled = false;
  bool olderReleases = false;
  // The text after "of " in the mark. Like fixed, it excludes the folder from profileHolding.
  std::optional<std::string> owner;
};

// Peels marks off the front one at a time, so they can be combined in any order, and only then
// splits the alternatives. For example "fixed: of X: a or b" sets fixed, makes X the owner and
// leaves the folders a and b. The marks therefore apply to every alternative of the item.
TableFolder tableFolder(std::string_view item) {
  TableFolder f;
  // A mark ends in ": ", which no folder holds.
  for (std::size_t colon = item.find(": "); colon != std::string_view::npos; colon = item.find(": ")) {
    const std::string_view mark = item.substr(0, colon);
    if (mark == "fixed") f.fixed = true;
    if (mark == "unsettled") f.unsettled = true;
    if (mark == "older releases") f.olderReleases = true;
    if (startsWith(mark, "of ")) f.owner = std::string(mark.substr(3));
    item.remove_prefix(colon + 2);
  }
  constexpr std::string_view orWord = " or ";
  for (std::size_t at = item.find(orWord); at != std::string_view::npos; at = item.find(orWord)) {
    f.folders.emplace_back(item.substr(0, at));
    item.remove_prefix(at + orWord.size());
  }
  f.folders.emplace_back(item);
  return f;
}

// The configuration folder that holds a per-user manifest folder of the browser's own
// that --user-data-dir moves, as the table writes both; absent when none does.
std::optional<std::string> profileHolding(const Browser& b, const TableFolder& item, const std::string& folder) {
  if (item.fixed || item.owner || item.olderReleases || b.family != "chromium") return std::nullopt;
  for (const std::string& config : b.configFolders) {
    // Both sides are compared as table text, before any variable is expanded, so they match only
    // when written with the same prefix. The added slash keeps "a/b" from claiming "a/bc/d".
    if (startsWith(folder, config + "/")) return config;
  }
  return std::nullopt;
}

// The four-iterator form of std::equal makes texts of different length unequal without reading
// past either. The casts are needed because tolower is undefined for negative char values.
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
    // The first of the nine columns is the system. A row with another number of columns is skipped
    // without a message, so a separator missing from the table makes its browser disappear.
    if (f.size() != 9 || f[0] != os) continue;
    // Folder columns are stored unexpanded, marks included; tableFolder and folderPath interpret
    // them on each query.
    browsers.push_back(Browser{f[1], f[2], listField(f[3]), listField(f[4]), listField(f[5]), listField(f[6]),
                               listField(f[7]), f[8]});
  }
  return browsers;
}

std::vector<Browser> knownBrowsers() { return knownBrowsers(systemName()); }

FolderEnvironment folderEnvironment() {
  return FolderEnvironment{homeDirectory(), nonEmptyVariable("XDG_CONFIG_HOME"), nonEmptyVariable("CHROME_CONFIG_HOME")};
}

std::vector<std::string> configurationFolders(const Browser& b, const FolderEnvironment& env) {
  std::vector<std::string> folders;
  // The empty root means an absolute configuration folder is used as written, whatever system root
  // findInstallation was given.
  for (const std::string& folder : b.configFolders) folders.push_back(folderPath(folder, env, ""));
  return folders;
}

// Results keep the table's order, which matters to registrationFolder because it takes the first
// match. An item with alternatives yields one entry for each, all carrying the item's marks.
std::vector<ManifestFolder> manifestFolders(const Browser& b, const FolderEnvironment& env,
                                            const std::optional<std::string>& userDataDir,
                                            const std::string& systemRoot) {
  std::vector<ManifestFolder> folders;
  for (const std::string& text : b.manifestFolders) {
    const TableFolder item = tableFolder(text);
    std::vector<ManifestFolder> group;
    for (const std::string& folder : item.folders) {
      ManifestFolder f;
      // Decided on the table text, since the expanded path no longer shows the difference: a
      // leading slash means system-wide, while a variable prefix or a relative folder means per
      // user.
      f.perUser = folder.empty() || folder[0] != '/';
      std::optional<std::string> profile = f.perUser ? profileHolding(b, item, folder) : std::nullopt;
      f.inProfile = profile.has_value();
      // Swaps the configuration folder for the given one and keeps the rest. With configuration
      // folder "c/x", table folder "c/x/hosts" and user data folder "/d", the cut after "c/x" and
      // its slash leaves "hosts", giving hosts under /d.
      f.path = userDataDir && profile ? appendingPathComponent(*userDataDir, folder.substr(profile->size() + 1))
                                      : folderPath(folder, env, systemRoot);
      f.unsettled = item.unsettled;
      f.owner = item.owner;
      f.olderReleases = item.olderReleases;
      group.push_back(std::move(f));
    }
    // A second pass, because each entry needs the paths of the whole group. Entries are told apart
    // by address, not by path, and a group of one gets no alternatives.
    for (ManifestFolder& f : group) {
      for (const ManifestFolder& other : group) {
        if (&other != &f) f.alternatives.push_back(other.path);
      }
    }
    folders.insert(folders.end(), group.begin(), group.end());
  }
  return folders;
}

bool followsXdgConfigHome(const Browser& b, const FolderEnvironment& env) {
  auto follows = [&](const std::string& folder) {
    // A $CHROME_CONFIG_HOME folder depends on XDG_CONFIG_HOME only while CHROME_CONFIG_HOME is
    // unset, matching the fallback in folderPath.
    return startsWith(folder, "$XDG_CONFIG_HOME/") || (startsWith(folder, "$CHROME_CONFIG_HOME/") && !env.chromeConfigHome);
  };
  return std::any_of(b.configFolders.begin(), b.configFolders.end(), follows) ||
         std::any_of(b.manifestFolders.begin(), b.manifestFolders.end(), follows);
}

// Takes the first per-user folder in table order that counts as the browser's own, resolved for
// userDataDir when there is one. Absent when the row has no such folder, so callers must handle
// that case.
std::optional<std::string> registrationFolder(const Browser& b, const FolderEnvironment& env,
                                              const std::optional<std::string>& userDataDir) {
  for (const ManifestFolder& f : manifestFolders(b, env, userDataDir)) {
    if (f.perUser && f.own()) return f.path;
  }
  return std::nullopt;
}

// Works on table text alone, so the answer depends on the row and not on the environment or on
// which folders exist.
bool readsManifestsFromProfile(const Browser& b) {
  return std::any_of(b.manifestFolders.begin(), b.manifestFolders.end(), [&](const std::string& text) {
    const TableFolder item = tableFolder(text);
    return std::any_of(item.folders.begin(), item.folders.end(),
                       [&](const std::string& folder) { return profileHolding(b, item, folder).has_value(); });
  });
}

// Quotes a name that contains a space, so that it stays one word in the space-separated list of
// browserNames and can be pasted as a shell argument.
std::string shellName(const Browser& b) {
  return b.name.find(' ') == std::string::npos ? b.name : "\"" + b.name + "\"";
}

// Returns a copy of the first row that matches by name or by program, ignoring case, so the order
// of rows decides when several would match.
std::optional<Browser> findBrowserRow(const std::vector<Browser>& browsers, std::string_view name) {
  auto named = std::find_if(browsers.begin(), browsers.end(), [&](const Browser& b) {
    // The name a host gives the browser is its program's (firefox-esr), or a bundle's.
    auto isProgram = [&](const std::string& program) {
      // A bundle matches with or without its suffix: "Foo.app" answers to both "foo.app" and
      // "foo". The length test keeps a bare ".app" from being cut down to an empty name.
      return lowerEquals(program, name) ||
             (program.size() > 4 && program.compare(program.size() - 4, 4, ".app") == 0 &&
              lowerEquals(std::string_view(program).substr(0, program.size() - 4), name));
    };
    return lowerEquals(b.name, name) || std::any_of(b.executables.begin(), b.executables.end(), isProgram);
  });
  if (named == browsers.end()) return std::nullopt;
  return *named;
}

// Returns an error message, or nothing when the choice is valid. It narrows browsers in place once
// the name is found, so the list stays narrowed even if the later --user-data-dir checks fail; an
// unknown name leaves it whole for the message.
std::optional<std::string> chooseBrowsers(std::vector<Browser>& browsers, const std::optional<std::string>& name,
                                          bool userDataDir) {
  if (name) {
    std::optional<Browser> named = findBrowserRow(browsers, *name);
    if (!named) {
      return "unknown browser \"" + *name + "\"; known: " + browserNames(browsers) +
             ", or a browser's program as list names it (firefox-esr, ...)";
    }
    browsers = {*named};
  }
  if (!userDataDir) return std::nullopt;
  // The name is tested first, so front() is reached only after the list has been cut to exactly
  // one row.
  if (!name || browsers.front().family != "chromium") {
    return "--user-data-dir is a Chromium-family browser's folder: name that browser with --browser";
  }
  const Browser& b = browsers.front();
  if (!readsManifestsFromProfile(b)) {
    // Brave sets its per-user folder once, from its default configuration folder.
    if (std::optional<std::string> fixed = registrationFolder(b, folderEnvironment())) {
      return b.name + " reads per-user manifests only from " + *fixed +
             ", whatever --user-data-dir it runs with: leave out --user-data-dir (register then writes there)";
    }
    return b.name + " reads no manifests from its profile folder: leave out --user-data-dir";
  }
  return std::nullopt;
}

std::string browserNames(const std::vector<Browser>& browsers) {
  std::string names;
  for (const Browser& b : browsers) {
    names += (names.empty() ? "" : " ") + shellName(b);
  }
  return names;
}

// Collects evidence from configuration folders, programs and package places without ranking it.
// Each sandboxed text is added together with its packages entry, so the two lists stay parallel.
// systemRoot shifts the bundle and package places, but not the PATH search or the configuration
// folders.
Installation findInstallation(const Browser& b, const std::string& systemRoot, const FolderEnvironment& env) {
  const std::string& home = env.home;
  Installation found;
  for (const std::string& folder : configurationFolders(b, env)) {
    if (exists(folder, Existing::Folder)) found.configured.push_back(folder);
  }
  for (const std::string& program : b.executables) {
    // An application bundle, where macOS installs one: for all users or for this one.
    if (program.size() > 4 && program.compare(program.size() - 4, 4, ".app") == 0) {
      // Both places are checked without stopping at the first, so a bundle installed for all users
      // and for this one is listed twice.
      for (const std::string& place : {systemRoot + "/Applications/" + program, appendingPathComponent(home, "Applications/" + program)}) {
        if (exists(place, Existing::Item)) found.regular.push_back(place);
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
    // "flatpak:a.b" gives kind "flatpak" and id "a.b". Without a colon, npos + 1 wraps to 0 and
    // both become the whole text.
    std::string kind = package.substr(0, colon), id = package.substr(colon + 1);
    // Stays empty for a kind that none of the branches below handles, so such an entry reports
    // nothing.
    std::vector<std::string> places;
    if (kind == "flatpak" && b.family == "chromium") {
      // Installed: the deployed commit's metadata, in the system-wide or the user's
      // installation. ~/.var/app/<id> alone is what an uninstalled app leaves behind.
      for (const std::string& installation :
           {systemRoot + "/var/lib/flatpak", appendingPathComponent(home, ".local/share/flatpak")}) {
        places.push_back(installation + "/app/" + id + "/current/active/metadata");
      }
    } else if (kind == "flatpak") {
      places = {systemRoot + "/var/lib/flatpak/app/" + id, appendingPathComponent(home, ".local/share/flatpak/app/" + id),
                appendingPathComponent(home, ".var/app/" + id)};
    } else if (kind == "snap") {
      places = {systemRoot + "/snap/" + id, appendingPathComponent(home, "snap/" + id)};
    }
    for (const std::string& place : places) {
      if (exists(place, Existing::Item)) {
        found.sandboxed.push_back((kind == "flatpak" ? "a Flatpak (" : "a Snap (") + id + ", " + place + ")");
        found.packages.push_back(SandboxedPackage{kind, id, place});
        // One place is enough for a package. The system-wide one comes first in each list, so it
        // is the one reported when a per-user one exists as well.
        break;
      }
    }
  }
  return found;
}

}  // namespace tabbridge::ctl
