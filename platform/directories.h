#pragma once

#include <string>

namespace tabbridge {

// Removes the item at path (a directory with everything in it; a link itself, never
// what it points to). False when nothing could be removed, e.g. there was nothing.
bool removeItem(const std::string& path);

// Creates the directory at path with every missing parent. False on failure, with
// errno telling why.
bool createDirectories(const std::string& path);

}  // namespace tabbridge
