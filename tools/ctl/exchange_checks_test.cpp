#include "tools/ctl/exchange_checks.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace tabbridge::ctl {
namespace {

namespace fs = std::filesystem;

// A fresh folder, removed with everything in it at the end.
struct Folder {
  std::string path;
  Folder() {
    std::string pattern = (fs::temp_directory_path() / "tab-bridge-exchange.XXXXXX").native();
    path = mkdtemp(pattern.data()) != nullptr ? pattern : "";
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// doctor --fix --dry-run changes nothing: without writing, the check judges from owners
// and modes and says that it did not try.
TEST(ExchangeCheck, WithoutWritingCreatesNothingAndSaysItDidNotTry) {
  Folder home;
  ASSERT_FALSE(home.path.empty());
  ASSERT_EQ(setenv("HOME", home.path.c_str(), 1), 0);
  const std::string dir = home.path + "/Library/Application Support/Orvex/browsers";
  for (const bool exists : {false, true}) {
    SCOPED_TRACE(exists ? "the directory exists" : "no directory yet");
    if (exists) fs::create_directories(dir);
    Findings out;
    checkExchangeDirectory(dir, out, false);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back().check, "exchange.directory");
    EXPECT_EQ(out.back().level, Level::Ok) << out.back().found;
    EXPECT_NE(out.back().found.find("not tried"), std::string::npos) << out.back().found;
    EXPECT_EQ(fs::exists(home.path + "/Library"), exists);
    if (exists) {
      EXPECT_TRUE(fs::is_empty(dir));
    }
  }
}

}  // namespace
}  // namespace tabbridge::ctl
