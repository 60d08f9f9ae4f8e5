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

  // A read-only folder refuses the temporary file; root would write through it.
  fs::create_directory(tmp / "ro");
  ASSERT_TRUE(writeFileAtomically(tmp / "ro/state.json", "old"));
  const std::string wrong = testing::asOrdinaryUser(tmp.path(), [&]() -> std::string {
    if (chmod((tmp / "ro").c_str(), 0500) != 0) return "cannot make the folder read-only";
    std::string wrong;
    if (writeFileAtomically(tmp / "ro/state.json", "new")) wrong += "written through a read-only folder; ";
    if (testing::readFile(tmp / "ro/state.json") != "old") wrong += "previous content lost; ";
    if (testing::listDir(tmp / "ro") != std::vector<std::string>{"state.json"}) wrong += "a temporary file left; ";
    return wrong;
  });
  EXPECT_EQ(wrong, "");
}

}  // namespace
}  // namespace tabbridge
