#include "platform/folder_access.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tabbridge {

namespace {

std::optional<std::string> userName(uid_t uid) {
  const passwd* user = getpwuid(uid);
  if (user == nullptr) return std::nullopt;
  return std::string(user->pw_name);
}

// Whether a user other than owner is in the group gid.
bool groupHasOthers(gid_t gid, uid_t owner) {
  const std::optional<std::string> ownerName = userName(owner);
  if (const group* g = getgrgid(gid)) {
    for (char** member = g->gr_mem; member != nullptr && *member != nullptr; ++member) {
      if (!ownerName || *ownerName != *member) return true;
    }
  }
  bool found = false;
  setpwent();
  while (const passwd* user = getpwent()) {
    if (user->pw_gid == gid && user->pw_uid != owner) {
      found = true;
      break;
    }
  }
  endpwent();
  return found;
}

}  // namespace

std::optional<FolderAccess> folderAccess(const std::string& path) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return std::nullopt;
  FolderAccess access;
  access.owner = info.st_uid;
  access.ownerName = userName(info.st_uid).value_or(std::to_string(info.st_uid));
  access.mode = info.st_mode & 07777;
  const group* g = getgrgid(info.st_gid);
  access.groupName = g != nullptr ? std::string(g->gr_name) : std::to_string(info.st_gid);
  access.groupHasOthers = groupHasOthers(info.st_gid, info.st_uid);
  return access;
}

std::optional<EntryOwner> entryOwner(const std::string& path) {
  struct stat info;
  if (lstat(path.c_str(), &info) != 0) return std::nullopt;
  return EntryOwner{info.st_uid, info.st_gid};
}

bool ownedByCurrentUser(const std::string& path) {
  std::optional<EntryOwner> owner = entryOwner(path);
  return owner && owner->user == geteuid();
}

unsigned currentUserId() { return geteuid(); }

std::string currentOwnerText() {
  const uid_t uid = geteuid();
  const passwd* user = getpwuid(uid);
  const gid_t gid = user != nullptr ? user->pw_gid : getegid();
  std::string text = user != nullptr ? std::string(user->pw_name) : std::to_string(uid);
  const group* g = getgrgid(gid);
  return text + ":" + (g != nullptr ? std::string(g->gr_name) : std::to_string(gid));
}

}  // namespace tabbridge
