/*
 * Runs a splitmix64 generator per thread, so calls need no lock.
 */
#include "platform/random_number.h"

#include <sys/random.h>
#include <unistd.h>

namespace tabbridge {

std::uint64_t randomNumber() {
  thread_local std::uint64_t state = [] {
    std::uint64_t seed = 0;
    if (getrandom(&seed, sizeof seed, GRND_NONBLOCK) != sizeof seed) {
      // GRND_NONBLOCK fails rather than waits while the kernel's pool is unready; process id and
      // stack address then form the seed.
      seed = static_cast<std::uint64_t>(getpid()) * 0x9E3779B97F4A7C15ull ^
             reinterpret_cast<std::uintptr_t>(&seed);
    }
    return seed;
  }();
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

}  // namespace tabbridge
