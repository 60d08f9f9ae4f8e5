// doctor: why an extension cannot reach the host. For each browser it looks where the
// browser looks for the host's manifest, judges what it finds the way that browser does
// (manifest_rules, policy_rules, sandbox_checks), then checks the exchange directory
// (exchange_checks), and prints one finding per line with what to do about it.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "bridge/extension_ids.h"
#include "bridge/path_text.h"
#include "platform/bundle.h"
#include "platform/directories.h"
#include "platform/folder_access.h"
#include "tools/ctl/browser_table.h"
#include "tools/ctl/built_in.h"
#include "tools/ctl/cmake_cache.h"
#include "tools/ctl/doctor_fixes.h"
#include "tools/ctl/doctor_report.h"
#include "tools/ctl/exchange_checks.h"
#include "tools/ctl/exchange_view.h"
#include "tools/ctl/flatpak_route.h"
#include "tools/ctl/host_probe.h"
#include "tools/ctl/installed_extensions.h"
#include "tools/ctl/manifest_rules.h"
#include "tools/ctl/output.h"
#include "tools/ctl/policy_rules.h"
#include "tools/ctl/register_plan.h"
#include "tools/ctl/sandbox_checks.h"
#include "tools/ctl/verbs.h"

namespace tabbridge::ctl {

namespace {

namespace fs = std::filesystem;

struct Options {
  std::optional<std::string> browserRow;  // --browser: a row of the browser table, by its name
  bool json = false;
  std::string systemRoot;  // prefixed to every system-wide location; empty for "/"
  std::vector<std::string> extensionIds;
  std::optional<std::string> userDataDir;  // a Chromium profile folder given to the browser
  bool fix = false;                        // --fix: carry out the fixes doctor can
  bool dryRun = false;                     // with --fix: say what they would be
};

bool exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// The folder on the way to path that this user cannot search, when that is why path
// cannot be looked at: neither doctor nor the browser can tell what lies there.
std::optional<std::string> unsearchableFolderBefore(const std::string& path) {
  std::error_code ec;
  if (fs::exists(fs::symlink_status(path, ec))) return std::nullopt;
  if (ec != std::errc::permission_denied) return std::nullopt;
  return firstUnsearchableFolder(path);
}

// A symbolic link whose target does not exist; both browsers read on past it as if
// there were no file (measured here: a per-user link to nothing beside a sound
// system-wide manifest connects, in Chromium and in Firefox).
std::optional<std::string> linkToNothing(const std::string& path) {
  std::error_code ec;
  if (!fs::is_symlink(fs::symlink_status(path, ec)) || fs::exists(fs::status(path, ec))) return std::nullopt;
  return fs::read_symlink(path, ec).native();
}

struct Place {
  std::string path;
  bool perUser = false;
  ManifestFolder folder;  // the folder it lies in, with what the table says of it
};

bool alternativeOf(const Place& a, const Place& b) {
  return std::find(a.folder.alternatives.begin(), a.folder.alternatives.end(), b.folder.path) !=
         a.folder.alternatives.end();
}

// A link on the way to folder that leads nowhere, and where it leads: register cannot
// create the folder behind it.
struct DanglingLink {
  std::string link;
  std::string target;  // absolute
};

// A repair of the file or folder at path.
Repair repairOf(Repair::Kind kind, const std::string& path) {
  Repair r;
  r.kind = kind;
  r.path = path;
  return r;
}

std::optional<DanglingLink> danglingLinkAbove(const std::string& folder) {
  const std::string existing = nearestExistingAncestor(folder, Existing::Item);
  std::error_code ec;
  if (!fs::is_symlink(fs::symlink_status(existing, ec)) || fs::exists(fs::status(existing, ec))) return std::nullopt;
  const fs::path target = fs::read_symlink(existing, ec);
  if (ec) return std::nullopt;
  return DanglingLink{existing, (fs::path(existing).parent_path() / target).lexically_normal().native()};
}

// How the browser treats a manifest it does not start the host from.
enum class Role { Used, Unread, PassedOver };

// The faults of a manifest the browser does not use stop nothing: they become warnings
// that say why. One in a folder the browser may read instead of the used one's ("A or
// B" in the table) is read or not as that choice falls: alternative says so.
void addJudged(const ManifestJudgement& m, Role role, const std::string& usedPath, const Browser& b,
               const std::string& alternative, Findings& out) {
  for (Finding f : m.findings) {
    if (role != Role::Used && f.level == Level::Error) {
      f.level = Level::Warning;
      f.found = (!alternative.empty()         ? "(" + alternative + ") "
                 : role == Role::PassedOver ? "(" + b.name + " moves past this manifest" +
                                                  (usedPath.empty() ? "" : " and uses " + usedPath) + ") "
                                            : "(not read: " + b.name + " uses " + usedPath + ") ") +
                f.found;
    }
    out.push_back(std::move(f));
  }
}

// What the browser makes of its manifests, for one extension or (id absent) for any
// extension the manifests allow. Returns the index of the manifest it starts the host
// from, absent when it fails before.
std::optional<std::size_t> usedManifest(const Browser& b, const std::vector<ManifestJudgement>& judged,
                                        const std::optional<std::string>& id) {
  for (std::size_t i = 0; i < judged.size(); ++i) {
    const bool usable = judged[i].accepted && (!id || allowsExtension(b, judged[i], *id));
    if (usable) return i;
    if (!readsPastRefusedManifest(b)) return std::nullopt;
  }
  return std::nullopt;
}

class BrowserCheck {
 public:
  BrowserCheck(const Browser& b, const Options& o, const FolderEnvironment& env, Findings& out)
      : b_(b), o_(o), env_(env), out_(out), named_(o.browserRow.has_value()) {}

  // Whether the browser has a manifest of the host.
  bool run() {
    Installation installed = findInstallation(b_, o_.systemRoot, env_);
    std::vector<Place> places = manifestPlaces();
    std::vector<Place> found, nowhere;
    std::vector<std::string> unsearchable;  // folders that hide a place from the browser and doctor alike
    for (const Place& p : places) {
      if (exists(p.path)) {
        (linkToNothing(p.path) ? nowhere : found).push_back(p);
      } else if (std::optional<std::string> folder = unsearchableFolderBefore(p.path)) {
        if (std::find(unsearchable.begin(), unsearchable.end(), *folder) == unsearchable.end()) {
          unsearchable.push_back(*folder);
        }
      }
    }
    // A manifest in a folder it reads only as another browser's, in older releases, or
    // one of two its sources disagree on (each another browser's too), was put there
    // for that other browser: no sign that this one is used.
    const bool foundOwn = std::any_of(found.begin(), found.end(),
                                      [](const Place& p) { return p.folder.own() && !p.folder.unsettled; });
    if (installed.regular.empty() && installed.sandboxed.empty() && installed.configured.empty() && !foundOwn &&
        nowhere.empty() && !named_) {
      add(Level::Ok, "browser.installed", b_.name,
          found.empty() ? "not installed and no manifest: nothing to check"
                        : "not installed, and its only manifests are in folders it shares with other browsers: "
                          "nothing to check");
      return false;
    }
    if (!installed.regular.empty()) {
      add(Level::Ok, "browser.installed", b_.name, "installed: " + installed.regular.front());
    } else if (!installed.configured.empty()) {
      add(Level::Ok, "browser.installed", b_.name, "its configuration folder exists: " + installed.configured.front());
    } else if (installed.sandboxed.empty()) {
      add(Level::Ok, "browser.installed", b_.name, "not found; checking its manifest anyway");
    }
    // A browser the user did not ask about and that has no manifest may simply not be
    // one they use: what it lacks is a warning, sandboxed or not.
    const bool unused = found.empty() && !named_;
    Findings sandboxed;
    checkSandboxedBrowser(b_, installed, o_.systemRoot, env_, sandboxed);
    for (Finding& f : sandboxed) {
      if (unused && f.level == Level::Error) f.level = Level::Warning;
      out_.push_back(std::move(f));
    }
    // A Chromium-family Flatpak reads manifests only inside its sandbox: its own route.
    bool routed = false;
    if (b_.family == "chromium") {
      const std::vector<FlatpakApp> flatpaks = installedFlatpaks(b_, o_.systemRoot, env_);
      const bool onlyFlatpaks = installed.regular.empty() && installed.configured.empty() &&
                                installed.packages.size() == flatpaks.size();
      // A manifest outside for a browser that is only a Flatpak was meant for the Flatpak.
      const bool inUse = named_ || (onlyFlatpaks && !found.empty());
      for (const FlatpakApp& app : flatpaks) {
        const FlatpakRouteFacts facts =
            flatpakRouteFacts(b_, app, kHostName, inUse, idsToAllow({}), {}, o_.systemRoot, env_);
        checkFlatpakRoute(facts, out_);
        routed = routed || facts.manifestExists;
      }
      // Installed only as a Flatpak, with nothing in the folders outside: nothing more to look at.
      if (!flatpaks.empty() && onlyFlatpaks && found.empty() && nowhere.empty()) return routed;
    }
    for (const Place& p : nowhere) {
      add(Level::Warning, "manifest.exists", p.path,
          "a symbolic link to " + linkToNothing(p.path).value_or("") + ", which does not exist: " + b_.name +
              " reads on as if there were no file" + (found.empty() ? "" : ", to " + found.front().path),
          "remove the link, or register again");
    }

    // The policies come before the lookup: a blocked host is refused whether or not a
    // manifest exists (measured here).
    ManagedPolicies policies = readManagedPolicies(b_, o_.systemRoot);
    for (const Finding& f : policies.unreadable) out_.push_back(f);
    const bool blocked = blocksHost(policies, kHostName);
    if (blocked) {
      add(unused ? Level::Warning : Level::Error, "policy.blocklist", policies.blocklist->file,
          "NativeMessagingBlocklist lists " + listedAs(policies.blocklist->names) +
              (policies.allowlist ? " and NativeMessagingAllowlist does not list it" : "") + ": " + b_.name +
              " refuses the host with \"" + kPolicyBlockedMessage + "\"",
          "ask the administrator to add " + std::string(kHostName) + " to NativeMessagingAllowlist");
    } else if (policies.blocklist) {
      add(Level::Ok, "policy.blocklist", policies.blocklist->file,
          "NativeMessagingBlocklist does not block " + std::string(kHostName) +
              (policies.allowlist ? " (NativeMessagingAllowlist lists it)" : ""));
    }

    for (const std::string& folder : unsearchable) {
      std::optional<FolderAccess> access = folderAccess(folder);
      add(found.empty() && named_ && !blocked ? Level::Error : Level::Warning, "manifest.exists", folder,
          "cannot be searched" + (access ? " (mode " + modeText(access->mode) + ")" : std::string()) + ": whether " +
              manifestFile() + " lies under it cannot be told, and the browser cannot read a manifest there either",
          searchableFix(folder, access));
    }
    // Until the folder can be searched, register cannot look there either.
    if (found.empty() && !unsearchable.empty()) return false;
    found = currentReleases(found);
    if (found.empty()) {
      std::string where;
      for (const Place& p : places) where += (where.empty() ? "" : " or ") + deletingLastPathComponent(p.path);
      std::vector<Repair> repairs;
      std::string link;
      if (std::optional<std::string> folder = perUserFolder()) {
        if (std::optional<DanglingLink> d = danglingLinkAbove(*folder)) {
          link = "; " + d->link + " is a link to " + d->target +
                 ", which does not exist, so nothing can be registered there (create that folder, or remove the link)";
          // Only a link of the user's own, in their home, leads to a folder that is theirs to make.
          if (d->link.rfind(env_.home + "/", 0) == 0 && ownedByCurrentUser(d->link)) {
            repairs.push_back(repairOf(Repair::Kind::CreateFolder, d->target));
          }
        }
      }
      std::optional<Repair> registration = registrationOf(idsToAllow({}), std::nullopt);
      if (registration) repairs.push_back(*registration);
      std::string fix = repairCommands(repairs);
      if (!registration) fix += (fix.empty() ? "" : " && ") + registerCommand(givenId());
      // Where the policy refuses the host, the missing manifest is the next thing to mend.
      add(named_ && !blocked ? Level::Error : Level::Warning, "manifest.exists", b_.name,
          "not registered: no " + manifestFile() + " in " + where + "; " + b_.name +
              (blocked ? " would report \"" + notFoundMessage(b_) + "\" once the policy allows the host"
                       : " reports \"" + notFoundMessage(b_) + "\"") +
              link,
          fix);
      out_.back().repairs = repairs;
      return false;
    }
    if (policies.userLevelHostsOffIn) {
      std::vector<Place> systemWide;
      for (const Place& p : found) {
        if (!p.perUser) systemWide.push_back(p);
      }
      for (const Place& p : found) {
        if (!p.perUser) continue;
        // The browser does not look in the per-user folder at all.
        add(systemWide.empty() ? Level::Error : Level::Warning, "policy.user_level", *policies.userLevelHostsOffIn,
            "NativeMessagingUserLevelHosts is false: " + b_.name + " skips " + p.path +
                (systemWide.empty() ? " and reports \"" + notFoundMessage(b_) + "\""
                                    : " and reads " + systemWide.front().path),
            "ask the administrator to allow user-level hosts, or install the system-wide package (the "
            "Debian package puts its manifest in the system-wide folder)");
      }
      found = systemWide;
      if (found.empty()) return true;
    }
    judgeManifests(found);
    // Which of its folders a browser reads matters only if it is used here.
    if (named_ || !installed.regular.empty() || !installed.sandboxed.empty() || !installed.configured.empty()) {
      noteFolders(found);
    }
    noteProfilesOfTheirOwn(found);
    return true;
  }

 private:
  const Browser& b_;
  const Options& o_;
  const FolderEnvironment& env_;
  Findings& out_;
  bool named_;
  std::optional<std::vector<ProfileExtensions>> installed_;

  // The profiles of this browser that have extensions asking for native messaging, of
  // this family's form: the one profile folder given, or those of its configuration
  // folders.
  const std::vector<ProfileExtensions>& installedExtensions() {
    if (installed_) return *installed_;
    installed_.emplace();
    std::vector<std::string> folders = configurationFolders(b_, env_);
    if (o_.userDataDir) folders = {*o_.userDataDir};
    for (const std::string& folder : folders) {
      for (ProfileExtensions& p : b_.family == "firefox" ? firefoxExtensions(folder, kHostName)
                                                         : chromiumExtensions(folder, kHostName)) {
        std::erase_if(p.extensions, [&](const InstalledExtension& e) { return !isExtensionIdOf(b_, e.id); });
        if (!p.extensions.empty()) installed_->push_back(std::move(p));
      }
    }
    return *installed_;
  }

  std::vector<std::string> installedIds() {
    std::vector<std::string> ids;
    for (const ProfileExtensions& p : installedExtensions()) {
      for (const InstalledExtension& e : p.extensions) {
        if (std::find(ids.begin(), ids.end(), e.id) == ids.end()) ids.push_back(e.id);
      }
    }
    return ids;
  }

  void add(Level level, const char* check, const std::string& subject, std::string found, std::string fix = "") {
    out_.push_back(Finding{level, check, b_.name, subject, std::move(found), std::move(fix)});
  }

  static std::string manifestFile() { return std::string(kHostName) + ".json"; }

  // Commands that let this user search the folder, to paste into a shell.
  static std::string searchableFix(const std::string& folder, const std::optional<FolderAccess>& access) {
    const std::string chmod = "chmod u+rwx " + shellWord(folder);
    if (!access || access->owner == currentUserId()) return chmod;
    return "sudo chown \"$USER\" " + shellWord(folder) + " && " + chmod;
  }

  // The extension ID of this browser's family that the user gave, when there is one.
  std::optional<std::string> givenId() const {
    for (const std::string& id : o_.extensionIds) {
      if (isExtensionIdOf(b_, id)) return id;
    }
    return std::nullopt;
  }

  // The first per-user folder the browser reads, where register writes.
  std::optional<std::string> perUserFolder() const {
    for (const ManifestFolder& f : manifestFolders(b_, env_, o_.userDataDir, o_.systemRoot)) {
      if (f.perUser) return f.path;
    }
    return std::nullopt;
  }

  // The extension IDs an allowed list as written lets in, as register takes them.
  std::vector<std::string> idsIn(const std::vector<std::string>& allowed) const {
    std::vector<std::string> ids;
    for (std::string entry : allowed) {
      constexpr std::string_view scheme = "chrome-extension://";
      if (b_.family != "firefox") {
        if (entry.rfind(scheme, 0) != 0) continue;
        entry = entry.substr(scheme.size());
        entry = entry.substr(0, entry.find('/'));
      }
      if (isExtensionIdOf(b_, entry) && std::find(ids.begin(), ids.end(), entry) == ids.end()) ids.push_back(entry);
    }
    return ids;
  }

  // What a new manifest is to allow: what base allows, and the IDs the user named; with
  // none of them, the installed extensions that ask for native messaging, else the IDs
  // this program was built with.
  std::vector<std::string> idsToAllow(std::vector<std::string> ids) {
    for (const std::string& id : o_.extensionIds) {
      if (isExtensionIdOf(b_, id) && std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    }
    if (ids.empty()) ids = installedIds();
    if (ids.empty()) ids = cmakeListItems(b_.family == "firefox" ? kFirefoxExtensionIds : kChromiumExtensionIds);
    return ids;
  }

  // Whether the file names a program that answers, and is not this host.
  bool namesAnotherProgram(const std::string& file) const {
    const ManifestJudgement m = judgeManifest(b_, file);
    return m.executable && probeHost(*m.executable).outcome == HostProbe::Outcome::NotHost;
  }

  // register's run for this browser (and profile folder) that leaves a manifest allowing
  // ids, naming executable (absent: the host register picks): absent when register could
  // not, or would change nothing. --replace only over a manifest of this host's or a file
  // that is none, never over another program's.
  std::optional<Repair> registrationOf(const std::vector<std::string>& ids,
                                       const std::optional<std::string>& executable) const {
    std::optional<std::string> folder = perUserFolder();
    if (ids.empty() || !folder) return std::nullopt;
    Repair r;
    r.browser = b_.name;
    (b_.family == "firefox" ? r.firefoxIds : r.chromiumIds) = ids;
    r.userDataDir = o_.userDataDir;
    r.executable = executable;
    const HostManifest m{kHostName, normalPath(executable.value_or(defaultHost(std::nullopt).executable)),
                         r.chromiumIds, r.firefoxIds};
    if (probeHost(m.executable).outcome != HostProbe::Outcome::Host) return std::nullopt;
    ManifestPlan plan = planRegistration(b_, *folder, m, false);
    if (plan.action == ManifestPlan::Action::LeaveAlone) {
      if (namesAnotherProgram(plan.file)) return std::nullopt;
      plan = planRegistration(b_, *folder, m, true);
      r.replace = true;
    }
    if (plan.action == ManifestPlan::Action::LeaveAlone || plan.action == ManifestPlan::Action::Current) {
      return std::nullopt;
    }
    return r;
  }

  // The fix of the manifest at place: register again over it, keeping what it allows
  // and the host it names when that one answers; or make its host executable.
  std::vector<Repair> repairsOf(const Place& place, const ManifestJudgement& m) {
    std::optional<std::string> folder = perUserFolder();
    if (!place.perUser || !folder || place.path != appendingPathComponent(*folder, manifestFile())) return {};
    std::optional<std::string> executable;
    if (m.executable) {
      const HostProbe& probe = probeHost(*m.executable);
      if (probe.outcome == HostProbe::Outcome::NotHost) return {};
      if (probe.outcome == HostProbe::Outcome::NotExecutable && ownedByCurrentUser(*m.executable)) {
        std::error_code ec;
        if (fs::is_regular_file(fs::symlink_status(*m.executable, ec))) {
          return {repairOf(Repair::Kind::MakeExecutable, *m.executable)};
        }
      }
      if (probe.outcome == HostProbe::Outcome::Host &&
          normalPath(*m.executable) != normalPath(defaultHost(std::nullopt).executable)) {
        executable = *m.executable;
      }
    }
    std::optional<Repair> r = registrationOf(idsToAllow(idsIn(m.allowed)), executable);
    if (!r) return {};
    return {*r};
  }

  // The register command that writes a manifest allowing id where this browser looks,
  // with the ID and the profile folder the user named.
  std::string registerCommand(const std::optional<std::string>& id) const {
    const std::vector<Place> places = manifestPlaces();
    if (!registrationFolder(b_, env_, o_.userDataDir)) {
      return "install the host system-wide (the Debian package puts its manifest in " +
             deletingLastPathComponent(places.front().path) + "), " + b_.name + " reads no per-user folder";
    }
    std::string command = std::string("tab-bridge-ctl register ") +
                          (b_.family == "firefox" ? "--firefox-id " : "--chromium-id ") + id.value_or("ID");
    if (o_.userDataDir) command += " --browser " + shellName(b_) + " --user-data-dir " + shellWord(*o_.userDataDir);
    return command;
  }

  // A manifest rule's fix names register in general terms; here it gets what the user
  // gave.
  std::string withGivenNames(std::string fix) const {
    const std::string generic =
        std::string("tab-bridge-ctl register ") + (b_.family == "firefox" ? "--firefox-id ID" : "--chromium-id ID");
    const std::string named = registerCommand(givenId());
    if (named == generic) return fix;
    for (std::size_t at = fix.find(generic); at != std::string::npos; at = fix.find(generic, at + named.size())) {
      fix.replace(at, generic.size(), named);
    }
    return fix;
  }

  // Measured here: headless Chromium (--headless=new) without --user-data-dir makes a
  // new profile folder for each run (~/.config/chromium-headless/scoped_dir..., under
  // $XDG_CONFIG_HOME when that is set), and reads no per-user manifest but that
  // folder's; a system-wide manifest connects.
  // Automation tools that start the browser with a profile of their own do the same.
  // doctor cannot see how the browser will be started, so it says so.
  void noteProfilesOfTheirOwn(const std::vector<Place>& found) {
    if (b_.family != "chromium" || o_.userDataDir) return;
    // A folder such a run reads as well (system-wide, or not in the profile) serves it.
    if (std::any_of(found.begin(), found.end(), [](const Place& p) { return !p.folder.inProfile; })) return;
    std::string systemWide;
    for (const ManifestFolder& folder : manifestFolders(b_, env_, std::nullopt, o_.systemRoot)) {
      if (!folder.perUser && systemWide.empty()) systemWide = folder.path;
    }
    add(Level::Ok, "manifest.headless", b_.name,
        std::string(kNotePrefix) + "the manifest is per-user only; " + b_.name +
            " started headless without --user-data-dir, or by an automation tool with a profile of its own, "
            "reads per-user manifests only from that run's profile folder and reports \"" +
            notFoundMessage(b_) + "\"; such runs need " +
            (systemWide.empty() ? "" : "the manifest in " + systemWide + ", or ") +
            "a --user-data-dir whose NativeMessagingHosts folder holds it");
  }

  static std::string listedAs(const std::vector<std::string>& names) {
    for (const std::string& n : names) {
      if (n == "*") return "\"*\" (every host)";
    }
    return jsonString(kHostName);
  }

  // Where the browser looks, in its order.
  std::vector<Place> manifestPlaces() const {
    std::vector<Place> places;
    for (const ManifestFolder& folder : manifestFolders(b_, env_, o_.userDataDir, o_.systemRoot)) {
      places.push_back(Place{appendingPathComponent(folder.path, manifestFile()), folder.perUser, folder});
    }
    return places;
  }

  void judgeManifests(const std::vector<Place>& found) {
    std::vector<ManifestJudgement> judged;
    for (const Place& p : found) judged.push_back(judgeManifest(b_, p.path));

    std::vector<std::optional<std::string>> ids;
    for (const std::string& id : o_.extensionIds) {
      if (isExtensionIdOf(b_, id)) ids.emplace_back(id);
    }
    if (ids.empty()) ids.emplace_back(std::nullopt);

    std::vector<bool> used(judged.size(), false);
    std::vector<std::string> refused;  // the extensions that would not connect
    for (const std::optional<std::string>& id : ids) {
      std::optional<std::size_t> at = usedManifest(b_, judged, id);
      if (at) {
        used[*at] = true;
        continue;
      }
      // Chromium loads the first manifest and only then compares the extension; Firefox
      // skips a manifest that does not list the add-on.
      if (!id) continue;
      const bool loads = readsPastRefusedManifest(b_)
                             ? std::any_of(judged.begin(), judged.end(), [](const auto& m) { return m.accepted; })
                             : judged.front().accepted;
      if (!loads) continue;
      refused.push_back(*id);
      if (!readsPastRefusedManifest(b_)) used.front() = true;
    }
    const bool anyUsed = std::find(used.begin(), used.end(), true) != used.end();
    std::string usedPath;
    for (std::size_t i = 0; i < judged.size(); ++i) {
      if (used[i] && usedPath.empty()) usedPath = found[i].path;
    }
    for (std::size_t i = 0; i < judged.size(); ++i) {
      const std::vector<Repair> repairs = repairsOf(found[i], judged[i]);
      for (Finding& f : judged[i].findings) {
        f.fix = withGivenNames(std::move(f.fix));
        if (f.level == Level::Ok || repairs.empty()) continue;
        f.repairs = repairs;
        f.fix = repairCommands(repairs);
      }
    }
    for (std::size_t i = 0; i < judged.size(); ++i) {
      Role role = Role::Used;
      if (anyUsed && !used[i]) {
        // Firefox passes over what fails before the one it uses; Chromium never gets
        // past the first.
        const bool before = found[i].path != usedPath && i < indexOf(found, usedPath);
        role = before ? Role::PassedOver : Role::Unread;
      } else if (!anyUsed && i > 0 && !readsPastRefusedManifest(b_)) {
        role = Role::Unread;
        usedPath = found.front().path;
      }
      const std::size_t usedAt = indexOf(found, usedPath);
      addJudged(judged[i], role, usedPath, b_,
                usedAt < found.size() && alternativeOf(found[i], found[usedAt]) ? readsOneOf(found[i], found[usedAt]) : "",
                out_);
      if (i == 0 && !readsPastRefusedManifest(b_)) {
        // The next one it would never reach; one it may read instead is no such.
        auto next = std::find_if(found.begin() + 1, found.end(), [&](const Place& p) { return !alternativeOf(p, found[0]); });
        if (next != found.end()) {
          add(Level::Ok, "manifest.exists", found[0].path,
              b_.name + " reads this one; " + next->path + " is shadowed by it, whatever either holds");
        }
      }
    }
    // The manifest the browser loads, whose list the fix keeps.
    const ManifestJudgement* loaded = &judged.front();
    for (const ManifestJudgement& m : judged) {
      if (m.accepted) {
        loaded = &m;
        break;
      }
    }
    for (const std::string& id : refused) {
      std::vector<std::string> ids = idsIn(loaded->allowed);
      if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
      std::optional<std::string> executable;
      if (loaded->executable && probeHost(*loaded->executable).outcome == HostProbe::Outcome::Host &&
          normalPath(*loaded->executable) != normalPath(defaultHost(std::nullopt).executable)) {
        executable = loaded->executable;
      }
      std::optional<Repair> r = registrationOf(idsToAllow(ids), executable);
      add(Level::Error, "manifest.allowed", b_.name,
          "no manifest " + b_.name + " reads allows " + jsonString(id) + ": it answers \"" + forbiddenMessage(b_) + "\"",
          r ? repairCommand(*r) : registerCommand(id));
      if (r) out_.back().repairs = {*r};
    }
    if (std::optional<std::size_t> at = usedManifest(b_, judged, std::nullopt)) checkInstalled(judged[*at]);
  }

  // A profile where none of the extensions the manifest allows is installed, but others
  // that ask for native messaging are: most often the extension's ID is not the one
  // registered (a store ID and an unpacked one differ); but such an extension may as
  // well belong to another program's host.
  void checkInstalled(const ManifestJudgement& used) {
    for (const ProfileExtensions& p : installedExtensions()) {
      if (std::any_of(p.extensions.begin(), p.extensions.end(),
                      [&](const InstalledExtension& e) { return allowsExtension(b_, used, e.id); })) {
        continue;
      }
      std::vector<std::string> ids = idsIn(used.allowed);
      for (const InstalledExtension& e : p.extensions) {
        if (std::find(ids.begin(), ids.end(), e.id) == ids.end()) ids.push_back(e.id);
      }
      std::optional<std::string> executable;
      if (used.executable && normalPath(*used.executable) != normalPath(defaultHost(std::nullopt).executable)) {
        executable = used.executable;
      }
      std::optional<Repair> r = registrationOf(idsToAllow(ids), executable);
      std::string listed;
      for (const InstalledExtension& e : p.extensions) listed += (listed.empty() ? "" : ", ") + e.id;
      add(Level::Warning, "extension.installed", p.profile,
          "no extension the manifest allows is installed in this profile; installed here and asking for native "
          "messaging: " + listed + " (if it is yours, its ID is not the one registered; it may also belong to "
          "another program's host)",
          r ? repairCommand(*r) : registerCommand(p.extensions.front().id));
      if (r) out_.back().repairs = {*r};
    }
  }

  // Why a manifest in one of two folders that are each other's alternative may or may
  // not be read.
  std::string readsOneOf(const Place& p, const Place& other) const {
    return b_.name + " reads one of " + deletingLastPathComponent(p.path) + " and " +
           deletingLastPathComponent(other.path) +
           (p.folder.unsettled ? ", and its sources disagree on which" : ", whichever its build chose") +
           "; this one only when it reads " + deletingLastPathComponent(p.path);
  }

  // The manifests the browser's current releases read, and what its older releases read
  // instead: doctor counts either, and says which releases read what it found.
  std::vector<Place> currentReleases(const std::vector<Place>& found) {
    std::vector<Place> current, older;
    for (const Place& p : found) (p.folder.olderReleases ? older : current).push_back(p);
    if (older.empty()) return found;
    std::string own;
    for (const Place& p : manifestPlaces()) {
      if (!p.folder.olderReleases) own += (own.empty() ? "" : " or ") + deletingLastPathComponent(p.path);
    }
    if (!current.empty()) {
      for (const Place& p : older) {
        add(Level::Ok, "manifest.folder", p.path,
            "read by older releases of " + b_.name + " only; current ones read " + current.front().path);
      }
      return current;
    }
    add(Level::Warning, "manifest.folder", older.front().path,
        "only older releases of " + b_.name + " read this folder; current ones read " + own + " and report \"" +
            notFoundMessage(b_) + "\"",
        registerCommand(givenId()));
    return older;
  }

  // What the table says of the folders the manifests were found in: another browser's
  // folder, or one of two its sources disagree on.
  void noteFolders(const std::vector<Place>& found) {
    if (found.front().folder.owner) {
      const std::string& owner = *found.front().folder.owner;
      add(Level::Ok, "manifest.folder", found.front().path,
          owner + "'s folder, which " + b_.name + " reads after its own: a manifest registered for " + owner +
              " serves " + b_.name + " too");
    }
    for (std::size_t i = 0; i < found.size(); ++i) {
      const Place& p = found[i];
      if (!p.folder.unsettled) continue;
      // Once for the pair.
      if (std::any_of(found.begin(), found.begin() + static_cast<std::ptrdiff_t>(i),
                      [&](const Place& earlier) { return alternativeOf(earlier, p); })) {
        continue;
      }
      std::vector<std::string> missing;
      for (const std::string& folder : p.folder.alternatives) {
        const std::string file = appendingPathComponent(folder, manifestFile());
        if (std::none_of(found.begin(), found.end(), [&](const Place& q) { return q.path == file; })) {
          missing.push_back(folder);
        }
      }
      std::string folders = deletingLastPathComponent(p.path);
      for (const std::string& folder : p.folder.alternatives) folders += " or " + folder;
      const std::string unsettled = "not settled: " + b_.name + "'s sources disagree on which of " + folders +
                                    " it reads";
      if (missing.empty()) {
        add(Level::Ok, "manifest.folder", p.path, unsettled + "; a manifest in each serves it either way");
        continue;
      }
      std::string others;
      for (const std::string& folder : missing) others += (others.empty() ? "" : " and ") + folder;
      // Only where this manifest is the first the browser reads does the answer matter.
      add(i == 0 ? Level::Warning : Level::Ok, "manifest.folder", p.path,
          unsettled + "; none in " + others + (i == 0 ? ", where it finds none if that is the one it reads" : ""),
          i == 0 ? "put the same manifest in " + others + " (the Debian package writes both)" : "");
    }
  }

  static std::size_t indexOf(const std::vector<Place>& places, const std::string& path) {
    for (std::size_t i = 0; i < places.size(); ++i) {
      if (places[i].path == path) return i;
    }
    return places.size();
  }
};

// The host reads a bundle's Info.plist with libplist, which it opens only when it meets
// one; without the library a host inside an application bundle cannot tell which
// application it belongs to.
void checkPlistLibrary(Findings& out) {
  std::optional<std::string> failure = plistLibraryFailure();
  if (!failure) {
    out.push_back(Finding{Level::Ok, "host.plist", "", plistLibraryName(), "can be loaded", ""});
    return;
  }
  out.push_back(Finding{Level::Warning, "host.plist", "", plistLibraryName(),
                        "cannot be loaded (" + *failure +
                            "): a host inside an application bundle cannot read its Info.plist, and its messages "
                            "go to the default folder, where that application does not look",
                        "install libplist (Debian: apt install libplist3)"});
}

// Chromium takes a relative XDG_CONFIG_HOME as it is, from its own working directory, so
// where its folders are depends on where it was started. doctor looks from its own
// working directory and shows those folders whole.
void checkRelativeConfigHome(FolderEnvironment& env, const std::vector<Browser>& browsers, Findings& out) {
  if (!env.xdgConfigHome || (*env.xdgConfigHome)[0] == '/') return;
  const std::string given = *env.xdgConfigHome;
  std::error_code ec;
  std::string absolute = fs::absolute(given, ec).lexically_normal().native();
  while (absolute.size() > 1 && absolute.back() == '/') absolute.pop_back();
  if (!ec) env.xdgConfigHome = absolute;
  if (std::none_of(browsers.begin(), browsers.end(), [&](const Browser& b) { return followsXdgConfigHome(b, env); })) {
    return;
  }
  out.push_back(Finding{
      Level::Warning, "browser.config_home", "", "XDG_CONFIG_HOME",
      "\"" + given + "\" is a relative path, which browsers take from their own working directory: the folders "
          "they read depend on where they are started; " +
          (ec ? "doctor's own working directory cannot be found (" + ec.message() + ")"
              : "from doctor's working directory it is " + absolute),
      ec ? "set XDG_CONFIG_HOME to an absolute path"
         : "set XDG_CONFIG_HOME to an absolute path: export XDG_CONFIG_HOME=" + shellWord(absolute)});
}

// Every check, once.
Findings examine(const Options& o, const std::vector<Browser>& browsers) {
  Findings findings;
  FolderEnvironment env = folderEnvironment();
  checkRelativeConfigHome(env, browsers, findings);
  std::set<std::string> registered;  // the families of the browsers that have a manifest
  for (const Browser& b : browsers) {
    if (BrowserCheck(b, o, env, findings).run()) registered.insert(b.family);
  }
  if (registered.empty() && !o.browserRow) {
    findings.push_back(Finding{Level::Error, "manifest.exists", "", kHostName,
                               "no browser has a manifest of this host: no extension can start it",
                               "tab-bridge-ctl register --chromium-id ID or --firefox-id ID"});
  } else if (!o.browserRow) {
    // An extension the user names must connect somewhere: only browsers of its family
    // can start the host for it.
    for (const std::string& id : o.extensionIds) {
      auto family = std::find_if(browsers.begin(), browsers.end(), [&](const Browser& b) { return isExtensionIdOf(b, id); });
      if (family == browsers.end() || registered.count(family->family)) continue;
      const bool firefox = family->family == "firefox";
      findings.push_back(Finding{Level::Error, "manifest.exists", "", id,
                                 std::string("no ") + (firefox ? "Firefox" : "Chromium") +
                                     "-family browser has a manifest of this host: " + jsonString(id) + " gets \"" +
                                     notFoundMessage(*family) + "\"",
                                 std::string("tab-bridge-ctl register ") + (firefox ? "--firefox-id " : "--chromium-id ") + id});
    }
  }
  checkPlistLibrary(findings);
  const std::string dir = exchangeDirectory();
  checkExchangeDirectory(dir, findings);
  checkStateFiles(dir, findings);
  checkCommandFiles(dir, findings);

  // A fix is pasted as printed: the program named as the user can run it.
  const std::string ctl = ctlCommand();
  if (ctl != "tab-bridge-ctl") {
    constexpr std::string_view generic = "tab-bridge-ctl register";
    for (Finding& f : findings) {
      if (!f.repairs.empty()) continue;
      for (std::size_t at = f.fix.find(generic); at != std::string::npos; at = f.fix.find(generic, at + ctl.size())) {
        f.fix.replace(at, std::string_view("tab-bridge-ctl").size(), ctl);
      }
    }
  }
  return findings;
}

void say(const Options& o, const std::string& line) {
  if (o.json) {
    std::fprintf(stderr, "%s\n", line.c_str());
  } else {
    print(line + "\n");
  }
}

void printReport(const Options& o, const Findings& findings) {
  if (o.json) {
    printFindingsJson(findings);
  } else {
    printFindings(findings);
  }
}

// The fixes doctor can make itself, each once, in the order found.
std::vector<Repair> repairsIn(const Findings& findings) {
  std::vector<Repair> repairs;
  std::set<std::string> seen;
  for (const Finding& f : findings) {
    for (const Repair& r : f.repairs) {
      if (seen.insert(repairCommand(r)).second) repairs.push_back(r);
    }
  }
  return repairs;
}

// Prints the findings and, with --fix, makes the fixes and checks again; the exit status.
int diagnose(const Options& o, const std::vector<Browser>& browsers) {
  Findings findings = examine(o, browsers);
  if (!o.fix) {
    printReport(o, findings);
    return countLevel(findings, Level::Error) ? 1 : 0;
  }
  // With --json the report alone is on standard output; what was changed goes to stderr.
  const std::vector<Repair> repairs = repairsIn(findings);
  if (o.dryRun) {
    printReport(o, findings);
    for (const Repair& r : repairs) carryOut(r, true, o.json);
    if (repairs.empty()) say(o, "nothing that doctor --fix would change");
    return countLevel(findings, Level::Error) ? 1 : 0;
  }
  for (const Repair& r : repairs) carryOut(r, false, o.json);
  if (repairs.empty()) say(o, "nothing that doctor --fix can change; the fixes below are for you");
  say(o, "checking again:");
  forgetHostProbes();
  findings = examine(o, browsers);
  printReport(o, findings);
  return countLevel(findings, Level::Error) ? 1 : 0;
}

}  // namespace

Verb doctorVerb(const Args& args) {
  Options o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--json" || a == "--fix" || a == "--dry-run") {
      (a == "--json" ? o.json : a == "--fix" ? o.fix : o.dryRun) = true;
      continue;
    }
    if (a != "--browser" && a != "--system-root" && a != "--extension-id" && a != "--user-data-dir") {
      return usageError("doctor does not take \"" + a + "\"");
    }
    if (i + 1 == args.size()) return usageError(a + " needs a value");
    const std::string& value = args[++i];
    if (a == "--browser") {
      o.browserRow = value;
    } else if (a == "--system-root") {
      o.systemRoot = value;
    } else if (a == "--user-data-dir") {
      o.userDataDir = value;
    } else {
      if (!isChromiumExtensionId(value) && !isFirefoxAddonId(value)) {
        return usageError("\"" + value +
                          "\" is no extension ID: Chromium's are 32 letters a-p, Firefox's name@example.org or a "
                          "GUID in braces");
      }
      o.extensionIds.push_back(value);
    }
  }
  if (o.dryRun && !o.fix) return usageError("--dry-run goes with --fix");
  if (!o.systemRoot.empty()) {
    if (o.systemRoot[0] != '/') return usageError("--system-root takes an absolute path, not \"" + o.systemRoot + "\"");
    while (o.systemRoot.size() > 1 && o.systemRoot.back() == '/') o.systemRoot.pop_back();
    if (o.systemRoot == "/") o.systemRoot.clear();
  }

  std::vector<Browser> browsers = knownBrowsers();
  if (std::optional<std::string> why = chooseBrowsers(browsers, o.browserRow, o.userDataDir.has_value())) {
    return usageError(*why);
  }
  if (o.userDataDir) {
    if (o.userDataDir->empty()) return usageError("--user-data-dir is empty (an unset variable?)");
    if ((*o.userDataDir)[0] != '/') {
      std::error_code ec;
      const fs::path absolute = fs::absolute(*o.userDataDir, ec);
      if (ec) {
        return usageError("--user-data-dir \"" + *o.userDataDir +
                          "\" is relative and the working directory cannot be found (" + ec.message() +
                          "): give an absolute path");
      }
      o.userDataDir = absolute.lexically_normal().native();
    }
    while (o.userDataDir->size() > 1 && o.userDataDir->back() == '/') o.userDataDir->pop_back();
  }

  // It reads every browser's manifests, runs the programs they name and the host it
  // would register, and --fix writes in those folders (the exchange folder it only reads).
  Touches touches{.paths = {defaultHost(std::nullopt).executable},
                  .browsers = browsers,
                  .userDataDir = o.userDataDir,
                  .systemRoot = o.systemRoot,
                  .manifestNames = {std::string(kHostName) + ".json"},
                  .programsOfManifests = true};
  if (!o.systemRoot.empty()) touches.paths.push_back(o.systemRoot);
  if (o.userDataDir) touches.paths.push_back(*o.userDataDir);
  return Verb([o, browsers] { return diagnose(o, browsers); }, std::move(touches));
}

}  // namespace tabbridge::ctl
