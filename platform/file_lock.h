#pragma once

#include <chrono>
#include <optional>
#include <string>

// Locks that outlive no process. A flock belongs to an open file, and the kernel lets it
// go when the last descriptor of that file is closed: however the process ends, SIGKILL
// included, and in whatever pid namespace it ran. A lock file whose lock anyone can take
// therefore says that the process that held it is gone, where a pid says nothing about a
// process of another namespace.
namespace tabbridge {

// Makes the lock file at path (mode 0600, no link followed) or opens the one there, takes
// its lock, and keeps both until the process ends. While another holds the lock it waits
// up to patience: the only other holder is a remover, and it holds a gone process's lock
// only while it removes that process's files, the lock file last, after which a new one is
// made. False, with nothing held and errno telling why, when the file there is no regular
// file of this user, the lock was not had in time, or on any other failure.
bool holdLockFileForLife(const std::string& path, std::chrono::milliseconds patience);

// Removes the file of the lock that holdLockFileForLife holds, if any. The lock itself is
// kept until the process ends. Safe in a signal handler.
void removeHeldLockFile();

// The lock of a lock file in a folder, taken from a process that is gone; let go when
// this ends, so whatever it guards must be removed while it lives.
class TakenLock {
 public:
  // Absent unless the entry name of the folder (a descriptor) is a regular file of this
  // user, not a link, its lock is free, and the name still leads to the file locked once
  // the lock is had. Never waits.
  static std::optional<TakenLock> take(int folder, const char* name);

  TakenLock(TakenLock&& other) noexcept;
  TakenLock& operator=(TakenLock&&) = delete;
  TakenLock(const TakenLock&) = delete;
  TakenLock& operator=(const TakenLock&) = delete;
  ~TakenLock();

 private:
  explicit TakenLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace tabbridge
