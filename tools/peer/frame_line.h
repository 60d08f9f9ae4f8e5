#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tabbridge {

// How the peer writes a frame's body into one line of its report, and how the tests
// read it back. Printable ASCII stays as it is, a backslash becomes "\\" and every other
// byte "\xNN" (two lower-case hex digits), so a line never holds a newline and any bytes
// survive, UTF-8 or not.
std::string escapeFrameBody(std::string_view body);

// The body again; absent when an escape is cut short or unknown.
std::optional<std::string> unescapeFrameBody(std::string_view escaped);

}  // namespace tabbridge
