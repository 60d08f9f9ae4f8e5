#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tabbridge {

// Every byte of the regular file at path, read until end of file. Never blocks: a
// FIFO, device, directory or socket at path is a failed read, as is a file of 4 GiB
// or more. Absent on any failure; an empty file gives an empty string.
std::optional<std::string> readWholeFile(const std::string& path);

// Which file a path named when it was read, and which version of it: a file replaced by
// rename is a new file, and one written in place has a new modification time. (Not the
// status change time: a rename sets it on the file just after its new name is visible.)
struct FileVersion {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t modified = 0;  // ns since the Unix epoch
  std::int64_t size = 0;
  bool operator==(const FileVersion&) const = default;
};

struct FileSnapshot {
  std::string bytes;
  FileVersion version;
  std::int64_t modified = 0;  // ns since the Unix epoch
};

// As readWholeFile, with the version and modification time of the very file whose bytes
// were read, all taken from one open of it.
std::optional<FileSnapshot> readFileSnapshot(const std::string& path);

// Replaces the whole content of path so that a reader finds either the previous
// content or the new one, complete. A new file gets mode 0600. On failure the file
// keeps its previous content and no temporary file is left behind.
bool writeFileAtomically(const std::string& path, std::string_view bytes);

// Removes the item at path (a directory with everything in it; a link itself, never
// what it points to). False when nothing could be removed, e.g. there was nothing.
bool removeItem(const std::string& path);

// Creates the directory at path with every missing parent. False on failure.
bool createDirectories(const std::string& path);

}  // namespace tabbridge
