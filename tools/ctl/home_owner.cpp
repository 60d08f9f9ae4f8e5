#include "tools/ctl/home_owner.h"

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/account_switch.h"
#include "platform/file_location.h"
#include "platform/folder_access.h"
#include "platform/home.h"

namespace tabbridge::ctl {

namespace {

// The entries from the first below "/" to path's own, as far as they exist: the deepest
// one that another account owns.
std::optional<EntryOwner> deepestOtherOwner(const std::string& path) {
  std::optional<EntryOwner> found;
  std::size_t end = 0;
  while (end != std::string::npos) {
    end = path.find('/', end + 1);
    const std::string prefix = path.substr(0, end);
    std::optional<EntryOwner> owner = entryOwner(prefix);
    if (!owner) break;
    if (owner->user != 0) found = owner;
  }
  return found;
}

struct HomeOwner {
  unsigned user = 0;
  unsigned group = 0;  // of the entry that gave the owner
  std::string folder;  // the folder judged, absolute
};

// The account that can change where path leads: the owner of the folder at path (or of
// its nearest existing ancestor, when it does not exist yet), links followed; when root
// owns that, the entry nearest to it on the way, as named or as the links resolve, that
// another account owns. Absent when root owns every one of them.
std::optional<HomeOwner> ownerOtherThanRoot(const std::string& path) {
  const std::string named = fileLocationWithPath(path);
  const std::string resolved = resolvingSymlinksInPath(named);
  // The folder as it resolves first: its own owner, or one above it that can move it.
  for (const std::string& way : {resolved, named}) {
    if (std::optional<EntryOwner> owner = deepestOtherOwner(way)) return HomeOwner{owner->user, owner->group, named};
  }
  return std::nullopt;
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

// Nothing when root may go on as root; else the status to end with.
std::optional<int> workAsOwner(const std::optional<std::string>& userDataDir) {
  if (!runningAsRoot()) return std::nullopt;
  std::vector<HomeOwner> owners;
  for (const std::optional<std::string>& folder : {std::optional<std::string>(homeDirectory()), userDataDir}) {
    if (!folder || folder->empty()) continue;
    if (std::optional<HomeOwner> owner = ownerOtherThanRoot(*folder)) owners.push_back(*owner);
  }
  if (owners.empty()) return std::nullopt;
  const HomeOwner& owner = owners.front();
  if (owners.size() == 2 && owners[1].user != owner.user) {
    return refuse("running as root, HOME " + owner.folder + " belongs to uid " + std::to_string(owner.user) +
                  " and --user-data-dir " + owners[1].folder + " to uid " + std::to_string(owners[1].user) +
                  ": run as the account whose files these are, or give a HOME of the same account");
  }
  std::optional<Account> account = accountWithUserId(owner.user);
  if (!account) {
    // A home without a user database entry (a container's bind mount): its own ids,
    // and no groups at all, never root's.
    if (owner.group == 0) {
      return refuse("running as root in " + owner.folder + ", which belongs to uid " + std::to_string(owner.user) +
                    ", an id without a user name, and to root's group: cannot tell which group to work as; run "
                    "as that user instead");
    }
    account = Account{owner.user, owner.group, std::nullopt};
  }
  std::fprintf(stderr,
               "tab-bridge-ctl: running as root in %s, which belongs to %s: working as that account, so that no "
               "link it plants there leads root elsewhere\n",
               owner.folder.c_str(), described(*account).c_str());
  std::fflush(stderr);
  if (std::optional<std::string> why = becomeAccount(*account)) {
    return refuse("cannot work as " + described(*account) + ": " + *why + "; nothing done");
  }
  return std::nullopt;
}

}  // namespace

int runVerb(const Verb& verb) {
  if (verb.status) return *verb.status;
  if (std::optional<int> status = workAsOwner(verb.userDataDir)) return *status;
  return verb.work();
}

}  // namespace tabbridge::ctl
