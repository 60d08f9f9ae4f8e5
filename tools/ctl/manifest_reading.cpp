#include "tools/ctl/manifest_reading.h"

#include "bridge/path_text.h"
#include "tools/ctl/host_probe.h"
#include "tools/ctl/output.h"
#include "tools/ctl/read_limits.h"

namespace tabbridge::ctl {

namespace {

bool isFirefox(const Browser& b) { return b.family == "firefox"; }

// "line 3, column 14" for a byte offset, as both browsers' logs place a JSON error.
std::string lineAndColumn(std::string_view text, std::size_t offset) {
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

}  // namespace

std::string joined(const std::vector<std::string>& items) {
  std::string text;
  for (const std::string& item : items) text += (text.empty() ? "" : ", ") + item;
  return text;
}

void ManifestReading::add(Level level, std::string check, std::string found, std::string fix) {
  judgement.findings.push_back(
      Finding{level, std::move(check), browser.name, manifestPath, std::move(found), std::move(fix)});
}

std::string ManifestReading::registerHint() const {
  return isFirefox(browser) ? "tab-bridge-ctl register --firefox-id ID" : "tab-bridge-ctl register --chromium-id ID";
}

std::optional<std::uint32_t> ManifestReading::member(std::string_view name) const {
  return json::findMember(doc_, doc_.root, name);
}

std::optional<std::string> ManifestReading::stringMember(std::string_view name) const {
  std::optional<std::uint32_t> at = member(name);
  if (!at || doc_.nodes[*at].kind != json::Kind::String) return std::nullopt;
  return std::string(doc_.view(doc_.nodes[*at].text()));
}

std::vector<std::string> ManifestReading::memberNames() const {
  std::vector<std::string> names;
  const json::Node& node = doc_.nodes[doc_.root];
  for (std::uint32_t i = 0; i < node.count(); ++i) names.emplace_back(doc_.view(doc_.members[node.first() + i].name));
  return names;
}

std::string ManifestReading::stem() const {
  std::string file = lastPathComponent(manifestPath);
  return file.substr(0, file.size() - std::string_view(".json").size());
}

// Both browsers read the whole file as one strict JSON object; their logs place a
// syntax error by line and column.
bool ManifestReading::readObject(const std::optional<std::string>& text) {
  if (!text) {
    add(Level::Error, "manifest.exists", "it exists but cannot be read as a regular file",
        "make it a readable regular file (a link must lead to one), or register again");
    return false;
  }
  std::optional<json::Document> parsed = json::parse(*text);
  if (!parsed && json::nestsTooDeep(*text)) {
    add(Level::Error, "manifest.json",
        "nested more than " + std::to_string(json::kMaxDepth) +
            " levels deep, deeper than doctor reads (a manifest's values nest 2 deep)",
        "remove it and register again, or " + registerHint() + " --replace");
    return false;
  }
  if (!parsed) {
    std::optional<std::size_t> at = json::syntaxErrorAt(*text);
    add(Level::Error, "manifest.json",
        at ? "not valid JSON: the error is at " + lineAndColumn(*text, *at) : std::string("not valid JSON"),
        "correct the JSON (no comments, no trailing commas), or register again");
    return false;
  }
  if (parsed->nodes[parsed->root].kind != json::Kind::Object) {
    add(Level::Error, "manifest.json", "valid JSON but not an object", "register again");
    return false;
  }
  doc_ = std::move(*parsed);
  add(Level::Ok, "manifest.json", "found; valid JSON");
  return true;
}

void ManifestReading::tooLarge(std::int64_t size) {
  add(Level::Error, "manifest.json", overReadLimit(size, kManifestReadLimit, "a manifest") + ": not read",
      "remove it and register again, or " + registerHint() + " --replace");
}

// Firefox: a required string in its schema. Chromium: a required string that is not
// empty (native_messaging_host_manifest.cc, "Invalid value for description.").
void ManifestReading::description(bool emptyRefused) {
  std::optional<std::string> text = stringMember("description");
  if (!text || (emptyRefused && text->empty())) {
    add(Level::Error, "manifest.description",
        std::string(text ? "\"description\" is empty" : "no \"description\" string") + ": " + browser.name +
            " refuses the manifest without one",
        "add \"description\": \"tab-bridge\"");
  } else {
    add(Level::Ok, "manifest.description", jsonString(*text));
  }
}

// The browser finds a manifest by its file name, <host name>.json, and refuses one
// whose "name" differs (measured here, both families). Firefox's schema also wants
// the form ^\w+(\.\w+)*$; the file's stem, this build's host name, has it.
void ManifestReading::name() {
  const std::string expected = stem();
  std::optional<std::string> name = stringMember("name");
  if (!name) {
    add(Level::Error, "manifest.name", "no \"name\" string", "set \"name\" to " + jsonString(expected));
  } else if (*name != expected) {
    add(Level::Error, "manifest.name",
        "\"name\" is " + jsonString(*name) + " but the file is " + lastPathComponent(manifestPath) +
            ": the browser finds a manifest by its file name and requires the two to match",
        "set \"name\" to " + jsonString(expected));
  } else {
    add(Level::Ok, "manifest.name", jsonString(*name) + ", as the file is named");
  }
}

// Measured here: Chromium reads only "stdio"; Firefox's schema also takes "pkcs11",
// which it then refuses for a native-messaging host.
void ManifestReading::type() {
  std::optional<std::string> type = stringMember("type");
  if (type == "stdio") {
    add(Level::Ok, "manifest.type", "\"stdio\"");
  } else {
    add(Level::Error, "manifest.type", type ? "\"type\" is " + jsonString(*type) + ", not \"stdio\"" : "no \"type\" string",
        "set \"type\" to \"stdio\"");
  }
}

// The strings of a list member; absent (with the reason in why) when it is missing,
// no list, or holds something other than strings.
std::optional<std::vector<std::string>> ManifestReading::stringList(std::string_view key, std::string& why) const {
  std::optional<std::uint32_t> at = member(key);
  const std::string name = "\"" + std::string(key) + "\"";
  if (!at) {
    why = "no " + name + " list";
    return std::nullopt;
  }
  const json::Node& list = doc_.nodes[*at];
  if (list.kind != json::Kind::Array) {
    why = name + " is not a list";
    return std::nullopt;
  }
  std::vector<std::string> items;
  for (std::uint32_t i = 0; i < list.count(); ++i) {
    const json::Node& item = doc_.nodes[doc_.items[list.first() + i]];
    if (item.kind != json::Kind::String) {
      why = name + " holds something other than text";
      return std::nullopt;
    }
    items.emplace_back(doc_.view(item.text()));
  }
  return items;
}

std::optional<std::vector<std::string>> ManifestReading::allowedList(std::string_view refusal,
                                                                     const std::string& fix) {
  const bool firefox = isFirefox(browser);
  const std::string key = firefox ? "allowed_extensions" : "allowed_origins";
  const std::string otherKey = firefox ? "allowed_origins" : "allowed_extensions";
  std::string why;
  std::optional<std::vector<std::string>> list = stringList(key, why);
  if (list) return list;
  if (member(otherKey) && !member(key)) {
    why = "\"" + otherKey + "\" is " + (firefox ? "the Chromium family's" : "Firefox's") + " key; " +
          (firefox ? "Firefox" : "Chromium") + " reads only \"" + key + "\"";
  }
  add(Level::Error, "manifest.allowed", why + std::string(refusal), fix);
  return std::nullopt;
}

// Both browsers require an absolute path (measured here); Chromium reports one that
// names no file as not found.
bool ManifestReading::path() {
  const std::string fix = "set \"path\" to the absolute path of the installed tab-bridge, or register again";
  std::optional<std::string> path = stringMember("path");
  if (!path) {
    add(Level::Error, "manifest.path", "no \"path\" string", fix);
    return false;
  }
  if (path->empty() || (*path)[0] != '/') {
    add(Level::Error, "manifest.path",
        jsonString(*path) + " is not an absolute path; the browser does not resolve relative ones", fix);
    return false;
  }
  absolutePath_ = *path;
  judgement.executable = *path;
  return true;
}

// What the browser's start of the program would show: it exists, runs, and is this
// host (it answers --version). Measured here: Chromium reports a missing file as not
// found and a file it cannot run as "Native host has exited."; Firefox reports both
// as "An unexpected error occurred", and a program that ends at once as a port that
// ends without an error.
bool ManifestReading::runsAsHost() {
  const HostProbe& probe = probeHost(absolutePath_);
  std::string fix = "set \"path\" to the absolute path of the installed tab-bridge, or register again";
  switch (probe.outcome) {
    case HostProbe::Outcome::Host:
      add(Level::Ok, "manifest.path", absolutePath_ + ": " + probe.version);
      return true;
    case HostProbe::Outcome::NotExecutable:
    case HostProbe::Outcome::NoexecMount:
      // Whether chmod +x or a copy elsewhere mends it depends on who owns the file and
      // where it lies: the rules that offer repairs decide.
      fix.clear();
      break;
    case HostProbe::Outcome::NoAnswer:
      fix += " (an older tab-bridge has no --version: install this one)";
      break;
    case HostProbe::Outcome::CannotTell:
      fix = "run doctor again with more file descriptors (ulimit -n)";
      break;
    case HostProbe::Outcome::Missing:
    case HostProbe::Outcome::NotRegularFile:
    case HostProbe::Outcome::FolderNotSearchable:
    case HostProbe::Outcome::CannotStart:
    case HostProbe::Outcome::CannotEnd:
    case HostProbe::Outcome::NotHost:
      break;
  }
  add(Level::Error, "manifest.path", probe.found, fix);
  return false;
}

}  // namespace tabbridge::ctl
