/*
 * Finds the home directory, taking only absolute paths from the environment or the user database.
 */
#include "platform/home.h"

#include <pwd.h>
#include <unistd.h>

#include <optional>
#include <vector>

#include "platform/environment.h"

namespace tabbridge {

std::string homeDirectory() {
  std::optional<std::string> home = environmentValue("HOME");
  if (home && !home->empty() && home->front() == '/') return *home;

  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> scratch(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // A user without an entry also gives 0, with found left null. The strings of entry lie in
  // scratch, so the path is copied out on return.
  if (getpwuid_r(getuid(), &entry, scratch.data(), scratch.size(), &found) == 0 &&
      found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    return found->pw_dir;
  }
  return "/";
}

}  // namespace tabbridge
