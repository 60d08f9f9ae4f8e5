// Preloaded into tab-bridge-ctl by a test, this makes the rename that puts a file in
// place fail, after another program has put a file into the same folder: a write that
// fails late, in a folder that is no longer the writer's alone.
//   TAB_BRIDGE_TEST_FAIL_RENAME_TO  the file name (last component) whose renames fail
//   TAB_BRIDGE_TEST_DROP_FILE       the name of the file put beside it first
// Every other rename goes through.

#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static const char* lastComponent(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

// Whether the rename to path is to fail; when it is, the other program's file is put
// into path's folder first.
static int failHere(int folderFd, const char* path) {
  const char* name = getenv("TAB_BRIDGE_TEST_FAIL_RENAME_TO");
  if (name == NULL || strcmp(lastComponent(path), name) != 0) return 0;
  const char* drop = getenv("TAB_BRIDGE_TEST_DROP_FILE");
  if (drop != NULL && drop[0] != '\0') {
    size_t folderLength = (size_t)(lastComponent(path) - path);
    char* dropped = malloc(folderLength + strlen(drop) + 1);
    if (dropped != NULL) {
      memcpy(dropped, path, folderLength);
      strcpy(dropped + folderLength, drop);
      int fd = openat(folderFd, dropped, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd >= 0) {
        static const char kText[] = "put here by another program\n";
        (void)!write(fd, kText, sizeof kText - 1);
        close(fd);
      }
      free(dropped);
    }
  }
  errno = EIO;
  return 1;
}

int rename(const char* from, const char* to) {
  if (failHere(AT_FDCWD, to)) return -1;
  int (*real)(const char*, const char*) = (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "rename");
  return real(from, to);
}

int renameat(int fromFd, const char* from, int toFd, const char* to) {
  if (failHere(toFd, to)) return -1;
  int (*real)(int, const char*, int, const char*) =
      (int (*)(int, const char*, int, const char*))dlsym(RTLD_NEXT, "renameat");
  return real(fromFd, from, toFd, to);
}

int renameat2(int fromFd, const char* from, int toFd, const char* to, unsigned flags) {
  if (failHere(toFd, to)) return -1;
  int (*real)(int, const char*, int, const char*, unsigned) =
      (int (*)(int, const char*, int, const char*, unsigned))dlsym(RTLD_NEXT, "renameat2");
  return real(fromFd, from, toFd, to, flags);
}
