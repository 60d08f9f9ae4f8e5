/*
 * Turns a root process into another account, with no way back. becomeAccount sets the groups, then
 * the group ids, then the user ids, reads the ids back and tries to regain root. The first step to
 * fail returns its text at once and undoes nothing.
 */
#include "platform/account_switch.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace tabbridge {

namespace {

// Must follow the failed call directly, before anything else can change errno.
std::string failed(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

std::optional<Account> accountWithUserId(unsigned user) {
  const passwd* entry = getpwuid(user);
  if (entry == nullptr) return std::nullopt;
  // A later lookup may overwrite the entry, so the name is copied out.
  return Account{entry->pw_uid, entry->pw_gid, std::string(entry->pw_name)};
}

unsigned overflowGroupId() {
  unsigned id = 65534;
  if (std::FILE* file = std::fopen("/proc/sys/kernel/overflowgid", "re")) {
    if (std::fscanf(file, "%u", &id) != 1) id = 65534;
    std::fclose(file);
  }
  return id;
}

bool runningAsRoot() { return geteuid() == 0; }

std::optional<std::string> becomeAccount(const Account& account) {
  // Groups first: once the user id has changed, the right to change them is gone.
  if (account.name) {
    if (initgroups(account.name->c_str(), account.group) != 0) {
      return failed("cannot take on the groups of " + *account.name);
    }
  } else if (setgroups(0, nullptr) != 0) {
    return failed("cannot drop root's supplementary groups");
  }
  // All three ids are set, since a saved id left at root would let the process switch back.
  if (setresgid(account.group, account.group, account.group) != 0) {
    return failed("cannot change the group id to " + std::to_string(account.group));
  }
  if (setresuid(account.user, account.user, account.user) != 0) {
    return failed("cannot change the user id to " + std::to_string(account.user));
  }
  uid_t ruid, euid, suid;
  gid_t rgid, egid, sgid;
  if (getresuid(&ruid, &euid, &suid) != 0 || getresgid(&rgid, &egid, &sgid) != 0) {
    return failed("cannot read back the ids");
  }
  if (ruid != account.user || euid != account.user || suid != account.user || rgid != account.group ||
      egid != account.group || sgid != account.group) {
    return "the ids did not all change";
  }
  // Kept capabilities (a securebits setting) or a user namespace could still allow it.
  if (account.user != 0 && (setuid(0) == 0 || seteuid(0) == 0)) return "root's user id could be taken back";
  // A target group of 0 skips the probe, which would succeed there with nothing wrong.
  if (account.group != 0 && (setgid(0) == 0 || setegid(0) == 0)) return "root's group id could be taken back";
  return std::nullopt;
}

}  // namespace tabbridge
