#pragma once

#include <optional>
#include <string>

namespace tabbridge {

// Removes the item at path (a directory with everything in it; a link itself, never
// what it points to). False when nothing could be removed, e.g. there was nothing.
bool removeItem(const std::string& path);

// Creates the directory at path with every missing parent. False on failure, with
// errno telling why.
bool createDirectories(const std::string& path);

// Whether this process may add and remove entries in the folder at path (write and
// search permission), as the kernel judges it now for this process's real user: root
// passes unless the file system is read-only. False with errno telling why not.
bool mayChangeEntriesOf(const std::string& path);

// The first folder on the way to the item at path, from the top down, that this process
// may not search (look a name up in), as the kernel judges it now for its real user:
// root searches every folder. Absent when every folder on the way that exists can be
// searched. path is absolute.
std::optional<std::string> firstUnsearchableFolder(const std::string& path);

// What ends the walk up in nearestExistingAncestor.
enum class Existing {
  Folder,  // a folder, or a link to one
  Item,    // anything at all, a dangling link included
};

// Whether something of that kind is at path; false when it cannot be told (a folder on
// the way that cannot be searched).
bool exists(const std::string& path, Existing kind);

// The absolute path itself or, taking one component off at a time, the nearest path
// above it where something of that kind exists; the root when nothing does.
std::string nearestExistingAncestor(const std::string& path, Existing kind);

}  // namespace tabbridge
