#include "platform/other_processes.h"

#include <elf.h>
#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

#include "platform/file_reads.h"
#include "platform/nanoseconds.h"

namespace tabbridge {

bool processExists(int pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

std::optional<std::int64_t> processStartTime(int pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
  std::optional<std::string> stat = readWholeFile(path);
  if (!stat) return std::nullopt;
  // The command name in parentheses may hold spaces and ")"; the fields after the last
  // ")" are plain numbers, the start time (ticks since boot) the 20th of them.
  std::size_t close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  const char* p = stat->c_str() + close + 1;
  unsigned long long ticks = 0;
  for (int field = 3; field <= 22; ++field) {
    while (*p == ' ') ++p;
    if (*p == '\0') return std::nullopt;
    if (field == 22) {
      char* end = nullptr;
      errno = 0;
      ticks = std::strtoull(p, &end, 10);
      if (end == p || errno != 0) return std::nullopt;
      break;
    }
    while (*p != ' ' && *p != '\0') ++p;
  }
  long hertz = sysconf(_SC_CLK_TCK);
  if (hertz <= 0) return std::nullopt;
  // The boot time to the nanosecond, from the two clocks read side by side; /proc/stat's
  // btime is whole seconds only.
  timespec real{}, boot{};
  clock_gettime(CLOCK_REALTIME, &real);
  clock_gettime(CLOCK_BOOTTIME, &boot);
  const std::int64_t booted = nanoseconds(real) - nanoseconds(boot);
  return booted + static_cast<std::int64_t>(ticks / hertz) * kNanosecondsPerSecond +
         static_cast<std::int64_t>(ticks % hertz) * kNanosecondsPerSecond / hertz;
}

namespace {

// Reads exactly size bytes at offset; false on a short read or an error.
bool readAt(int fd, void* to, std::size_t size, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got = pread(fd, static_cast<char*>(to) + done, size - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

// Whether one of the note segments of the ELF file at fd holds the note. Bounded: the
// headers and notes of a program are a few kilobytes, and no more than this is read.
bool hasNote(int fd, std::string_view name, std::uint32_t type) {
  constexpr std::uint64_t kNotesRead = 64 * 1024;
  Elf64_Ehdr header{};
  if (!readAt(fd, &header, sizeof header, 0) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
      header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_phentsize != sizeof(Elf64_Phdr)) {
    return false;
  }
  std::uint64_t read = 0;
  for (unsigned i = 0; i < header.e_phnum && i < 256; ++i) {
    Elf64_Phdr segment{};
    if (!readAt(fd, &segment, sizeof segment, header.e_phoff + std::uint64_t{i} * sizeof segment)) return false;
    if (segment.p_type != PT_NOTE || segment.p_filesz > kNotesRead - read) continue;
    read += segment.p_filesz;
    std::string notes(segment.p_filesz, '\0');
    if (!readAt(fd, notes.data(), notes.size(), segment.p_offset)) return false;
    auto padded = [](std::uint64_t size) { return (size + 3) / 4 * 4; };
    for (std::uint64_t at = 0; at + sizeof(Elf64_Nhdr) <= notes.size();) {
      Elf64_Nhdr note{};
      std::memcpy(&note, notes.data() + at, sizeof note);
      const std::uint64_t nameAt = at + sizeof note;
      const std::uint64_t next = nameAt + padded(note.n_namesz) + padded(note.n_descsz);
      if (next > notes.size()) break;
      // The name as stored ends with a zero byte, counted in its size.
      if (note.n_type == type && note.n_namesz == name.size() + 1 &&
          std::string_view(notes.data() + nameAt, name.size()) == name && notes[nameAt + name.size()] == '\0') {
        return true;
      }
      at = next;
    }
  }
  return false;
}

}  // namespace

std::optional<bool> processProgramHasNote(int pid, std::string_view name, std::uint32_t type) {
  if (pid <= 0) return false;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/exe", pid);
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  // Gone, a zombie or a kernel thread: no program.
  if (fd < 0 && errno == ENOENT) return false;
  if (fd < 0) return std::nullopt;
  const bool found = hasNote(fd, name, type);
  close(fd);
  return found;
}

std::vector<std::uint32_t> processUserIds(int pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/status", pid);
  std::optional<std::string> status = readWholeFile(path);
  std::vector<std::uint32_t> ids;
  if (!status) return ids;
  const std::size_t at = status->find("\nUid:");
  if (at == std::string::npos) return ids;
  std::istringstream line(status->substr(at + 5, status->find('\n', at + 1) - at - 5));
  for (std::uint32_t id = 0; line >> id;) ids.push_back(id);
  return ids;
}

}  // namespace tabbridge
