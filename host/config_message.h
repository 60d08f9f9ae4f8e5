#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tabbridge {

// The idle threshold as a number, or absent when the text is not one: strtod in the
// POSIX locale must consume every byte, and white space at the start is refused
// outright although strtod would skip it. Infinities and NaN are numbers here.
std::optional<double> idleThreshold(const std::string& value);

// {"type":"config","idleMin":<value>}, compact, the number in the shortest form that
// reads back as the same double. Absent for an infinity or NaN, which JSON cannot carry.
std::optional<std::string> configMessage(double idleMin);

}  // namespace tabbridge
