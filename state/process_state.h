#pragma once

#include <optional>
#include <string>

#include "platform/file_reads.h"
#include "platform/main_queue.h"

// The process state. Start-up writes every global here before the input thread
// starts, and nothing writes them afterwards, except lastCommand, which belongs to
// the main thread. So no global needs a lock.
namespace tabbridge {

inline constexpr std::size_t kBufSize = 4096;

extern char buf[kBufSize];                    // the parent's executable path, NUL-ended
extern std::string browser;                   // stem of both file names; may be empty
extern std::string app;                       // the enclosing application bundle
extern std::string dir;                       // the exchange directory
extern std::string state;                     // this process's state file
extern std::string command;                   // this browser's command file
extern std::optional<FileBytes> lastCommand;  // the command file as last seen; absent != empty
extern TimerSource timer;                     // the one-second timer of the command watcher

}  // namespace tabbridge
