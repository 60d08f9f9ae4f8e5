// register: puts the host's manifest into the per-user manifest folder of every browser
// of this account, or takes it away again (--unregister). A browser counts as found when
// one of its executables is installed or its own configuration folder exists, so one
// that has never run is found too; nothing is written anywhere but in manifest folders.
// Every browser's manifest is planned first (register_plan), and only when no plan finds
// a file it must leave alone is anything written (manifest_write).

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bridge/extension_ids.h"
#include "bridge/path_text.h"
#include "bridge/text.h"
#include "platform/directories.h"
#include "platform/file_reads.h"
#include "platform/folder_access.h"
#include "platform/home.h"
#include "platform/program_search.h"
#include "platform/system_name.h"
#include "tools/ctl/browser_table.h"
#include "tools/ctl/host_probe.h"
#include "tools/ctl/built_in.h"
#include "tools/ctl/cmake_cache.h"
#include "tools/ctl/flatpak_route.h"
#include "tools/ctl/manifest_write.h"
#include "tools/ctl/output.h"
#include "tools/ctl/register_plan.h"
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
  bool replace = false;  // a manifest that names another executable may be replaced
  bool flatpakSpawn = false;  // the Flatpak browsers' way instead (flatpak_route.h)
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
  int problems = 0;  // files left alone that stand in the way, writes that failed
};

// A value from a build's CMake cache; absent when there is no such file or entry.
std::optional<std::string> cachedValue(const std::string& build, std::string_view name) {
  std::optional<std::string> cache = readWholeFile(appendingPathComponent(build, "CMakeCache.txt"));
  return cache ? cmakeCacheValue(*cache, name) : std::nullopt;
}

void warn(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

// "chrome-extension://ID/" or "ID" as the option that allows it again.
std::string optionFor(const Browser& b, const std::string& entry) {
  if (b.family == "firefox") return "--firefox-id " + entry;
  constexpr std::string_view scheme = "chrome-extension://";
  std::string id = entry;
  if (id.rfind(scheme, 0) == 0 && id.back() == '/') id = id.substr(scheme.size(), id.size() - scheme.size() - 1);
  return "--chromium-id " + id;
}

class Registration {
 public:
  Registration(const Options& o, HostManifest manifest, FolderEnvironment env)
      : o_(o), m_(std::move(manifest)), env_(std::move(env)) {}

  // The first per-user folder of its own the browser reads; absent when it reads none.
  std::optional<std::string> perUserFolder(const Browser& b) const {
    return registrationFolder(b, env_, o_.userDataDir);
  }

  // Decides what to do for b, writing nothing yet.
  void plan(const Browser& b) {
    std::optional<std::string> perUser = perUserFolder(b);
    if (!perUser) {
      warn(b.name + ": skipped: it reads no per-user manifest folder, only " + manifestFolders(b, env_).front().path +
           " (the Debian package puts a manifest there)");
      return;
    }
    const std::vector<std::string>& ids = b.family == "firefox" ? m_.firefoxIds : m_.chromiumIds;
    // Never an empty allowed list: the browser would refuse every extension without
    // saying why. Said on stderr so that it shows through any wrapper.
    if (ids.empty()) {
      const bool firefox = b.family == "firefox";
      warn(std::string("warning: ") + b.name + ": skipped: no " + (firefox ? "Firefox" : "Chromium") +
           " extension ID, its manifest would allow no extension (give " + (firefox ? "--firefox-id" : "--chromium-id") +
           " ID)");
      return;
    }
    planned_.push_back({b, planRegistration(b, *perUser, m_, o_.replace), ""});
  }

  // A browser not registered with, and why: said in its turn among the others.
  void skip(const Browser& b, std::string line) { planned_.push_back({b, std::nullopt, std::move(line)}); }

  // Writes what plan() decided, or says what it would write (--dry-run). A manifest
  // left alone stops the whole run before anything is written: the user decides first.
  void carryOut() {
    for (const auto& [b, p, skipped] : planned_) {
      if (p && p->action == ManifestPlan::Action::LeaveAlone) leftAlone(b, p->file, p->reason);
    }
    if (tally.problems && !o_.dryRun) {
      warn("tab-bridge-ctl: nothing written: settle the file(s) above first");
      return;
    }
    for (const auto& [b, planned, skipped] : planned_) {
      if (!planned) {
        print(skipped);
        continue;
      }
      const ManifestPlan& p = *planned;
      if (p.action == ManifestPlan::Action::LeaveAlone) continue;
      if (p.action == ManifestPlan::Action::Current) {
        print(b.name + ": already registered: " + p.file + "\n");
        ++tally.current;
        continue;
      }
      std::optional<std::string> failure = o_.dryRun ? writeProblem(p.folder) : writeManifest(p.folder, p.file, p.text);
      if (failure) {
        warn(b.name + ": " + (o_.dryRun ? "would fail to write " : "could not write ") + p.file + ": " + *failure);
        ++tally.problems;
        continue;
      }
      std::string note;
      if (p.replacing) note = " (replacing " + *p.replacing + ")";
      print(b.name + ": " + (o_.dryRun ? "would register" : "registered") + ": " + p.file + note + "\n");
      ++tally.acted;
      if (!p.dropped.empty()) {
        std::string dropped, options;
        for (const std::string& entry : p.dropped) {
          dropped += (dropped.empty() ? "" : ", ") + entry;
          options += " " + optionFor(b, entry);
        }
        warn("warning: " + b.name + ": the new manifest no longer allows " + dropped + ", which the one it " +
             (o_.dryRun ? "would replace" : "replaced") + " did (register with" + options + " as well to keep " +
             (p.dropped.size() == 1 ? "it" : "them") + ")");
      }
    }
  }

  void unregisterIn(const Browser& b) {
    std::optional<std::string> perUser = perUserFolder(b);
    if (!perUser) return;
    const ManifestPlan p = planRemoval(b, *perUser, m_);
    switch (p.action) {
      case ManifestPlan::Action::Absent:
        if (o_.dryRun) print(b.name + ": nothing to remove\n");
        return;
      case ManifestPlan::Action::Remove:
        break;
      default:
        leftAlone(b, p.file, p.reason);
        return;
    }
    std::optional<std::string> failure = o_.dryRun ? removeProblem(p.folder) : removeManifest(p.file);
    if (failure) {
      warn(b.name + ": " + (o_.dryRun ? "would fail to remove " : "could not remove ") + p.file + ": " + *failure);
      ++tally.problems;
      return;
    }
    print(b.name + ": " + (o_.dryRun ? "would remove" : "removed") + ": " + p.file + "\n");
    ++tally.acted;
  }

  Tally tally;

 private:
  const Options& o_;
  HostManifest m_;
  FolderEnvironment env_;
  struct Planned {
    Browser browser;
    std::optional<ManifestPlan> plan;  // absent: skipped
    std::string skipped;               // the line that says so
  };
  std::vector<Planned> planned_;

  void leftAlone(const Browser& b, const std::string& file, const std::string& why) {
    warn(b.name + ": left " + file + " alone: " + why);
    ++tally.problems;
  }
};

std::string orList(const std::vector<std::string>& items, const std::string& separator) {
  std::string text;
  for (std::size_t i = 0; i < items.size(); ++i) text += (i ? separator : "") + items[i];
  return text;
}

// A bad value stops the run before anything is looked at, with status 2 and nothing
// written: the reason alone, as the usage would bury it.
int refuse(const std::string& message) {
  std::fprintf(stderr, "tab-bridge-ctl: %s\n", message.c_str());
  return 2;
}

// Registers (or unregisters) with browsers, read from a command line that holds no
// contradiction.
int registerWith(Options o, const std::vector<Browser>& browsers) {
  if (o.userDataDir) o.userDataDir = normalPath(*o.userDataDir);

  // Defaults: a build named with --build gives those of its CMake cache; otherwise they
  // are the ones this tab-bridge-ctl was built with.
  if (o.build) o.build = normalPath(*o.build);
  if (!o.name) {
    o.name = o.build ? cachedValue(*o.build, "TAB_BRIDGE_HOST_NAME").value_or(kFallbackHostName) : kHostName;
    if (o.name->empty()) o.name = kFallbackHostName;
  }
  if (!o.idsGiven) {
    o.chromiumIds = cmakeListItems(o.build ? cachedValue(*o.build, "TAB_BRIDGE_CHROMIUM_EXTENSION_IDS").value_or("")
                                      : kChromiumExtensionIds);
    o.firefoxIds = cmakeListItems(o.build ? cachedValue(*o.build, "TAB_BRIDGE_FIREFOX_EXTENSION_IDS").value_or("")
                                     : kFirefoxExtensionIds);
  }
  if (o.name->size() > kMaxHostNameLength) {
    return refuse("the host name is " + std::to_string(o.name->size()) + " characters long; the browsers look for " +
                  "the file NAME.json, whose name may have at most 255 bytes, so a host name at most " +
                  std::to_string(kMaxHostNameLength) + " (give a shorter --name)");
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

  const HostChoice host = o.executable ? HostChoice{*o.executable, "given with --executable"} : defaultHost(o.build);
  std::string executable = host.executable;
  const std::string& source = host.source;
  // The path goes into the manifest as a JSON string, which holds UTF-8 only, and is
  // printed on a line of its own; checked as given and as resolved, links included.
  for (const std::string& path : {executable, normalPath(executable)}) {
    for (char c : path) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return refuse("the executable path holds a control character");
    }
    if (decodeUtf8Lossy(path) != path) {
      return refuse("the executable path is not valid UTF-8, which a manifest cannot hold: " + decodeUtf8Lossy(path) +
                    " (move the host to a folder whose name is UTF-8)");
    }
  }
  executable = normalPath(executable);
  if (!o.unregister) {
    // A folder or a mount that stops every program, whatever its mode, is named: neither
    // building it again nor chmod +x would help.
    if (!exists(executable, Existing::Item)) {
      if (const HostProbe& probe = probeHost(executable); probe.outcome == HostProbe::Outcome::FolderNotSearchable) {
        return fail(probe.found + ", nor can a browser run it as this user");
      }
      return fail("no executable at " + executable + " (build it first, or give --executable PATH)");
    }
    if (!isExecutableFile(executable)) {
      if (const HostProbe& probe = probeHost(executable); probe.outcome == HostProbe::Outcome::NoexecMount) {
        return fail(probe.found + "; copy it to a folder outside that mount and give --executable the copy");
      }
      return fail(executable + " is not an executable file");
    }
    // The check doctor makes of a manifest's program, before anything is written.
    if (const HostProbe& probe = probeHost(executable); probe.outcome != HostProbe::Outcome::Host) {
      if (probe.outcome == HostProbe::Outcome::CannotTell) return fail(probe.found);
      return refuse(probe.found + "; give --executable the path of tab-bridge");
    }
    if (o.chromiumIds.empty() && o.firefoxIds.empty()) {
      return fail(
          "no extension ID: give --chromium-id ID and/or --firefox-id ID (or set "
          "TAB_BRIDGE_CHROMIUM_EXTENSION_IDS / TAB_BRIDGE_FIREFOX_EXTENSION_IDS in the build)");
    }
  }
  const std::string home = homeDirectory();
  if (!exists(home, Existing::Folder)) return fail("HOME does not name a folder");

  print("host: " + executable + " (" + source + ")\n");
  const FolderEnvironment env = folderEnvironment();
  if (o.flatpakSpawn) {
    return registerFlatpakRoutes(FlatpakRegistration{*o.name, executable, o.chromiumIds, o.firefoxIds, o.unregister,
                                                     o.dryRun, o.replace, o.browser.has_value()},
                                 browsers, env);
  }
  Registration run(o, HostManifest{*o.name, executable, o.chromiumIds, o.firefoxIds}, env);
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
    for (const SandboxedPackage& p : found.packages) {
      // A Chromium-family Flatpak is said below, with the way that serves it.
      if (b.family == "firefox" || p.kind != "flatpak") sandboxes.push_back({p.place, servedByLauncher});
    }
    // A profile folder the user names is theirs to use, whatever else is installed.
    if (found.regular.empty() && !(servedByLauncher && !found.packages.empty()) && found.configured.empty() &&
        !o.userDataDir) {
      if (o.dryRun) {
        std::string where = b.executables.empty() ? ""
                            : o.os == "macos"    ? "no " + orList(b.executables, " or ") + " in /Applications or ~/Applications, "
                                                 : (b.executables.size() == 1 ? "no " : "none of ") +
                                                    orList(b.executables, ", ") + " on PATH, ";
        run.skip(b, b.name + ": skipped: not installed (" + where + "no " + orList(configurationFolders(b, env), " or ") + ")\n");
      }
      continue;
    }
    ++run.tally.found;
    run.plan(b);
  }
  if (!o.unregister) run.carryOut();
  const std::vector<std::string> flatpaks = o.unregister ? std::vector<std::string>{} : flatpakSkippedLines(browsers, env);
  for (const std::string& line : flatpaks) print(line);
  for (auto [place, served] : sandboxes) {
    if (place.rfind(home + "/", 0) == 0) place = "~" + place.substr(home.size());
    print("note: " + place +
          (served ? " is a sandboxed (Flatpak or Snap) browser; it starts native hosts through the desktop portal or "
                    "the native-messaging proxy, which read ~/" + std::string(kLauncherFirefoxFolder) +
                    "; tab-bridge-ctl doctor says what else it needs\n"
                  : " is a sandboxed (Flatpak or Snap) browser; it cannot start native hosts, so nothing was done for it\n"));
  }

  // Run as root in a home of root's own (sudo -H, a root shell), the manifests serve
  // browsers run as root only: another account's browser reads its own home.
  if (!o.unregister && run.tally.acted + run.tally.current > 0 && currentUserId() == 0) {
    if (std::optional<FolderAccess> owner = folderAccess(home); owner && owner->owner == 0) {
      print("note: " + home + " is root's own folder: only browsers run as root read these manifests, and no other "
            "account's browser does (run register as the account that runs the browser, or install the Debian "
            "package for every account)\n");
    }
  }
  const Tally& t = run.tally;
  if (t.problems) return 1;
  if (o.unregister) {
    if (t.acted == 0) print("nothing to remove: no browser's folder has a manifest named " + *o.name + ".json\n");
    return 0;
  }
  if (t.found == 0 && !flatpaks.empty()) {
    return fail("nothing registered: the browsers found are Flatpaks, which only register --flatpak-spawn serves");
  }
  if (t.found == 0) {
    return fail("no browser found: none of their executables is installed and none of their configuration folders exists under " + home);
  }
  if (t.acted == 0 && t.current == 0) return fail("nothing registered: no browser found has an extension ID of its family");
  return 0;
}

}  // namespace

Verb registerVerb(const Args& args) {
  Options o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--unregister") {
      o.unregister = true;
    } else if (arg == "--dry-run") {
      o.dryRun = true;
    } else if (arg == "--replace") {
      o.replace = true;
    } else if (arg == "--flatpak-spawn") {
      o.flatpakSpawn = true;
    } else if (arg == "-h" || arg == "--help") {
      print(usage());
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
  if (o.replace && o.unregister) return usageError("--replace is for registering; --unregister removes only manifests naming the executable");
  if (o.flatpakSpawn && o.userDataDir) return usageError("--flatpak-spawn writes into the Flatpak's own folder; leave out --user-data-dir");
  if (o.flatpakSpawn && o.os != "linux") return usageError("--flatpak-spawn is for Linux's Flatpaks");
  if (o.os != "linux" && o.os != "macos") return refuse("--os takes linux or macos, not \"" + o.os + "\"");
  std::vector<Browser> browsers = knownBrowsers(o.os);
  if (std::optional<std::string> why = chooseBrowsers(browsers, o.browser, o.userDataDir.has_value())) {
    return usageError(*why);
  }
  if (o.userDataDir && o.userDataDir->empty()) return refuse("--user-data-dir needs a folder");
  // It runs the host it registers and writes or removes its manifest in the browsers'
  // folders.
  Touches touches{.paths = {o.executable ? *o.executable : defaultHost(o.build).executable},
                  .browsers = browsers,
                  .userDataDir = o.userDataDir,
                  .manifestNames = {o.name.value_or(kHostName) + ".json"},
                  // A manifest of ours that is not valid JSON is ours when its program
                  // answers as tab-bridge: register may run it.
                  .programsOfManifests = true};
  if (o.build) touches.paths.push_back(*o.build);
  if (o.userDataDir) touches.paths.push_back(*o.userDataDir);
  return Verb([o, browsers] { return registerWith(o, browsers); }, std::move(touches));
}

}  // namespace tabbridge::ctl
