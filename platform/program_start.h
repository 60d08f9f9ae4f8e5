#pragma once

#include <optional>
#include <string>

// What the kernel checks of a program file before it runs it, each asked on its own,
// so that a tool can say which one stops a program (the folders on the way:
// firstUnsearchableFolder in platform/directories.h).
namespace tabbridge {

// Whether the file system that holds path is mounted noexec (statvfs, ST_NOEXEC): no
// program on it runs, whatever its mode. Absent when it cannot be told, and then errno
// tells why.
std::optional<bool> onNoexecMount(const std::string& path);

// The folder the file system that holds path is mounted at, as /proc/self/mountinfo
// lists it for this process's mount namespace; absent when it cannot be told.
std::optional<std::string> mountPointOf(const std::string& path);

// Whether the effective user may execute the file at path, as the kernel judges it for
// exec (the execute bits; on a noexec mount never).
bool effectiveUserMayExecute(const std::string& path);

}  // namespace tabbridge
