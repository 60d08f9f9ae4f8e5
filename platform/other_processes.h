#pragma once

#include <cstdint>
#include <optional>

// Other processes, as the tools of the host application's side learn about them.
namespace tabbridge {

// Whether a process with this id exists (also one of another user's).
bool processExists(int pid);

// When the process with this id started, in nanoseconds since the Unix epoch, to within
// a clock tick; absent when there is no such process or its start cannot be read.
std::optional<std::int64_t> processStartTime(int pid);

}  // namespace tabbridge
