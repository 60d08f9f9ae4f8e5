#include "channel/send.h"

#include <unistd.h>

#include <limits>

#include "channel/frame.h"
#include "platform/io.h"

namespace tabbridge {

void send(std::string_view body) {
  if (body.size() > std::numeric_limits<std::uint32_t>::max()) return;
  const auto field = encodeFrameLength(static_cast<std::uint32_t>(body.size()));
  writeAll(STDOUT_FILENO, field.data(), field.size());
  writeAll(STDOUT_FILENO, body.data(), body.size());
}

}  // namespace tabbridge
