#pragma once

#include <optional>
#include <string>

namespace tabbridge {

// The value of an environment variable, read afresh; absent when it is not set.
// A variable set to nothing is present and empty.
std::optional<std::string> environmentValue(const char* name);

}  // namespace tabbridge
