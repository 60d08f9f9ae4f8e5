#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "tests/support/harness.h"

namespace tabbridge::testing {

// What register and doctor look at, all in a temporary folder: HOME, an empty system
// root (doctor's --system-root) and a PATH that holds only the stand-in browsers a test
// installs.
struct TempHome {
  TempDir tmp;
  std::string home = tmp / "home";
  std::string root = tmp / "root";
  std::string bin = tmp / "bin";

  TempHome() { emptyFolders(); }

  // HOME, the system root and PATH empty again, as at the start.
  void emptyFolders() const {
    for (const std::string& dir : {home, root, bin}) {
      std::filesystem::remove_all(dir);
      std::filesystem::create_directories(dir);
    }
  }

  // An executable on PATH that ends at once: a browser counts as installed by it.
  void installProgram(const std::string& name) const {
    const std::string path = bin + "/" + name;
    writeFile(path, "#!/bin/sh\nexit 0\n");
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }

  std::map<std::string, std::string> environment() const { return {{"HOME", home}, {"PATH", bin}}; }
};

}  // namespace tabbridge::testing
