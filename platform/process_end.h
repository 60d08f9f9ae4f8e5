#pragma once

#include <optional>

namespace tabbridge {

// Tells, without polling, when another process (not only a child) ends: descriptor()
// becomes readable then. The handle stays on the process it was opened for, even if
// its id is later reused.
class ProcessEndWatch {
 public:
  // Absent when there is no process with this id (it has ended) or the system cannot
  // watch one (Linux before 5.3), and on any other failure, e.g. out of descriptors;
  // errno tells which.
  static std::optional<ProcessEndWatch> open(int pid);
  // Whether errno, after open failed, says that there is no such process (any more).
  static bool noSuchProcess(int error);
  // Whether this system can watch a process's end at all.
  static bool supported();

  ProcessEndWatch(ProcessEndWatch&& other) noexcept;
  ProcessEndWatch& operator=(ProcessEndWatch&& other) noexcept;
  ProcessEndWatch(const ProcessEndWatch&) = delete;
  ProcessEndWatch& operator=(const ProcessEndWatch&) = delete;
  ~ProcessEndWatch();

  int descriptor() const { return fd_; }

 private:
  explicit ProcessEndWatch(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace tabbridge
