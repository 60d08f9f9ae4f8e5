/*
 * Sends a body as one frame on standard output, length field first.
 */
#include "channel/send.h"

#include <unistd.h>

#include <cerrno>
#include <limits>

#include "channel/frame.h"
#include "platform/io.h"
#include "platform/trace.h"

namespace tabbridge {

void send(std::string_view body) {
  // Beyond 4294967295 bytes the cast below would wrap and announce a wrong length.
  if (body.size() > std::numeric_limits<std::uint32_t>::max()) return;
  const auto field = encodeFrameLength(static_cast<std::uint32_t>(body.size()));
  // A failed field write skips the body, so no body follows an incomplete length.
  if (!writeAll(STDOUT_FILENO, field.data(), field.size()) ||
      !writeAll(STDOUT_FILENO, body.data(), body.size())) {
    if (tracing()) trace("write of a %zu-byte frame to the browser failed: %s", body.size(), errnoName(errno));
  }
}

}  // namespace tabbridge
