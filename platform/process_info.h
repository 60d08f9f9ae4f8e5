#pragma once

#include <cstdint>
#include <optional>

// What the tools of the host application's side learn about another process.
namespace tabbridge {

// Whether a process with this id exists (also one of another user's).
bool processExists(int pid);

// When the process with this id started, in nanoseconds since the Unix epoch, to within
// a clock tick; absent when there is no such process or its start cannot be read.
std::optional<std::int64_t> processStartTime(int pid);

// The last modification of the file at path, in nanoseconds since the Unix epoch;
// absent when it cannot be read.
std::optional<std::int64_t> fileModificationTime(const char* path);

}  // namespace tabbridge
