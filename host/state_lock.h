#pragma once

// The lock beside each state file, which its host holds for its whole life, and the
// removal of the files of this browser's hosts that are gone without removing them: a
// host killed with SIGKILL, as xdg-native-messaging-proxy answers a browser's Close,
// cannot remove its own.
namespace tabbridge {

// Takes the lock file beside this process's state file and holds it until the process
// ends. On the input thread before its first read, so the state file never stands
// without a held lock. Without a lock (none could be had) the host goes on all the same.
void holdStateFileLock();

// One short step of removing the state files of this browser whose hosts are gone: for
// each lock file of the browser's name that anyone can take, its state file (when it is a
// regular file of this user, no link) and then the lock file, unless a process of that
// pid runs here. A state file with no lock file beside it is left alone, as are a file of
// another user, a link and anything that is no regular file. True while work remains.
bool removeStaleStateFilesStep();

// Has removeStaleStateFilesStep run between the ticks of the timer, from the first on.
void removeStaleStateFilesBetweenTicks();

}  // namespace tabbridge
