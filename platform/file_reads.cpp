#include "platform/file_reads.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "platform/nanoseconds.h"

namespace tabbridge {

namespace {

// No frame can carry 4 GiB, so nothing that large is worth holding in memory.
constexpr std::uint64_t kReadLimit = std::uint64_t{1} << 32;

// The bytes of the regular file at path, with its status from the same open.
std::optional<FileBytes> readRegularFile(const std::string& path, struct stat& info) {
  // O_NONBLOCK keeps the open from waiting for a writer when path is a FIFO, which the check below
  // then turns away.
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
      static_cast<std::uint64_t>(info.st_size) >= kReadLimit) {
    close(fd);
    return std::nullopt;
  }
  // One spare byte so that the read which meets end of file needs no new block.
  std::size_t capacity = static_cast<std::size_t>(info.st_size) + 1;
  // A failed allocation leaves data null, which skips the loop and ends as an absent result
  // instead of an exception.
  std::unique_ptr<char[]> data(new (std::nothrow) char[capacity]);
  std::size_t used = 0;
  while (data) {
    if (used == capacity) {
      // The file grew while we read it.
      if (capacity >= kReadLimit) break;
      std::size_t larger = std::min<std::uint64_t>(capacity * 2, kReadLimit);
      std::unique_ptr<char[]> grown(new (std::nothrow) char[larger]);
      if (grown) std::memcpy(grown.get(), data.get(), used);
      // If the larger block could not be had, this makes data null too, and the loop ends.
      data = std::move(grown);
      capacity = larger;
      continue;
    }
    ssize_t n = read(fd, data.get() + used, capacity - used);
    if (n > 0) {
      used += static_cast<std::size_t>(n);
    } else if (n == 0) {
      close(fd);
      if (used >= kReadLimit) return std::nullopt;
      return FileBytes(std::move(data), used);
    } else if (errno != EINTR) {
      break;
    }
  }
  close(fd);
  return std::nullopt;
}

}  // namespace

std::optional<FileBytes> readFileBytes(const std::string& path) {
  struct stat info {};
  return readRegularFile(path, info);
}

std::optional<std::string> readWholeFile(const std::string& path) {
  std::optional<FileBytes> bytes = readFileBytes(path);
  if (!bytes) return std::nullopt;
  return std::string(bytes->view());
}

// Absent means the file could not be examined; false means it was read or measured and differs.
std::optional<bool> fileHolds(const std::string& path, std::string_view bytes) {
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    return std::nullopt;
  }
  // Differing sizes settle the answer without reading anything.
  std::optional<bool> same = static_cast<std::uint64_t>(info.st_size) == bytes.size();
  char piece[64 * 1024];
  std::size_t used = 0;
  while (*same) {
    const ssize_t got = read(fd, piece, sizeof piece);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      same.reset();
      break;
    }
    if (got == 0) {
      // The file may have shrunk since fstat, so a match so far is not enough: every expected byte
      // must have been seen.
      same = used == bytes.size();
      break;
    }
    const std::size_t n = static_cast<std::size_t>(got);
    // The length is compared first, so that memcmp stays within bytes when the file has grown.
    same = n <= bytes.size() - used && std::memcmp(piece, bytes.data() + used, n) == 0;
    used += n;
  }
  close(fd);
  return same;
}

namespace {

constexpr std::uint64_t kFnvPrime = 1099511628211ull;

// Eight bytes at a time, as a byte at a time costs eight times as much; the bytes after
// the last whole word count one by one.
std::uint64_t hashed(std::uint64_t hash, const char* bytes, std::size_t size) {
  std::size_t i = 0;
  for (std::uint64_t word = 0; i + 8 <= size; i += 8) {
    std::memcpy(&word, bytes + i, 8);
    hash = (hash ^ word) * kFnvPrime;
  }
  for (; i < size; ++i) hash = (hash ^ static_cast<unsigned char>(bytes[i])) * kFnvPrime;
  return hash;
}

// Reads up to size bytes at offset into to; how many were read, or -1 with errno set.
ssize_t readPiece(int fd, char* to, std::size_t size, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got = pread(fd, to + done, size - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -1;
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return static_cast<ssize_t>(done);
}

}  // namespace

std::optional<FileDigest> fileDigest(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  const bool statusRead = fstat(fd, &info) == 0;
  if (!statusRead || !S_ISREG(info.st_mode)) {
    const int error = statusRead ? 0 : errno;
    close(fd);
    errno = error;
    return std::nullopt;
  }
  const std::uint64_t size = static_cast<std::uint64_t>(info.st_size);
  FileDigest digest{size, 14695981039346656037ull, info.st_dev, info.st_ino, nanoseconds(info.st_mtim)};
  constexpr std::uint64_t kEnd = 64 * 1024, kMiddle = 4 * 1024;
  constexpr int kMiddlePieces = 16;
  // The pieces in order of their offsets, each {offset, length}; they may overlap in a
  // small file, which only hashes some bytes twice.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> pieces = {{0, std::min(size, kEnd)}};
  if (size > kEnd) {
    for (int k = 1; k <= kMiddlePieces; ++k) pieces.emplace_back(size / (kMiddlePieces + 1) * k, kMiddle);
    // Started on a word, so that a size that is no whole number of words leaves bytes
    // after the last word: they are the file's very last ones, and count too.
    const std::uint64_t last = (size - kEnd) / 8 * 8;
    pieces.emplace_back(last, size - last);
  }
  static_assert(kEnd + 8 >= kMiddle);
  char piece[kEnd + 8];
  for (const auto& [offset, length] : pieces) {
    const ssize_t got = readPiece(fd, piece, static_cast<std::size_t>(std::min<std::uint64_t>(length, sizeof piece)),
                                  offset);
    if (got < 0) {
      const int error = errno;
      close(fd);
      errno = error;
      return std::nullopt;
    }
    digest.hash = hashed(digest.hash, piece, static_cast<std::size_t>(got));
  }
  close(fd);
  return digest;
}

FileSnapshot readFileSnapshot(const std::string& path, std::size_t limit) {
  FileSnapshot snapshot;
  // Keeps whatever version and owner were already filled in.
  auto failed = [&](int error) {
    snapshot.outcome = FileSnapshot::Outcome::Failed;
    snapshot.error = error;
    return snapshot;
  };
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    // A path whose folder is gone or is no folder names no file either.
    if (errno == ENOENT || errno == ENOTDIR) return snapshot;
    return failed(errno);
  }
  struct stat info {};
  if (fstat(fd, &info) != 0) {
    const int error = errno;
    close(fd);
    return failed(error);
  }
  // Filled in before the checks below, so files that are too large or not regular still report
  // version and owner.
  snapshot.version = FileVersion{info.st_dev, info.st_ino, nanoseconds(info.st_mtim), info.st_size};
  snapshot.owner = info.st_uid;
  if (!S_ISREG(info.st_mode)) {
    close(fd);
    return snapshot;
  }
  if (static_cast<std::uint64_t>(info.st_size) > limit) {
    close(fd);
    snapshot.outcome = FileSnapshot::Outcome::TooLarge;
    return snapshot;
  }
  // One byte more than the limit: reading it shows that the file has grown past it.
  std::string bytes;
  try {
    bytes.resize(std::min<std::size_t>(static_cast<std::size_t>(info.st_size), limit) + 1);
  } catch (const std::bad_alloc&) {
    close(fd);
    return failed(ENOMEM);
  }
  std::size_t used = 0;
  for (;;) {
    // With a limit of 100 and a file of 10 bytes at fstat, the buffer starts at 11 and grows to
    // 22, 44, 88 and 101. Once all 101 are used, the file is over the limit and reading stops.
    if (used == bytes.size()) {
      if (used > limit) break;
      // The file grew while we read it.
      try {
        bytes.resize(std::min(limit + 1, bytes.size() * 2));
      } catch (const std::bad_alloc&) {
        close(fd);
        return failed(ENOMEM);
      }
    }
    ssize_t n = read(fd, bytes.data() + used, bytes.size() - used);
    if (n > 0) {
      used += static_cast<std::size_t>(n);
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      const int error = errno;
      close(fd);
      return failed(error);
    }
  }
  close(fd);
  if (used > limit) {
    snapshot.outcome = FileSnapshot::Outcome::TooLarge;
    // The size from fstat was within the limit, so it is replaced by the count read, one more than
    // the limit.
    snapshot.version.size = static_cast<std::int64_t>(used);
    return snapshot;
  }
  // Cuts off the spare byte, and more if the file shrank.
  bytes.resize(used);
  snapshot.bytes = std::move(bytes);
  snapshot.outcome = FileSnapshot::Outcome::Read;
  return snapshot;
}

std::optional<std::int64_t> fileModificationTime(const char* path) {
  struct stat info {};
  // stat follows links, so this is the time of the target.
  if (stat(path, &info) != 0) return std::nullopt;
  return nanoseconds(info.st_mtim);
}

std::optional<std::uint32_t> fileOwner(const char* path) {
  struct stat info {};
  if (stat(path, &info) != 0) return std::nullopt;
  return info.st_uid;
}

}  // namespace tabbridge
