#pragma once

#include <optional>
#include <string>
#include <string_view>

// Other programs, as the tools look for them: where one is, whether it may run.
namespace tabbridge {

// The first executable file called name in the folders of PATH; absent when there is
// none (or PATH is not set).
std::optional<std::string> findOnPath(std::string_view name);

// Whether this process may execute the regular file at path.
bool isExecutableFile(const std::string& path);

}  // namespace tabbridge
