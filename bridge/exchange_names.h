#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The names of the files in the exchange directory, shared by the host, which forms
// them, and the tools of the host application's side, which read them back.
namespace tabbridge {

// The largest body, in bytes, that Chromium and Firefox accept in a message from a host;
// a larger one makes them close the connection.
inline constexpr std::size_t kOutboundBodyLimit = 1024 * 1024;

// Inbound lengths from here up end the host's input: no state file ever holds this many
// bytes, and the largest message a host stores is one byte less.
inline constexpr std::uint32_t kInboundLengthLimit = 1048576;

// A limit as the messages name it: "1 MiB" for 1048576; a size that is no whole
// number of MiB as "<n> bytes". Inline, as the channel names the inbound limit with it
// and links no more of bridge/ than its constants.
inline std::string mebibytesText(std::size_t bytes) {
  constexpr std::size_t kMebibyte = 1024 * 1024;
  if (bytes == 0 || bytes % kMebibyte != 0) return std::to_string(bytes) + " bytes";
  return std::to_string(bytes / kMebibyte) + " MiB";
}

// A limit with its exact size: "1 MiB (1048576 bytes)".
inline std::string limitText(std::size_t bytes) {
  return mebibytesText(bytes) + " (" + std::to_string(bytes) + " bytes)";
}

// Every host executable carries an ELF note of this name and type (host/host_note.cpp):
// by it the tools tell a running host from any other process that has the pid a state
// file names, whatever the executable is called or wherever it was installed.
inline constexpr char kHostNoteName[] = "tab-bridge";
inline constexpr std::uint32_t kHostNoteType = 1;

struct StateFileName {
  std::string browser;
  int pid = 0;
};

// "<browser>-<pid>.json": the latest inbound message of one host process.
std::string stateFileName(std::string_view browser, int pid);

// "<browser>.cmd": the command file that every host process of the browser watches.
std::string commandFileName(std::string_view browser);

// The browser and pid of a state file name; absent for any other name (the command
// file, the hosts' ".tab-bridge-*.tmp" files, a pid with leading zeros or a sign).
std::optional<StateFileName> parseStateFileName(std::string_view name);

// ".<browser>-<pid>.json.lock": the file beside a state file whose lock its host holds
// from before the state file can first appear until the process ends, however it ends.
// A lock that anyone can take tells that the host is gone, in whatever pid namespace it
// ran, where its pid alone would not.
std::string lockFileName(std::string_view stateFileName);

// The state file name that a lock file name guards; absent for any other name.
std::optional<std::string> parseLockFileName(std::string_view name);

// The browser of a command file name "<browser>.cmd"; absent for any other name.
std::optional<std::string> parseCommandFileName(std::string_view name);

// The pid of process id text: decimal digits without leading zeros, above 0, within
// the range of a process id. Absent for anything else.
std::optional<int> parseProcessId(std::string_view text);

}  // namespace tabbridge
