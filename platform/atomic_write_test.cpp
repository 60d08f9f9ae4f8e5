#include "platform/atomic_write.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "tests/support/harness.h"

namespace tabbridge {
namespace {

namespace fs = std::filesystem;

TEST(WriteFileAtomically, ReplacesTheWholeContentWithPrivateMode) {
  testing::TempDir tmp;
  const std::string path = tmp / "state.json";
  ASSERT_TRUE(writeFileAtomically(path, "first, and longer"));
  ASSERT_TRUE(writeFileAtomically(path, "second"));
  EXPECT_EQ(testing::readFile(path), "second");
  ASSERT_TRUE(writeFileAtomically(path, ""));
  EXPECT_EQ(testing::readFile(path), "");
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(testing::listDir(tmp.path()), std::vector<std::string>{"state.json"});
}

TEST(WriteFileAtomically, FailureKeepsThePreviousContentAndLeavesNoTemporaryFile) {
  testing::TempDir tmp;
  EXPECT_FALSE(writeFileAtomically(tmp / "missing/state.json", "x"));

  fs::create_directory(tmp / "state.json");
  testing::writeFile(tmp / "state.json/keep", "k");
  EXPECT_FALSE(writeFileAtomically(tmp / "state.json", "x"));
  EXPECT_EQ(testing::readFile(tmp / "state.json/keep"), "k");
  EXPECT_EQ(testing::listDir(tmp.path()), std::vector<std::string>{"state.json"});

  if (geteuid() != 0) {  // root writes through read-only folders
    testing::writeFile(tmp / "ro.json", "old");
    fs::create_directory(tmp / "ro");
    ASSERT_TRUE(writeFileAtomically(tmp / "ro/state.json", "old"));
    chmod((tmp / "ro").c_str(), 0500);
    EXPECT_FALSE(writeFileAtomically(tmp / "ro/state.json", "new"));
    EXPECT_EQ(testing::readFile(tmp / "ro/state.json"), "old");
    EXPECT_EQ(testing::listDir(tmp / "ro"), std::vector<std::string>{"state.json"});
  }
}

}  // namespace
}  // namespace tabbridge
