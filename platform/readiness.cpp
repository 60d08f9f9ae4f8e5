#include "platform/readiness.h"

#include <poll.h>

namespace tabbridge {

Readiness waitForReadiness(const std::vector<int>& inputs, int output) {
  std::vector<pollfd> fds;
  for (int fd : inputs) fds.push_back(pollfd{fd, POLLIN, 0});
  // Asking for no event still reports an error or hang-up: a pipe whose reader has
  // closed it, where a regular file or a terminal reports nothing.
  fds.push_back(pollfd{output, 0, 0});
  Readiness ready;
  if (poll(fds.data(), fds.size(), -1) <= 0) return ready;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    if (fds[i].revents != 0) ready.readable.push_back(inputs[i]);
  }
  ready.outputClosed = (fds.back().revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
  return ready;
}

}  // namespace tabbridge
