#pragma once

#include <string_view>

namespace tabbridge {

// Writes body to standard output as one frame: the length field, then the body, as
// two complete writes straight to the descriptor. Outcomes are not looked at. A body
// too long for the length field is not sent at all, so no part of it reaches the
// stream. Not safe for concurrent use: only the main thread sends.
void send(std::string_view body);

}  // namespace tabbridge
