// register: puts the host's manifest into the per-user manifest folder of every browser
// of this account, or takes it away again (--unregister). A browser counts as found when
// one of its executables is installed or its own configuration folder exists, so one
// that has never run is found too; nothing is written anywhere but in manifest folders.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>


#include "bridge/extension_ids.h"
#include "bridge/json.h"
#include "bridge/path_text.h"
#include "platform/executable_path.h"
#include "platform/file_location.h"
#include "platform/file_reads.h"
#include "platform/home.h"
#include "platform/program_search.h"
#include "platform/system_name.h"
#include "platform/this_process.h"
#include "tools/ctl/browser_table.h"
#include "tools/ctl/built_in.h"
#include "tools/ctl/output.h"
#include "tools/ctl/verbs.h"

namespace tabbridge::ctl {

namespace {

// The manifest folder that the launchers serving a sandboxed Firefox read (as the
// desktop portal and the native-messaging proxy document them; no sandboxed browser runs here).
constexpr char kLauncherFirefoxFolder[] = ".mozilla/native-messaging-hosts";

namespace fs = std::filesystem;

constexpr char kFallbackHostName[] = "com.orvex.tab_bridge";

struct Options {
  bool unregister = false;
  bool dryRun = false;
  std::optional<std::string> name;
  std::optional<std::string> executable;
  std::optional<std::string> build;
  std::vector<std::string> chromiumIds;
  std::vector<std::string> firefoxIds;
  bool idsGiven = false;
  std::string os{systemName()};
  std::optional<std::string> browser;      // --browser: this row of the table only
  std::optional<std::string> userDataDir;  // --user-data-dir: the profile folder it runs with
};

// What a run did, for the verdict at its end.
struct Tally {
  int found = 0;     // browsers installed or with their configuration folder
  int acted = 0;     // manifests written or removed (or that would be)
  int current = 0;   // manifests already as they should be
  int problems = 0;  // files left alone that stand in the way
};

std::vector<std::string> splitList(std::string_view text) {
  std::vector<std::string> items;
  while (!text.empty()) {
    std::size_t end = text.find(';');
    if (end != 0) items.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return items;
}

// A value from a build's CMake cache ("NAME:TYPE=value"); absent when there is no such
// file or entry.
std::optional<std::string> cachedValue(const std::string& build, std::string_view name) {
  std::ifstream cache(build + "/CMakeCache.txt");
  const std::regex entry("([A-Za-z0-9_]+):[A-Z]*=(.*)");
  std::smatch m;
  for (std::string line; std::getline(cache, line);) {
    if (std::regex_match(line, m, entry) && m[1].str() == name) return m[2].str();
  }
  return std::nullopt;
}

// The browsers' own rule for host names; the name is also the manifest's file name,
// so it can never lead out of the folder.
bool isHostName(const std::string& name) {
  static const std::regex rule("[a-z0-9_]+(\\.[a-z0-9_]+)*");
  return std::regex_match(name, rule);
}

bool exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

bool isDirectory(const std::string& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// An absolute path without ".", ".." or repeated slashes: the folder, when it exists,
// resolved as the kernel resolves it (links, then ".."), the rest by text; the last
// component stays as it is, a link included. Paths are written and compared only in
// this form, so one file always has one name.
std::string normalPath(const std::string& path) {
  std::string absolute = fileLocationWithPath(path);
  std::string folder = absolute, base;
  std::size_t slash = absolute.rfind('/');
  std::string last = absolute.substr(slash + 1);
  if (!last.empty() && last != "." && last != "..") {
    folder = slash == 0 ? "/" : absolute.substr(0, slash);
    base = last;
  }
  std::error_code ec;
  fs::path resolved = fs::canonical(folder, ec);
  if (ec) resolved = fs::path(folder).lexically_normal();
  std::string text = resolved.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  if (base.empty()) return text;
  return appendingPathComponent(text, base);
}

// The installed host: beside this tab-bridge-ctl or the one on PATH (their prefix's
// lib/tab-bridge), else in the usual prefixes. Absent when none is installed.
std::optional<std::string> installedHost() {
  std::vector<std::string> candidates;
  for (std::optional<std::string> ctl : {std::optional<std::string>(ownExecutablePath()), findOnPath("tab-bridge-ctl")}) {
    if (ctl && !ctl->empty()) {
      candidates.push_back(deletingLastPathComponent(deletingLastPathComponent(*ctl)) + "/lib/tab-bridge/tab-bridge");
    }
  }
  candidates.push_back("/usr/local/lib/tab-bridge/tab-bridge");
  candidates.push_back("/usr/lib/tab-bridge/tab-bridge");
  for (const std::string& candidate : candidates) {
    if (isExecutableFile(candidate)) return normalPath(candidate);
  }
  return std::nullopt;
}

std::string jsonEscaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// A JSON array of strings, one per line, indented to sit inside the manifest, as the
// install writes it (packaging/manifests.cmake).
std::string jsonArray(const std::vector<std::string>& items) {
  if (items.empty()) return "[]";
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += std::string(i ? "," : "") + "\n    \"" + items[i] + "\"";
  return out + "\n  ]";
}

void replaceAll(std::string& text, std::string_view from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// The manifest for one family, from the templates the install fills.
std::string manifestText(const std::string& family, const std::string& name, const std::string& executable,
                         const Options& o) {
  std::string text = family == "firefox" ? kFirefoxManifestTemplate : kChromiumManifestTemplate;
  std::vector<std::string> allowed;
  if (family == "firefox") {
    allowed = o.firefoxIds;
  } else {
    // The browser compares whole origins: without the trailing slash no extension matches.
    for (const std::string& id : o.chromiumIds) allowed.push_back("chrome-extension://" + id + "/");
  }
  replaceAll(text, "@TAB_BRIDGE_MANIFEST_NAME@", name);
  replaceAll(text, "@TAB_BRIDGE_MANIFEST_PATH@", jsonEscaped(executable));
  replaceAll(text, "@TAB_BRIDGE_MANIFEST_ALLOWED@", jsonArray(allowed));
  return text;
}

// The "path" that a manifest names; absent when it is no JSON object with a "path" string.
std::optional<std::string> manifestPath(const std::string& file) {
  std::optional<std::string> text = readWholeFile(file);
  if (!text) return std::nullopt;
  std::optional<json::Document> doc = json::parse(*text);
  if (!doc || doc->nodes[doc->root].kind != json::Kind::Object) return std::nullopt;
  std::optional<std::uint32_t> path = json::findMember(*doc, doc->root, "path");
  if (!path || doc->nodes[*path].kind != json::Kind::String) return std::nullopt;
  return std::string(doc->view(doc->nodes[*path].text()));
}

bool isRegularFile(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(path, ec));
}

// Writes by rename, so the browser never reads half a manifest; readable by all, as the
// package's manifests are.
bool writeManifest(const std::string& folder, const std::string& file, const std::string& text) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return false;
  const std::string temp = folder + "/." + lastPathComponent(file) + "." + std::to_string(currentProcessId()) + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) {
      fs::remove(temp, ec);
      return false;
    }
  }
  fs::permissions(temp, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read,
                  ec);
  fs::rename(temp, file, ec);
  if (ec) fs::remove(temp, ec);
  return !ec;
}

class Registration {
 public:
  Registration(const Options& o, std::string name, std::string executable, FolderEnvironment env)
      : o_(o), name_(std::move(name)), executable_(std::move(executable)), env_(std::move(env)) {}

  // The first per-user folder the browser reads; absent when it reads none.
  std::optional<std::string> perUserFolder(const Browser& b) const {
    for (const ManifestFolder& f : manifestFolders(b, env_, o_.userDataDir)) {
      if (f.perUser) return f.path;
    }
    return std::nullopt;
  }

  void registerIn(const Browser& b) {
    std::optional<std::string> perUser = perUserFolder(b);
    if (!perUser) {
      warn(b.name + ": skipped: it reads no per-user manifest folder, only " + manifestFolders(b, env_).front().path +
           " (the Debian package puts a manifest there)");
      return;
    }
    const std::string folder = *perUser;
    const std::string file = appendingPathComponent(folder, name_ + ".json");
    const std::vector<std::string>& ids = b.family == "firefox" ? o_.firefoxIds : o_.chromiumIds;
    // Never an empty allowed list: the browser would refuse every extension without
    // saying why. Said on stderr so that it shows through any wrapper.
    if (ids.empty()) {
      const bool firefox = b.family == "firefox";
      warn(std::string("warning: ") + b.name + ": skipped: no " + (firefox ? "Firefox" : "Chromium") +
           " extension ID, its manifest would allow no extension (give " + (firefox ? "--firefox-id" : "--chromium-id") +
           " ID)");
      return;
    }
    const std::string text = manifestText(b.family, name_, executable_, o_);
    if (exists(file) && !isRegularFile(file)) {
      leftAlone(b, file, "it is not a regular file");
      return;
    }
    std::string note;
    if (exists(file)) {
      if (readWholeFile(file) == text) {
        print(b.name + ": already registered: " + file + "\n");
        ++tally.current;
        return;
      }
      std::optional<std::string> named = manifestPath(file);
      note = " (replacing a manifest that named " + (named ? *named : "no executable") + ")";
    }
    print(b.name + ": " + (o_.dryRun ? "would register" : "registered") + ": " + file + note + "\n");
    ++tally.acted;
    if (o_.dryRun) return;
    if (!writeManifest(folder, file, text)) {
      warn(b.name + ": could not write " + file);
      ++tally.problems;
    }
  }

  void unregisterIn(const Browser& b) {
    std::optional<std::string> perUser = perUserFolder(b);
    if (!perUser) return;
    const std::string folder = *perUser;
    const std::string file = appendingPathComponent(folder, name_ + ".json");
    if (!exists(file)) {
      if (o_.dryRun) print(b.name + ": nothing to remove\n");
      return;
    }
    if (!isRegularFile(file)) {
      leftAlone(b, file, "it is not a regular file");
      return;
    }
    std::optional<std::string> named = manifestPath(file);
    if (!named || named->empty() || normalPath(*named) != executable_) {
      leftAlone(b, file,
                "it names " + (named ? *named : std::string("no executable")) + ", not " + executable_ +
                    " (give --executable with that path to remove it)");
      return;
    }
    print(b.name + ": " + (o_.dryRun ? "would remove" : "removed") + ": " + file + "\n");
    ++tally.acted;
    std::error_code ec;
    if (!o_.dryRun && !fs::remove(file, ec)) {
      warn(b.name + ": could not remove " + file + ": " + ec.message());
      ++tally.problems;
      return;
    }
    removeFolderIfEmpty(b, folder);
  }

  Tally tally;

 private:
  const Options& o_;
  std::string name_;
  std::string executable_;
  FolderEnvironment env_;

  static void warn(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

  void leftAlone(const Browser& b, const std::string& file, const std::string& why) {
    warn(b.name + ": left " + file + " alone: " + why);
    ++tally.problems;
  }

  // The manifest folder goes with the last manifest in it. Browsers only read it and
  // never make it, so an empty one is a registration's leftover; the folder above it,
  // the browser's own configuration folder, stays: the browser keeps its profiles there,
  // and register and doctor take it as the sign that the browser is installed.
  void removeFolderIfEmpty(const Browser& b, const std::string& folder) {
    const std::vector<std::string> own = configurationFolders(b, env_);
    if (std::find(own.begin(), own.end(), folder) != own.end()) return;
    std::error_code ec;
    if (o_.dryRun) {
      std::size_t entries = 0;
      for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        ++entries;
      }
      if (!ec && entries == 1) print(b.name + ": would remove the folder, empty then: " + folder + "\n");
      return;
    }
    // remove() takes a folder only while it is empty, even if a manifest arrives meanwhile.
    if (fs::is_empty(folder, ec) && !ec && fs::remove(folder, ec)) {
      print(b.name + ": removed the empty folder " + folder + "\n");
    }
  }
};

std::string orList(const std::vector<std::string>& items, const std::string& separator) {
  std::string text;
  for (std::size_t i = 0; i < items.size(); ++i) text += (i ? separator : "") + items[i];
  return text;
}

}  // namespace

int registerVerb(const Args& args) {
  Options o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--unregister") {
      o.unregister = true;
    } else if (arg == "--dry-run") {
      o.dryRun = true;
    } else if (arg == "-h" || arg == "--help") {
      print(kUsage);
      return 0;
    } else if (arg == "--name" || arg == "--executable" || arg == "--build" || arg == "--chromium-id" ||
               arg == "--firefox-id" || arg == "--os" || arg == "--browser" || arg == "--user-data-dir") {
      if (i + 1 == args.size()) return usageError(arg + " needs a value");
      const std::string& value = args[++i];
      if (arg == "--name") o.name = value;
      if (arg == "--executable") o.executable = value;
      if (arg == "--build") o.build = value;
      if (arg == "--os") o.os = value;
      if (arg == "--browser") o.browser = value;
      if (arg == "--user-data-dir") o.userDataDir = value;
      if (arg == "--chromium-id") o.chromiumIds.push_back(value);
      if (arg == "--firefox-id") o.firefoxIds.push_back(value);
      o.idsGiven = o.idsGiven || arg == "--chromium-id" || arg == "--firefox-id";
    } else {
      return usageError("register does not take \"" + arg + "\"");
    }
  }
  // A bad value stops the run before anything is looked at, with status 2 and nothing
  // written: the reason alone, as the usage would bury it.
  auto refuse = [](const std::string& message) {
    std::fprintf(stderr, "tab-bridge-ctl: %s\n", message.c_str());
    return 2;
  };
  if (o.os != "linux" && o.os != "macos") return refuse("--os takes linux or macos, not \"" + o.os + "\"");
  std::vector<Browser> browsers = knownBrowsers(o.os);
  if (std::optional<std::string> why = chooseBrowsers(browsers, o.browser, o.userDataDir.has_value())) {
    return usageError(*why);
  }
  if (o.userDataDir) {
    if (o.userDataDir->empty()) return refuse("--user-data-dir needs a folder");
    o.userDataDir = normalPath(*o.userDataDir);
  }

  // Defaults: a build named with --build gives those of its CMake cache; otherwise they
  // are the ones this tab-bridge-ctl was built with.
  if (o.build) o.build = normalPath(*o.build);
  if (!o.name) {
    o.name = o.build ? cachedValue(*o.build, "TAB_BRIDGE_HOST_NAME").value_or(kFallbackHostName) : kHostName;
    if (o.name->empty()) o.name = kFallbackHostName;
  }
  if (!o.idsGiven) {
    o.chromiumIds = splitList(o.build ? cachedValue(*o.build, "TAB_BRIDGE_CHROMIUM_EXTENSION_IDS").value_or("")
                                      : kChromiumExtensionIds);
    o.firefoxIds = splitList(o.build ? cachedValue(*o.build, "TAB_BRIDGE_FIREFOX_EXTENSION_IDS").value_or("")
                                     : kFirefoxExtensionIds);
  }
  if (!isHostName(*o.name)) {
    return refuse("invalid host name \"" + *o.name +
                  "\": use lowercase letters, digits, \"_\" and single dots inside, e.g. com.orvex.tab_bridge");
  }
  for (const std::string& id : o.chromiumIds) {
    if (!isChromiumExtensionId(id)) {
      return refuse("invalid Chromium extension ID \"" + id +
                    "\": 32 letters a-p, without chrome-extension:// around it");
    }
  }
  for (const std::string& id : o.firefoxIds) {
    if (!isFirefoxAddonId(id)) {
      return refuse("invalid Firefox extension ID \"" + id +
                    "\": Firefox takes name@domain (letters, digits, \"-\", \".\" and \"_\" on both sides of "
                    "the @) or a GUID in braces, {8-4-4-4-12 hex digits}");
    }
  }

  std::string executable, source;
  std::optional<std::string> installed;
  if (o.executable) {
    executable = *o.executable;
    source = "given with --executable";
  } else if (!o.build && (installed = installedHost())) {
    executable = *installed;
    source = "the installed host; --executable PATH or --build DIR for another";
  } else {
    // Run from a build folder, the host is beside this tab-bridge-ctl.
    std::string build = o.build ? *o.build : deletingLastPathComponent(ownExecutablePath());
    executable = build + "/tab-bridge";
    source = "the build in " + build;
  }
  for (char c : executable) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return refuse("the executable path holds a control character");
  }
  executable = normalPath(executable);
  if (!o.unregister) {
    if (!exists(executable)) return fail("no executable at " + executable + " (build it first, or give --executable PATH)");
    if (!isExecutableFile(executable)) return fail(executable + " is not an executable file");
    if (o.chromiumIds.empty() && o.firefoxIds.empty()) {
      return fail(
          "no extension ID: give --chromium-id ID and/or --firefox-id ID (or set "
          "TAB_BRIDGE_CHROMIUM_EXTENSION_IDS / TAB_BRIDGE_FIREFOX_EXTENSION_IDS in the build)");
    }
  }
  const std::string home = homeDirectory();
  if (!isDirectory(home)) return fail("HOME does not name a folder");

  print("host: " + executable + " (" + source + ")\n");
  const FolderEnvironment env = folderEnvironment();
  Registration run(o, *o.name, executable, env);
  std::vector<std::pair<std::string, bool>> sandboxes;  // where, and whether a launcher serves it
  for (const Browser& b : browsers) {
    if (o.unregister) {
      // Wherever a manifest of ours is, installed or not: the browser may be gone and
      // its folder still read by the next install.
      run.unregisterIn(b);
      continue;
    }
    Installation found = findInstallation(b, "", env);
    // A sandboxed Firefox starts hosts through a launcher outside its sandbox (the desktop
    // portal for a Snap, the native-messaging proxy for a Flatpak), which reads the
    // manifest from the usual Mozilla folder: it is served by registering there.
    const bool servedByLauncher =
        b.family == "firefox" && run.perUserFolder(b) == appendingPathComponent(home, kLauncherFirefoxFolder);
    for (const SandboxedPackage& p : found.packages) sandboxes.push_back({p.place, servedByLauncher});
    // A profile folder the user names is theirs to use, whatever else is installed.
    if (found.regular.empty() && !(servedByLauncher && !found.packages.empty()) && found.configured.empty() &&
        !o.userDataDir) {
      if (o.dryRun) {
        std::string where = b.executables.empty() ? ""
                            : o.os == "macos"    ? "no " + orList(b.executables, " or ") + " in /Applications or ~/Applications, "
                                                 : (b.executables.size() == 1 ? "no " : "none of ") +
                                                    orList(b.executables, ", ") + " on PATH, ";
        print(b.name + ": skipped: not installed (" + where + "no " + orList(configurationFolders(b, env), " or ") + ")\n");
      }
      continue;
    }
    ++run.tally.found;
    run.registerIn(b);
  }
  for (auto [place, served] : sandboxes) {
    if (place.rfind(home + "/", 0) == 0) place = "~" + place.substr(home.size());
    print("note: " + place +
          (served ? " is a sandboxed (Flatpak or Snap) browser; it starts native hosts through the desktop portal or "
                    "the native-messaging proxy, which read ~/" + std::string(kLauncherFirefoxFolder) +
                    "; tab-bridge-ctl doctor says what else it needs\n"
                  : " is a sandboxed (Flatpak or Snap) browser; it cannot start native hosts, so nothing was done for it\n"));
  }

  const Tally& t = run.tally;
  if (t.problems) return 1;
  if (o.unregister) {
    if (t.acted == 0) print("nothing to remove: no browser's folder has a manifest named " + *o.name + ".json\n");
    return 0;
  }
  if (t.found == 0) {
    return fail("no browser found: none of their executables is installed and none of their configuration folders exists under " + home);
  }
  if (t.acted == 0 && t.current == 0) return fail("nothing registered: no browser found has an extension ID of its family");
  return 0;
}

}  // namespace tabbridge::ctl
