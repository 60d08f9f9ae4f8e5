/* The start-up floor: what any host must do before it can end at the end of its
   input, with nothing of ours around it. It writes the same config frame and reads
   standard input until it ends. */
#include <stdint.h>
#include <string.h>
#include <unistd.h>

int main(void) {
  static const char body[] = "{\"type\":\"config\",\"idleMin\":15}";
  uint32_t length = sizeof body - 1;
  char rest[4096];
  if (write(STDOUT_FILENO, &length, sizeof length) < 0) return 0;
  if (write(STDOUT_FILENO, body, length) < 0) return 0;
  while (read(STDIN_FILENO, rest, sizeof rest) > 0) {
  }
  return 0;
}
