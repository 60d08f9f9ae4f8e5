#pragma once

#include <dirent.h>

#include <optional>
#include <string>

namespace tabbridge {

// What an entry of a folder is, its name not followed if it is a link.
enum class EntryKind {
  Missing,
  OwnRegularFile,  // a regular file of this process's effective user
  Other,           // a link, a folder, another user's file, anything else
};

// A folder opened once, its entries read a few at a time, and what is done to them by
// name relative to that folder, so that a folder renamed or replaced above it meanwhile
// does not move the work elsewhere.
class FolderEntries {
 public:
  // Absent when the folder cannot be opened, with errno telling why.
  static std::optional<FolderEntries> open(const std::string& path);

  // The next entry's name, valid until the next call; nullptr at the end or on a read
  // error. "." and ".." are skipped. Entries removed meanwhile may or may not come.
  const char* next();

  int descriptor() const;
  EntryKind kindOf(const char* name) const;
  // Removes the entry (a link itself, never what it leads to); false on failure.
  bool remove(const char* name) const;

  FolderEntries(FolderEntries&& other) noexcept;
  FolderEntries& operator=(FolderEntries&& other) noexcept;
  FolderEntries(const FolderEntries&) = delete;
  FolderEntries& operator=(const FolderEntries&) = delete;
  ~FolderEntries();

 private:
  explicit FolderEntries(DIR* dir) : dir_(dir) {}
  DIR* dir_ = nullptr;
};

}  // namespace tabbridge
