/*
 * Lists a folder through one directory stream, and examines or unlinks its entries relative to
 * that stream's descriptor. Once opened, the stream owns the descriptor, and the object owns the
 * stream until it is moved from or destroyed. A name from next() has to be used or copied before
 * next() is called again.
 */
#include "platform/folder_entries.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace tabbridge {

std::optional<FolderEntries> FolderEntries::open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    // close() may change errno, from which the caller learns why the open failed.
    const int error = errno;
    close(fd);
    errno = error;
    return std::nullopt;
  }
  return FolderEntries(dir);
}

const char* FolderEntries::next() {
  for (;;) {
    const dirent* entry = readdir(dir_);
    if (entry == nullptr) return nullptr;
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) return entry->d_name;
  }
}

int FolderEntries::descriptor() const { return dirfd(dir_); }

EntryKind FolderEntries::kindOf(const char* name) const {
  struct stat status {};
  if (fstatat(descriptor(), name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? EntryKind::Missing : EntryKind::Other;
  }
  return S_ISREG(status.st_mode) && status.st_uid == geteuid() ? EntryKind::OwnRegularFile : EntryKind::Other;
}

// Without flags unlinkat refuses a directory, so a folder entry gives false.
bool FolderEntries::remove(const char* name) const { return unlinkat(descriptor(), name, 0) == 0; }

// The source is left with null, so the stream is closed only once.
FolderEntries::FolderEntries(FolderEntries&& other) noexcept : dir_(std::exchange(other.dir_, nullptr)) {}

FolderEntries& FolderEntries::operator=(FolderEntries&& other) noexcept {
  if (this != &other) {
    if (dir_ != nullptr) closedir(dir_);
    dir_ = std::exchange(other.dir_, nullptr);
  }
  return *this;
}

FolderEntries::~FolderEntries() {
  if (dir_ != nullptr) closedir(dir_);
}

}  // namespace tabbridge
