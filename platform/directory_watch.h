#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tabbridge {

// What a directory watch has seen since it was last asked.
struct DirectoryChanges {
  std::vector<std::string> names;  // in order of the changes, repeats included
  // The kernel's queue ran over and changes were dropped: only a fresh look at the
  // whole directory tells what it holds now.
  bool overflow = false;
  // The directory was removed or moved away; the watch sees nothing more.
  bool directoryGone = false;
};

// Tells, without polling, when entries of one directory change. A readable
// descriptor() means changes are waiting.
class DirectoryWatch {
 public:
  enum class Watching {
    // Files that are completely written (closed after writing, or renamed in), renamed
    // out or removed. A file being created or written is not a change yet.
    Files,
    // Entries that appear (created or renamed in): how a missing folder comes to be.
    Entries,
  };

  // Absent when path is no directory that can be watched.
  static std::optional<DirectoryWatch> open(const std::string& path, Watching what);

  DirectoryWatch(DirectoryWatch&& other) noexcept;
  DirectoryWatch& operator=(DirectoryWatch&& other) noexcept;
  DirectoryWatch(const DirectoryWatch&) = delete;
  DirectoryWatch& operator=(const DirectoryWatch&) = delete;
  ~DirectoryWatch();

  int descriptor() const { return fd_; }
  const std::string& path() const { return path_; }

  // Everything waiting now; never blocks.
  DirectoryChanges take();

 private:
  DirectoryWatch(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
};

}  // namespace tabbridge
