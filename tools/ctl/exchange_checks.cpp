/*
 * Turns the condition of the exchange directory and of the files in it into findings for doctor.
 * The directory check first asks whether another account's folder explains a failure and stops
 * there if so. Otherwise it judges from owner and mode, or really creates the folders and writes a
 * probe file, and then takes both away again. The state and command file checks go through the
 * lists that hostFiles and commandFiles give and add one finding per file. The checks share no
 * state; each appends to the caller's list, except the ownership check, which returns its finding.
 */
#include "tools/ctl/exchange_checks.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <utility>

#include "bridge/exchange_names.h"
#include "bridge/json.h"
#include "bridge/path_text.h"
#include "platform/atomic_write.h"
#include "platform/directories.h"
#include "platform/file_reads.h"
#include "platform/folder_access.h"
#include "platform/home.h"
#include "platform/this_process.h"
#include "tools/ctl/exchange_view.h"

namespace tabbridge::ctl {

namespace fs = std::filesystem;

namespace {

// Removes dir and each folder above it up to existing, the ones this check created.
void removeCreatedFolders(const std::string& dir, const std::string& existing) {
  std::error_code ec;
  // Goes from the deepest folder up, since fs::remove takes only an empty folder: for /h/a/b with
  // /h existing it removes /h/a/b, then /h/a, and stops at /h. A folder that something else has
  // filled meanwhile stays, its error ignored. The loop ends on equal text, so existing must be
  // dir or a path reached by cutting components off it.
  for (std::string at = dir; at != existing; at = deletingLastPathComponent(at)) fs::remove(at, ec);
}

// The text in single quotes, as one word of a shell command whatever it holds.
std::string quotedWord(const std::string& text) {
  std::string quoted = "'";
  // Nothing can be escaped inside single quotes, so a quote closes the word, adds an escaped quote
  // and opens it again: it's becomes 'it'\''s'.
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// Whoever can change a folder on the way to the exchange directory can put a command
// file there (commands to the user's extension) or replace a state file that the host
// application trusts: the folder must be the user's (or root's), and no one else may
// write it. From `from`, the deepest folder that exists, up to the home folder.
void checkWhoCanWrite(const std::string& from, const std::string& home, Findings& out) {
  const unsigned self = currentUserId();
  for (std::string at = from;; at = deletingLastPathComponent(at)) {
    // A folder whose owner and mode cannot be read is passed over, and the walk goes on above it.
    if (std::optional<FolderAccess> a = folderAccess(at)) {
      auto add = [&](std::string found, std::string fix) {
        out.push_back(Finding{Level::Error, "exchange.access", "", at,
                              std::move(found) + ": they can write a browser's command file (commands to the extension) "
                                                 "or replace a state file the host application trusts",
                              std::move(fix)});
      };
      if (a->owner != self && a->owner != 0) {
        add("owned by " + a->ownerName + ", another user", "sudo chown " + quotedWord(currentOwnerText()) + " " + quotedWord(at));
      }
      if (a->mode & S_IWOTH) {
        add("every user can write it (mode " + modeText(a->mode) + ")", "chmod o-w " + quotedWord(at));
      } else if ((a->mode & S_IWGRP) && a->groupHasOthers) {
        // Group write alone is no finding: mode 0775 with a group that holds only its owner adds
        // nothing. The mode gives at most one finding per folder, and write access for everyone is
        // named first.
        add("the other members of group " + a->groupName + " can write it (mode " + modeText(a->mode) + ")",
            "chmod g-w " + quotedWord(at));
      }
    }
    // Tested after the folder is judged, so home itself is included. The second condition ends the
    // walk at the root when the directory lies outside home.
    if (at == home || deletingLastPathComponent(at) == at) return;
  }
}

// Why a file could not be written in dir, and what to do about it.
std::pair<std::string, std::string> writeFailure(int error, const std::string& dir) {
  // The caller hands in the folder that refused, the existing ancestor or the directory itself,
  // because the suggested command names it.
  const std::string why = std::strerror(error);
  switch (error) {
    case ENOSPC:
    case EDQUOT:
      return {"no space is left for the files there (" + why + ")", "free some space on the disk that holds " + dir};
    case EROFS:
      return {"it is on a read-only file system (" + why + ")", "mount that file system read-write"};
    default:
      return {why, "chmod u+wx " + quotedWord(dir)};
  }
}

}  // namespace

// Explains only a failure: when the user can change entries in the deepest existing folder, owners
// do not matter. Otherwise it climbs towards home and keeps the last folder found with another
// owner, which is the highest. With home /home/u and both /home/u/a and /home/u/a/b owned by root,
// it names /home/u/a, and the recursive chown covers b as well.
std::optional<Finding> exchangeOwnedByAnother(const std::string& dir, const std::string& home) {
  const unsigned self = currentUserId();
  const std::string existing = nearestExistingAncestor(dir, Existing::Folder);
  // Where the host would write or create: this user must be able to.
  if (mayChangeEntriesOf(existing)) return std::nullopt;
  std::optional<std::string> highest;
  std::string owner;
  for (std::string at = existing; at != home && deletingLastPathComponent(at) != at;
       at = deletingLastPathComponent(at)) {
    // The slash is part of the comparison, so /home/u2/x does not pass as lying below /home/u.
    // Outside home there is no finding, and so no advice to chown a system folder.
    if (at.size() <= home.size() || at.compare(0, home.size() + 1, home + "/") != 0) return std::nullopt;
    // Root counts as another account here, unlike in checkWhoCanWrite: there the question is who
    // could tamper, here who keeps the user out.
    if (std::optional<FolderAccess> a = folderAccess(at); a && a->owner != self) {
      highest = at;
      owner = a->ownerName;
    }
  }
  // The folders are the user's own, so the cause lies elsewhere, for example in their mode, and
  // checkExchangeDirectory goes on to look for it.
  if (!highest) return std::nullopt;
  return Finding{Level::Error, "exchange.owner", "", *highest,
                 "owned by " + owner + ", not by this user, who cannot write " + existing +
                     ": a browser connects and starts the host, which cannot store its state file, so every "
                     "message is lost",
                 // The account by name, not "$USER": pasted into a shell that root opened, as an
                 // administrator may, that would give the folder to root again.
                 "sudo chown -R " + quotedWord(currentOwnerText()) + " " + quotedWord(*highest)};
}

void checkExchangeDirectory(const std::string& dir, Findings& out, bool mayWrite) {
  auto add = [&](Level level, std::string found, std::string fix = "") {
    out.push_back(Finding{level, "exchange.directory", "", dir, std::move(found), std::move(fix)});
  };
  std::error_code ec;
  if (std::optional<Finding> owned = exchangeOwnedByAnother(dir, homeDirectory())) {
    out.push_back(std::move(*owned));
    return;
  }
  // What this check creates, it removes again: the deepest existing ancestor bounds it.
  const std::string existing = nearestExistingAncestor(dir, Existing::Item);
  // Settled before anything is created, as it later decides what to remove. Without mayWrite it
  // means that the directory would have to be created.
  const bool created = existing != dir;
  if (!mayWrite) {
    std::error_code typeError;
    if (!fs::is_directory(existing, typeError)) {
      add(Level::Error, created ? "cannot be created (" + existing + " is not a folder); the host then stores nothing"
                                : "exists but is not a folder; the host then stores nothing",
          "move " + existing + " out of the way");
    } else if (!mayChangeEntriesOf(existing)) {
      add(Level::Error,
          (created ? "cannot be created in " + existing : std::string("files cannot be written in it")) +
              ": this user may not write " + existing + " (judged from its owner and mode, not tried); the host "
              "then stores nothing",
          "chmod u+wx " + quotedWord(existing));
    } else {
      // Comes before the Ok finding, so that the verdict on the directory itself is the last one
      // added.
      checkWhoCanWrite(existing, homeDirectory(), out);
      add(Level::Ok, created ? "does not exist yet; can be created (judged from the owner and mode of " + existing +
                                   ", not tried)"
                             : "exists and can be written (judged from its owner and mode, not tried)");
    }
    return;
  }
  if (created) {
    fs::create_directories(dir, ec);
    if (ec) {
      std::string blocker = existing;
      // A link that loops or leads nowhere stands in the way as a file does.
      std::error_code typeError;
      bool notFolder = !fs::is_directory(blocker, typeError);
      // Must be worked out before the clean-up below, which does not touch ec but does change what
      // is on disk.
      const auto [why, fix] = writeFailure(ec.value(), blocker);
      add(Level::Error,
          "cannot be created: " + (notFolder ? ec.message() + " (" + blocker + " is not a folder)"
                                             : why + " (in " + blocker + ")") +
              "; the host then runs but stores nothing",
          notFolder ? "move " + blocker + " out of the way" : fix);
      // create_directories may have made the upper folders before it failed further down. Those it
      // never reached merely fail to be removed.
      removeCreatedFolders(dir, existing);
      return;
    }
  } else if (!fs::is_directory(dir, ec)) {
    add(Level::Error, "exists but is not a folder; the host then stores nothing", "move " + dir + " out of the way");
    return;
  }
  // Starts at the folder that was there before, not at dir: the ones just created are about to be
  // removed again.
  checkWhoCanWrite(existing, homeDirectory(), out);
  // The process number keeps two doctors that run at the same time from removing each other's
  // probe.
  const std::string probe = appendingPathComponent(dir, ".tab-bridge-doctor-" + std::to_string(currentProcessId()));
  const bool writable = writeFileAtomically(probe, "{}", 0600);
  // Copied at once, since the removals below may change errno before the failure is explained.
  const int writeError = errno;
  // The probe has to go before the folders, because a folder that still holds it would not be
  // removed.
  fs::remove(probe, ec);
  if (created) removeCreatedFolders(dir, existing);
  if (!writable) {
    const auto [why, fix] = writeFailure(writeError, dir);
    add(Level::Error, "files cannot be written in it: " + why + "; the host then stores nothing", fix);
  } else {
    add(Level::Ok, created ? "does not exist yet; can be created and written (the first host creates it)"
                           : "exists and can be written");
  }
}

void checkStateFiles(const std::string& dir, Findings& out) {
  for (const HostFile& f : hostFiles(dir)) {
    // Has to be asked before running: judgeRunning sets running to false in this case too, and the
    // last branch would then advise removing the file of a host that may be alive.
    if (f.cannotTell) {
      out.push_back(Finding{Level::Warning, "exchange.state", f.name.browser, f.path,
                            "cannot tell whether host " + std::to_string(f.name.pid) +
                                " runs: doctor ran out of file descriptors or memory looking",
                            "run doctor again with more file descriptors (ulimit -n)"});
    } else if (f.running) {
      out.push_back(Finding{Level::Ok, "exchange.state", f.name.browser, f.path,
                            "host " + std::to_string(f.name.pid) + " runs", ""});
    } else {
      // Also reached when the process number is in use again: hostIsRunning says no if that
      // process started more than 50 ms after the file was last modified.
      out.push_back(Finding{Level::Warning, "exchange.state", f.name.browser, f.path,
                            "its host has ended (process " + std::to_string(f.name.pid) +
                                " is gone or now another program): it was killed before it could remove the file",
                            "remove the file; if hosts keep leaving such files, see why they are killed "
                            "(TAB_BRIDGE_LOG, docs/troubleshooting.md)"});
    }
  }
}

void checkCommandFiles(const std::string& dir, Findings& out) {
  for (const CommandFile& c : commandFiles(dir)) {
    auto add = [&](Level level, std::string found, std::string fix = "") {
      out.push_back(Finding{level, "exchange.command", c.browser, c.path, std::move(found), std::move(fix)});
    };
    const FileSnapshot read = readFileSnapshot(c.path, kOutboundBodyLimit);
    // The size comes from the snapshot's version, not from bytes, which need not hold the whole of
    // a file over the limit.
    if (read.outcome == FileSnapshot::Outcome::TooLarge) {
      add(Level::Warning,
          std::to_string(read.version.size) + " bytes, over the browsers' limit of " + limitText(kOutboundBodyLimit) +
              ": the hosts hold it back",
          "write a smaller command (tab-bridge-ctl send refuses one over the limit)");
      continue;
    }
    // commandFiles lists regular files only, so an outcome other than Failed here means that the
    // file went away or changed after it was listed.
    if (read.outcome != FileSnapshot::Outcome::Read) {
      add(Level::Warning,
          read.outcome == FileSnapshot::Outcome::Failed ? "cannot be read: " + std::string(std::strerror(read.error))
                                                        : std::string("cannot be read as a regular file"),
          "make it a readable regular file");
      continue;
    }
    const std::uintmax_t size = read.bytes.size();
    const bool parsed = json::parse(read.bytes).has_value();
    // Asked only once parsing has failed, to tell a text that is merely deeper than kMaxDepth from
    // one that is not JSON. The first says nothing about what the browser will do, so it gets a
    // message of its own.
    if (!parsed && json::nestsTooDeep(read.bytes)) {
      add(Level::Warning,
          "nested too deep: more than " + std::to_string(json::kMaxDepth) +
              " levels of objects and arrays, which doctor does not read, so it cannot tell whether the browser "
              "takes it",
          "write a command that nests less deeply");
    } else if (!parsed) {
      add(Level::Warning, "not JSON: the hosts pass it on unchanged and the browser refuses it, ending the connection",
          "write JSON (tab-bridge-ctl send checks it)");
    } else {
      add(Level::Ok, std::to_string(size) + " bytes of JSON");
    }
  }
}

}  // namespace tabbridge::ctl
