/*
 * Finds the profile folders of a browser and collects from each the IDs of extensions that hold
 * nativeMessaging. chromiumExtensions and firefoxExtensions read the files and hand their bytes to
 * parsers that touch no file; the JSON ones return an empty list for text that does not parse or
 * has another shape. In a json::Document a value is named by its index in doc.nodes, and an array
 * or object gives the first index and count of its entries in doc.items or doc.members. Profiles
 * without such an extension are left out of the result.
 */
#include "tools/ctl/installed_extensions.h"

#include <algorithm>
#include <optional>

#include "bridge/json.h"
#include "bridge/path_text.h"
#include "platform/file_reads.h"

namespace tabbridge::ctl {

namespace {

// A profile with many extensions has a Preferences file of a few MiB.
constexpr std::size_t kProfileFileLimit = 16 << 20;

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

// Keeps the order in which items were first seen.
void addOnce(std::vector<std::string>& items, std::string item) {
  if (std::find(items.begin(), items.end(), item) == items.end()) items.push_back(std::move(item));
}

// Chromium's Manifest::Location: 5 and 10 are the browser's own component extensions.
bool isComponent(const json::Document& doc, std::uint32_t settings) {
  // A location that is missing or not an integer does not make a component extension, so such an
  // entry stays in the running.
  std::optional<std::uint32_t> location = memberOf(doc, settings, "location");
  return location && doc.nodes[*location].kind == json::Kind::Integer &&
         (doc.nodes[*location].integer() == 5 || doc.nodes[*location].integer() == 10);
}

}  // namespace

std::vector<std::string> chromiumPreferencesExtensions(std::string_view text) {
  std::vector<std::string> ids;
  std::optional<json::Document> doc = json::parse(text);
  if (!doc) return ids;
  std::optional<std::uint32_t> settings = at(*doc, {"extensions", "settings"});
  if (!settings || doc->nodes[*settings].kind != json::Kind::Object) return ids;
  const json::Node& object = doc->nodes[*settings];
  for (std::uint32_t i = 0; i < object.count(); ++i) {
    const json::Member& m = doc->members[object.first() + i];
    if (isComponent(*doc, m.value)) continue;
    std::optional<std::uint32_t> active = memberOf(*doc, m.value, "active_permissions");
    if (active && arrayHolds(*doc, memberOf(*doc, *active, "api"), "nativeMessaging")) {
      // The ID is the member's own name under settings, not a field inside its value.
      addOnce(ids, std::string(doc->view(m.name)));
    }
  }
  return ids;
}

std::vector<std::string> chromiumLocalStateProfiles(std::string_view text) {
  std::vector<std::string> names;
  std::optional<json::Document> doc = json::parse(text);
  if (!doc) return names;
  std::optional<std::uint32_t> cache = at(*doc, {"profile", "info_cache"});
  if (!cache || doc->nodes[*cache].kind != json::Kind::Object) return names;
  const json::Node& object = doc->nodes[*cache];
  for (std::uint32_t i = 0; i < object.count(); ++i) {
    const std::string_view name = doc->view(doc->members[object.first() + i].name);
    // A folder's name inside the user data folder, never a way out of it.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
        name.find('\0') != std::string_view::npos) {
      continue;
    }
    addOnce(names, std::string(name));
  }
  return names;
}

std::vector<std::string> firefoxAddonsExtensions(std::string_view text) {
  std::vector<std::string> ids;
  std::optional<json::Document> doc = json::parse(text);
  if (!doc) return ids;
  std::optional<std::uint32_t> addons = at(*doc, {"addons"});
  if (!addons || doc->nodes[*addons].kind != json::Kind::Array) return ids;
  const json::Node& array = doc->nodes[*addons];
  for (std::uint32_t i = 0; i < array.count(); ++i) {
    const std::uint32_t addon = doc->items[array.first() + i];
    std::optional<std::uint32_t> id = memberOf(*doc, addon, "id");
    std::optional<std::uint32_t> type = memberOf(*doc, addon, "type");
    std::optional<std::uint32_t> active = memberOf(*doc, addon, "active");
    std::optional<std::uint32_t> permissions = memberOf(*doc, addon, "userPermissions");
    // The order of the tests matters: each optional is checked before it is dereferenced, and each
    // kind before text() is read. "active" must be the literal true, so a disabled add-on or one
    // without the member is skipped.
    if (!id || doc->nodes[*id].kind != json::Kind::String || !type || doc->nodes[*type].kind != json::Kind::String ||
        doc->view(doc->nodes[*type].text()) != "extension" || !active || doc->nodes[*active].kind != json::Kind::True ||
        !permissions) {
      continue;
    }
    if (arrayHolds(*doc, memberOf(*doc, *permissions, "permissions"), "nativeMessaging")) {
      addOnce(ids, std::string(doc->view(doc->nodes[*id].text())));
    }
  }
  return ids;
}

std::vector<std::string> firefoxIniProfiles(std::string_view text, const std::string& folder) {
  std::vector<std::string> profiles;
  bool inProfile = false;
  std::optional<std::string> path;
  bool relative = false;
  // Stores the section read so far, then clears its values so that a section without an IsRelative
  // line does not inherit the previous one's. The path is joined here and not where it is read,
  // because IsRelative may stand before or after Path.
  auto close = [&] {
    if (inProfile && path && !path->empty()) {
      addOnce(profiles, relative ? appendingPathComponent(folder, *path) : *path);
    }
    path.reset();
    relative = false;
  };
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // On a last line without a newline, end is npos: line has taken all the rest, and dropping the
    // whole text ends the loop.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    if (line.front() == '[') {
      close();
      // "[Profile0]" matches, "[General]" does not. Path lines under other headers are still read,
      // but close drops them because inProfile is false.
      inProfile = line.rfind("[Profile", 0) == 0;
      continue;
    }
    if (line.rfind("Path=", 0) == 0) path = std::string(line.substr(5));
    if (line.rfind("IsRelative=", 0) == 0) relative = line.substr(11) == "1";
  }
  // No header follows the last section, so it has to be stored here.
  close();
  return profiles;
}

std::vector<ProfileExtensions> chromiumExtensions(const std::string& userDataDir) {
  // Default goes in first, so it is looked at even when Local State cannot be read; addOnce keeps
  // it single when that file lists it too.
  std::vector<std::string> names = {"Default"};
  if (std::optional<std::string> state = readBounded(appendingPathComponent(userDataDir, "Local State"))) {
    for (std::string& name : chromiumLocalStateProfiles(*state)) addOnce(names, std::move(name));
  }
  std::vector<ProfileExtensions> found;
  for (const std::string& name : names) {
    ProfileExtensions p{appendingPathComponent(userDataDir, name), {}};
    // Either file may hold the settings, so both are read, and an ID found in both is kept once.
    for (const char* file : {"Preferences", "Secure Preferences"}) {
      if (std::optional<std::string> text = readBounded(appendingPathComponent(p.profile, file))) {
        for (std::string& id : chromiumPreferencesExtensions(*text)) addOnce(p.ids, std::move(id));
      }
    }
    if (!p.ids.empty()) found.push_back(std::move(p));
  }
  return found;
}

std::vector<ProfileExtensions> firefoxExtensions(const std::string& configurationFolder) {
  std::vector<ProfileExtensions> found;
  // The firefox subfolder is tried first. The break below stops at the first profiles.ini that can
  // be read, even when its profiles yield nothing, so the lists of the two folders are not merged.
  for (const std::string& folder : {appendingPathComponent(configurationFolder, "firefox"), configurationFolder}) {
    std::optional<std::string> ini = readBounded(appendingPathComponent(folder, "profiles.ini"));
    if (!ini) continue;
    for (const std::string& profile : firefoxIniProfiles(*ini, folder)) {
      ProfileExtensions p{profile, {}};
      if (std::optional<std::string> text = readBounded(appendingPathComponent(profile, "extensions.json"))) {
        p.ids = firefoxAddonsExtensions(*text);
      }
      if (!p.ids.empty()) found.push_back(std::move(p));
    }
    break;
  }
  return found;
}

}  // namespace tabbridge::ctl
