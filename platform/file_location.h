#pragma once

#include <string>
#include <string_view>

// File locations are absolute path texts. These stand in for the URL operations the
// host relies on; none of them touches the file system except resolvingSymlinksInPath.
namespace tabbridge {

// The absolute location of path; a relative path counts from the working directory.
std::string fileLocationWithPath(std::string_view path);

// The location with the symbolic links of its existing part resolved; the part that
// does not exist is kept as it is.
std::string resolvingSymlinksInPath(const std::string& location);

// The location one level up; the root stays the root.
std::string deletingLastPathComponent(std::string_view location);

// The location with text appended; each "/" in text starts a further level.
std::string appendingPathComponent(std::string_view location, std::string_view text);

// The last component of a path text, trailing "/" ignored; "/" for the root itself.
std::string lastPathComponent(std::string_view path);

}  // namespace tabbridge
