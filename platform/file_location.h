#pragma once

#include <string>
#include <string_view>

// File locations are absolute path texts (bridge/path_text.h takes them apart and puts
// them together); these two stand in for the URL operations that need the file system.
namespace tabbridge {

// The absolute location of path; a relative path counts from the working directory.
std::string fileLocationWithPath(std::string_view path);

// The location with the symbolic links of its existing part resolved; the part that
// does not exist is kept as it is.
std::string resolvingSymlinksInPath(const std::string& location);

}  // namespace tabbridge
