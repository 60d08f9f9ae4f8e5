#include "platform/folder_access.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <deque>
#include <map>
#include <set>

namespace tabbridge {

namespace {

std::optional<std::string> userName(uid_t uid) {
  const passwd* user = getpwuid(uid);
  if (user == nullptr) return std::nullopt;
  // Copied, because the entry lies in static storage that the next lookup may overwrite.
  return std::string(user->pw_name);
}

// Whether a user other than owner is in the group gid.
bool groupHasOthers(gid_t gid, uid_t owner) {
  const std::optional<std::string> ownerName = userName(owner);
  if (const group* g = getgrgid(gid)) {
    for (char** member = g->gr_mem; member != nullptr && *member != nullptr; ++member) {
      // When the owner has no name, any listed member counts as someone else.
      if (!ownerName || *ownerName != *member) return true;
    }
  }
  bool found = false;
  // The member list need not name users who have the group as their primary one, so the whole user
  // database is walked as well, from its start.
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
  // Drops the file type and keeps the setuid, setgid and sticky bits: 041777 becomes 01777.
  access.mode = info.st_mode & 07777;
  const group* g = getgrgid(info.st_gid);
  // The name is taken before groupHasOthers calls getgrgid again, which may overwrite what g
  // points to.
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

namespace {

// The accounts other than root in group gid: its listed members and those whose primary
// group it is.
const std::vector<unsigned>& groupMembers(gid_t gid) {
  static std::map<gid_t, std::vector<unsigned>> known;
  auto [at, added] = known.try_emplace(gid);
  if (!added) return at->second;
  std::set<unsigned> members;
  if (const group* g = getgrgid(gid)) {
    std::vector<std::string> names;
    for (char** member = g->gr_mem; member != nullptr && *member != nullptr; ++member) names.emplace_back(*member);
    for (const std::string& name : names) {
      if (const passwd* user = getpwnam(name.c_str())) members.insert(user->pw_uid);
    }
  }
  setpwent();
  while (const passwd* user = getpwent()) {
    if (user->pw_gid == gid) members.insert(user->pw_uid);
  }
  endpwent();
  members.erase(0);
  at->second.assign(members.begin(), members.end());
  return at->second;
}

std::string groupText(gid_t gid) {
  const group* g = getgrgid(gid);
  return g != nullptr ? std::string(g->gr_name) : std::to_string(gid);
}

std::string modeText(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

struct Judge {
  std::vector<PathChanger> found;
  std::set<std::string> seen;  // "user entry" already said, so that a link walked twice is said once

  void add(std::optional<unsigned> user, const std::string& entry, bool owns, std::string mode) {
    if (user && *user == 0) return;
    const std::string key = (user ? std::to_string(*user) : "*") + " " + entry;
    if (seen.insert(key).second) found.push_back(PathChanger{user, entry, owns, std::move(mode)});
  }

  void owner(const std::string& entry, const struct stat& info) {
    add(info.st_uid, entry, true, "");
  }

  // Write to entry: to a folder, the power to replace what it holds; to a file, to change it.
  // A sticky folder's write gives none over an entry that exists (unless one owns it).
  void writers(const std::string& entry, const struct stat& info, bool stickyProtects) {
    if (S_ISLNK(info.st_mode)) return;
    if (stickyProtects && S_ISDIR(info.st_mode) && (info.st_mode & S_ISVTX)) return;
    if (info.st_mode & S_IWOTH) add(std::nullopt, entry, false, "mode " + modeText(info.st_mode));
    if (info.st_mode & S_IWGRP) {
      for (unsigned member : groupMembers(info.st_gid)) {
        add(member, entry, false, "group " + groupText(info.st_gid) + ", mode " + modeText(info.st_mode));
      }
    }
  }
};

std::deque<std::string> componentsOf(const std::string& path) {
  std::deque<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) parts.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

std::string parentOf(const std::string& folder) {
  const std::size_t slash = folder.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : folder.substr(0, slash);
}

std::string joined(const std::string& folder, const std::string& name) {
  return folder == "/" ? "/" + name : folder + "/" + name;
}

}  // namespace

std::vector<PathChanger> whoCanChange(const std::string& path) {
  Judge judge;
  // The folder reached so far, every link on the way resolved, and its status.
  std::string at = "/";
  struct stat here {};
  if (lstat("/", &here) != 0) return {};
  judge.owner(at, here);
  std::deque<std::string> rest = componentsOf(path);
  int linksLeft = 40;  // as the kernel's own limit
  while (true) {
    if (rest.empty()) {
      // The end of the path: whoever may write to it may change it, or what it holds.
      judge.writers(at, here, false);
      break;
    }
    const std::string name = rest.front();
    rest.pop_front();
    if (name == ".") continue;
    if (name == "..") {
      at = parentOf(at);
      if (lstat(at.c_str(), &here) != 0) break;
      continue;
    }
    const std::string next = joined(at, name);
    struct stat info {};
    if (lstat(next.c_str(), &info) != 0) {
      // What is not there yet anyone who may write to the folder can put there first.
      judge.writers(at, here, false);
      break;
    }
    judge.writers(at, here, true);
    judge.owner(next, info);
    if (S_ISLNK(info.st_mode)) {
      if (--linksLeft == 0) break;
      std::string target(static_cast<std::size_t>(info.st_size > 0 ? info.st_size : 0) + 256, '\0');
      const ssize_t length = readlink(next.c_str(), target.data(), target.size());
      if (length <= 0 || static_cast<std::size_t>(length) >= target.size()) break;
      target.resize(static_cast<std::size_t>(length));
      std::deque<std::string> through = componentsOf(target);
      rest.insert(rest.begin(), through.begin(), through.end());
      if (target[0] == '/') {
        at = "/";
        if (lstat("/", &here) != 0) break;
      }
      continue;
    }
    at = next;
    here = info;
    if (!rest.empty() && !S_ISDIR(info.st_mode)) {
      judge.writers(at, here, false);
      break;
    }
  }
  return judge.found;
}

}  // namespace tabbridge
