#pragma once

#include <optional>
#include <string>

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

// This process's effective user and its primary group as chown(1) takes them,
// "nobody:nogroup"; a user or group without a name is given by its id.
std::string currentOwnerText();

}  // namespace tabbridge
