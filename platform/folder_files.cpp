/*
 * Walks a folder tree depth first, reads the wanted regular files into one reused buffer and hands
 * each to the visitor. The bounds and running totals sit in one Walk shared by all levels of the
 * recursion, so they limit the tree as a whole. Stopped and OverBounds travel up through the
 * levels and end the walk, while a subfolder or file that cannot be read is passed over.
 */
#include "platform/folder_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <new>
#include <string>

namespace tabbridge {

namespace {

struct Walk {
  const FileBounds& bounds;
  const FileWanted& wanted;
  const FileVisitor& visit;
  std::size_t entries = 0;
  std::size_t bytes = 0;
  std::string buffer;
};

// The bytes of the regular file fd, up to limit; false when it cannot be read.
bool readUpTo(int fd, std::size_t limit, std::string& out) {
  out.clear();
  try {
    out.resize(limit);
  } catch (const std::bad_alloc&) {
    return false;
  }
  std::size_t used = 0;
  while (used < limit) {
    ssize_t n = read(fd, out.data() + used, limit - used);
    if (n > 0) {
      used += static_cast<std::size_t>(n);
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      return false;
    }
  }
  out.resize(used);
  return true;
}

// Takes ownership of folder: closedir closes it at the end, or close does when no stream can be
// made.
FilesRead walkFolder(Walk& w, int folder, const std::string& prefix, std::size_t depth) {
  DIR* dir = fdopendir(folder);
  if (!dir) {
    close(folder);
    return FilesRead::Unreadable;
  }
  FilesRead result = FilesRead::Done;
  while (result == FilesRead::Done) {
    const dirent* entry = readdir(dir);
    if (!entry) break;
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (++w.entries > w.bounds.entries) {
      result = FilesRead::OverBounds;
      break;
    }
    const std::string path = prefix.empty() ? std::string(name) : prefix + "/" + std::string(name);
    struct stat info {};
    // Looked at before it is opened, so that no device or FIFO is ever opened.
    if (fstatat(dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const bool isFolder = S_ISDIR(info.st_mode);
    // wanted is asked about regular files only, so a folder is entered whatever its name.
    if (!isFolder && (!S_ISREG(info.st_mode) || !w.wanted(path))) continue;
    // The top folder has depth 0: with a bound of 2, "1" and "1/2" are entered and "1/2/3" gives
    // OverBounds.
    if (isFolder && depth >= w.bounds.depth) {
      result = FilesRead::OverBounds;
      break;
    }
    if (!isFolder && w.bytes >= w.bounds.totalBytes) {
      result = FilesRead::OverBounds;
      break;
    }
    // O_NOFOLLOW: a link put there since the look may point anywhere on the disk.
    int fd = openat(dirfd(dir), entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) continue;
    struct stat opened {};
    if (fstat(fd, &opened) != 0 || (opened.st_mode & S_IFMT) != (info.st_mode & S_IFMT)) {
      close(fd);
      continue;
    }
    if (isFolder) {
      const FilesRead below = walkFolder(w, fd, path, depth + 1);
      if (below == FilesRead::Stopped || below == FilesRead::OverBounds) result = below;
      continue;
    }
    // The check above keeps this subtraction from wrapping. With totalBytes 30 and 25 already
    // read, the next file gives at most 5 bytes.
    const bool read = readUpTo(fd, std::min(w.bounds.fileBytes, w.bounds.totalBytes - w.bytes), w.buffer);
    close(fd);
    if (!read) continue;
    w.bytes += w.buffer.size();
    // The bytes are a view of the shared buffer, which the next file overwrites, so a visitor must
    // copy what it keeps.
    if (!w.visit(path, w.buffer)) result = FilesRead::Stopped;
  }
  closedir(dir);
  return result;
}

}  // namespace

FilesRead readFolderFiles(const std::string& path, const FileBounds& bounds, const FileWanted& wanted,
                          const FileVisitor& visit) {
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return FilesRead::Unreadable;
  Walk w{bounds, wanted, visit, 0, 0, {}};
  return walkFolder(w, fd, "", 0);
}

}  // namespace tabbridge
