#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "bridge/exchange_names.h"
#include "bridge/path_text.h"
#include "platform/directories.h"
#include "platform/directory_watch.h"
#include "platform/file_reads.h"
#include "platform/process_end.h"
#include "platform/readiness.h"
#include "platform/this_process.h"
#include "tools/ctl/exchange_view.h"
#include "tools/ctl/output.h"
#include "tools/ctl/verbs.h"
#include "tools/ctl/watch_tracker.h"

namespace tabbridge::ctl {

namespace {

namespace fs = std::filesystem;
using Events = std::vector<WatchEvent>;

// Out of descriptors or memory: watch itself cannot look, and a file taken for missing
// could hide a host's message or its end. Any other failure is the file's own (a looping
// link, a socket, no permission to read it): no host wrote it, and it is no state or
// command file, as the look at start-up, which takes regular files only, finds too.
bool outOfResources(int error) { return error == EMFILE || error == ENFILE || error == ENOMEM; }

void append(Events& to, Events&& more) {
  to.insert(to.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

// Follows the exchange directory: a watch on it once it exists, else on the nearest
// folder above it; one end watch for each host that runs.
class Watcher {
 public:
  Watcher(std::string dir, std::optional<std::string> hostBrowser)
      : dir_(std::move(dir)), tracker_(std::move(hostBrowser)) {}

  // Finds the directory, or the folder to wait in, and reports what is there. False
  // (with error set) when a folder that exists cannot be watched.
  bool attach(Events& events, std::string& error) {
    for (int tries = 1;; ++tries) {
      if (std::optional<DirectoryWatch> watch = DirectoryWatch::open(dir_, DirectoryWatch::Watching::Files)) {
        files_ = std::move(watch);
        ancestor_.reset();
        rescan(events, atStart_);
        atStart_ = false;
        return true;
      }
      // Without the directory at start, whatever comes later in it is new.
      atStart_ = false;
      // The deepest folder on the way that exists: the one to watch for the next level.
      const std::string wait = nearestExistingAncestor(dir_, Existing::Folder);
      // It exists: it has appeared since the try above, or it cannot be watched.
      if (wait == dir_) {
        if (tries < 3) continue;
        error = "cannot watch " + dir_;
        return false;
      }
      std::optional<DirectoryWatch> watch = DirectoryWatch::open(wait, DirectoryWatch::Watching::Entries);
      // The next level may have appeared before the watch was in place: look again.
      if (nearestExistingAncestor(dir_, Existing::Folder) != wait) continue;
      if (!watch) {
        error = "cannot watch " + wait + " for " + dir_ + " to appear";
        return false;
      }
      files_.reset();
      ancestor_ = std::move(watch);
      return true;
    }
  }

  // Blocks until something changes, then reports it. False when the reader of the
  // output has gone, or a folder cannot be watched (error set).
  bool next(Events& events, std::string& error) {
    std::vector<int> inputs;
    if (files_) inputs.push_back(files_->descriptor());
    if (ancestor_) inputs.push_back(ancestor_->descriptor());
    for (const auto& [key, end] : ends_) inputs.push_back(end.descriptor());
    Readiness ready = waitForReadiness(inputs, STDOUT_FILENO);
    if (ready.outputClosed) return false;
    auto isReady = [&](int fd) {
      return std::find(ready.readable.begin(), ready.readable.end(), fd) != ready.readable.end();
    };

    if (files_ && isReady(files_->descriptor())) {
      DirectoryChanges changes = files_->take();
      if (changes.overflow) {
        rescan(events, false);
      } else {
        // Many changes to one file since the last look are one look at it now: a burst
        // of messages is coalesced to the latest.
        std::set<std::string> seen;
        for (const std::string& name : changes.names) {
          if (seen.insert(name).second) look(name, events);
        }
      }
      if (changes.directoryGone) {
        files_.reset();
        rescan(events, false);  // nothing is there any more
        if (!attach(events, error)) return false;
      }
    } else if (ancestor_ && isReady(ancestor_->descriptor())) {
      ancestor_->take();
      if (!attach(events, error)) return false;
    }

    for (auto it = ends_.begin(); it != ends_.end();) {
      if (!isReady(it->second.descriptor())) {
        ++it;
        continue;
      }
      StateFileName name{it->first.first, it->first.second};
      it = ends_.erase(it);
      processEnded(name, events);
    }
    followEnds(events);
    if (!error_.empty()) {
      error = error_;
      return false;
    }
    return true;
  }

  // Puts an end watch on every host that runs, and drops those of hosts that ended.
  // Sets error when a host's end cannot be watched.
  void followEnds(Events& events) {
    std::set<std::pair<std::string, int>> running;
    for (const RunningHost& host : tracker_.runningHosts()) {
      auto key = std::make_pair(host.name.browser, host.name.pid);
      if (ends_.count(key) != 0) {
        running.insert(key);
        continue;
      }
      std::optional<ProcessEndWatch> end = ProcessEndWatch::open(host.name.pid);
      if (!end && !ProcessEndWatch::noSuchProcess(errno)) {
        // Out of descriptors, most likely: a host whose end nobody watches would
        // silently never be gone.
        noteError("cannot watch the end of host " + host.name.browser + " " + std::to_string(host.name.pid) +
                  ": " + std::strerror(errno) + " (one descriptor per running host; see ulimit -n)");
        return;
      }
      // Checked again once the handle is held: the pid could have been reused by a
      // process that started after the host's last message.
      std::optional<bool> stillRunning;
      if (end) stillRunning = hostIsRunning(host.name.pid, host.lastMessage, host.owner);
      if (end && !stillRunning) {
        noteError("cannot watch the end of host " + host.name.browser + " " + std::to_string(host.name.pid) +
                  ", as whether it runs cannot be told: " + std::strerror(errno != 0 ? errno : EMFILE) +
                  " (one descriptor per running host; see ulimit -n)");
        return;
      }
      if (!end || !*stillRunning) {
        processEnded(host.name, events);
        continue;
      }
      ends_.emplace(key, std::move(*end));
      running.insert(key);
    }
    std::erase_if(ends_, [&](const auto& entry) { return running.count(entry.first) == 0; });
  }

  // Why watch cannot go on without missing something; empty while it can.
  const std::string& error() const { return error_; }

 private:
  std::string dir_;
  std::string error_;
  WatchTracker tracker_;
  bool atStart_ = true;
  std::optional<DirectoryWatch> files_;
  std::optional<DirectoryWatch> ancestor_;
  std::map<std::pair<std::string, int>, ProcessEndWatch> ends_;

  std::string statePath(const StateFileName& name) const {
    return appendingPathComponent(dir_, stateFileName(name.browser, name.pid));
  }

  void noteError(std::string error) {
    if (error_.empty()) error_ = std::move(error);
  }

  // The state file as it is now; absent when it is not there or is none a host could
  // have written. One that watch cannot read for want of descriptors or memory is an
  // error, never taken for a missing one.
  std::optional<HostMessage> readState(const std::string& path) {
    HostMessageRead read = readHostMessage(path);
    if (!read.error.empty() && outOfResources(read.errorNumber)) noteError(read.error);
    return std::move(read.found);
  }

  // The command file of browser at path: compared with the bytes seen last a piece at a
  // time, and read only when it differs, after those are let go, and only up to
  // kCommandReadLimit; a larger file is told by its digest. However large the file,
  // watch holds no more than the limit.
  void lookAtCommand(const std::string& browser, const std::string& path, bool atStart, Events& events) {
    if (const std::string* last = tracker_.lastCommand(browser)) {
      const std::optional<bool> same = fileHolds(path, *last);
      if (same == true) return;
      if (same == false) tracker_.forgetCommand(browser);
    }
    FileSnapshot read = readFileSnapshot(path, kCommandReadLimit);
    switch (read.outcome) {
      case FileSnapshot::Outcome::Read:
        return append(events, tracker_.commandFile(browser, std::move(read.bytes), atStart));
      case FileSnapshot::Outcome::TooLarge:
        if (std::optional<FileDigest> digest = fileDigest(path)) {
          // Replaced by a smaller file since: the event of that replacement looks again.
          if (digest->size <= kCommandReadLimit) return;
          return append(events, tracker_.largeCommandFile(browser, *digest, atStart));
        }
        return noteReadFailure(path, errno);
      case FileSnapshot::Outcome::Failed:
        return noteReadFailure(path, read.error);
      case FileSnapshot::Outcome::Missing:
        return;
    }
  }

  void noteReadFailure(const std::string& path, int error) {
    if (outOfResources(error)) noteError("cannot read " + path + ": " + std::strerror(error));
  }

  void processEnded(const StateFileName& name, Events& events) {
    std::optional<HostMessage> file = readState(statePath(name));
    if (error_.empty()) append(events, tracker_.processEnded(name, file));
  }

  // One file of the directory as it is now. The whole file is read after the event,
  // and the hosts replace their files by rename, so no read sees half a message.
  void look(const std::string& name, Events& events) {
    if (std::optional<StateFileName> state = parseStateFileName(name)) {
      if (!tracker_.follows(state->browser)) return;
      if (std::optional<HostMessage> found = readState(appendingPathComponent(dir_, name))) {
        append(events, tracker_.stateFile(*found));
      } else if (error_.empty()) {
        append(events, tracker_.noStateFile(*state));
      }
    } else if (std::optional<std::string> browser = parseCommandFileName(name)) {
      if (!tracker_.follows(*browser)) return;
      lookAtCommand(*browser, appendingPathComponent(dir_, name), false, events);
    }
  }

  // A fresh look at the whole directory: at start, after a lost event queue, and when
  // the directory has gone (then every known file is missing).
  void rescan(Events& events, bool atStart) {
    std::set<std::pair<std::string, int>> listed;
    std::string unreadable;
    const std::vector<HostFile> files = hostFiles(dir_, &unreadable);
    if (!unreadable.empty()) return noteError(unreadable);
    for (const HostFile& file : files) {
      listed.emplace(file.name.browser, file.name.pid);
      look(lastPathComponent(file.path), events);
    }
    for (const StateFileName& name : tracker_.knownHosts()) {
      if (listed.count({name.browser, name.pid}) == 0) look(stateFileName(name.browser, name.pid), events);
    }
    const std::vector<CommandFile> commands = commandFiles(dir_, &unreadable);
    if (!unreadable.empty()) return noteError(unreadable);
    for (const CommandFile& file : commands) {
      if (!tracker_.follows(file.browser)) continue;
      lookAtCommand(file.browser, file.path, atStart, events);
    }
  }
};

// False when the output cannot be written; errno tells why.
bool emit(Events& events) {
  for (const WatchEvent& event : events) {
    if (!printNow(eventJson(event) + "\n")) return false;
  }
  events.clear();
  return true;
}

// A reader that stops reading, such as head, is the normal end of watch, whether it
// leaves while watch waits or while it writes.
int outputFailed() {
  if (errno == EPIPE) return 0;
  return fail(std::string("cannot write the events: ") + std::strerror(errno));
}

int watchHosts(const std::optional<std::string>& hostBrowser) {
  if (!ProcessEndWatch::supported()) {
    return fail("watch needs pidfd_open (Linux 5.3 or later) to see a host's process end");
  }
  // A closed output is then a failed write, which ends watch with status 0, and not a
  // signal that kills it.
  ignoreBrokenPipe();
  Watcher watcher(exchangeDirectory(), hostBrowser);
  Events events;
  std::string error;
  if (!watcher.attach(events, error)) return fail(error);
  watcher.followEnds(events);
  // What was found before the failure is true; then watch says what it cannot follow.
  if (!emit(events)) return outputFailed();
  if (!watcher.error().empty()) return fail(watcher.error());
  for (;;) {
    const bool going = watcher.next(events, error);
    if (!emit(events)) return outputFailed();
    if (!going) return error.empty() ? 0 : fail(error);
  }
}

}  // namespace

Verb watchVerb(const Args& args) {
  // The browser as the hosts name it, not a row of the browser table as doctor's --browser.
  std::optional<std::string> hostBrowser;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--browser" && i + 1 < args.size()) {
      hostBrowser = args[++i];
    } else {
      return usageError("watch takes [--browser NAME]");
    }
  }
  return Verb([hostBrowser] { return watchHosts(hostBrowser); }, Touches{.exchange = true});
}

}  // namespace tabbridge::ctl
