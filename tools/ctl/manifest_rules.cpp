#include "tools/ctl/manifest_rules.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>

#include "bridge/extension_ids.h"
#include "bridge/json.h"
#include "bridge/path_text.h"
#include "platform/file_reads.h"
#include "platform/program_search.h"
#include "platform/run_program.h"
#include "tools/ctl/output.h"

namespace tabbridge::ctl {

namespace {

namespace fs = std::filesystem;

bool isFirefox(const Browser& b) { return b.family == "firefox"; }

std::string joined(const std::vector<std::string>& items) {
  std::string text;
  for (const std::string& item : items) text += (text.empty() ? "" : ", ") + item;
  return text;
}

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

// An entry of Chromium's allowed_origins read as its URLPattern with the extension scheme
// only (extensions/common/url_pattern.cc; the manifest reader refuses the whole file for
// an entry that does not parse or that has a wildcard host, native_messaging_host_manifest.cc).
// Measured here: "chrome-extension://<id>/", "chrome-extension://<id>/*" and even
// "chrome-extension://<id>/background.js" connect (the browser compares the origin only:
// scheme and host); no path ("chrome-extension://<id>"), a bare id, a wildcard host or
// a web page's origin makes the whole manifest unreadable.
struct OriginPattern {
  std::string host;
};

// The pattern, or why Chromium refuses it.
std::optional<OriginPattern> parseOriginPattern(std::string_view entry, std::string& why) {
  constexpr std::string_view scheme = "chrome-extension://";
  if (entry == "<all_urls>") {
    why = "matches every extension, which Chromium does not allow";
    return std::nullopt;
  }
  std::size_t separator = entry.find("://");
  if (separator == std::string_view::npos) {
    why = "is no URL pattern (no \"://\")";
    return std::nullopt;
  }
  if (entry.substr(0, scheme.size()) != scheme) {
    why = "has a scheme other than chrome-extension";
    return std::nullopt;
  }
  std::string_view rest = entry.substr(scheme.size());
  std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) {
    why = "has no path: it lacks the trailing slash";
    return std::nullopt;
  }
  std::string_view host = rest.substr(0, slash);
  if (host.empty()) {
    why = "has no extension id";
    return std::nullopt;
  }
  if (host.find('*') != std::string_view::npos) {
    why = "has a wildcard for the extension, which Chromium does not allow";
    return std::nullopt;
  }
  return OriginPattern{std::string(host)};
}

bool patternAllows(const OriginPattern& p, std::string_view id) { return p.host == id; }

class ManifestReader {
 public:
  ManifestReader(const Browser& b, std::string path) : b_(b), path_(std::move(path)) {}

  ManifestJudgement run() {
    if (!readObject()) return std::move(m_);
    const std::size_t before = countLevel(m_.findings, Level::Error);
    if (isFirefox(b_)) {
      unknownProperties();
      description();
      name();
      type();
      firefoxAllowed();
    } else {
      name();
      description();
      type();
      chromiumAllowed();
    }
    const bool pathWritten = path();
    m_.accepted = countLevel(m_.findings, Level::Error) == before;
    // Chromium reads "path" after the allowed list, and refuses a relative or missing
    // one with "not found" as well; Firefox refuses a relative one in the same step
    // as the name. Whether the program runs shows only when the browser starts it.
    if (pathWritten) m_.startable = runsAsHost();
    return std::move(m_);
  }

 private:
  const Browser& b_;
  std::string path_;
  json::Document doc_;
  ManifestJudgement m_;
  std::string absolutePath_;

  void add(Level level, std::string check, std::string found, std::string fix = "") {
    m_.findings.push_back(Finding{level, std::move(check), b_.name, path_, std::move(found), std::move(fix)});
  }

  std::string registerHint() const {
    return isFirefox(b_) ? "tab-bridge-ctl register --firefox-id ID" : "tab-bridge-ctl register --chromium-id ID";
  }

  std::optional<std::uint32_t> member(std::string_view name) const { return json::findMember(doc_, doc_.root, name); }

  std::optional<std::string> stringMember(std::string_view name) const {
    std::optional<std::uint32_t> at = member(name);
    if (!at || doc_.nodes[*at].kind != json::Kind::String) return std::nullopt;
    return std::string(doc_.view(doc_.nodes[*at].text()));
  }

  std::string stem() const {
    std::string file = lastPathComponent(path_);
    return file.substr(0, file.size() - std::string_view(".json").size());
  }

  // Both browsers read the whole file as one strict JSON object; their logs place a
  // syntax error by line and column.
  bool readObject() {
    std::optional<std::string> text = readWholeFile(path_);
    if (!text) {
      add(Level::Error, "manifest.exists", "it exists but cannot be read as a regular file",
          "make it a readable regular file (a link must lead to one), or register again");
      return false;
    }
    std::optional<json::Document> parsed = json::parse(*text);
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

  // Firefox's schema (native_manifest.json in omni.ja) lists the properties of a stdio
  // manifest and refuses any other ("Unexpected property"). Chromium ignores unknown
  // ones. The other family's allowed list is reported with the allowed list.
  void unknownProperties() {
    static const std::set<std::string, std::less<>> known = {"name", "description", "path", "type",
                                                             "allowed_extensions", "allowed_origins"};
    std::vector<std::string> unknown;
    const json::Node& node = doc_.nodes[doc_.root];
    for (std::uint32_t i = 0; i < node.count(); ++i) {
      std::string_view name = doc_.view(doc_.members[node.first() + i].name);
      if (!known.count(name)) unknown.emplace_back(name);
    }
    if (unknown.empty()) return;
    add(Level::Error, "manifest.property",
        "Firefox's schema refuses the unknown " + std::string(unknown.size() == 1 ? "property " : "properties ") +
            joined(unknown),
        "remove " + joined(unknown));
  }

  // Firefox: a required string in its schema. Chromium: a required string that is not
  // empty (native_messaging_host_manifest.cc, "Invalid value for description.").
  void description() {
    std::optional<std::string> text = stringMember("description");
    const bool firefox = isFirefox(b_);
    if (!text || (!firefox && text->empty())) {
      add(Level::Error, "manifest.description",
          std::string(text ? "\"description\" is empty" : "no \"description\" string") + ": " + b_.name +
              " refuses the manifest without one",
          "add \"description\": \"tab-bridge\"");
    } else {
      add(Level::Ok, "manifest.description", jsonString(*text));
    }
  }

  // The browser finds a manifest by its file name, <host name>.json, and refuses one
  // whose "name" differs (measured here, both families). Firefox's schema also wants
  // the form ^\w+(\.\w+)*$; the file's stem, this build's host name, has it.
  void name() {
    const std::string expected = stem();
    std::optional<std::string> name = stringMember("name");
    if (!name) {
      add(Level::Error, "manifest.name", "no \"name\" string", "set \"name\" to " + jsonString(expected));
    } else if (*name != expected) {
      add(Level::Error, "manifest.name",
          "\"name\" is " + jsonString(*name) + " but the file is " + lastPathComponent(path_) +
              ": the browser finds a manifest by its file name and requires the two to match",
          "set \"name\" to " + jsonString(expected));
    } else {
      add(Level::Ok, "manifest.name", jsonString(*name) + ", as the file is named");
    }
  }

  // Measured here: Chromium reads only "stdio"; Firefox's schema also takes "pkcs11",
  // which it then refuses for a native-messaging host.
  void type() {
    std::optional<std::string> type = stringMember("type");
    if (type == "stdio") {
      add(Level::Ok, "manifest.type", "\"stdio\"");
    } else {
      add(Level::Error, "manifest.type",
          type ? "\"type\" is " + jsonString(*type) + ", not \"stdio\"" : "no \"type\" string",
          "set \"type\" to \"stdio\"");
    }
  }

  // The strings of a list member; absent (with the reason in why) when it is missing,
  // no list, or holds something other than strings.
  std::optional<std::vector<std::string>> stringList(std::string_view key, std::string& why) const {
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

  // The family's allowed list, or absent after the error that says why the browser
  // refuses it; a manifest that has only the other family's key is told so. refusal ends
  // the error's text.
  std::optional<std::vector<std::string>> allowedList(std::string_view refusal, const std::string& fix) {
    const bool firefox = isFirefox(b_);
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

  void chromiumAllowed() {
    const std::string fix =
        "list the extension as \"chrome-extension://<its 32-letter ID>/\" in \"allowed_origins\" (" +
        registerHint() + " does this)";
    // Chromium requires the list (measured here: a manifest with Firefox's key alone is
    // "not found").
    std::optional<std::vector<std::string>> origins =
        allowedList(": Chromium refuses the manifest", fix);
    if (!origins) return;
    if (member("allowed_extensions")) {
      add(Level::Warning, "manifest.allowed",
          "\"allowed_extensions\" is Firefox's key; " + b_.name + " ignores it and reads \"allowed_origins\"",
          "remove \"allowed_extensions\"");
    }
    bool readable = true, any = false;
    std::string why;
    for (const std::string& entry : *origins) {
      std::optional<OriginPattern> p = parseOriginPattern(entry, why);
      if (!p) {
        readable = false;
        add(Level::Error, "manifest.allowed",
            jsonString(entry) + " " + why + ": Chromium refuses the whole manifest",
            why.find("trailing slash") != std::string::npos ? "write it as " + jsonString(entry + "/") : fix);
        continue;
      }
      if (isChromiumExtensionId(p->host)) {
        any = true;
      } else {
        add(Level::Warning, "manifest.allowed",
            jsonString(entry) + " matches no extension (" + jsonString(p->host) +
                " is no extension ID: 32 letters a-p); Chromium accepts it but ignores it",
            "remove it, or write \"chrome-extension://<ID>/\"");
      }
      m_.allowed.push_back(entry);
    }
    if (!readable) return;
    if (!any) {
      // The manifest loads, and every extension is then refused (measured here).
      add(Level::Error, "manifest.allowed",
          (origins->empty() ? std::string("\"allowed_origins\" is empty") : "no entry matches an extension") +
              ": no extension may start the host (\"" + forbiddenMessage(b_) + "\")",
          fix);
      return;
    }
    add(Level::Ok, "manifest.allowed", "allowed_origins: " + joined(*origins));
  }

  // Firefox's schema: allowed_extensions is required, with at least one item, and each
  // item an ExtensionID (omni.ja, native_manifest.json and manifest.json).
  void firefoxAllowed() {
    const std::string fix = "list the add-on's ID (name@example.org or {GUID}) in \"allowed_extensions\" (" +
                            registerHint() + " does this)";
    std::optional<std::vector<std::string>> ids = allowedList(", so no extension may start the host", fix);
    if (!ids) return;
    if (member("allowed_origins")) {
      add(Level::Error, "manifest.allowed",
          "\"allowed_origins\" is the Chromium family's key: Firefox's schema refuses the manifest with it",
          "remove \"allowed_origins\"");
    }
    if (ids->empty()) {
      add(Level::Error, "manifest.allowed", "\"allowed_extensions\" is empty, which Firefox's schema refuses", fix);
      return;
    }
    bool good = true;
    for (const std::string& id : *ids) {
      if (isFirefoxAddonId(id)) continue;
      good = false;
      add(Level::Error, "manifest.allowed",
          jsonString(id) + " is not a Firefox add-on ID (name@example.org, or a GUID in braces): Firefox's schema "
                       "refuses the manifest",
          fix);
    }
    m_.allowed = *ids;
    if (good && !member("allowed_origins")) add(Level::Ok, "manifest.allowed", "allowed_extensions: " + joined(*ids));
  }

  // Both browsers require an absolute path (measured here); Chromium reports one that
  // names no file as not found. True when "path" is an absolute path worth starting.
  bool path() {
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
    return true;
  }

  // What the browser's start of the program would show: it exists, runs, and is this
  // host (it answers --version). Measured here: Chromium reports a missing file as not
  // found and a file it cannot run as "Native host has exited."; Firefox reports both
  // as "An unexpected error occurred", and a program that ends at once as a port that
  // ends without an error.
  bool runsAsHost() {
    const std::string& path = absolutePath_;
    const std::string fix = "set \"path\" to the absolute path of the installed tab-bridge, or register again";
    std::error_code ec;
    fs::file_status status = fs::status(path, ec);
    if (!fs::exists(status)) {
      add(Level::Error, "manifest.path", jsonString(path) + " does not exist", fix);
      return false;
    }
    if (!fs::is_regular_file(status)) {
      add(Level::Error, "manifest.path", jsonString(path) + " is not a regular file", fix);
      return false;
    }
    if (!isExecutableFile(path)) {
      add(Level::Error, "manifest.path", jsonString(path) + " is not executable", "chmod +x " + path);
      return false;
    }
    std::optional<ProgramResult> run = runProgram(path, {"--version"}, std::chrono::seconds(5));
    std::string first;
    if (run) first = run->output.substr(0, run->output.find('\n'));
    if (!run) {
      add(Level::Error, "manifest.path", jsonString(path) + " cannot be started", fix);
    } else if (run->timedOut) {
      add(Level::Error, "manifest.path", jsonString(path) + " did not answer --version within 5 s",
          fix + " (an older tab-bridge has no --version: install this one)");
    } else if (run->exitStatus != 0 || first.rfind("tab-bridge ", 0) != 0) {
      add(Level::Error, "manifest.path",
          jsonString(path) + " is not tab-bridge: --version " +
              (run->exitStatus != 0 ? "ended with status " + std::to_string(run->exitStatus)
                                    : "printed " + jsonString(first)),
          fix);
    } else {
      add(Level::Ok, "manifest.path", path + ": " + first);
      return true;
    }
    return false;
  }
};

}  // namespace

ManifestJudgement judgeManifest(const Browser& b, const std::string& path) { return ManifestReader(b, path).run(); }

bool allowsExtension(const Browser& b, const ManifestJudgement& m, std::string_view extensionId) {
  for (const std::string& entry : m.allowed) {
    if (isFirefox(b)) {
      if (entry == extensionId) return true;
      continue;
    }
    std::string why;
    std::optional<OriginPattern> p = parseOriginPattern(entry, why);
    if (p && patternAllows(*p, extensionId)) return true;
  }
  return false;
}

// Chromium: the first manifest that exists, per-user before system-wide, is the one it
// loads, and a fault in it is final (measured here: a broken per-user manifest beside a
// sound system-wide one is "not found"). Firefox: NativeManifests.sys.mjs (_tryPaths)
// tries the per-user folder, then the system-wide one, and takes the first manifest
// that passes every check for the add-on (measured here as well).
bool readsPastRefusedManifest(const Browser& b) { return isFirefox(b); }

// Both measured here (Chromium 156, Firefox ESR 153); Firefox appends the host name.
std::string notFoundMessage(const Browser& b) {
  return isFirefox(b) ? "No such native application" : "Specified native messaging host not found.";
}

std::string forbiddenMessage(const Browser& b) {
  return isFirefox(b) ? "No such native application" : "Access to the specified native messaging host is forbidden.";
}

bool isExtensionIdOf(const Browser& b, std::string_view id) {
  return isFirefox(b) ? isFirefoxAddonId(id) : isChromiumExtensionId(id);
}

}  // namespace tabbridge::ctl
