/*
 * Chooses the name at compile time; any non-Apple build reports "linux".
 */
#include "platform/system_name.h"

namespace tabbridge {

std::string_view systemName() {
#ifdef __APPLE__
  return "macos";
#else
  return "linux";
#endif
}

}  // namespace tabbridge
