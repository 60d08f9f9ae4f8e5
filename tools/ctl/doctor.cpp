// doctor: why an extension cannot reach the host. For each browser it looks where the
// browser looks for the host's manifest, judges what it finds the way that browser does
// (manifest_rules, policy_rules, sandbox_checks), then checks the exchange directory
// (exchange_checks), and prints one finding per line with what to do about it.

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bridge/extension_ids.h"
#include "bridge/path_text.h"
#include "platform/bundle.h"
#include "tools/ctl/browser_table.h"
#include "tools/ctl/built_in.h"
#include "tools/ctl/doctor_report.h"
#include "tools/ctl/exchange_checks.h"
#include "tools/ctl/exchange_view.h"
#include "tools/ctl/manifest_rules.h"
#include "tools/ctl/output.h"
#include "tools/ctl/policy_rules.h"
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
};

bool exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

struct Place {
  std::string path;
  bool perUser = false;
};

// How the browser treats a manifest it does not start the host from.
enum class Role { Used, Unread, PassedOver };

// The faults of a manifest the browser does not use stop nothing: they become warnings
// that say why.
void addJudged(const ManifestJudgement& m, Role role, const std::string& usedPath, const Browser& b,
               Findings& out) {
  for (Finding f : m.findings) {
    if (role != Role::Used && f.level == Level::Error) {
      f.level = Level::Warning;
      f.found = (role == Role::PassedOver ? "(" + b.name + " moves past this manifest" +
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
    std::vector<Place> found;
    for (const Place& p : places) {
      if (exists(p.path)) found.push_back(p);
    }
    if (installed.regular.empty() && installed.sandboxed.empty() && installed.configured.empty() && found.empty() &&
        !named_) {
      add(Level::Ok, "browser.installed", b_.name, "not installed and no manifest: nothing to check");
      return false;
    }
    if (!installed.regular.empty()) {
      add(Level::Ok, "browser.installed", b_.name, "installed: " + installed.regular.front());
    } else if (!installed.configured.empty()) {
      add(Level::Ok, "browser.installed", b_.name, "its configuration folder exists: " + installed.configured.front());
    } else if (installed.sandboxed.empty()) {
      add(Level::Ok, "browser.installed", b_.name, "not found; checking its manifest anyway");
    }
    checkSandboxedBrowser(b_, installed, o_.systemRoot, env_, out_);

    if (found.empty()) {
      std::string where;
      for (const Place& p : places) where += (where.empty() ? "" : " or ") + deletingLastPathComponent(p.path);
      // A browser the user did not ask about may simply not be the one they use.
      add(named_ ? Level::Error : Level::Warning, "manifest.exists", b_.name,
          "not registered: no " + manifestFile() + " in " + where + "; " + b_.name + " reports \"" +
              notFoundMessage(b_) + "\"",
          registerFix(places));
      return false;
    }

    ManagedPolicies policies = readManagedPolicies(b_, o_.systemRoot);
    for (const Finding& f : policies.unreadable) out_.push_back(f);
    if (blocksHost(policies, kHostName)) {
      add(Level::Error, "policy.blocklist", policies.blocklist->file,
          "NativeMessagingBlocklist lists " + listedAs(policies.blocklist->names) +
              (policies.allowlist ? " and NativeMessagingAllowlist does not list it" : "") + ": " + b_.name +
              " refuses the host with \"" + kPolicyBlockedMessage + "\"",
          "ask the administrator to add " + std::string(kHostName) + " to NativeMessagingAllowlist");
    } else if (policies.blocklist) {
      add(Level::Ok, "policy.blocklist", policies.blocklist->file,
          "NativeMessagingBlocklist does not block " + std::string(kHostName) +
              (policies.allowlist ? " (NativeMessagingAllowlist lists it)" : ""));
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
    return true;
  }

 private:
  const Browser& b_;
  const Options& o_;
  const FolderEnvironment& env_;
  Findings& out_;
  bool named_;

  void add(Level level, const char* check, const std::string& subject, std::string found, std::string fix = "") {
    out_.push_back(Finding{level, check, b_.name, subject, std::move(found), std::move(fix)});
  }

  static std::string manifestFile() { return std::string(kHostName) + ".json"; }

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
      places.push_back(Place{appendingPathComponent(folder.path, manifestFile()), folder.perUser});
    }
    return places;
  }

  // The register command that puts the manifest where the browser looks, with what the
  // user told doctor: the extension's ID, the profile folder.
  std::string registerFix(const std::vector<Place>& places) const {
    const bool firefox = b_.family == "firefox";
    if (std::none_of(places.begin(), places.end(), [](const Place& p) { return p.perUser; })) {
      return "install the host system-wide (the Debian package puts its manifest in " +
             deletingLastPathComponent(places.front().path) + "), " + b_.name + " reads no per-user folder";
    }
    std::string id = "ID";
    for (const std::string& given : o_.extensionIds) {
      if (isExtensionIdOf(b_, given)) id = given;
    }
    std::string fix = std::string("tab-bridge-ctl register ") + (firefox ? "--firefox-id " : "--chromium-id ") + id;
    if (o_.userDataDir) fix += " --browser " + shellName(b_) + " --user-data-dir " + shellWord(*o_.userDataDir);
    return fix;
  }

  // The text as one word of a shell command: in single quotes unless it needs none.
  static std::string shellWord(const std::string& text) {
    const bool plain = !text.empty() && text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                                               "0123456789/._-+,:@%") == std::string::npos;
    if (plain) return text;
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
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
      addJudged(judged[i], role, usedPath, b_, out_);
      if (i == 0 && found.size() > 1 && !readsPastRefusedManifest(b_)) {
        add(Level::Ok, "manifest.exists", found[0].path,
            b_.name + " reads this one; " + found[1].path + " is shadowed by it, whatever either holds");
      }
    }
    for (const std::string& id : refused) {
      add(Level::Error, "manifest.allowed", b_.name,
          "no manifest " + b_.name + " reads allows " + jsonString(id) + ": it answers \"" + forbiddenMessage(b_) + "\"",
          b_.family == "firefox" ? "add " + jsonString(id) + " to \"allowed_extensions\""
                                 : "add \"chrome-extension://" + id + "/\" to \"allowed_origins\"");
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

}  // namespace

int doctorVerb(const Args& args) {
  Options o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--json") {
      o.json = true;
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

  Findings findings;
  const FolderEnvironment env = folderEnvironment();
  bool anyManifest = false;
  for (const Browser& b : browsers) anyManifest = BrowserCheck(b, o, env, findings).run() || anyManifest;
  if (!anyManifest && !o.browserRow) {
    findings.push_back(Finding{Level::Error, "manifest.exists", "", kHostName,
                               "no browser has a manifest of this host: no extension can start it",
                               "tab-bridge-ctl register --chromium-id ID or --firefox-id ID"});
  }
  checkPlistLibrary(findings);
  const std::string dir = exchangeDirectory();
  checkExchangeDirectory(dir, findings);
  checkStateFiles(dir, findings);
  checkCommandFiles(dir, findings);

  if (o.json) {
    printFindingsJson(findings);
  } else {
    printFindings(findings);
  }
  return countLevel(findings, Level::Error) ? 1 : 0;
}

}  // namespace tabbridge::ctl
