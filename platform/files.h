#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tabbridge {

// A file's bytes. The memory is not zero-filled before the read fills it: a command
// file may run to hundreds of megabytes and is read again every second.
class FileBytes {
 public:
  std::string_view view() const { return {data_.get(), size_}; }
  std::size_t size() const { return size_; }
  friend bool operator==(const FileBytes& a, const FileBytes& b) { return a.view() == b.view(); }

 private:
  friend std::optional<FileBytes> readFileBytes(const std::string& path);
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

// Replaces the whole content of path so that a reader finds either the previous
// content or the new one, complete. A new file gets mode 0600. On failure the file
// keeps its previous content, no temporary file is left behind, and errno tells why.
bool writeFileAtomically(const std::string& path, std::string_view bytes);

// Removes the item at path (a directory with everything in it; a link itself, never
// what it points to). False when nothing could be removed, e.g. there was nothing.
bool removeItem(const std::string& path);

// Creates the directory at path with every missing parent. False on failure, with
// errno telling why.
bool createDirectories(const std::string& path);

}  // namespace tabbridge
