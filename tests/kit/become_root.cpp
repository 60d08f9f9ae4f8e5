// A stand-in for a set-uid-root program that means to stay root: installed set-uid root
// by a test, it makes root its whole identity, so the account that started it can no
// longer signal it, and then runs the rest of its command line.
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 2 || setgid(0) != 0 || setuid(0) != 0) return 126;
  execv(argv[1], argv + 1);
  return 127;
}
