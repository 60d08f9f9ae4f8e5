#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

// Reading files: their bytes, and which version of a file was read.
namespace tabbridge {

// A file's bytes. The memory is not zero-filled before the read fills it: a command
// file may run to hundreds of megabytes and is read again every second.
class FileBytes {
 public:
  FileBytes(std::unique_ptr<char[]> data, std::size_t size) : data_(std::move(data)), size_(size) {}
  std::string_view view() const { return {data_.get(), size_}; }
  std::size_t size() const { return size_; }
  friend bool operator==(const FileBytes& a, const FileBytes& b) { return a.view() == b.view(); }

 private:
  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
};

// Every byte of the regular file at path, read until end of file. Never blocks: a
// FIFO, device, directory or socket at path is a failed read, as is a file of 4 GiB
// or more. Absent on any failure, running out of memory included (nothing is thrown);
// an empty file gives an empty result.
std::optional<FileBytes> readFileBytes(const std::string& path);

// The same bytes as a string, for callers that read small files.
std::optional<std::string> readWholeFile(const std::string& path);

// Whether the regular file at path holds exactly bytes, read a piece at a time so that
// the file is never in memory whole beside them. Never blocks, as readFileBytes; absent
// when there is no regular file there or it cannot be read.
std::optional<bool> fileHolds(const std::string& path, std::string_view bytes);

// What tells one version of a large file from another without reading it all: which
// file it is, its size and modification time, and a 64-bit hash (FNV-1a, eight bytes at
// a time, the bytes after the last whole word one by one) of a bounded sample of its
// bytes: its first and last 64 KiB and sixteen pieces of 4 KiB between them. A file
// replaced by rename is a new file, one written in place has a new time or size, and a
// change in the sample is new even when the time was set back.
struct FileDigest {
  std::uint64_t size = 0;
  std::uint64_t hash = 0;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t modified = 0;  // ns since the Unix epoch
  bool operator==(const FileDigest&) const = default;
};

// The digest of the regular file at path: at most 192 KiB read, whatever the file's
// size (a sparse file of 64 GiB costs what a small one does). Never blocks, as
// readFileBytes; absent when there is no regular file there or it cannot be read, and
// then errno tells why.
std::optional<FileDigest> fileDigest(const std::string& path);

// The last modification of the file at path, in nanoseconds since the Unix epoch;
// absent when it cannot be read.
std::optional<std::int64_t> fileModificationTime(const char* path);

// The user id that owns the file at path; absent when it cannot be read.
std::optional<std::uint32_t> fileOwner(const char* path);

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
  enum class Outcome {
    Read,      // bytes holds the whole file
    Missing,   // no regular file at path
    TooLarge,  // more than the limit: version tells its size, bytes is empty
    Failed,    // there may be a file, but it could not be read; error holds errno
  };
  Outcome outcome = Outcome::Missing;
  std::string bytes;
  FileVersion version;
  std::uint32_t owner = 0;  // the user id that owns the file
  int error = 0;
};

// The bytes of the regular file at path with the version (modification time included)
// of that very file, all taken from one open of it. Never holds more than limit bytes, nor
// blocks; a file that grows past limit while it is read is TooLarge. Running out of
// descriptors or memory is Failed, never Missing.
FileSnapshot readFileSnapshot(const std::string& path, std::size_t limit);

}  // namespace tabbridge
