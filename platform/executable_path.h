#pragma once

#include <cstddef>
#include <string>

// Where the executables of this process and of its parent are.
namespace tabbridge {

// Writes the executable path of the parent process into buf, NUL-terminated, and
// returns its length. Returns 0 ("no path") when it cannot be read or does not fit
// in size bytes together with its NUL.
// A buffer, not a string: the host keeps this path in its process-state buffer `buf`.
int parentExecutablePath(char* buf, std::size_t size);

// The path of this program's own executable; empty when it cannot be read.
std::string ownExecutablePath();

}  // namespace tabbridge
