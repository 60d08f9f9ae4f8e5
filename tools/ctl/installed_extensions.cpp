#include "tools/ctl/installed_extensions.h"

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "bridge/json.h"
#include "bridge/path_text.h"
#include "platform/archive_files.h"
#include "platform/file_reads.h"
#include "platform/folder_files.h"

namespace tabbridge::ctl {

namespace {

// A profile with many extensions has a Preferences file of a few MiB.
constexpr std::size_t kProfileFileLimit = 16 << 20;

// An extension's own files: large ones ship a few MiB of scripts in a few hundred files.
constexpr FileBounds kExtensionBounds{
    .entries = 20000, .fileBytes = 16 << 20, .totalBytes = 64 << 20, .depth = 32};

// Folds every outcome but Read into nullopt, so callers pass over a missing file and an unreadable
// one alike.
std::optional<std::string> readBounded(const std::string& path) {
  FileSnapshot read = readFileSnapshot(path, kProfileFileLimit);
  if (read.outcome != FileSnapshot::Outcome::Read) return std::nullopt;
  return std::move(read.bytes);
}

// The node at the path of member names from the root, each an object's member.
std::optional<std::uint32_t> at(const json::Document& doc, std::initializer_list<std::string_view> names) {
  std::uint32_t node = doc.root;
  for (std::string_view name : names) {
    // The kind is checked at each step, so a path that runs into a string or a list ends as
    // absent. For {"extensions", "settings"} the second round searches the object the first one
    // found.
    if (doc.nodes[node].kind != json::Kind::Object) return std::nullopt;
    std::optional<std::uint32_t> next = json::findMember(doc, node, name);
    if (!next) return std::nullopt;
    node = *next;
  }
  return node;
}

std::optional<std::uint32_t> memberOf(const json::Document& doc, std::uint32_t object, std::string_view name) {
  if (doc.nodes[object].kind != json::Kind::Object) return std::nullopt;
  return json::findMember(doc, object, name);
}

std::optional<std::string> stringMember(const json::Document& doc, std::uint32_t object, std::string_view name) {
  std::optional<std::uint32_t> value = memberOf(doc, object, name);
  if (!value || doc.nodes[*value].kind != json::Kind::String) return std::nullopt;
  return std::string(doc.view(doc.nodes[*value].text()));
}

// Takes an optional so that memberOf's result can be passed straight in; an absent value or one of
// another kind holds nothing. Reaching an item takes two steps: doc.items gives a node index,
// doc.nodes the value. Items that are not strings are passed over.
bool arrayHolds(const json::Document& doc, std::optional<std::uint32_t> array, std::string_view value) {
  if (!array || doc.nodes[*array].kind != json::Kind::Array) return false;
  const json::Node& a = doc.nodes[*array];
  for (std::uint32_t i = 0; i < a.count(); ++i) {
    const json::Node& item = doc.nodes[doc.items[a.first() + i]];
    if (item.kind == json::Kind::String && doc.view(item.text()) == value) return true;
  }
  return false;
}

// Items kept once each in their first order; a set beside the list, as files list a
// hundred thousand names.
class Once {
 public:
  bool first(std::string_view item) { return seen_.emplace(item).second; }

 private:
  std::unordered_set<std::string> seen_;
};

// Records kept once per ID, what a later one adds filling what the first lacked.
void addRecord(std::vector<RecordedExtension>& records, std::unordered_map<std::string, std::size_t>& index,
               RecordedExtension record) {
  auto [it, added] = index.emplace(record.id, records.size());
  if (added) {
    records.push_back(std::move(record));
  } else if (!records[it->second].path) {
    records[it->second].path = std::move(record.path);
  }
}

// Chromium's Manifest::Location: 5 and 10 are the browser's own component extensions.
// The reader keeps a number that is not negative as Unsigned.
bool isComponent(const json::Document& doc, std::uint32_t settings) {
  std::optional<std::uint32_t> location = memberOf(doc, settings, "location");
  if (!location) return false;
  const json::Node& n = doc.nodes[*location];
  return (n.kind == json::Kind::Integer || n.kind == json::Kind::Unsigned) && (n.value == 5 || n.value == 10);
}

bool hasDotDotComponent(std::string_view path) {
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    if (path.substr(0, slash) == "..") return true;
    path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
  }
  return false;
}

// The files of an extension that say which native host it calls: its scripts, where
// connectNative and sendNativeMessage are, and its manifest.
bool isExtensionScript(std::string_view name) {
  auto endsWith = [&](std::string_view end) {
    return name.size() >= end.size() && name.substr(name.size() - end.size()) == end;
  };
  return endsWith(".js") || endsWith(".mjs") || name == "manifest.json";
}

// What the extensions of one profile may read of their files together: a profile of
// thousands of extensions costs no more than a few large ones.
constexpr std::size_t kProfileScriptBytes = std::size_t{256} << 20;

struct Scan {
  bool read = false;   // there was a folder (or an archive) to read
  bool names = false;  // a script or the manifest in it names the host
};

// The extension's files at place: a folder, or (when archive) a zip archive there; what
// is read is taken from budget.
Scan scanExtension(const std::string& place, std::string_view hostName, bool archive, std::size_t& budget) {
  FileBounds bounds = kExtensionBounds;
  bounds.totalBytes = std::min(bounds.totalBytes, budget);
  Scan scan;
  const FileVisitor visit = [&](std::string_view, std::string_view bytes) {
    budget -= std::min(budget, bytes.size());
    scan.names = bytes.find(hostName) != std::string_view::npos;
    return !scan.names;
  };
  FilesRead result = readFolderFiles(place, bounds, isExtensionScript, visit);
  if (result == FilesRead::Unreadable && archive) result = readArchiveFiles(place, bounds, isExtensionScript, visit);
  scan.read = result != FilesRead::Unreadable;
  return scan;
}

// Where a Chromium profile keeps the files of the extension recorded so. Measured with
// Chromium 156: one loaded unpacked (--load-extension, location 8) records its folder's
// absolute "path"; a packed one (an external .crx, location 2) records "<id>/1.0_0",
// under the profile's Extensions folder (tests/browser/installed_extensions_browser_test.cpp
// shows both). With no path, that folder's <id>, whose version folders are all read.
std::optional<std::string> chromiumExtensionFolder(const std::string& profileFolder, const RecordedExtension& r) {
  const std::string extensions = appendingPathComponent(profileFolder, "Extensions");
  if (!r.path) {
    if (r.id.empty() || r.id.find('/') != std::string::npos || r.id == "." || r.id == "..") return std::nullopt;
    return appendingPathComponent(extensions, r.id);
  }
  if (r.path->empty() || r.path->find('\0') != std::string::npos) return std::nullopt;
  if (r.path->front() == '/') return *r.path;
  if (hasDotDotComponent(*r.path)) return std::nullopt;
  return appendingPathComponent(extensions, *r.path);
}

}  // namespace

std::vector<RecordedExtension> chromiumPreferencesExtensions(std::string_view text) {
  std::vector<RecordedExtension> found;
  std::optional<json::Document> doc = json::parse(text);
  if (!doc) return found;
  std::optional<std::uint32_t> settings = at(*doc, {"extensions", "settings"});
  if (!settings || doc->nodes[*settings].kind != json::Kind::Object) return found;
  std::unordered_map<std::string, std::size_t> index;
  const json::Node& object = doc->nodes[*settings];
  for (std::uint32_t i = 0; i < object.count(); ++i) {
    const json::Member& m = doc->members[object.first() + i];
    if (isComponent(*doc, m.value)) continue;
    std::optional<std::uint32_t> active = memberOf(*doc, m.value, "active_permissions");
    if (active && arrayHolds(*doc, memberOf(*doc, *active, "api"), "nativeMessaging")) {
      addRecord(found, index, {std::string(doc->view(m.name)), stringMember(*doc, m.value, "path")});
    }
  }
  return found;
}

std::vector<std::string> chromiumLocalStateProfiles(std::string_view text) {
  std::vector<std::string> names;
  std::optional<json::Document> doc = json::parse(text);
  if (!doc) return names;
  std::optional<std::uint32_t> cache = at(*doc, {"profile", "info_cache"});
  if (!cache || doc->nodes[*cache].kind != json::Kind::Object) return names;
  Once once;
  const json::Node& object = doc->nodes[*cache];
  for (std::uint32_t i = 0; i < object.count(); ++i) {
    const std::string_view name = doc->view(doc->members[object.first() + i].name);
    // A folder's name inside the user data folder, never a way out of it.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
        name.find('\0') != std::string_view::npos) {
      continue;
    }
    if (once.first(name)) names.emplace_back(name);
  }
  return names;
}

std::vector<RecordedExtension> firefoxAddonsExtensions(std::string_view text) {
  std::vector<RecordedExtension> found;
  std::optional<json::Document> doc = json::parse(text);
  if (!doc) return found;
  std::optional<std::uint32_t> addons = at(*doc, {"addons"});
  if (!addons || doc->nodes[*addons].kind != json::Kind::Array) return found;
  std::unordered_map<std::string, std::size_t> index;
  const json::Node& array = doc->nodes[*addons];
  for (std::uint32_t i = 0; i < array.count(); ++i) {
    const std::uint32_t addon = doc->items[array.first() + i];
    std::optional<std::string> id = stringMember(*doc, addon, "id");
    std::optional<std::string> type = stringMember(*doc, addon, "type");
    std::optional<std::uint32_t> active = memberOf(*doc, addon, "active");
    std::optional<std::uint32_t> permissions = memberOf(*doc, addon, "userPermissions");
    if (!id || type != "extension" || !active || doc->nodes[*active].kind != json::Kind::True || !permissions) {
      continue;
    }
    if (arrayHolds(*doc, memberOf(*doc, *permissions, "permissions"), "nativeMessaging")) {
      addRecord(found, index, {std::move(*id), stringMember(*doc, addon, "path")});
    }
  }
  return found;
}

std::vector<std::string> firefoxIniProfiles(std::string_view text, const std::string& folder) {
  std::vector<std::string> profiles;
  Once once;
  bool inProfile = false;
  std::optional<std::string_view> path;
  bool relative = false;
  auto close = [&] {
    // Firefox takes a path with IsRelative=0 as absolute; one that is not is no profile
    // we can find, and never one relative to where doctor was started.
    if (inProfile && path && !path->empty() && (relative || path->front() == '/')) {
      std::string profile = relative ? appendingPathComponent(folder, *path) : std::string(*path);
      if (once.first(profile)) profiles.push_back(std::move(profile));
    }
    path.reset();
    relative = false;
  };
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    if (line.front() == '[') {
      close();
      inProfile = line.starts_with("[Profile");
      continue;
    }
    if (line.starts_with("Path=")) path = line.substr(5);
    if (line.starts_with("IsRelative=")) relative = line.substr(11) == "1";
  }
  close();
  return profiles;
}

bool extensionFolderNames(const std::string& folder, std::string_view hostName) {
  std::size_t budget = kExtensionBounds.totalBytes;
  return scanExtension(folder, hostName, false, budget).names;
}

bool extensionArchiveNames(const std::string& xpi, std::string_view hostName) {
  bool found = false;
  readArchiveFiles(xpi, kExtensionBounds, isExtensionScript, [&](std::string_view, std::string_view bytes) {
    found = bytes.find(hostName) != std::string_view::npos;
    return !found;
  });
  return found;
}

std::vector<InstalledExtension> chromiumProfileExtensions(const std::string& profileFolder, std::string_view hostName) {
  std::vector<RecordedExtension> records;
  std::unordered_map<std::string, std::size_t> index;
  // Chromium keeps an extension's settings in Secure Preferences where it protects them
  // (Windows, macOS), in Preferences elsewhere; either may hold a given extension.
  for (const char* file : {"Preferences", "Secure Preferences"}) {
    if (std::optional<std::string> text = readBounded(appendingPathComponent(profileFolder, file))) {
      for (RecordedExtension& r : chromiumPreferencesExtensions(*text)) addRecord(records, index, std::move(r));
    }
  }
  std::vector<InstalledExtension> found;
  std::size_t budget = kProfileScriptBytes;
  for (const RecordedExtension& r : records) {
    InstalledExtension e{r.id, false, ""};
    if (std::optional<std::string> folder = chromiumExtensionFolder(profileFolder, r)) {
      const Scan scan = scanExtension(*folder, hostName, false, budget);
      e.namesHost = scan.names;
      if (scan.read) e.source = std::move(*folder);
    }
    found.push_back(std::move(e));
  }
  return found;
}

std::vector<InstalledExtension> firefoxProfileExtensions(const std::string& profileFolder, std::string_view hostName) {
  std::vector<InstalledExtension> found;
  std::optional<std::string> text = readBounded(appendingPathComponent(profileFolder, "extensions.json"));
  if (!text) return found;
  std::size_t budget = kProfileScriptBytes;
  for (const RecordedExtension& r : firefoxAddonsExtensions(*text)) {
    InstalledExtension e{r.id, false, ""};
    // Firefox ESR 153 records an add-on's absolute "path": the .xpi in the profile's
    // extensions folder, or the folder that a proxy file there names (as the browser
    // test shows); failing that, the .xpi where Firefox puts it.
    std::vector<std::string> places;
    if (r.path && !r.path->empty() && r.path->front() == '/') places.push_back(*r.path);
    if (r.id.find('/') == std::string::npos && r.id != "." && r.id != "..") {
      places.push_back(appendingPathComponent(profileFolder, "extensions/" + r.id + ".xpi"));
    }
    for (const std::string& place : places) {
      const Scan scan = scanExtension(place, hostName, true, budget);
      if (!scan.read) continue;
      e.namesHost = scan.names;
      e.source = place;
      break;
    }
    found.push_back(std::move(e));
  }
  return found;
}

std::vector<ProfileExtensions> chromiumExtensions(const std::string& userDataDir, std::string_view hostName) {
  std::vector<std::string> names = {"Default"};
  if (std::optional<std::string> state = readBounded(appendingPathComponent(userDataDir, "Local State"))) {
    for (std::string& name : chromiumLocalStateProfiles(*state)) {
      if (name != "Default") names.push_back(std::move(name));
    }
  }
  std::vector<ProfileExtensions> found;
  for (const std::string& name : names) {
    ProfileExtensions p{appendingPathComponent(userDataDir, name), {}};
    p.extensions = chromiumProfileExtensions(p.profile, hostName);
    if (!p.extensions.empty()) found.push_back(std::move(p));
  }
  return found;
}

std::vector<ProfileExtensions> firefoxExtensions(const std::string& configurationFolder, std::string_view hostName) {
  std::vector<ProfileExtensions> found;
  for (const std::string& folder : {appendingPathComponent(configurationFolder, "firefox"), configurationFolder}) {
    std::optional<std::string> ini = readBounded(appendingPathComponent(folder, "profiles.ini"));
    if (!ini) continue;
    for (const std::string& profile : firefoxIniProfiles(*ini, folder)) {
      ProfileExtensions p{profile, firefoxProfileExtensions(profile, hostName)};
      if (!p.extensions.empty()) found.push_back(std::move(p));
    }
    break;
  }
  return found;
}

}  // namespace tabbridge::ctl
