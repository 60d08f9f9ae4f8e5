#include "tools/ctl/doctor/facts.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "bridge/path_text.h"
#include "platform/directories.h"
#include "platform/file_reads.h"
#include "platform/program_start.h"
#include "tools/ctl/built_in.h"
#include "tools/ctl/cmake_cache.h"
#include "tools/ctl/doctor_fixes.h"
#include "tools/ctl/host_probe.h"
#include "tools/ctl/installed_extensions.h"
#include "tools/ctl/read_limits.h"
#include "tools/ctl/register_plan.h"
#include "tools/ctl/sandbox_checks.h"

namespace tabbridge::ctl {

namespace {

namespace fs = std::filesystem;

// The IDs of b's family that a manifest's text names as strings, read without
// parsing it: Chromium's origins ("chrome-extension://ID/"), Firefox's add-on IDs.
std::vector<std::string> idsNamedIn(const Browser& b, const std::string& text) {
  std::vector<std::string> ids;
  for (std::size_t open = text.find('"'); open != std::string::npos; open = text.find('"', open + 1)) {
    const std::size_t close = text.find('"', open + 1);
    if (close == std::string::npos) break;
    std::string word = text.substr(open + 1, close - open - 1);
    open = close;
    constexpr std::string_view scheme = "chrome-extension://";
    if (b.family != "firefox") {
      if (word.rfind(scheme, 0) != 0) continue;
      word = word.substr(scheme.size());
      if (word.size() < 2 || word.back() != '/') continue;
      word.pop_back();
    }
    if (isExtensionIdOf(b, word) && std::find(ids.begin(), ids.end(), word) == ids.end()) ids.push_back(word);
  }
  return ids;
}

PlaceFacts placeAt(const Browser& b, const ManifestFolder& folder) {
  PlaceFacts p;
  p.folder = folder;
  p.path = appendingPathComponent(folder.path, manifestFileName());
  std::error_code ec;
  const fs::file_status link = fs::symlink_status(p.path, ec);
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
    return p;
  }
  p.state = PlaceFacts::State::Present;
  p.judgement = judgeManifest(b, p.path);
  if (!p.judgement->accepted && p.judgement->allowed.empty()) {
    FileSnapshot read = readFileSnapshot(p.path, kManifestReadLimit);
    if (read.outcome == FileSnapshot::Outcome::Read) p.recoveredIds = idsNamedIn(b, read.bytes);
  }
  if (const std::optional<std::string>& executable = p.judgement->executable) {
    const HostProbe& probe = probeHost(*executable);
    p.namesAnotherProgram = probe.outcome == HostProbe::Outcome::NotHost;
    p.executableIsHost = probe.outcome == HostProbe::Outcome::Host;
    if (probe.outcome == HostProbe::Outcome::NoexecMount) p.noexecMount = probe.where;
    p.executableNotExecutable = probe.outcome == HostProbe::Outcome::NotExecutable &&
                                ownedByCurrentUser(*executable) &&
                                fs::is_regular_file(fs::symlink_status(*executable, targetError));
  }
  return p;
}

std::optional<DanglingLinkFacts> danglingLinkAbove(const std::string& folder, const std::string& home) {
  const std::string existing = nearestExistingAncestor(folder, Existing::Item);
  std::error_code ec;
  if (!fs::is_symlink(fs::symlink_status(existing, ec)) || fs::exists(fs::status(existing, ec))) return std::nullopt;
  const fs::path target = fs::read_symlink(existing, ec);
  if (ec) return std::nullopt;
  DanglingLinkFacts d{existing, (fs::path(existing).parent_path() / target).lexically_normal().native()};
  // Only a link of the user's own, in their home, that leads into their home leads to a
  // folder that is theirs to make: behind another account's link, mkdir would make a
  // folder in a place that account chose.
  const std::string targetExisting = nearestExistingAncestor(d.target, Existing::Folder);
  d.userMayCreate = d.link.rfind(home + "/", 0) == 0 && ownedByCurrentUser(d.link) &&
                    (targetExisting == home || targetExisting.rfind(home + "/", 0) == 0 ||
                     ownedByCurrentUser(targetExisting));
  if (d.userMayCreate) {
    if (std::optional<FolderAccess> a = folderAccess(targetExisting)) {
      d.userMayCreate = a->owner == currentUserId() && (a->mode & 022) == 0;
    }
  }
  return d;
}

RegistrationSite siteAt(const Browser& b, const std::string& folder) {
  RegistrationSite s;
  s.folder = folder;
  s.file = appendingPathComponent(folder, manifestFileName());
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(s.file, ec);
  if (!fs::exists(status)) return s;
  if (fs::is_symlink(status) && !fs::exists(fs::status(s.file, ec))) return s;  // a link to nothing: replaced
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
  if (std::any_of(found.begin(), found.end(), [&](const ExtensionFacts& e) { return e.profile == profile; })) return;
  for (const InstalledExtension& e : b.family == "firefox" ? firefoxProfileExtensions(profile, kHostName)
                                                          : chromiumProfileExtensions(profile, kHostName)) {
    if (isExtensionIdOf(b, e.id)) found.push_back(ExtensionFacts{profile, e.id, e.namesHost, e.source});
  }
}

}  // namespace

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
    RunningFacts seen{r.pid, r.headless, r.userDataDir, std::nullopt, std::nullopt, std::nullopt};
    if (r.env.xdgConfigHome != doctorEnv.xdgConfigHome && followsXdgConfigHome(b, r.env)) {
      seen.xdgConfigHome = r.env.xdgConfigHome.value_or("");
      if (f.running.empty() || !f.running.front().xdgConfigHome) f.env.xdgConfigHome = r.env.xdgConfigHome;
    }
    if (r.env.chromeConfigHome != doctorEnv.chromeConfigHome) {
      seen.chromeConfigHome = r.env.chromeConfigHome.value_or("");
      f.env.chromeConfigHome = r.env.chromeConfigHome;
    }
    if (r.userDataDir && !o.userDataDir && readsManifestsFromProfile(b) && !f.userDataDir) f.userDataDir = r.userDataDir;
    if (r.firefoxProfile) seen.profile = r.firefoxProfile;
    if (r.profileDirectory && r.userDataDir.value_or("").empty() == false) {
      seen.profile = appendingPathComponent(*r.userDataDir, *r.profileDirectory);
    }
    f.running.push_back(seen);
  }
  const FolderEnvironment& env = f.env;
  f.installation = findInstallation(b, o.systemRoot, env);
  for (const ManifestFolder& folder : manifestFolders(b, env, f.userDataDir, o.systemRoot)) {
    f.places.push_back(placeAt(b, folder));
    if (folder.perUser && !f.registrationFolder) f.registrationFolder = folder.path;
  }
  if (f.registrationFolder) {
    f.danglingLink = danglingLinkAbove(*f.registrationFolder, env.home);
    f.site = siteAt(b, *f.registrationFolder);
  }
  f.policies = readManagedPolicies(b, o.systemRoot);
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
  f.ctl = ctlCommand();
  f.builtInIds = cmakeListItems(b.family == "firefox" ? kFirefoxExtensionIds : kChromiumExtensionIds);
  const std::string copy = appendingPathComponent(env.home, ".local/lib/tab-bridge/tab-bridge");
  if (!onNoexecMount(nearestExistingAncestor(copy, Existing::Folder)).value_or(true)) f.hostCopyTarget = copy;
  f.runAsRootForRoot = geteuid() == 0 && (env.home == "/root" || env.home == "/root/");
  return f;
}

}  // namespace tabbridge::ctl
