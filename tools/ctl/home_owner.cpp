#include "tools/ctl/home_owner.h"

#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "bridge/json.h"
#include "bridge/path_text.h"
#include "platform/account_switch.h"
#include "platform/file_location.h"
#include "platform/file_reads.h"
#include "platform/folder_access.h"
#include "tools/ctl/browser_table.h"
#include "tools/ctl/exchange_view.h"
#include "tools/ctl/manifest_recovery.h"
#include "tools/ctl/read_limits.h"
#include "tools/ctl/running_browsers.h"

namespace tabbridge::ctl {

namespace {

// The program a manifest names ("path"), when it is an absolute path; read as root, which
// changes nothing, and within what doctor reads of a manifest.
std::optional<std::string> programOfManifest(const std::string& manifest) {
  const FileSnapshot read = readFileSnapshot(manifest, kManifestReadLimit);
  if (read.outcome != FileSnapshot::Outcome::Read) return std::nullopt;
  const std::optional<json::Document> doc = json::parse(read.bytes);
  std::string program;
  if (!doc) {
    // register runs the program a broken manifest of ours names, to tell whether it is
    // a tab-bridge (manifest_recovery): that program counts as well.
    program = recoverManifest(read.bytes, "allowed_origins").path.value_or("");
  } else {
    if (doc->nodes[doc->root].kind != json::Kind::Object) return std::nullopt;
    const std::optional<std::uint32_t> path = json::findMember(*doc, doc->root, "path");
    if (!path || doc->nodes[*path].kind != json::Kind::String) return std::nullopt;
    program = std::string(doc->view(doc->nodes[*path].text()));
  }
  if (program.empty() || program[0] != '/') return std::nullopt;
  return program;
}

int refuse(const std::string& message) {
  std::fprintf(stderr, "tab-bridge-ctl: %s\n", message.c_str());
  return 2;
}

std::string described(const Account& account) {
  return account.name ? *account.name + " (uid " + std::to_string(account.user) + ")"
                      : "uid " + std::to_string(account.user) + " (no user name, group " +
                            std::to_string(account.group) + ", no other groups)";
}

std::string accountText(unsigned user) {
  if (std::optional<Account> account = accountWithUserId(user); account && account->name) {
    return *account->name + " (uid " + std::to_string(user) + ")";
  }
  return "uid " + std::to_string(user);
}

// "nobody (uid 65534) owns /home/x/.config", "every account can write to /srv/x (mode 0777)".
std::string reason(const PathChanger& c) {
  const std::string who = c.user ? accountText(*c.user) : std::string("every account");
  return who + (c.owns ? " owns " + c.entry : " can write to " + c.entry + " (" + c.mode + ")");
}

}  // namespace

std::vector<std::string> pathsTouched(const Verb& verb) {
  const Touches& t = verb.touches;
  const FolderEnvironment env = folderEnvironment();
  std::vector<std::string> paths = {env.home};
  for (const std::optional<std::string>& moved : {env.xdgConfigHome, env.chromeConfigHome}) {
    if (moved) paths.push_back(*moved);
  }
  paths.insert(paths.end(), t.paths.begin(), t.paths.end());
  const auto addBrowser = [&](const Browser& b, const FolderEnvironment& e, const std::optional<std::string>& profile) {
    for (const std::string& folder : configurationFolders(b, e)) paths.push_back(folder);
    for (const ManifestFolder& folder : manifestFolders(b, e, profile, t.systemRoot)) {
      std::vector<std::string> folders = folder.alternatives;
      folders.push_back(folder.path);
      for (const std::string& f : folders) {
        paths.push_back(f);
        for (const std::string& name : t.manifestNames) {
          const std::string manifest = appendingPathComponent(f, name);
          paths.push_back(manifest);
          if (!t.programsOfManifests) continue;
          if (std::optional<std::string> program = programOfManifest(manifest)) paths.push_back(*program);
        }
      }
    }
  };
  for (const Browser& b : t.browsers) addBrowser(b, env, t.userDataDir);
  if (t.runningBrowsers) {
    for (const RunningBrowser& r : runningBrowsers(t.browsers, env.home)) {
      const std::optional<Browser> b = findBrowserRow(t.browsers, r.browser);
      if (!b) continue;
      addBrowser(*b, r.env, r.userDataDir ? r.userDataDir : t.userDataDir);
      for (const std::optional<std::string>& folder : {r.userDataDir, r.firefoxProfile}) {
        if (folder) paths.push_back(*folder);
      }
    }
  }
  if (t.exchange) paths.push_back(exchangeDirectory());
  // Absolute, each once, in the order found.
  std::vector<std::string> listed;
  std::set<std::string> seen;
  for (const std::string& path : paths) {
    if (path.empty()) continue;
    const std::string absolute = fileLocationWithPath(path);
    if (seen.insert(absolute).second) listed.push_back(absolute);
  }
  return listed;
}

std::vector<Changer> judged(const std::vector<std::string>& paths) {
  std::vector<Changer> changers;
  for (const std::string& path : paths) {
    for (const PathChanger& c : whoCanChange(path)) changers.push_back(Changer{path, c});
  }
  return changers;
}

namespace {

// Nothing when root may go on as root; else the status to end with.
std::optional<int> workAsTheOneWhoCanChangeIt(const Verb& verb) {
  if (!runningAsRoot()) return std::nullopt;
  const std::vector<Changer> changers = judged(pathsTouched(verb));
  if (changers.empty()) return std::nullopt;
  // One reason for each account (the first found), every account's last.
  std::map<unsigned, const Changer*> byUser;
  const Changer* anyone = nullptr;
  for (const Changer& c : changers) {
    if (!c.changer.user) {
      if (anyone == nullptr) anyone = &c;
    } else {
      byUser.try_emplace(*c.changer.user, &c);
    }
  }
  if (anyone != nullptr || byUser.size() > 1) {
    std::string why;
    for (const auto& [user, c] : byUser) why += "\n  " + c->path + ": " + reason(c->changer);
    if (anyone != nullptr) why += "\n  " + anyone->path + ": " + reason(anyone->changer);
    std::fprintf(stderr,
                 "tab-bridge-ctl: running as root, the paths this command touches can be changed by %s; "
                 "nothing done: run it as the account whose files these are, with paths of that account "
                 "alone:%s\n",
                 anyone != nullptr ? "every account" : "more than one account", why.c_str());
    return 2;
  }
  const Changer& first = *byUser.begin()->second;
  const unsigned user = byUser.begin()->first;
  std::optional<Account> account = accountWithUserId(user);
  // An id without a user database entry (a container's bind mount): the group the
  // system gives ids it knows nothing of, and no other; never the group of a folder,
  // which says nothing of the account.
  if (!account) account = Account{user, overflowGroupId(), std::nullopt};
  std::fprintf(stderr,
               "tab-bridge-ctl: running as root in %s, which belongs to %s: working as that account, so that no "
               "link it plants there leads root elsewhere (%s)\n",
               first.path.c_str(), described(*account).c_str(), reason(first.changer).c_str());
  std::fflush(stderr);
  if (std::optional<std::string> why = becomeAccount(*account)) {
    return refuse("cannot work as " + described(*account) + ": " + *why + "; nothing done");
  }
  return std::nullopt;
}

}  // namespace

int runVerb(const Verb& verb) {
  if (verb.status) return *verb.status;
  if (std::optional<int> status = workAsTheOneWhoCanChangeIt(verb)) return *status;
  return verb.work();
}

}  // namespace tabbridge::ctl
