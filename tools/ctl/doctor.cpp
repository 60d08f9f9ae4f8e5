// doctor: why an extension cannot reach the host. Checks every place a browser looks for
// the host's manifest, the manifests themselves, and the exchange directory, and prints
// one finding per line with what to do about it.

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/exchange_names.h"
#include "bridge/json.h"
#include "platform/file_location.h"
#include "platform/files.h"
#include "platform/home.h"
#include "platform/process.h"
#include "platform/program.h"
#include "platform/system_name.h"
#include "tools/ctl/browser_table.h"
#include "tools/ctl/built_in.h"
#include "tools/ctl/extension_ids.h"
#include "tools/ctl/exchange_view.h"
#include "tools/ctl/output.h"
#include "tools/ctl/verbs.h"

namespace tabbridge::ctl {

namespace {

namespace fs = std::filesystem;

enum class Level { Ok, Warning, Error };

struct Finding {
  Level level;
  std::string check;    // a stable key, e.g. "manifest.path"; docs/troubleshooting.md uses it
  std::string browser;  // empty for the exchange directory
  std::string subject;  // the file or folder looked at; the browser's name for browser checks
  std::string found;
  std::string fix;  // empty for ok
};

using Findings = std::vector<Finding>;

struct Options {
  std::optional<std::string> browser;
  bool json = false;
  std::string systemRoot;  // prefixed to every system-wide location; empty for "/"
};

bool exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

std::string inQuotes(std::string_view text) { return jsonString(text); }

// ---- One manifest ----

std::optional<std::uint32_t> member(const json::Document& doc, std::uint32_t object, std::string_view name) {
  const json::Node& node = doc.nodes[object];
  for (std::uint32_t i = 0; i < node.count(); ++i) {
    const json::Member& m = doc.members[node.first() + i];
    if (doc.view(m.name) == name) return m.value;
  }
  return std::nullopt;
}

std::optional<std::string> stringMember(const json::Document& doc, std::string_view name) {
  std::optional<std::uint32_t> at = member(doc, doc.root, name);
  if (!at || doc.nodes[*at].kind != json::Kind::String) return std::nullopt;
  return std::string(doc.view(doc.nodes[*at].text()));
}

class ManifestCheck {
 public:
  // shadowedBy: the manifest that the browser reads instead of this one; empty when
  // it reads this one.
  ManifestCheck(const Browser& b, std::string path, std::string shadowedBy, Findings& out)
      : b_(b), path_(std::move(path)), shadowedBy_(std::move(shadowedBy)), out_(out) {}

  void run() {
    std::optional<std::string> text = readWholeFile(path_);
    if (!text) {
      add(Level::Error, "manifest.exists", "it exists but cannot be read as a regular file",
          "make it a readable regular file (a link must lead to one), or register again");
      return;
    }
    std::optional<json::Document> parsed = json::parse(*text);
    if (!parsed) {
      add(Level::Error, "manifest.json", "not valid JSON, so the browser ignores it",
          "correct the JSON (no comments, no trailing commas), or register again");
      return;
    }
    if (parsed->nodes[parsed->root].kind != json::Kind::Object) {
      add(Level::Error, "manifest.json", "valid JSON but not an object", "register again");
      return;
    }
    doc_ = std::move(*parsed);
    add(Level::Ok, "manifest.json", "found; valid JSON");
    checkName();
    checkType();
    checkPath();
    if (b_.family == "firefox") {
      checkFirefoxAllowed();
    } else {
      checkChromiumAllowed();
    }
  }

 private:
  const Browser& b_;
  std::string path_;
  std::string shadowedBy_;
  Findings& out_;
  json::Document doc_;

  void add(Level level, std::string check, std::string found, std::string fix = "") {
    // A fault in a manifest that the browser does not read stops nothing yet.
    if (!shadowedBy_.empty() && level == Level::Error) {
      level = Level::Warning;
      found = "(not read while " + shadowedBy_ + " exists) " + found;
    }
    out_.push_back(Finding{level, std::move(check), b_.name, path_, std::move(found), std::move(fix)});
  }

  // The file is looked up by the host name, whose form the build checks; a name equal
  // to the file's stem is therefore of the allowed form as well.
  void checkName() {
    std::string file = lastPathComponent(path_);
    std::string stem = file.substr(0, file.size() - std::string_view(".json").size());
    std::optional<std::string> name = stringMember(doc_, "name");
    if (!name) {
      add(Level::Error, "manifest.name", "no \"name\" string", "set \"name\" to " + inQuotes(stem));
    } else if (*name != stem) {
      add(Level::Error, "manifest.name",
          "\"name\" is " + inQuotes(*name) + " but the file is " + file +
              ": the browser finds a manifest by its file name and requires the two to match",
          "set \"name\" to " + inQuotes(stem));
    } else {
      add(Level::Ok, "manifest.name", inQuotes(*name) + ", as the file is named");
    }
  }

  void checkType() {
    std::optional<std::string> type = stringMember(doc_, "type");
    if (type == "stdio") {
      add(Level::Ok, "manifest.type", "\"stdio\"");
    } else {
      add(Level::Error, "manifest.type",
          type ? "\"type\" is " + inQuotes(*type) + ", not \"stdio\"" : "no \"type\" string",
          "set \"type\" to \"stdio\"");
    }
  }

  void checkPath() {
    const std::string registerFix = "set \"path\" to the absolute path of the installed tab-bridge, or register again";
    std::optional<std::string> path = stringMember(doc_, "path");
    if (!path) {
      add(Level::Error, "manifest.path", "no \"path\" string", registerFix);
      return;
    }
    if (path->empty() || (*path)[0] != '/') {
      add(Level::Error, "manifest.path",
          inQuotes(*path) + " is not an absolute path; the browser does not resolve relative ones", registerFix);
      return;
    }
    std::error_code ec;
    fs::file_status status = fs::status(*path, ec);
    if (!fs::exists(status)) {
      add(Level::Error, "manifest.path", inQuotes(*path) + " does not exist", registerFix);
      return;
    }
    if (!fs::is_regular_file(status)) {
      add(Level::Error, "manifest.path", inQuotes(*path) + " is not a regular file", registerFix);
      return;
    }
    if (!isExecutableFile(*path)) {
      add(Level::Error, "manifest.path", inQuotes(*path) + " is not executable", "chmod +x " + *path);
      return;
    }
    std::optional<ProgramResult> run = runProgram(*path, {"--version"}, std::chrono::seconds(5));
    std::string first;
    if (run) first = run->output.substr(0, run->output.find('\n'));
    if (!run) {
      add(Level::Error, "manifest.path", inQuotes(*path) + " cannot be started", registerFix);
    } else if (run->timedOut) {
      add(Level::Error, "manifest.path", inQuotes(*path) + " did not answer --version within 5 s",
          registerFix + " (an older tab-bridge has no --version: install this one)");
    } else if (run->exitStatus != 0 || first.rfind("tab-bridge ", 0) != 0) {
      add(Level::Error, "manifest.path",
          inQuotes(*path) + " is not tab-bridge: --version " +
              (run->exitStatus != 0 ? "ended with status " + std::to_string(run->exitStatus)
                                    : "printed " + inQuotes(first)),
          registerFix);
    } else {
      add(Level::Ok, "manifest.path", *path + ": " + first);
    }
  }

  // The list under key as strings; an error finding and absent when it is no list of
  // strings or is empty.
  std::optional<std::vector<std::string>> allowedList(std::string_view key, const std::string& fix) {
    std::optional<std::uint32_t> at = member(doc_, doc_.root, key);
    if (!at) {
      add(Level::Error, "manifest.allowed", "no \"" + std::string(key) + "\" list: no extension may start the host",
          fix);
      return std::nullopt;
    }
    const json::Node& list = doc_.nodes[*at];
    if (list.kind != json::Kind::Array) {
      add(Level::Error, "manifest.allowed", "\"" + std::string(key) + "\" is not a list", fix);
      return std::nullopt;
    }
    std::vector<std::string> items;
    for (std::uint32_t i = 0; i < list.count(); ++i) {
      const json::Node& item = doc_.nodes[doc_.items[list.first() + i]];
      if (item.kind != json::Kind::String) {
        add(Level::Error, "manifest.allowed", "\"" + std::string(key) + "\" holds something other than text", fix);
        return std::nullopt;
      }
      items.emplace_back(doc_.view(item.text()));
    }
    if (items.empty()) {
      add(Level::Error, "manifest.allowed", "\"" + std::string(key) + "\" is empty: no extension may start the host",
          fix);
      return std::nullopt;
    }
    return items;
  }

  // The other family's key where this family's belongs: one finding, and true when
  // this family's key is missing, so that nothing more is said about it.
  bool otherFamilysKey(std::string_view own, std::string_view other, const std::string& otherFamily,
                       const std::string& fix) {
    if (!member(doc_, doc_.root, other)) return false;
    const std::string ownKey = "\"" + std::string(own) + "\"", otherKey = "\"" + std::string(other) + "\"";
    if (member(doc_, doc_.root, own)) {
      add(Level::Warning, "manifest.allowed",
          otherKey + " is " + otherFamily + "'s key; " + b_.name + " ignores it and reads " + ownKey,
          "remove " + otherKey);
      return false;
    }
    add(Level::Error, "manifest.allowed",
        otherKey + " is " + otherFamily + "'s key; " + b_.name + " reads only " + ownKey +
            ", so no extension may start the host",
        fix);
    return true;
  }

  void checkChromiumAllowed() {
    const std::string fix =
        "list the extension as \"chrome-extension://<its 32-letter ID>/\" in \"allowed_origins\" "
        "(scripts/register --chromium-id ID does this)";
    if (otherFamilysKey("allowed_origins", "allowed_extensions", "Firefox", fix)) return;
    std::optional<std::vector<std::string>> origins = allowedList("allowed_origins", fix);
    if (!origins) return;
    static const std::regex origin("chrome-extension://[a-p]{32}/");
    static const std::regex withoutSlash("chrome-extension://[a-p]{32}");
    bool good = true;
    for (const std::string& o : *origins) {
      if (std::regex_match(o, origin)) continue;
      good = false;
      if (std::regex_match(o, withoutSlash)) {
        add(Level::Error, "manifest.allowed",
            inQuotes(o) + " lacks the trailing slash; the browser compares whole origins, so it matches no extension",
            "write it as " + inQuotes(o + "/"));
      } else {
        add(Level::Error, "manifest.allowed",
            inQuotes(o) + " is not an extension origin (chrome-extension://, 32 letters a-p, \"/\"; no wildcards)",
            fix);
      }
    }
    if (good) add(Level::Ok, "manifest.allowed", "allowed_origins: " + joinedList(*origins));
  }

  void checkFirefoxAllowed() {
    const std::string fix =
        "list the add-on's ID (name@example.org or {GUID}) in \"allowed_extensions\" "
        "(scripts/register --firefox-id ID does this)";
    if (otherFamilysKey("allowed_extensions", "allowed_origins", "the Chromium family", fix)) return;
    std::optional<std::vector<std::string>> ids = allowedList("allowed_extensions", fix);
    if (!ids) return;
    bool good = true;
    for (const std::string& id : *ids) {
      if (isFirefoxAddonId(id)) continue;
      good = false;
      add(Level::Error, "manifest.allowed", inQuotes(id) + " is not a Firefox add-on ID", fix);
    }
    if (good) add(Level::Ok, "manifest.allowed", "allowed_extensions: " + joinedList(*ids));
  }

  static std::string joinedList(const std::vector<std::string>& items) {
    std::string text;
    for (const std::string& item : items) text += (text.empty() ? "" : ", ") + item;
    return text;
  }
};

void checkBrowser(const Browser& b, const Options& o, const std::string& home, Findings& out) {
  const std::string file = std::string(kHostName) + ".json";
  std::vector<std::string> manifests;
  if (std::string user = home + "/" + b.manifestFolder + "/" + file; exists(user)) manifests.push_back(user);
  for (const std::string& folder : b.systemFolders) {
    if (std::string system = o.systemRoot + folder + "/" + file; exists(system)) manifests.push_back(system);
  }
  Installation installed = findInstallation(b, o.systemRoot, home);
  auto add = [&](Level level, const char* check, std::string found, std::string fix = "") {
    out.push_back(Finding{level, check, b.name, b.name, std::move(found), std::move(fix)});
  };

  if (installed.regular.empty() && installed.sandboxed.empty() && manifests.empty()) {
    add(Level::Ok, "browser.installed", "not installed and no manifest: nothing to check");
    return;
  }
  if (!installed.regular.empty()) {
    add(Level::Ok, "browser.installed", "installed: " + installed.regular.front());
  } else if (installed.sandboxed.empty()) {
    add(Level::Ok, "browser.installed", "not found; checking its manifest anyway");
  }
  for (const std::string& sandbox : installed.sandboxed) {
    // With a regular installation beside it, the user may well use that one.
    add(installed.regular.empty() ? Level::Error : Level::Warning, "browser.sandboxed",
        "installed as " + sandbox + ": a sandboxed browser cannot start native-messaging hosts",
        "use the browser's regular package (deb, rpm or the maker's own)");
  }

  if (manifests.empty()) {
    std::string where = home + "/" + b.manifestFolder;
    for (const std::string& folder : b.systemFolders) where += " or " + o.systemRoot + folder;
    add(Level::Error, "manifest.exists",
        "no " + file + " in " + where + ": " + b.name + " reports the host as not found",
        b.family == "firefox" ? "run scripts/register --firefox-id ID" : "run scripts/register --chromium-id ID");
    return;
  }
  // The browser reads the first one it finds, the per-user one before the system-wide.
  for (std::size_t i = 0; i < manifests.size(); ++i) {
    ManifestCheck(b, manifests[i], i == 0 ? "" : manifests.front(), out).run();
  }
}

// ---- The exchange directory ----

void checkDirectory(const std::string& dir, Findings& out) {
  auto add = [&](Level level, std::string found, std::string fix = "") {
    out.push_back(Finding{level, "exchange.directory", "", dir, std::move(found), std::move(fix)});
  };
  std::error_code ec;
  // What this check creates, it removes again: the deepest existing ancestor bounds it.
  std::string existing = dir;
  while (!exists(existing) && existing != "/") existing = deletingLastPathComponent(existing);
  const bool created = existing != dir;
  if (created) {
    fs::create_directories(dir, ec);
    if (ec) {
      std::string blocker = existing;
      bool notFolder = !fs::is_directory(blocker);
      add(Level::Error,
          "cannot be created: " + ec.message() +
              (notFolder ? " (" + blocker + " is not a folder)" : " (in " + blocker + ")") +
              "; the host then runs but stores nothing",
          notFolder ? "move " + blocker + " out of the way" : "make " + blocker + " writable for this user");
      std::string cleanup = dir;
      while (cleanup != existing) {
        fs::remove(cleanup, ec);
        cleanup = deletingLastPathComponent(cleanup);
      }
      return;
    }
  } else if (!fs::is_directory(dir, ec)) {
    add(Level::Error, "exists but is not a folder; the host then stores nothing", "move " + dir + " out of the way");
    return;
  }
  const std::string probe = appendingPathComponent(dir, ".tab-bridge-doctor-" + std::to_string(currentProcessId()));
  const bool writable = writeFileAtomically(probe, "{}");
  fs::remove(probe, ec);
  if (created) {
    for (std::string cleanup = dir; cleanup != existing; cleanup = deletingLastPathComponent(cleanup)) {
      fs::remove(cleanup, ec);
    }
  }
  if (!writable) {
    add(Level::Error, "files cannot be written in it; the host then stores nothing",
        "make " + dir + " writable for this user");
  } else {
    add(Level::Ok, created ? "does not exist yet; can be created and written (the first host creates it)"
                           : "exists and can be written");
  }
}

void checkStateFiles(const std::string& dir, Findings& out) {
  for (const HostFile& f : hostFiles(dir)) {
    if (f.live) {
      out.push_back(Finding{Level::Ok, "exchange.state", f.name.browser, f.path,
                            "host " + std::to_string(f.name.pid) + " runs", ""});
    } else {
      out.push_back(Finding{Level::Warning, "exchange.state", f.name.browser, f.path,
                            "its host has ended (process " + std::to_string(f.name.pid) +
                                " is gone or now another program): it was killed before it could remove the file",
                            "remove the file; if hosts keep leaving such files, see why they are killed "
                            "(TAB_BRIDGE_LOG, docs/troubleshooting.md)"});
    }
  }
}

void checkCommandFiles(const std::string& dir, Findings& out) {
  for (const CommandFile& c : commandFiles(dir)) {
    auto add = [&](Level level, std::string found, std::string fix = "") {
      out.push_back(Finding{level, "exchange.command", c.browser, c.path, std::move(found), std::move(fix)});
    };
    std::error_code ec;
    std::uintmax_t size = fs::file_size(c.path, ec);
    if (ec) {
      add(Level::Warning, "cannot be read: " + ec.message(), "make it a readable regular file");
      continue;
    }
    if (size > kOutboundBodyLimit) {
      add(Level::Warning,
          std::to_string(size) + " bytes, over the browsers' limit of 1 MiB (1048576 bytes): the hosts hold it back",
          "write a smaller command (tab-bridge-ctl send refuses one over the limit)");
      continue;
    }
    std::optional<std::string> bytes = readWholeFile(c.path);
    if (!bytes) {
      add(Level::Warning, "cannot be read", "make it a readable regular file");
    } else if (!json::parse(*bytes)) {
      add(Level::Warning, "not JSON: the hosts pass it on unchanged and the browser refuses it, ending the connection",
          "write JSON (tab-bridge-ctl send checks it)");
    } else {
      add(Level::Ok, std::to_string(size) + " bytes of JSON");
    }
  }
}

// ---- Output ----

const char* levelName(Level level) {
  switch (level) {
    case Level::Ok:
      return "ok";
    case Level::Warning:
      return "warning";
    case Level::Error:
      return "error";
  }
  return "";
}

void printText(const Findings& findings) {
  std::size_t width = 0;
  for (const Finding& f : findings) width = std::max(width, f.check.size());
  for (const Finding& f : findings) {
    std::string line = levelName(f.level);
    line += std::string(8 - line.size(), ' ') + f.check + std::string(width - f.check.size() + 2, ' ');
    if (!f.browser.empty() && f.subject != f.browser) line += f.browser + " ";
    line += f.subject + ": " + f.found;
    if (!f.fix.empty()) line += "; fix: " + f.fix;
    print(line + "\n");
  }
}

void printJson(const Findings& findings, std::size_t errors, std::size_t warnings) {
  std::string out = "{\"hostName\":" + jsonString(kHostName) + ",\"errors\":" + std::to_string(errors) +
                    ",\"warnings\":" + std::to_string(warnings) + ",\"findings\":[";
  for (std::size_t i = 0; i < findings.size(); ++i) {
    const Finding& f = findings[i];
    out += std::string(i ? "," : "") + "{\"level\":" + jsonString(levelName(f.level)) +
           ",\"check\":" + jsonString(f.check) + ",\"browser\":" + jsonString(f.browser) +
           ",\"subject\":" + jsonString(f.subject) + ",\"found\":" + jsonString(f.found) +
           ",\"fix\":" + jsonString(f.fix) + "}";
  }
  print(out + "]}\n");
}

}  // namespace

int doctorVerb(const Args& args) {
  Options o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--json") {
      o.json = true;
    } else if (args[i] == "--browser" || args[i] == "--system-root") {
      if (i + 1 == args.size()) return usageError(args[i] + " needs a value");
      if (args[i] == "--browser") {
        o.browser = args[i + 1];
      } else {
        o.systemRoot = args[i + 1];
      }
      ++i;
    } else {
      return usageError("doctor does not take \"" + args[i] + "\"");
    }
  }
  if (!o.systemRoot.empty()) {
    if (o.systemRoot[0] != '/') return fail("--system-root takes an absolute path");
    while (o.systemRoot.size() > 1 && o.systemRoot.back() == '/') o.systemRoot.pop_back();
    if (o.systemRoot == "/") o.systemRoot.clear();
  }

  std::vector<Browser> browsers = knownBrowsers();
  if (o.browser) {
    std::optional<Browser> named = findBrowser(browsers, *o.browser);
    if (!named) return usageError("unknown browser \"" + *o.browser + "\"; known: " + browserNames(browsers));
    browsers = {*named};
  }

  Findings findings;
  const std::string home = homeDirectory();
  for (const Browser& b : browsers) checkBrowser(b, o, home, findings);
  const std::string dir = exchangeDirectory();
  checkDirectory(dir, findings);
  checkStateFiles(dir, findings);
  checkCommandFiles(dir, findings);

  std::size_t errors = 0, warnings = 0;
  for (const Finding& f : findings) {
    errors += f.level == Level::Error;
    warnings += f.level == Level::Warning;
  }
  if (o.json) {
    printJson(findings, errors, warnings);
  } else {
    printText(findings);
    print(std::to_string(errors) + (errors == 1 ? " error, " : " errors, ") + std::to_string(warnings) +
          (warnings == 1 ? " warning\n" : " warnings\n"));
  }
  return errors ? 1 : 0;
}

}  // namespace tabbridge::ctl
