#include "host/state_lock.h"

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>

#include "bridge/exchange_names.h"
#include "bridge/path_text.h"
#include "platform/file_lock.h"
#include "platform/folder_entries.h"
#include "platform/main_queue.h"
#include "platform/other_processes.h"
#include "platform/this_process.h"
#include "platform/trace.h"
#include "state/process_state.h"

namespace tabbridge {

namespace {

using namespace std::chrono_literals;

// A remover holds a gone host's lock for two removals; a host that does not get its own
// lock in this time shares its name with a live host of another pid namespace.
constexpr auto kLockPatience = 10s;

// A step's bounds, so that a tick falling due waits for a few removals at most.
constexpr int kEntriesPerStep = 512;
constexpr int kLockFilesPerStep = 32;

struct Removal {
  std::optional<FolderEntries> folder;
  bool begun = false;
  unsigned stateFiles = 0;  // removed, each with its lock file
  unsigned lockFiles = 0;   // removed with no state file beside them
  unsigned kept = 0;        // lock files of the name left, with what they guard
};

// Main thread only: the steps run between its ticks.
Removal removal;

enum class Outcome { Removed, LockFileOnly, Kept };

Outcome removeIfGone(const FolderEntries& folder, const char* lockName, const std::string& stateName, int pid) {
  // Held until both files are gone: a new host of this pid cannot hold this name's lock
  // meanwhile, and its state file cannot appear before it does.
  std::optional<TakenLock> lock = TakenLock::take(folder.descriptor(), lockName);
  if (!lock) return Outcome::Kept;
  // A free lock is the proof; a process of that pid here stands for one that lost its
  // lock file to someone's hand, or for an older host that made none.
  if (processExists(pid)) return Outcome::Kept;
  switch (folder.kindOf(stateName.c_str())) {
    case EntryKind::Other:
      return Outcome::Kept;
    case EntryKind::Missing:
      return folder.remove(lockName) ? Outcome::LockFileOnly : Outcome::Kept;
    case EntryKind::OwnRegularFile:
      if (!folder.remove(stateName.c_str())) return Outcome::Kept;
      folder.remove(lockName);
      return Outcome::Removed;
  }
  return Outcome::Kept;
}

void traceEnd(const char* why) {
  if (!tracing()) return;
  trace("gone hosts of \"%s\": %u state files removed with their lock files, %u lock files alone; "
        "%u kept%s%s",
        browser.c_str(), removal.stateFiles, removal.lockFiles, removal.kept, why[0] != '\0' ? "; " : "", why);
}

}  // namespace

void holdStateFileLock() {
  const std::string path = appendingPathComponent(dir, lockFileName(stateFileName(browser, currentProcessId())));
  const bool held = holdLockFileForLife(path, kLockPatience);
  if (tracing()) {
    trace("lock file \"%s\": %s%s", path.c_str(), held ? "held" : "not held: ", held ? "" : errnoName(errno));
  }
}

bool removeStaleStateFilesStep() {
  if (!removal.begun) {
    removal.begun = true;
    removal.folder = FolderEntries::open(dir);
    if (!removal.folder) {
      traceEnd(errnoName(errno));
      return false;
    }
  }
  const std::string own = stateFileName(browser, currentProcessId());
  int entries = 0;
  int lockFiles = 0;
  while (entries < kEntriesPerStep && lockFiles < kLockFilesPerStep) {
    const char* name = removal.folder->next();
    if (name == nullptr) {
      removal.folder.reset();
      traceEnd("");
      return false;
    }
    ++entries;
    std::optional<std::string> stateName = parseLockFileName(name);
    if (!stateName || *stateName == own) continue;
    std::optional<StateFileName> parts = parseStateFileName(*stateName);
    if (!parts || parts->browser != browser) continue;
    ++lockFiles;
    switch (removeIfGone(*removal.folder, name, *stateName, parts->pid)) {
      case Outcome::Removed: ++removal.stateFiles; break;
      case Outcome::LockFileOnly: ++removal.lockFiles; break;
      case Outcome::Kept: ++removal.kept; break;
    }
  }
  return true;
}

void removeStaleStateFilesBetweenTicks() { setIdleWork(timer, removeStaleStateFilesStep); }

}  // namespace tabbridge
