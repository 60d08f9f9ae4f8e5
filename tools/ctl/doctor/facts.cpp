/*
 * Collects what doctor needs to know about one browser and returns it as a single BrowserFacts
 * value. gatherFacts first lets the running processes correct the environment and the profile
 * folder, because the searches that follow take their paths from them. placeAt then examines each
 * manifest folder in lookup order, while siteAt and danglingLinkAbove look only at the first
 * per-user one, where register would write. Extensions are gathered next, and the Flatpak routes
 * come late because they need the extension IDs and the places already found.
 */
#include "tools/ctl/doctor/facts.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <unordered_set>

#include "bridge/path_text.h"
#include "platform/directories.h"
#include "platform/file_reads.h"
#include "platform/program_start.h"
#include "tools/ctl/built_in.h"
#include "tools/ctl/cmake_cache.h"
#include "tools/ctl/doctor_fixes.h"
#include "tools/ctl/host_probe.h"
#include "tools/ctl/installed_extensions.h"
#include "tools/ctl/manifest_recovery.h"
#include "tools/ctl/read_limits.h"
#include "tools/ctl/register_plan.h"
#include "tools/ctl/sandbox_checks.h"

namespace tabbridge::ctl {

namespace {

namespace fs = std::filesystem;

// The IDs of b's family that a manifest that is not valid JSON still allows, read
// leniently (manifest_recovery), as register keeps them.
std::vector<std::string> idsNamedIn(const Browser& b, const std::string& text) {
  const bool firefox = b.family == "firefox";
  std::vector<std::string> ids;
  std::unordered_set<std::string> seen;
  for (std::string entry : recoverManifest(text, firefox ? "allowed_extensions" : "allowed_origins").allowed) {
    constexpr std::string_view scheme = "chrome-extension://";
    if (!firefox) {
      if (entry.rfind(scheme, 0) != 0) continue;
      entry = entry.substr(scheme.size());
      entry = entry.substr(0, entry.find('/'));
    }
    // The set drops duplicates while the vector keeps the order of the text.
    if (isExtensionIdOf(b, entry) && seen.insert(entry).second) ids.push_back(entry);
  }
  return ids;
}

// Classifies the path from the outside in: the item itself without following a link, then the
// link's target, then the content. Each early return leaves the later fields at their defaults, so
// judgement is set only when the state is Present.
PlaceFacts placeAt(const Browser& b, const ManifestFolder& folder) {
  PlaceFacts p;
  p.folder = folder;
  p.path = appendingPathComponent(folder.path, manifestFileName());
  std::error_code ec;
  const fs::file_status link = fs::symlink_status(p.path, ec);
  // A failed symlink_status also gives a status that does not "exist", so ec has to tell a folder
  // that may not be searched from a missing file. If no such folder is found, the state stays
  // Absent.
  if (!fs::exists(link)) {
    if (ec == std::errc::permission_denied) {
      if (std::optional<std::string> hidden = firstUnsearchableFolder(p.path)) {
        p.state = PlaceFacts::State::Hidden;
        p.hiddenBy = *hidden;
        p.hiddenAccess = folderAccess(*hidden);
      }
    }
    return p;
  }
  std::error_code targetError;
  if (fs::is_symlink(link) && !fs::exists(fs::status(p.path, targetError))) {
    p.state = PlaceFacts::State::LinkToNothing;
    p.linkTarget = fs::read_symlink(p.path, targetError).native();
    p.linkIsUsers = ownedByCurrentUser(p.path);
    return p;
  }
  p.state = PlaceFacts::State::Present;
  p.judgement = judgeManifest(b, p.path);
  // The lenient second reading is only for a refused manifest that yielded no allowed entries;
  // otherwise the judgement's own list serves.
  if (!p.judgement->accepted && p.judgement->allowed.empty()) {
    FileSnapshot read = readFileSnapshot(p.path, kManifestReadLimit);
    if (read.outcome == FileSnapshot::Outcome::Read) p.recoveredIds = idsNamedIn(b, read.bytes);
  }
  // The probe has one outcome, so at most one of the four fields below is set. Any other outcome
  // leaves them all at their defaults.
  if (const std::optional<std::string>& executable = p.judgement->executable) {
    const HostProbe& probe = probeHost(*executable);
    p.namesAnotherProgram = probe.outcome == HostProbe::Outcome::NotHost;
    p.executableIsHost = probe.outcome == HostProbe::Outcome::Host;
    if (probe.outcome == HostProbe::Outcome::NoexecMount) p.noexecMount = probe.where;
    // symlink_status does not follow a link, so a "path" that is itself a symbolic link never
    // counts here, even when the program behind it belongs to the user.
    p.executableNotExecutable = probe.outcome == HostProbe::Outcome::NotExecutable &&
                                ownedByCurrentUser(*executable) &&
                                fs::is_regular_file(fs::symlink_status(*executable, targetError));
  }
  return p;
}

// Looks at the nearest item that stands on the way to the folder. There is a result only when that
// item is a link whose target is missing; an ordinary folder or a working link gives nullopt.
std::optional<DanglingLinkFacts> danglingLinkAbove(const std::string& folder, const std::string& home) {
  const std::string existing = nearestExistingAncestor(folder, Existing::Item);
  std::error_code ec;
  if (!fs::is_symlink(fs::symlink_status(existing, ec)) || fs::exists(fs::status(existing, ec))) return std::nullopt;
  const fs::path target = fs::read_symlink(existing, ec);
  if (ec) return std::nullopt;
  // A relative target counts from the link's own folder: /home/u/.config pointing to ../data/cfg
  // gives /home/data/cfg. An absolute target replaces the left side of the / operator.
  DanglingLinkFacts d{existing, (fs::path(existing).parent_path() / target).lexically_normal().native()};
  // Only a link of the user's own, in their home, leads to a folder that is theirs to
  // make, and only where no one else can change a component on the way (OpenSSH's
  // StrictModes): behind another account's link, mkdir would make a folder in a place
  // that account chose.
  const unsigned self = currentUserId();
  const std::vector<PathChanger> changers = whoCanChange(d.target);
  // The added slash keeps /home/ann2 from passing as part of /home/ann. A changer without a user
  // ID fails the test just as another account does.
  d.userMayCreate = d.link.rfind(home + "/", 0) == 0 && ownedByCurrentUser(d.link) &&
                    std::all_of(changers.begin(), changers.end(),
                                [&](const PathChanger& c) { return c.user && *c.user == self; });
  return d;
}

// Combines two trial plans of register with a look at the file itself. The early returns for a
// missing file or a dangling link leave kind at Nothing, but needsReplace and leftAlone are
// already set by then.
RegistrationSite siteAt(const Browser& b, const std::string& folder, const std::string& defaultExecutable) {
  RegistrationSite s;
  {
    // register's own judgement of what stands there (the IDs do not change it).
    HostManifest m;
    m.name = kHostName;
    m.executable = defaultExecutable;
    if (b.family == "firefox") {
      m.firefoxIds.push_back("a@example.org");
    } else {
      m.chromiumIds.push_back(std::string(32, 'a'));
    }
    // The two flags give three answers: both false means register would act as it is, needsReplace
    // alone means it wants --replace, and both true means that even --replace changes nothing.
    s.needsReplace = planRegistration(b, folder, m, false).action == ManifestPlan::Action::LeaveAlone;
    s.leftAlone = s.needsReplace && planRegistration(b, folder, m, true).action == ManifestPlan::Action::LeaveAlone;
  }
  s.folder = folder;
  s.file = appendingPathComponent(folder, manifestFileName());
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(s.file, ec);
  if (!fs::exists(status)) return s;
  if (fs::is_symlink(status) && !fs::exists(fs::status(s.file, ec))) return s;  // a link to nothing: replaced
  // status follows links, so a link to a regular file goes on as a File, while a folder or a
  // socket ends here.
  if (!fs::is_regular_file(fs::status(s.file, ec))) {
    s.kind = RegistrationSite::Kind::NotAFile;
    return s;
  }
  FileSnapshot read = readFileSnapshot(s.file, kManifestReadLimit);
  if (read.outcome != FileSnapshot::Outcome::Read) {
    s.kind = RegistrationSite::Kind::Unreadable;
    return s;
  }
  s.kind = RegistrationSite::Kind::File;
  s.text = std::move(read.bytes);
  // Judges the bytes just read, so that text and executable describe the same content even if the
  // file changes meanwhile.
  const ManifestJudgement m = judgeManifestText(b, s.file, s.text);
  if (m.executable) s.executable = normalPath(*m.executable);
  s.namesAnotherProgram = m.executable && probeHost(*m.executable).outcome == HostProbe::Outcome::NotHost;
  return s;
}

// The extensions of b's family in its profiles: the one profile folder given, or those
// of its configuration folders.
std::vector<ExtensionFacts> extensionsOf(const Browser& b, const std::optional<std::string>& userDataDir,
                                         const FolderEnvironment& env) {
  std::vector<ExtensionFacts> found;
  std::vector<std::string> folders = configurationFolders(b, env);
  // A given profile folder replaces the configuration folders rather than adding to them.
  if (userDataDir) folders = {*userDataDir};
  for (const std::string& folder : folders) {
    for (const ProfileExtensions& p : b.family == "firefox" ? firefoxExtensions(folder, kHostName)
                                                             : chromiumExtensions(folder, kHostName)) {
      for (const InstalledExtension& e : p.extensions) {
        if (isExtensionIdOf(b, e.id)) found.push_back(ExtensionFacts{p.profile, e.id, e.namesHost, e.source});
      }
    }
  }
  return found;
}

}  // namespace

std::string manifestFileName() { return std::string(kHostName) + ".json"; }

namespace {

// The extensions of one profile folder a running browser uses, when no list named it.
void addProfile(const Browser& b, const std::string& profile, std::vector<ExtensionFacts>& found) {
  // The list found is also the record of which profiles were read, compared by exact path. A
  // profile that yielded no extension leaves no trace and is read again, which adds nothing twice.
  if (std::any_of(found.begin(), found.end(), [&](const ExtensionFacts& e) { return e.profile == profile; })) return;
  for (const InstalledExtension& e : b.family == "firefox" ? firefoxProfileExtensions(profile, kHostName)
                                                          : chromiumProfileExtensions(profile, kHostName)) {
    if (isExtensionIdOf(b, e.id)) found.push_back(ExtensionFacts{profile, e.id, e.namesHost, e.source});
  }
}

}  // namespace

std::string hostCopyPath(const std::string& home) {
  return appendingPathComponent(home, ".local/lib/tab-bridge/tab-bridge");
}

// Order matters here: f.env and f.userDataDir must be final before the folders are listed, and
// f.extensions and f.places must be filled before the Flatpak part uses them.
BrowserFacts gatherFacts(const Browser& b, const DoctorOptions& o, const FolderEnvironment& doctorEnv,
                         const std::vector<RunningBrowser>& running) {
  BrowserFacts f;
  f.browser = b;
  f.named = o.browserRow.has_value();
  f.env = doctorEnv;
  f.systemRoot = o.systemRoot;
  f.userDataDir = o.userDataDir;
  // A running browser tells where it reads: its own variables, its --user-data-dir.
  for (const RunningBrowser& r : running) {
    if (r.browser != b.name) continue;
    // The three empty values are, in order, profile, xdgConfigHome and chromeConfigHome. They are
    // filled below only where the process has something to tell.
    RunningFacts seen{r.pid, r.headless, r.userDataDir, std::nullopt, std::nullopt, std::nullopt};
    if (r.env.xdgConfigHome != doctorEnv.xdgConfigHome && followsXdgConfigHome(b, r.env)) {
      // An unset variable is recorded as "", since nullopt already means that the process agrees
      // with doctor.
      seen.xdgConfigHome = r.env.xdgConfigHome.value_or("");
      // Once the first recorded process has a differing value, later processes no longer change
      // the one used for the searches.
      if (f.running.empty() || !f.running.front().xdgConfigHome) f.env.xdgConfigHome = r.env.xdgConfigHome;
    }
    if (r.env.chromeConfigHome != doctorEnv.chromeConfigHome) {
      seen.chromeConfigHome = r.env.chromeConfigHome.value_or("");
      f.env.chromeConfigHome = r.env.chromeConfigHome;
    }
    // Doctor's own option wins, then the first running process that has a folder, and only for a
    // browser that reads manifests from its profile.
    if (r.userDataDir && !o.userDataDir && readsManifestsFromProfile(b) && !f.userDataDir) f.userDataDir = r.userDataDir;
    if (r.firefoxProfile) seen.profile = r.firefoxProfile;
    if (r.profileDirectory && r.userDataDir.value_or("").empty() == false) {
      seen.profile = appendingPathComponent(*r.userDataDir, *r.profileDirectory);
    }
    f.running.push_back(seen);
  }
  // A reference to the merged environment, not to doctorEnv: every search below must see the
  // browser's folders.
  const FolderEnvironment& env = f.env;
  f.installation = findInstallation(b, o.systemRoot, env);
  for (const ManifestFolder& folder : manifestFolders(b, env, f.userDataDir, o.systemRoot)) {
    f.places.push_back(placeAt(b, folder));
    // Only the first per-user folder is kept, as the list is in lookup order. Without one, site
    // and danglingLink stay empty.
    if (folder.perUser && !f.registrationFolder) f.registrationFolder = folder.path;
  }
  if (f.registrationFolder) {
    f.danglingLink = danglingLinkAbove(*f.registrationFolder, env.home);
    f.site = siteAt(b, *f.registrationFolder, normalPath(defaultHost(std::nullopt).executable));
  }
  f.policies = readManagedPolicies(b, o.systemRoot);
  // Must run before addProfile, which skips the profiles already listed here.
  f.extensions = extensionsOf(b, f.userDataDir, env);
  for (const RunningFacts& r : f.running) {
    if (r.profile) addProfile(b, *r.profile, f.extensions);
  }
  for (const RunningBrowser& r : running) {
    // Chromium's --profile-directory in its default folder, which Local State may not list yet.
    if (r.browser == b.name && r.profileDirectory && !r.userDataDir) {
      for (const std::string& folder : configurationFolders(b, env)) {
        addProfile(b, appendingPathComponent(folder, *r.profileDirectory), f.extensions);
      }
    }
  }
  for (const std::string& id : o.extensionIds) {
    if (isExtensionIdOf(b, id)) f.givenIds.push_back(id);
  }
  checkSandboxedBrowser(b, f.installation, o.systemRoot, env, f.sandbox);
  f.defaultExecutable = normalPath(defaultHost(std::nullopt).executable);
  f.defaultHostAnswers = probeHost(f.defaultExecutable).outcome == HostProbe::Outcome::Host;
  f.ctl = ctlProgram();
  f.builtInIds = cmakeListItems(b.family == "firefox" ? kFirefoxExtensionIds : kChromiumExtensionIds);
  const std::string copy = hostCopyPath(env.home);
  // The copy's folders may not exist yet, so the mount is judged at the nearest folder that does.
  // An unknown answer counts as noexec, and then no target is offered.
  if (!onNoexecMount(nearestExistingAncestor(copy, Existing::Folder)).value_or(true)) f.hostCopyTarget = copy;
  if (b.family == "chromium") {
    std::vector<std::string> ids = f.givenIds;
    std::unordered_set<std::string> seen(ids.begin(), ids.end());
    // The given IDs come first, then those of extensions that name the host, each once. The
    // built-in IDs step in only when both sources are empty.
    for (const ExtensionFacts& e : f.extensions) {
      if (e.namesHost && seen.insert(e.id).second) ids.push_back(e.id);
    }
    if (ids.empty()) ids = f.builtInIds;
    const std::vector<FlatpakApp> flatpaks = installedFlatpaks(b, o.systemRoot, env);
    // Comparing the counts detects another kind of package: one Flatpak beside one other package
    // gives 2 against 1, so the Flatpak is not alone.
    const bool nothingElse = f.installation.regular.empty() && f.installation.configured.empty() &&
                             f.installation.packages.size() == flatpaks.size();
    // A manifest outside for a browser that is only a Flatpak was meant for the Flatpak.
    const bool manifestOutside = std::any_of(f.places.begin(), f.places.end(),
                                             [](const PlaceFacts& p) { return p.state == PlaceFacts::State::Present; });
    const bool routeInUse = f.named || (nothingElse && manifestOutside);
    // With nothing installed, nothingElse is true as well (0 equals 0), hence the separate test
    // for at least one Flatpak.
    f.onlyFlatpaks = !flatpaks.empty() && nothingElse;
    for (const FlatpakApp& app : flatpaks) {
      f.flatpakRoutes.push_back(flatpakRouteFacts(b, app, kHostName, routeInUse, ids, {}, o.systemRoot, env));
    }
    // Its configuration folder outside the sandbox does not make a regular installation.
  }
  f.uid = currentUserId();
  const passwd* pw = getpwuid(geteuid());
  // getpwuid returns null for an account without an entry; the numeric ID serves then, as chown
  // takes that too.
  f.userName = pw ? pw->pw_name : std::to_string(geteuid());
  f.runAsRootForRoot = geteuid() == 0 && (env.home == "/root" || env.home == "/root/");
  return f;
}

}  // namespace tabbridge::ctl
