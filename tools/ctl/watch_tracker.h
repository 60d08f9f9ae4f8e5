#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bridge/exchange_names.h"
#include "platform/file_reads.h"
#include "tools/ctl/exchange_view.h"

// What `tab-bridge-ctl watch` knows of the exchange directory, and the events that each
// new look at a file or a process gives. Pure: the caller looks at the files and the
// processes and tells the tracker what it found.
namespace tabbridge::ctl {

struct WatchEvent {
  // TooLarge: a new version of a state file that holds more than any host stores.
  enum class Kind { Host, Message, TooLarge, Gone, Command };
  Kind kind = Kind::Host;
  std::string browser;
  int pid = 0;             // all but Command
  std::string message;     // Message: the state file's bytes
  bool clean = false;      // Gone: no state file is left behind
  bool forwarded = false;  // Command: the hosts send it on, as it is within the browsers' limit
  bool operator==(const WatchEvent&) const = default;
};

// The event as one line of compact JSON, without the newline.
std::string eventJson(const WatchEvent& event);

// A host that runs, as far as the tracker knows, and the time of its last message.
struct RunningHost {
  StateFileName name;
  std::int64_t lastMessage = 0;
  std::uint32_t owner = 0;  // of its state file
};

// Of a command file, watch reads no more than this: a command over the browsers' limit
// of 1 MiB is still forwarded when a host's rewrite (white space and maxByPid dropped)
// brings it within the limit, which a few times the limit leaves room for. A larger
// file is followed by its digest and reported as held back.
inline constexpr std::size_t kCommandReadLimit = 4 * kOutboundBodyLimit;

class WatchTracker {
 public:
  // Follows the files of every browser, or of the one given as the hosts name it (watch
  // --browser).
  explicit WatchTracker(std::optional<std::string> hostBrowser = std::nullopt);

  // Whether the files of the browser, as a file name gives it, are followed.
  bool follows(const std::string& browser) const;

  // A state file as it was found. A host seen for the first time gives `host` and its
  // `message` when it runs, and `gone` (not clean) when the file was left by a host that
  // has ended; a known host gives `message` for each new version of its file.
  std::vector<WatchEvent> stateFile(const HostMessage& found);

  // No state file for this host (any more). A host that still runs is not gone: someone
  // else removed its file, and its next message brings the file back; it is `gone` when
  // its process ends. The file of an ended host was cleaned up.
  std::vector<WatchEvent> noStateFile(const StateFileName& name);

  // The process of a running host has ended; file is its state file as it is now. Gives
  // its last `message` when that was not reported yet, and `gone`, clean when no file is
  // left.
  std::vector<WatchEvent> processEnded(const StateFileName& name, const std::optional<HostMessage>& file);

  // The command file of browser holds bytes. New bytes give `command`, except on the
  // look at start-up, which only records them: a command already there is old news.
  // It is forwarded unless, rewritten for each running host of the browser (or, with
  // none, for a pid it does not list), it is over the browsers' limit.
  std::vector<WatchEvent> commandFile(const std::string& browser, std::string bytes, bool atStart);

  // The command file of browser is larger than watch reads (kCommandReadLimit), and its
  // bytes are told by their digest. A new digest is a new command, which is not forwarded.
  std::vector<WatchEvent> largeCommandFile(const std::string& browser, const FileDigest& digest, bool atStart);

  // The bytes last seen in browser's command file; null when none were, or the file was
  // larger than watch reads. Forgetting them before the changed file is read keeps one
  // copy of a command file in memory, not two.
  const std::string* lastCommand(const std::string& browser) const;
  void forgetCommand(const std::string& browser);

  std::vector<RunningHost> runningHosts() const;
  // Every host the tracker holds: running, or ended with its state file left.
  std::vector<StateFileName> knownHosts() const;

 private:
  struct Host {
    bool running = false;
    // Of the file last reported; absent: no file there. Its bytes count too, since a
    // freed inode number comes back quickly and the file times are coarse.
    std::optional<FileVersion> version;
    std::size_t bytes = 0;  // hash
    std::int64_t lastMessage = 0;
    std::uint32_t owner = 0;
  };
  using Key = std::pair<std::string, int>;

  // Records found as the host's file; true when that is a new message.
  static bool record(Host& host, const HostMessage& found);

  // What was seen last of a command file: its bytes, or the digest of a larger one.
  struct SeenCommand {
    std::string bytes;
    std::optional<FileDigest> digest;
  };

  // Records what was seen of browser's command file; the event when it is new.
  std::vector<WatchEvent> newCommand(const std::string& browser, SeenCommand seen, bool atStart);

  std::optional<std::string> hostBrowser_;
  std::map<Key, Host> hosts_;
  std::map<std::string, SeenCommand> commands_;  // by browser
};

}  // namespace tabbridge::ctl
