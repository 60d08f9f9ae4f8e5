#pragma once

#include <string>
#include <string_view>

// Path texts taken apart and put together, without looking at any file.
namespace tabbridge {

// The location one level up; the root stays the root.
std::string deletingLastPathComponent(std::string_view location);

// The location with text appended; each "/" in text starts a further level.
std::string appendingPathComponent(std::string_view location, std::string_view text);

// The last component of a path text, trailing "/" ignored; "/" for the root itself.
std::string lastPathComponent(std::string_view path);

}  // namespace tabbridge
