#pragma once

#include <cstddef>

namespace tabbridge {

// Writes the executable path of the parent process into buf, NUL-terminated, and
// returns its length. Returns 0 ("no path") when it cannot be read or does not fit
// in size bytes together with its NUL.
int parentExecutablePath(char* buf, std::size_t size);

}  // namespace tabbridge
