#pragma once

#include <string_view>

namespace tabbridge {

// The system this program was built for, as the tools name it: "macos" or "linux".
std::string_view systemName();

}  // namespace tabbridge
