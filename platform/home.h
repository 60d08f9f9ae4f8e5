#pragma once

#include <string>

namespace tabbridge {

// The current user's home directory: $HOME when it holds an absolute path, else the
// user database entry of the real user id, else "/".
std::string homeDirectory();

}  // namespace tabbridge
