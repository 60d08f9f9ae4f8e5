/*
 * Holds the one definition of each process-wide global that the header declares.
 */
#include "state/process_state.h"

namespace tabbridge {

char buf[kBufSize];
std::string browser;
std::string app;
std::string dir;
std::string state;
std::string command;
std::optional<FileBytes> lastCommand;
TimerSource timer;

}  // namespace tabbridge
