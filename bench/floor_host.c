/* The inbound floor: reads frames from standard input and stores each body as the
   whole content of a state file, with only the system calls that every frame needs
   (read, exclusive create of a temporary file, write, close, rename). Input is read
   ahead in 64 KiB blocks, as the host does. With a command file as its argument it
   also reads that file once a second and compares it with the last content, the
   least an idle tick can cost; a change goes out unchanged as one frame. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

enum { kBlock = 64 * 1024, kLimit = 1048576 };

static char block[kBlock];
static size_t blockBegin, blockEnd;

/* Fills dst with n bytes; fewer only at the end of the input. */
static size_t readFull(char* dst, size_t n) {
  size_t done = 0;
  while (done < n) {
    if (blockBegin < blockEnd) {
      size_t take = n - done < blockEnd - blockBegin ? n - done : blockEnd - blockBegin;
      memcpy(dst + done, block + blockBegin, take);
      blockBegin += take;
      done += take;
      continue;
    }
    if (n - done >= kBlock) {
      ssize_t got = read(STDIN_FILENO, dst + done, n - done);
      if (got <= 0) break;
      done += (size_t)got;
    } else {
      ssize_t got = read(STDIN_FILENO, block, kBlock);
      if (got <= 0) break;
      blockBegin = 0;
      blockEnd = (size_t)got;
    }
  }
  return done;
}

static int writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n <= 0) return 0;
    data += n;
    size -= (size_t)n;
  }
  return 1;
}

static void makeDirectories(char* path) {
  for (char* p = path + 1; *p; ++p) {
    if (*p != '/') continue;
    *p = '\0';
    mkdir(path, 0755);
    *p = '/';
  }
  mkdir(path, 0755);
}

static char* readWhole(const char* path, size_t* size) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return NULL;
  struct stat info;
  char* bytes = NULL;
  if (fstat(fd, &info) == 0 && (bytes = malloc((size_t)info.st_size + 1)) != NULL) {
    ssize_t n = read(fd, bytes, (size_t)info.st_size + 1);
    if (n < 0) {
      free(bytes);
      bytes = NULL;
    } else {
      *size = (size_t)n;
    }
  }
  close(fd);
  return bytes;
}

static void* pollCommand(void* path) {
  size_t lastSize = 0, size = 0;
  char* last = readWhole(path, &lastSize);
  struct timespec next;
  clock_gettime(CLOCK_MONOTONIC, &next);
  for (;;) {
    next.tv_sec += 1;
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, NULL);
    char* now = readWhole(path, &size);
    if (now == NULL) continue;
    if (last != NULL && size == lastSize && memcmp(now, last, size) == 0) {
      free(now);
      continue;
    }
    free(last);
    last = now;
    lastSize = size;
    uint32_t length = (uint32_t)size;
    writeAll(STDOUT_FILENO, (const char*)&length, sizeof length);
    writeAll(STDOUT_FILENO, now, size);
  }
  return NULL;
}

int main(int argc, char** argv) {
  const char* home = getenv("HOME");
  char dir[4096], state[4200], temp[4200];
  snprintf(dir, sizeof dir, "%s/Library/Application Support/Orvex/browsers", home ? home : "/tmp");
  makeDirectories(dir);
  snprintf(state, sizeof state, "%s/floor-%ld.json", dir, (long)getpid());

  if (argc > 1) {
    pthread_t thread;
    pthread_create(&thread, NULL, pollCommand, argv[1]);
  }

  char* body = malloc(kLimit);
  unsigned long serial = 0;
  for (;;) {
    uint32_t length;
    if (readFull((char*)&length, sizeof length) != sizeof length) break;
    if (length >= kLimit) break;
    if (readFull(body, length) != length) break;
    snprintf(temp, sizeof temp, "%s/.floor-%ld-%lu.tmp", dir, (long)getpid(), serial++);
    int fd = open(temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) continue;
    int ok = writeAll(fd, body, length);
    if (close(fd) != 0 || !ok || rename(temp, state) != 0) unlink(temp);
  }
  unlink(state);
  _exit(0);
}
