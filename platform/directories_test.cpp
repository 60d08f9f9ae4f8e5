#include "platform/directories.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "tests/support/harness.h"

namespace tabbridge {
namespace {

namespace fs = std::filesystem;

TEST(RemoveItem, RemovesFilesAndWholeFoldersButNeverFollowsLinks) {
  testing::TempDir tmp;
  testing::writeFile(tmp / "f", "x");
  fs::create_directories(tmp / "d/e");
  testing::writeFile(tmp / "d/e/g", "x");
  fs::create_directory(tmp / "target");
  testing::writeFile(tmp / "target/keep", "x");
  fs::create_directory_symlink(tmp / "target", tmp / "link");

  EXPECT_TRUE(removeItem(tmp / "f"));
  EXPECT_TRUE(removeItem(tmp / "d"));
  EXPECT_TRUE(removeItem(tmp / "link"));
  EXPECT_FALSE(removeItem(tmp / "never"));
  EXPECT_EQ(testing::listDir(tmp.path()), std::vector<std::string>{"target"});
  EXPECT_EQ(testing::readFile(tmp / "target/keep"), "x");
}

}  // namespace
}  // namespace tabbridge
