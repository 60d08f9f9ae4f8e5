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

// The user id that owns the item at path itself (a link, not what it leads to); absent
// when there is nothing there or it cannot be looked at.
std::optional<unsigned> itemOwner(const std::string& path);

// The effective user id of this process.
unsigned currentUserId();

}  // namespace tabbridge
