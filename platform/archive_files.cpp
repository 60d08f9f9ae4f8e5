/*
 * Goes through a zip archive entry by entry and hands the caller the wanted regular files, each
 * cut to the bounds. Both entry points prepare a reader, over a descriptor or over memory, and
 * pass it to readEntries, which holds the one loop. A single buffer serves every file, so the
 * bytes a visitor gets last only for that call.
 */
#include "platform/archive_files.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <new>

namespace tabbridge {

namespace {

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
using Archive = std::unique_ptr<archive, ArchiveFree>;

// A name inside the archive, never one that would lead out of it when unpacked.
bool staysInside(std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  while (!name.empty()) {
    const std::size_t slash = name.find('/');
    const std::string_view component = name.substr(0, slash);
    // Whole components are compared: "js/..two.js" passes, while "js/../up.js" is refused at its
    // second component.
    if (component == "..") return false;
    name.remove_prefix(slash == std::string_view::npos ? name.size() : slash + 1);
  }
  return true;
}

// Only zip: an .xpi is one, and no other reader of libarchive's meets these bytes.
Archive zipReader() {
  Archive a(archive_read_new());
  if (a && archive_read_support_format_zip(a.get()) != ARCHIVE_OK) a.reset();
  return a;
}

FilesRead readEntries(archive* a, const FileBounds& bounds, const FileWanted& wanted, const FileVisitor& visit) {
  std::string buffer;
  std::size_t entries = 0;
  std::size_t total = 0;
  bool anyEntry = false;
  for (;;) {
    archive_entry* entry = nullptr;
    const int status = archive_read_next_header(a, &entry);
    if (status == ARCHIVE_EOF) return FilesRead::Done;
    // A warning still yields a usable entry. Once an entry has been read, a broken header ends the
    // reading as Done, so files already visited stand.
    if (status != ARCHIVE_OK && status != ARCHIVE_WARN) return anyEntry ? FilesRead::Done : FilesRead::Unreadable;
    anyEntry = true;
    if (++entries > bounds.entries) return FilesRead::OverBounds;
    const char* rawName = archive_entry_pathname(entry);
    if (!rawName || archive_entry_filetype(entry) != AE_IFREG) continue;
    const std::string_view name = rawName;
    if (!staysInside(name) || !wanted(name)) continue;
    if (total >= bounds.totalBytes) return FilesRead::OverBounds;
    // With bounds of 1000 a file and 1003 in all, a first file of 1000 bytes leaves the second
    // min(1000, 3) = 3. The check above keeps the subtraction from wrapping.
    const std::size_t limit = std::min(bounds.fileBytes, bounds.totalBytes - total);
    try {
      buffer.resize(limit);
    } catch (const std::bad_alloc&) {
      return FilesRead::OverBounds;
    }
    // The entry's recorded size may lie: what counts is what comes out, read up to limit.
    std::size_t used = 0;
    bool damaged = false;
    while (used < limit) {
      const la_ssize_t n = archive_read_data(a, buffer.data() + used, limit - used);
      if (n == 0) break;
      if (n < 0) {
        damaged = true;
        break;
      }
      used += static_cast<std::size_t>(n);
    }
    // A damaged file is dropped whole: visit gets no part of it.
    if (damaged) return FilesRead::Done;
    buffer.resize(used);
    total += used;
    if (!visit(name, buffer)) return FilesRead::Stopped;
  }
}

}  // namespace

FilesRead readArchiveFiles(const std::string& path, const FileBounds& bounds, const FileWanted& wanted,
                           const FileVisitor& visit) {
  // O_NONBLOCK keeps the open of a pipe from waiting for a writer; the fstat check then turns the
  // pipe away.
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return FilesRead::Unreadable;
  struct stat info {};
  Archive a = zipReader();
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || !a ||
      archive_read_open_fd(a.get(), fd, 64 * 1024) != ARCHIVE_OK) {
    close(fd);
    return FilesRead::Unreadable;
  }
  const FilesRead result = readEntries(a.get(), bounds, wanted, visit);
  a.reset();
  // libarchive does not close a descriptor it was handed.
  close(fd);
  return result;
}

FilesRead readArchiveBytes(std::string_view archive, const FileBounds& bounds, const FileWanted& wanted,
                           const FileVisitor& visit) {
  Archive a = zipReader();
  // The reader works on the caller's bytes without a copy, so they must stay in place until
  // readEntries returns.
  if (!a || archive_read_open_memory(a.get(), archive.data(), archive.size()) != ARCHIVE_OK) {
    return FilesRead::Unreadable;
  }
  return readEntries(a.get(), bounds, wanted, visit);
}

}  // namespace tabbridge
