#pragma once

#include <optional>
#include <string>
#include <vector>

// Who may change what a folder holds.
namespace tabbridge {

struct FolderAccess {
  unsigned owner = 0;     // user id
  std::string ownerName;  // the owner's user name; the id as text when it has none
  unsigned mode = 0;      // permission bits, 07777
  std::string groupName;  // the folder's group; the id as text when it has none
  // Someone other than the owner is in the folder's group: as a member listed for it,
  // or with it as their primary group.
  bool groupHasOthers = false;
};

// The folder at path, links followed; absent when it cannot be looked at.
std::optional<FolderAccess> folderAccess(const std::string& path);

// The owner and group of the entry at path itself, a link not followed.
struct EntryOwner {
  unsigned user = 0;
  unsigned group = 0;
};
// Absent when there is no such entry or it cannot be looked at.
std::optional<EntryOwner> entryOwner(const std::string& path);

// Whether the entry at path itself (a link, not what it leads to) belongs to this
// process's effective user; false when there is nothing there or it cannot be looked at.
bool ownedByCurrentUser(const std::string& path);

// The effective user id of this process.
unsigned currentUserId();

// Someone other than root who can change what a path leads to.
struct PathChanger {
  std::optional<unsigned> user;  // absent: every account (a component anyone may write to)
  std::string entry;             // the component that gives them the power
  bool owns = false;             // they own it; else they may write to it
  std::string mode;              // how they may write to it: "group staff, mode 2775", "mode 0777"
};

// Everyone but root who can change where path leads or what it holds, as OpenSSH's
// StrictModes asks: the owner of each component, from "/" down to path itself or to its
// nearest existing ancestor, and whoever may write to one (a group member for group
// write, every account for other write; a sticky folder gives no one but its own owner
// and an entry's owner power over an entry that exists). Links are followed one at a
// time: each link as named is judged, and then every component of where it leads. A
// component that cannot be looked at (a loop of links, a folder root cannot search) is
// judged as far as it can be; what cannot be looked at cannot be walked through
// either. path is absolute.
std::vector<PathChanger> whoCanChange(const std::string& path);

}  // namespace tabbridge
