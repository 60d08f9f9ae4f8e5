#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

// Other processes, as the tools of the host application's side learn about them.
namespace tabbridge {

// Whether a process with this id exists (also one of another user's).
bool processExists(int pid);

// When the process with this id started, in nanoseconds since the Unix epoch, to within
// a clock tick; absent when there is no such process or its start cannot be read.
std::optional<std::int64_t> processStartTime(int pid);

// Whether the program that the process with this id runs carries an ELF note of this
// name and type, read from the executable the kernel holds for it (renamed, copied or
// replaced on disk since, it is still that file). False when there is no such process
// or it runs no ELF program of this machine's word size, as a kernel thread or a zombie
// runs none; absent when the executable cannot be looked at, and then errno tells why
// (EACCES: this process may not, as for another account's process).
std::optional<bool> processProgramHasNote(int pid, std::string_view name, std::uint32_t type);

// The user ids (real, effective, saved and file system) of the process with this id;
// empty when there is no such process or its status cannot be read, and then errno tells why.
std::vector<std::uint32_t> processUserIds(int pid);

}  // namespace tabbridge
