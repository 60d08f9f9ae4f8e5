/*
 * Converts text to a double with a locale object of its own, leaving the process locale untouched.
 */
#include "platform/number.h"

#include <locale.h>
#include <stdlib.h>

namespace tabbridge {

double strtodPosix(const char* text, const char** end) {
  // Created once, at the first call, and kept for later ones.
  static locale_t posix = newlocale(LC_ALL_MASK, "POSIX", static_cast<locale_t>(nullptr));
  char* stop = nullptr;
  double value = posix != static_cast<locale_t>(nullptr) ? strtod_l(text, &stop, posix)
                                                         : strtod(text, &stop);
  *end = stop;
  return value;
}

}  // namespace tabbridge
