#pragma once

#include <string>

// SIGTERM, SIGHUP and SIGINT, the ways a browser's process group, a login or a user's
// kill end a host, end it as the end of its input does: state file removed, status 0.
namespace tabbridge {

// From now on each of the three signals removes the file at path, then the file of the
// lock this process holds for life (platform/file_lock.h), and ends the process
// at once with status 0, on the thread that lets them in (acceptEndSignals). The calling
// thread, and every thread it starts afterwards, holds them back until it lets them in.
void endOnSignals(const std::string& path);

// Lets the three signals in on the calling thread.
void acceptEndSignals();

// Holds the three signals back on the calling thread while it lives; one that comes in
// the meantime is handled as soon as it ends.
class EndSignalsHeldBack {
 public:
  EndSignalsHeldBack();
  ~EndSignalsHeldBack();
  EndSignalsHeldBack(const EndSignalsHeldBack&) = delete;
  EndSignalsHeldBack& operator=(const EndSignalsHeldBack&) = delete;
};

}  // namespace tabbridge
