#include "tools/ctl/doctor/rules.h"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "bridge/path_text.h"
#include "tools/ctl/built_in.h"
#include "tools/ctl/output.h"
#include "tools/ctl/register_plan.h"

namespace tabbridge::ctl {

namespace {

using State = PlaceFacts::State;

bool firefox(const BrowserFacts& f) { return f.browser.family == "firefox"; }

Finding finding(const BrowserFacts& f, Level level, const std::string& check, const std::string& subject, std::string found,
                std::vector<Repair> repairs = {}) {
  Finding out{level, check, f.browser.name, subject, std::move(found), "", std::move(repairs)};
  out.fix = repairCommands(out.repairs);
  return out;
}

Repair command(std::vector<std::string> words) {
  Repair r;
  r.kind = Repair::Kind::Command;
  r.words = std::move(words);
  return r;
}

Repair onPath(Repair::Kind kind, const std::string& path) {
  Repair r;
  r.kind = kind;
  r.path = path;
  return r;
}

bool installed(const BrowserFacts& f) {
  const Installation& i = f.installation;
  return !i.regular.empty() || !i.sandboxed.empty() || !i.configured.empty();
}

bool anyPresent(const BrowserFacts& f) {
  return std::any_of(f.places.begin(), f.places.end(), [](const PlaceFacts& p) { return p.state == State::Present; });
}

// The places read that hold a manifest, in the browser's order.
std::vector<const PlaceFacts*> consulted(const BrowserFacts& f) {
  std::vector<const PlaceFacts*> found;
  for (std::size_t i : placesRead(f)) {
    if (f.places[i].state == State::Present && f.places[i].judgement) found.push_back(&f.places[i]);
  }
  return found;
}

std::string registrationFile(const BrowserFacts& f) {
  return f.registrationFolder ? appendingPathComponent(*f.registrationFolder, manifestFileName()) : std::string();
}

// The extension IDs an allowed list as written lets in, as register takes them.
std::vector<std::string> idsIn(const BrowserFacts& f, const std::vector<std::string>& allowed) {
  std::vector<std::string> ids;
  for (std::string entry : allowed) {
    constexpr std::string_view scheme = "chrome-extension://";
    if (!firefox(f)) {
      if (entry.rfind(scheme, 0) != 0) continue;
      entry = entry.substr(scheme.size());
      entry = entry.substr(0, entry.find('/'));
    }
    if (isExtensionIdOf(f.browser, entry) && std::find(ids.begin(), ids.end(), entry) == ids.end()) ids.push_back(entry);
  }
  return ids;
}

void addOnce(std::vector<std::string>& ids, const std::string& id) {
  if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
}

// How to register by hand when doctor knows no ID to allow: prose, for the finding's text.
std::string registerByHand(const BrowserFacts& f) {
  return shellWord(f.ctl) + " register " + (firefox(f) ? "--firefox-id" : "--chromium-id") + " with the extension's ID" +
         (f.userDataDir ? " --browser " + shellName(f.browser) + " --user-data-dir " + shellWord(*f.userDataDir) : "");
}

// Why no registration is offered, for a finding's text; empty when one is.
std::string whyNoRegistration(const BrowserFacts& f, const std::vector<std::string>& ids) {
  if (!f.registrationFolder) {
    return "; " + f.browser.name + " reads no per-user folder: only the administrator can install the host "
           "system-wide (the Debian package puts its manifest there)";
  }
  if (ids.empty()) {
    return "; doctor knows no extension ID to allow (none given with --extension-id, none installed that names " +
           std::string(kHostName) + ", none built in): run " + registerByHand(f);
  }
  if (!f.defaultHostAnswers) {
    return "; " + f.defaultExecutable + " is no working tab-bridge: build or install it, then register";
  }
  return "";
}

// A finding's advice written as prose by a manifest rule goes into its text: a fix is
// a command or nothing.
void proseIntoText(Finding& out) {
  if (out.fix.empty() || !out.repairs.empty()) return;
  std::string prose = out.fix;
  for (const char* placeholder : {"tab-bridge-ctl register --chromium-id ID", "tab-bridge-ctl register --firefox-id ID"}) {
    for (std::size_t at = prose.find(placeholder); at != std::string::npos; at = prose.find(placeholder)) {
      prose.replace(at, std::string_view(placeholder).size(), "tab-bridge-ctl register");
    }
  }
  out.found += " (to mend: " + prose + ")";
  out.fix.clear();
}

Findings installedRule(const BrowserFacts& f) {
  const Installation& i = f.installation;
  if (!i.regular.empty()) return {finding(f, Level::Ok, "browser.installed", f.browser.name, "installed: " + i.regular.front())};
  if (!i.configured.empty()) {
    return {finding(f, Level::Ok, "browser.installed", f.browser.name,
                    "its configuration folder exists: " + i.configured.front())};
  }
  if (i.sandboxed.empty()) {
    return {finding(f, Level::Ok, "browser.installed", f.browser.name, "not found; checking its manifest anyway")};
  }
  return {};
}

// A browser the user did not ask about and that has no manifest may simply not be one
// they use: what it lacks is a warning, sandboxed or not.
Findings sandboxRule(const BrowserFacts& f) {
  const bool unused = !anyPresent(f) && !f.named;
  Findings out = f.sandbox;
  for (Finding& s : out) {
    if (unused && s.level == Level::Error) s.level = Level::Warning;
  }
  return out;
}

// A symbolic link whose target does not exist: both browsers read on past it as if
// there were no file (measured here: a per-user link to nothing beside a sound
// system-wide manifest connects, in Chromium and in Firefox).
Findings linkToNothingRule(const BrowserFacts& f) {
  Findings out;
  std::string next;
  for (const PlaceFacts& p : f.places) {
    if (p.state == State::Present && next.empty()) next = p.path;
  }
  for (const PlaceFacts& p : f.places) {
    if (p.state != State::LinkToNothing) continue;
    std::vector<Repair> repairs;
    if (p.path == registrationFile(f)) {
      // register replaces a link to nothing of the user's with the manifest.
      if (std::optional<Repair> r = registrationOf(f, idsToAllow(f, {}), std::nullopt)) repairs.push_back(*r);
    }
    // Where doctor knows no ID to register, removing the user's own link takes the finding away.
    if (repairs.empty() && p.linkIsUsers) repairs.push_back(command({"rm", p.path}));
    out.push_back(finding(f, Level::Warning, "manifest.exists", p.path,
                          "a symbolic link to " + p.linkTarget + ", which does not exist: " + f.browser.name +
                              " reads on as if there were no file" + (next.empty() ? "" : ", to " + next),
                          repairs));
  }
  return out;
}

std::string listedAs(const std::vector<std::string>& names) {
  for (const std::string& n : names) {
    if (n == "*") return "\"*\" (every host)";
  }
  return jsonString(kHostName);
}

// The policies come before the lookup: a blocked host is refused whether or not a
// manifest exists (measured here). Only the administrator changes them: no fix.
Findings policyRule(const BrowserFacts& f) {
  Findings out = f.policies.unreadable;
  const bool unused = !anyPresent(f) && !f.named;
  if (blocksHost(f.policies, kHostName)) {
    out.push_back(finding(f, unused ? Level::Warning : Level::Error, "policy.blocklist", f.policies.blocklist->file,
                          "NativeMessagingBlocklist lists " + listedAs(f.policies.blocklist->names) +
                              (f.policies.allowlist ? " and NativeMessagingAllowlist does not list it" : "") + ": " +
                              f.browser.name + " refuses the host with \"" + kPolicyBlockedMessage +
                              "\"; only the administrator can change " + f.policies.blocklist->file +
                              ": ask them to add " + kHostName + " to NativeMessagingAllowlist"));
  } else if (f.policies.blocklist) {
    out.push_back(finding(f, Level::Ok, "policy.blocklist", f.policies.blocklist->file,
                          "NativeMessagingBlocklist does not block " + std::string(kHostName) +
                              (f.policies.allowlist ? " (NativeMessagingAllowlist lists it)" : "")));
  }
  return out;
}

// Commands that let this user search the folder: the administrator's chown first when
// another account owns it.
std::vector<Repair> searchableRepairs(const BrowserFacts& f, const PlaceFacts& p) {
  std::vector<Repair> repairs;
  if (p.hiddenAccess && p.hiddenAccess->owner != f.uid) {
    repairs.push_back(command({"sudo", "chown", f.userName, p.hiddenBy}));
  }
  repairs.push_back(command({"chmod", "u+rwx", p.hiddenBy}));
  return repairs;
}

Findings unsearchableRule(const BrowserFacts& f) {
  Findings out;
  std::set<std::string> seen;
  const bool blocked = blocksHost(f.policies, kHostName);
  for (const PlaceFacts& p : f.places) {
    if (p.state != State::Hidden || !seen.insert(p.hiddenBy).second) continue;
    out.push_back(finding(f, !anyPresent(f) && f.named && !blocked ? Level::Error : Level::Warning, "manifest.exists",
                          p.hiddenBy,
                          "cannot be searched" +
                              (p.hiddenAccess ? " (mode " + modeText(p.hiddenAccess->mode) + ")" : std::string()) +
                              ": whether " + manifestFileName() +
                              " lies under it cannot be told, and the browser cannot read a manifest there either" +
                              (p.hiddenAccess && p.hiddenAccess->owner != f.uid
                                   ? "; " + p.hiddenAccess->ownerName + " owns it: only the administrator can change that"
                                   : ""),
                          searchableRepairs(f, p)));
  }
  return out;
}

Findings notRegisteredRule(const BrowserFacts& f) {
  if (anyPresent(f)) return {};
  if (std::any_of(f.places.begin(), f.places.end(), [](const PlaceFacts& p) { return p.state == State::Hidden; })) {
    return {};  // until the folder can be searched, register cannot look there either
  }
  const bool blocked = blocksHost(f.policies, kHostName);
  std::string where;
  for (const PlaceFacts& p : f.places) where += (where.empty() ? "" : " or ") + p.folder.path;
  std::vector<Repair> repairs;
  std::string link;
  if (f.danglingLink) {
    link = "; " + f.danglingLink->link + " is a link to " + f.danglingLink->target +
           ", which does not exist, so nothing can be registered there until that folder exists";
    if (f.danglingLink->userMayCreate) {
      repairs.push_back(onPath(Repair::Kind::CreateFolder, f.danglingLink->target));
    } else {
      link += " (the link or the folders it leads through are not only this user's: doctor offers no mkdir there)";
    }
  }
  const std::vector<std::string> ids = idsToAllow(f, {});
  std::optional<Repair> registration = registrationOf(f, ids, std::nullopt);
  // Behind a link doctor cannot create the folder for, registering would fail.
  if (registration && (!f.danglingLink || f.danglingLink->userMayCreate)) {
    repairs.push_back(*registration);
  } else {
    repairs.clear();
  }
  return {finding(f, f.named && !blocked ? Level::Error : Level::Warning, "manifest.exists", f.browser.name,
                  "not registered: no " + manifestFileName() + " in " + where + "; " + f.browser.name +
                      (blocked ? " would report \"" + notFoundText(f.browser) + "\" once the policy allows the host"
                               : " reports \"" + notFoundText(f.browser) + "\"") +
                      link + (registration ? "" : whyNoRegistration(f, ids)),
                  repairs)};
}

// The manifests the browser's current releases read, and what its older releases read
// instead: doctor counts either, and says which releases read what it found.
Findings olderReleasesRule(const BrowserFacts& f) {
  std::vector<const PlaceFacts*> current, older;
  for (const PlaceFacts& p : f.places) {
    if (p.state == State::Present) (p.folder.olderReleases ? older : current).push_back(&p);
  }
  if (older.empty()) return {};
  Findings out;
  if (!current.empty()) {
    for (const PlaceFacts* p : older) {
      out.push_back(finding(f, Level::Ok, "manifest.folder", p->path,
                            "read by older releases of " + f.browser.name + " only; current ones read " +
                                current.front()->path));
    }
    return out;
  }
  std::string own;
  for (const PlaceFacts& p : f.places) {
    if (!p.folder.olderReleases) own += (own.empty() ? "" : " or ") + p.folder.path;
  }
  const std::vector<std::string> ids = idsToAllow(f, idsIn(f, older.front()->judgement->allowed));
  std::vector<Repair> repairs;
  if (std::optional<Repair> r = registrationOf(f, ids, std::nullopt)) repairs.push_back(*r);
  out.push_back(finding(f, Level::Warning, "manifest.folder", older.front()->path,
                        "only older releases of " + f.browser.name + " read this folder; current ones read " + own +
                            " and report \"" + notFoundText(f.browser) + "\"" +
                            (repairs.empty() ? whyNoRegistration(f, ids) : ""),
                        repairs));
  return out;
}

// NativeMessagingUserLevelHosts false: the browser does not look in the per-user folder
// at all (measured here). Only the administrator changes the policy.
Findings userLevelRule(const BrowserFacts& f) {
  if (!f.policies.userLevelHostsOffIn) return {};
  std::vector<const PlaceFacts*> systemWide;
  for (const PlaceFacts& p : f.places) {
    if (!p.folder.perUser && p.state == State::Present) systemWide.push_back(&p);
  }
  std::string systemFolder;
  for (const PlaceFacts& p : f.places) {
    if (!p.folder.perUser && systemFolder.empty()) systemFolder = p.folder.path;
  }
  Findings out;
  for (const PlaceFacts& p : f.places) {
    if (!p.folder.perUser || p.state != State::Present) continue;
    // The administrator's way: the same manifest in the system-wide folder, which the
    // policy leaves the browser to read.
    std::vector<Repair> repairs;
    if (systemWide.empty() && !systemFolder.empty() && p.judgement && p.judgement->accepted) {
      repairs.push_back(command({"sudo", "install", "-D", "-m", "0644", p.path,
                                 appendingPathComponent(systemFolder, manifestFileName())}));
    }
    out.push_back(finding(
        f, systemWide.empty() ? Level::Error : Level::Warning, "policy.user_level", *f.policies.userLevelHostsOffIn,
        "NativeMessagingUserLevelHosts is false: " + f.browser.name + " skips " + p.path +
            (systemWide.empty() ? " and reports \"" + notFoundText(f.browser) +
                                      "\"; only the administrator can change the policy or install the host "
                                      "system-wide (the Debian package puts its manifest in the system-wide folder)"
                                : " and reads " + systemWide.front()->path +
                                      "; only the administrator can change the policy"),
        repairs));
  }
  return out;
}

// The fix of the manifest at place: register again over it, keeping what it allows and
// the host it names when that one answers; or make its host executable.
std::vector<Repair> repairsOf(const BrowserFacts& f, const PlaceFacts& p) {
  if (!p.folder.perUser || p.path != registrationFile(f)) return {};
  const ManifestJudgement& m = *p.judgement;
  std::optional<std::string> executable;
  if (m.executable) {
    if (p.namesAnotherProgram) return {};
    if (!p.noexecMount.empty()) {
      // chmod +x changes nothing there: a copy outside that mount, registered.
      if (!f.hostCopyTarget) return {};
      Repair copy = onPath(Repair::Kind::CopyHost, *m.executable);
      copy.target = *f.hostCopyTarget;
      std::vector<std::string> keep = idsIn(f, m.allowed);
      std::optional<Repair> r = registrationOf(f, idsToAllow(f, keep), *f.hostCopyTarget);
      if (!r) return {};
      return {copy, *r};
    }
    if (p.executableNotExecutable) return {onPath(Repair::Kind::MakeExecutable, *m.executable)};
    if (p.executableIsHost && normalPath(*m.executable) != f.defaultExecutable) executable = *m.executable;
  }
  std::vector<std::string> keep = idsIn(f, m.allowed);
  for (const std::string& id : p.recoveredIds) addOnce(keep, id);
  std::optional<Repair> r = registrationOf(f, idsToAllow(f, keep), executable);
  if (!r) return {};
  return {*r};
}

// Why a manifest in one of two folders that are each other's alternative may or may not
// be read.
std::string readsOneOf(const BrowserFacts& f, const PlaceFacts& p, const PlaceFacts& other) {
  return f.browser.name + " reads one of " + p.folder.path + " and " + other.folder.path +
         (p.folder.unsettled ? ", and its sources disagree on which" : ", whichever its build chose") +
         "; this one only when it reads " + p.folder.path;
}

bool alternativeOf(const PlaceFacts& a, const PlaceFacts& b) {
  return std::find(a.folder.alternatives.begin(), a.folder.alternatives.end(), b.folder.path) !=
         a.folder.alternatives.end();
}

// What the browser makes of its manifests, for one extension or (id absent) for any
// extension the manifests allow: the index of the manifest it starts the host from.
std::optional<std::size_t> usedManifest(const BrowserFacts& f, const std::vector<const PlaceFacts*>& found,
                                        const std::optional<std::string>& id) {
  for (std::size_t i = 0; i < found.size(); ++i) {
    const ManifestJudgement& m = *found[i]->judgement;
    if (m.accepted && (!id || allowsExtension(f.browser, m, *id))) return i;
    if (!readsPastRefusedManifest(f.browser)) return std::nullopt;
  }
  return std::nullopt;
}

Findings manifestsRule(const BrowserFacts& f) {
  const std::vector<const PlaceFacts*> found = consulted(f);
  if (found.empty()) return {};
  const Browser& b = f.browser;
  const bool readsPast = readsPastRefusedManifest(b);
  std::vector<std::optional<std::string>> ids;
  for (const std::string& id : extensionsThatWantTheHost(f)) ids.emplace_back(id);
  if (ids.empty()) ids.emplace_back(std::nullopt);

  std::vector<bool> used(found.size(), false);
  std::vector<std::string> refused;  // the extensions that would not connect
  for (const std::optional<std::string>& id : ids) {
    if (std::optional<std::size_t> at = usedManifest(f, found, id)) {
      used[*at] = true;
      continue;
    }
    if (!id) continue;
    // Chromium loads the first manifest and only then compares the extension; Firefox
    // skips a manifest that does not list the add-on.
    const bool loads = readsPast ? std::any_of(found.begin(), found.end(), [](const PlaceFacts* p) { return p->judgement->accepted; })
                                 : found.front()->judgement->accepted;
    if (!loads) continue;
    refused.push_back(*id);
    if (!readsPast) used.front() = true;
  }
  const bool anyUsed = std::find(used.begin(), used.end(), true) != used.end();
  std::size_t usedAt = found.size();
  for (std::size_t i = 0; i < found.size(); ++i) {
    if (used[i] && usedAt == found.size()) usedAt = i;
  }
  if (!anyUsed && !readsPast) usedAt = 0;

  Findings out;
  for (std::size_t i = 0; i < found.size(); ++i) {
    const PlaceFacts& p = *found[i];
    const std::vector<Repair> repairs = repairsOf(f, p);
    // The faults of a manifest the browser does not use stop nothing: they become
    // warnings that say why.
    std::string why;
    const bool notUsed = (anyUsed && !used[i]) || (!anyUsed && i > 0 && !readsPast);
    if (notUsed) {
      const std::string usedPath = usedAt < found.size() ? found[usedAt]->path : std::string();
      if (usedAt < found.size() && alternativeOf(p, *found[usedAt])) {
        why = "(" + readsOneOf(f, p, *found[usedAt]) + ") ";
      } else if (anyUsed && i < usedAt) {
        why = "(" + b.name + " moves past this manifest" + (usedPath.empty() ? "" : " and uses " + usedPath) + ") ";
      } else {
        why = "(not read: " + b.name + " uses " + usedPath + ") ";
      }
    }
    for (Finding judged : p.judgement->findings) {
      if (judged.level != Level::Ok && !repairs.empty()) {
        judged.repairs = repairs;
        judged.fix = repairCommands(repairs);
      }
      proseIntoText(judged);
      if (notUsed && judged.level == Level::Error) {
        judged.level = Level::Warning;
        judged.found = why + judged.found;
      }
      out.push_back(std::move(judged));
    }
    if (i == 0 && !readsPast) {
      // The next one it would never reach; one it may read instead is no such.
      auto next = std::find_if(found.begin() + 1, found.end(), [&](const PlaceFacts* q) { return !alternativeOf(*q, p); });
      if (next != found.end()) {
        out.push_back(finding(f, Level::Ok, "manifest.exists", p.path,
                              b.name + " reads this one; " + (*next)->path + " is shadowed by it, whatever either holds"));
      }
    }
  }
  std::unordered_map<std::string, const ExtensionFacts*> namingHost;
  for (const ExtensionFacts& e : f.extensions) {
    if (e.namesHost) namingHost.emplace(e.id, &e);
  }
  // The manifest the browser loads, whose list the fix keeps.
  const PlaceFacts* loaded = found.front();
  for (const PlaceFacts* p : found) {
    if (p->judgement->accepted) {
      loaded = p;
      break;
    }
  }
  // One finding for every extension refused, with one fix that allows them all.
  if (!refused.empty()) {
    std::vector<std::string> allow = idsIn(f, loaded->judgement->allowed);
    allow.insert(allow.end(), refused.begin(), refused.end());
    std::optional<std::string> executable;
    if (loaded->judgement->executable && loaded->executableIsHost &&
        normalPath(*loaded->judgement->executable) != f.defaultExecutable) {
      executable = loaded->judgement->executable;
    }
    std::vector<Repair> repairs;
    const std::vector<std::string> toAllow = idsToAllow(f, allow);
    if (std::optional<Repair> r = registrationOf(f, toAllow, executable)) repairs.push_back(*r);
    std::string listed, sources;
    for (const std::string& id : refused) {
      listed += (listed.empty() ? "" : ", ") + jsonString(id);
      if (auto e = namingHost.find(id); e != namingHost.end()) {
        sources += "; " + (refused.size() > 1 ? id + " is " : std::string()) + "installed in " + e->second->profile +
                   ", its files (" + e->second->source + ") name " + kHostName;
      }
    }
    out.push_back(finding(f, Level::Error, "manifest.allowed", b.name,
                          "no manifest " + b.name + " reads allows " + listed + ": it answers \"" + forbiddenText(b) +
                              "\"" + sources + (repairs.empty() ? whyNoRegistration(f, toAllow) : ""),
                          repairs));
  }
  return out;
}

// The installed extensions beside the manifest the browser uses. One whose own files name
// this host and that the manifest does not allow fails (manifest.allowed says so above);
// one that asks for native messaging and names no host of ours may belong to another
// program: a note, never an ID --fix adds.
Findings extensionsRule(const BrowserFacts& f) {
  const std::vector<const PlaceFacts*> found = consulted(f);
  if (found.empty()) return {};
  std::optional<std::size_t> at = usedManifest(f, found, std::nullopt);
  if (!at) return {};
  const ManifestJudgement& used = *found[*at]->judgement;
  // Per profile, in one pass: a profile may hold tens of thousands of such extensions.
  struct Profile {
    bool anyAllowed = false;
    std::vector<std::string> others;
    std::unordered_set<std::string> seen;
  };
  std::map<std::string, Profile> profiles;
  for (const ExtensionFacts& e : f.extensions) {
    Profile& p = profiles[e.profile];
    if (allowsExtension(f.browser, used, e.id)) {
      p.anyAllowed = true;
    } else if (!e.namesHost && p.seen.insert(e.id).second) {
      p.others.push_back(e.id);
    }
  }
  Findings out;
  for (const auto& [profile, p] : profiles) {
    if (p.anyAllowed || p.others.empty()) continue;
    std::string listed;
    for (const std::string& id : p.others) listed += (listed.empty() ? "" : ", ") + id;
    out.push_back(finding(f, Level::Note, "extension.installed", profile,
                          "no extension the manifest allows is installed in this profile; installed here and asking "
                          "for native messaging, but naming no host of tab-bridge's in its files: " +
                              listed + " (if one is yours, register it with --extension-id; doctor --fix adds no "
                              "extension that does not name " + kHostName + ")"));
  }
  return out;
}

// What the table says of the folders the manifests were found in: another browser's
// folder, or one of two its sources disagree on.
Findings foldersRule(const BrowserFacts& f) {
  if (!f.named && !installed(f)) return {};
  std::vector<const PlaceFacts*> found = consulted(f);
  if (found.empty()) return {};
  Findings out;
  if (found.front()->folder.owner) {
    const std::string& owner = *found.front()->folder.owner;
    out.push_back(finding(f, Level::Ok, "manifest.folder", found.front()->path,
                          owner + "'s folder, which " + f.browser.name + " reads after its own: a manifest registered for " +
                              owner + " serves " + f.browser.name + " too"));
  }
  for (std::size_t i = 0; i < found.size(); ++i) {
    const PlaceFacts& p = *found[i];
    if (!p.folder.unsettled) continue;
    if (std::any_of(found.begin(), found.begin() + static_cast<std::ptrdiff_t>(i),
                    [&](const PlaceFacts* earlier) { return alternativeOf(*earlier, p); })) {
      continue;  // once for the pair
    }
    std::vector<std::string> missing;
    for (const std::string& folder : p.folder.alternatives) {
      const std::string file = appendingPathComponent(folder, manifestFileName());
      if (std::none_of(found.begin(), found.end(), [&](const PlaceFacts* q) { return q->path == file; })) {
        missing.push_back(folder);
      }
    }
    std::string folders = p.folder.path;
    for (const std::string& folder : p.folder.alternatives) folders += " or " + folder;
    const std::string unsettled = "not settled: " + f.browser.name + "'s sources disagree on which of " + folders +
                                  " it reads";
    if (missing.empty()) {
      out.push_back(finding(f, Level::Ok, "manifest.folder", p.path, unsettled + "; a manifest in each serves it either way"));
      continue;
    }
    std::string others;
    for (const std::string& folder : missing) others += (others.empty() ? "" : " and ") + folder;
    // Only where this manifest is the first the browser reads does the answer matter.
    out.push_back(finding(f, i == 0 ? Level::Warning : Level::Ok, "manifest.folder", p.path,
                          unsettled + "; none in " + others +
                              (i == 0 ? ", where it finds none if that is the one it reads; the administrator can put "
                                        "the same manifest there (the Debian package writes both)"
                                      : "")));
  }
  return out;
}

// Measured here: headless Chromium (--headless=new) without --user-data-dir makes a new
// profile folder for each run (~/.config/chromium-headless/scoped_dir..., under
// $XDG_CONFIG_HOME when that is set), and reads no per-user manifest but that folder's; a
// system-wide manifest connects. Automation tools that start the browser with a profile
// of their own do the same. doctor cannot see how the browser will be started: a note.
Findings headlessRule(const BrowserFacts& f) {
  if (f.browser.family != "chromium" || f.userDataDir) return {};
  const std::vector<const PlaceFacts*> found = consulted(f);
  if (found.empty()) return {};
  if (std::any_of(found.begin(), found.end(), [](const PlaceFacts* p) { return !p->folder.inProfile; })) return {};
  std::string systemWide;
  for (const PlaceFacts& p : f.places) {
    if (!p.folder.perUser && systemWide.empty()) systemWide = p.folder.path;
  }
  for (const RunningFacts& r : f.running) {
    if (!r.headless || r.userDataDir) continue;
    // Seen running: it fails now. The administrator's copy of the manifest serves it.
    std::vector<Repair> repairs;
    if (!systemWide.empty()) {
      repairs.push_back(command({"sudo", "install", "-D", "-m", "0644", found.front()->path,
                                 appendingPathComponent(systemWide, manifestFileName())}));
    }
    return {finding(f, Level::Error, "manifest.headless", f.browser.name,
                    "process " + std::to_string(r.pid) + " runs headless without --user-data-dir: it reads per-user "
                    "manifests only from that run's own profile folder, and the manifest is per-user only, so it "
                    "reports \"" + notFoundText(f.browser) + "\"; the administrator's manifest in " +
                        (systemWide.empty() ? std::string("a system-wide folder") : systemWide) +
                        " serves it, or start it with --user-data-dir DIR and run " + shellWord(f.ctl) + " register --browser " +
                        shellName(f.browser) + " --user-data-dir DIR",
                    repairs)};
  }
  return {finding(f, Level::Note, "manifest.headless", f.browser.name,
                  "the manifest is per-user only; " + f.browser.name +
                      " started headless without --user-data-dir, or by an automation tool with a profile of its "
                      "own, reads per-user manifests only from that run's profile folder and reports \"" +
                      notFoundText(f.browser) + "\"; such runs need " +
                      (systemWide.empty() ? "" : "the manifest in " + systemWide + " (the administrator's), or ") +
                      "a --user-data-dir whose NativeMessagingHosts folder holds it (" + shellWord(f.ctl) +
                      " register --browser " + shellName(f.browser) + " --user-data-dir DIR)")};
}

// Root with HOME=/root writes manifests that only root's own browsers read.
Findings rootHomeRule(const BrowserFacts& f) {
  if (!f.runAsRootForRoot) return {};
  for (const PlaceFacts& p : f.places) {
    if (p.folder.perUser && p.state == State::Present) {
      return {finding(f, Level::Warning, "manifest.account", p.path,
                      "run as root with HOME=/root: this per-user manifest is root's; no other account's " +
                          f.browser.name + " reads it (run register as the user whose browser it is)")};
    }
  }
  return {};
}

// A Chromium-family Flatpak reads manifests only inside its sandbox: its own route.
Findings flatpakRule(const BrowserFacts& f) {
  Findings out;
  for (const FlatpakRouteFacts& route : f.flatpakRoutes) checkFlatpakRoute(route, out);
  // Its fixes are commands already; this program by the name the user can run.
  for (Finding& found : out) {
    constexpr std::string_view generic = "tab-bridge-ctl ";
    if (found.fix.rfind(generic, 0) == 0) found.fix = shellWord(f.ctl) + " " + found.fix.substr(generic.size());
  }
  return out;
}

// Installed only as a Flatpak, with nothing in the folders outside: the route is all.
bool onlyTheRoute(const BrowserFacts& f) {
  return f.onlyFlatpaks && std::none_of(f.places.begin(), f.places.end(), [](const PlaceFacts& p) {
           return p.state == State::Present || p.state == State::LinkToNothing;
         });
}

// What doctor learnt from the browser's running processes: which folders it reads.
Findings runningRule(const BrowserFacts& f) {
  Findings out;
  for (const RunningFacts& r : f.running) {
    const std::string process = "process " + std::to_string(r.pid);
    if (r.xdgConfigHome || r.chromeConfigHome) {
      std::string variables;
      if (r.xdgConfigHome) variables += "XDG_CONFIG_HOME=" + (r.xdgConfigHome->empty() ? "(unset)" : *r.xdgConfigHome);
      if (r.chromeConfigHome) {
        variables += std::string(variables.empty() ? "" : ", ") + "CHROME_CONFIG_HOME=" +
                     (r.chromeConfigHome->empty() ? "(unset)" : *r.chromeConfigHome);
      }
      out.push_back(finding(f, Level::Warning, "browser.config_home", f.browser.name,
                            process + " runs with " + variables + ", not doctor's own: doctor checks the folders it "
                                      "reads, and a register run from this shell would write where it does not look "
                                      "(the fixes carry its variables)"));
    }
    if (r.userDataDir) {
      out.push_back(finding(f, Level::Ok, "browser.running", f.browser.name,
                            process + " runs with --user-data-dir=" + *r.userDataDir +
                                (f.userDataDir == r.userDataDir ? ": doctor checks that folder" : "")));
    }
    if (r.profile) {
      out.push_back(finding(f, Level::Ok, "browser.running", r.profile.value(),
                            process + " runs this profile: doctor reads its extensions"));
    }
  }
  return out;
}

const std::vector<BrowserRule> kBrowserRules = {
    {"installed", installedRule},
    {"running", runningRule},
    {"Flatpak route", flatpakRule},
    {"sandboxed", sandboxRule},
    {"link to nothing", linkToNothingRule},
    {"policies", policyRule},
    {"unsearchable folders", unsearchableRule},
    {"not registered", notRegisteredRule},
    {"older releases", olderReleasesRule},
    {"user-level hosts", userLevelRule},
    {"manifests", manifestsRule},
    {"installed extensions", extensionsRule},
    {"folders", foldersRule},
    {"headless runs", headlessRule},
    {"root's home", rootHomeRule},
};

}  // namespace

const std::vector<BrowserRule>& browserRules() { return kBrowserRules; }

bool lookedAt(const BrowserFacts& f) {
  // A manifest in a folder it reads only as another browser's, in older releases, or one
  // of two its sources disagree on (each another browser's too), was put there for that
  // other browser: no sign that this one is used.
  // Neither installed nor named, it gets nothing from a folder it shares with a browser
  // that is: the manifest there is that one's.
  const bool foundOwn = std::any_of(f.places.begin(), f.places.end(), [](const PlaceFacts& p) {
    return p.state == State::Present && p.folder.own() && !p.folder.unsettled && !p.sharedWithABrowserInUse;
  });
  const bool ownLink = std::any_of(f.places.begin(), f.places.end(), [](const PlaceFacts& p) {
    return p.state == State::LinkToNothing && p.folder.own() && !p.sharedWithABrowserInUse;
  });
  return installed(f) || f.named || foundOwn || ownLink;
}

bool registered(const BrowserFacts& f) {
  const bool routed = std::any_of(f.flatpakRoutes.begin(), f.flatpakRoutes.end(),
                                  [](const FlatpakRouteFacts& r) { return r.manifestExists; });
  return lookedAt(f) && (anyPresent(f) || routed);
}

std::vector<std::string> idsToAllow(const BrowserFacts& f, std::vector<std::string> base) {
  std::vector<std::string> ids;
  std::unordered_set<std::string> seen;
  auto add = [&](const std::string& id) {
    if (seen.insert(id).second) ids.push_back(id);
  };
  for (const std::string& id : base) add(id);
  for (const std::string& id : f.givenIds) add(id);
  for (const ExtensionFacts& e : f.extensions) {
    if (e.namesHost) add(e.id);
  }
  if (ids.empty()) ids = f.builtInIds;
  return ids;
}

std::optional<Repair> registrationOf(const BrowserFacts& f, const std::vector<std::string>& ids,
                                     const std::optional<std::string>& executable) {
  if (ids.empty() || !f.registrationFolder || !f.site) return std::nullopt;
  if (!executable && !f.defaultHostAnswers) return std::nullopt;
  Repair r;
  r.browser = f.browser.name;
  (firefox(f) ? r.firefoxIds : r.chromiumIds) = ids;
  r.userDataDir = f.userDataDir;
  r.executable = executable;
  r.program = f.ctl;
  // Which installed extensions it lets in, and why: their own files name this host.
  std::unordered_set<std::string> allowed(ids.begin(), ids.end()), told;
  for (const ExtensionFacts& e : f.extensions) {
    if (!e.namesHost || !allowed.count(e.id) || !told.insert(e.id).second) continue;
    r.because += std::string(r.because.empty() ? "allowing " : "; ") + e.id + " (installed in " + e.profile +
                 ", whose files name " + kHostName + ")";
  }
  if (f.env.xdgConfigHome) r.environment.push_back("XDG_CONFIG_HOME=" + *f.env.xdgConfigHome);
  if (f.env.chromeConfigHome) r.environment.push_back("CHROME_CONFIG_HOME=" + *f.env.chromeConfigHome);
  const HostManifest m{kHostName, executable ? normalPath(*executable) : f.defaultExecutable, r.chromiumIds, r.firefoxIds};
  switch (f.site->kind) {
    case RegistrationSite::Kind::Nothing:
      return r;
    case RegistrationSite::Kind::NotAFile:
    case RegistrationSite::Kind::Unreadable:
      return std::nullopt;
    case RegistrationSite::Kind::File:
      break;
  }
  if (f.site->text == manifestText(f.browser, m)) return std::nullopt;
  // Never over another program's manifest whose program answers as something else.
  if (f.site->namesAnotherProgram) return std::nullopt;
  if (m.executable == f.defaultExecutable) {
    // As register's own plan has it (a host that moved, a link to nothing and a file of
    // ours that is not valid JSON it replaces unasked).
    if (f.site->leftAlone) return std::nullopt;
    r.replace = f.site->needsReplace;
    return r;
  }
  r.replace = !(f.site->executable && *f.site->executable == m.executable);
  return r;
}

Findings applyRules(const BrowserFacts& f, const std::vector<Verdict>& verdicts) {
  if (!lookedAt(f)) {
    return {finding(f, Level::Ok, "browser.installed", f.browser.name,
                    anyPresent(f) ? "not installed, and its only manifests are in folders it shares with other "
                                    "browsers: nothing to check"
                                  : "not installed and no manifest: nothing to check")};
  }
  Findings out;
  for (const BrowserRule& rule : kBrowserRules) {
    if (onlyTheRoute(f) && rule.apply != installedRule && rule.apply != sandboxRule && rule.apply != flatpakRule &&
        rule.apply != runningRule) {
      continue;
    }
    for (Finding& found : rule.apply(f)) {
      if (rule.apply != flatpakRule) proseIntoText(found);
      out.push_back(std::move(found));
    }
  }
  // The finding that explains a failure is an error.
  for (const Verdict& v : verdicts) {
    if (v.connects) continue;
    bool explained = false;
    for (Finding& found : out) {
      if (found.check == v.check && found.level == Level::Error) explained = true;
    }
    if (explained) continue;
    for (Finding& found : out) {
      if (found.check == v.check && found.level == Level::Warning) {
        found.level = Level::Error;
        explained = true;
        break;
      }
    }
    if (!explained) {
      out.push_back(finding(f, Level::Error, v.check, f.browser.name,
                            "the lookup ends without a manifest " + f.browser.name + " can use: it reports \"" +
                                v.message + "\""));
    }
  }
  return out;
}

}  // namespace tabbridge::ctl
