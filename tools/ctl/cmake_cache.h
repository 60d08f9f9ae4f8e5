#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A build's CMakeCache.txt, read as text: register takes a build's host name and
// extension IDs from it.
namespace tabbridge::ctl {

// The value of the first entry "NAME:TYPE=value" in the cache's text whose NAME is name
// (letters, digits and "_"; TYPE upper-case letters, possibly none); the value runs to
// the end of its line, a carriage return before the line break not included. Absent
// when no line is such an entry. Takes any bytes and time linear in their length.
std::optional<std::string> cmakeCacheValue(std::string_view cache, std::string_view name);

// The items of a CMake list ("a;b;c"), empty items left out: the extension IDs a build
// was configured with, from its cache or as built in.
std::vector<std::string> cmakeListItems(std::string_view list);

}  // namespace tabbridge::ctl
