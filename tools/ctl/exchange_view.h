#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/exchange_names.h"
#include "platform/file_reads.h"

// The exchange directory as the host application sees it: which hosts have stored a
// message, which of them still run, and the command files. Every verb reads it here.
namespace tabbridge::ctl {

// The exchange directory as the host forms it. The host falls back to the identifier
// of its application bundle when ZT_BRIDGE_ID is not set; the tool knows no bundle and
// takes the default identifier, which gives the same folder as an absent one.
std::string exchangeDirectory();

struct HostFile {
  StateFileName name;
  std::string path;
  std::int64_t modified = 0;  // ns since the Unix epoch: the time of the last message
  std::uint32_t owner = 0;    // the user id that owns the file: the host writes as itself
  bool running = false;  // hostIsRunning; the JSON output calls it "live"
  // Whether it runs could not be told: this process ran out of descriptors or memory
  // looking (running is then false, and means nothing).
  bool cannotTell = false;
  // More bytes than any host stores (kInboundLengthLimit - 1): no message of a host, and
  // not read, however large it is.
  bool tooLarge = false;
};

// Whether the host that last wrote a state file, owned by `owner`, at `modified` still
// runs under `pid`: that process exists, started no later than the last message (a pid
// reused after the host ended belongs to a process started later), and runs the host's
// program, which carries the host's note (kHostNoteName) however it is named or
// installed. When this process may not look at that program, the process counts only
// if it runs as the file's owner, as the host that wrote the file does, and that owner
// is another account: a process of one's own account that keeps its program from being
// looked at is no host. Absent when it cannot be told, as when this process is out of
// descriptors or memory: then errno tells why.
std::optional<bool> hostIsRunning(int pid, std::int64_t modified, std::uint32_t owner);

// The host behind the state file at path; absent when path is no state file.
std::optional<HostFile> readHostFile(const std::string& path);

// The state files in dir, by browser and then pid; empty when dir cannot be read, and
// then, when unreadable is given and dir exists, it tells why.
std::vector<HostFile> hostFiles(const std::string& dir, std::string* unreadable = nullptr);

// A host and its latest message, read in one go: the time and whether it runs belong to the
// very message read, even while the host replaces its file.
struct HostMessage {
  HostFile host;
  std::string message;  // empty when host.tooLarge
  FileVersion version;  // differs for every replacement of the file
};

// What a look at a state file found: the host and its message; nothing, when path is
// no state file or no file is there (any more); or, with error set, a file that is
// there but could not be read (out of descriptors, say).
struct HostMessageRead {
  std::optional<HostMessage> found;
  std::string error;
  int errorNumber = 0;  // the errno behind error
};

// What a look tells of whether the host of file runs: sets running and cannotTell.
void judgeRunning(HostFile& file);

HostMessageRead readHostMessage(const std::string& path);

// Whether given, a browser named on the command line (watch --browser, send BROWSER),
// is the browser as the hosts name it in their file names (fileBrowser): compared
// exactly, as file names are. doctor's --browser names a row of the browser table
// instead (findBrowserRow).
bool namesHostBrowser(std::string_view given, std::string_view fileBrowser);

struct CommandFile {
  std::string browser;  // the file's name without ".cmd"
  std::string path;
};

// The command files in dir ("<browser>.cmd", regular files), by name; empty when dir
// cannot be read, and then, when unreadable is given and dir exists, it tells why.
std::vector<CommandFile> commandFiles(const std::string& dir, std::string* unreadable = nullptr);

}  // namespace tabbridge::ctl
