/*
 * Exercises whole-file reading, atomic replacement and removal on real files in a temporary
 * directory. Beside the returned value, the write and removal tests read back what is left on disk
 * and list the directory, since a forgotten temporary file or a deleted link target would not show
 * in the result. Each failing write is set up so that the earlier content can be checked
 * afterwards, except where the parent directory is missing and there is none.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "tests/support/harness.h"

namespace tabbridge {
namespace {

namespace fs = std::filesystem;

TEST(ReadWholeFile, RegularFilesOnlyAndNeverBlocks) {
  testing::TempDir tmp;
  testing::writeFile(tmp / "cmd", "{\"a\":1}");
  testing::writeFile(tmp / "empty", "");
  ASSERT_EQ(mkfifo((tmp / "fifo").c_str(), 0600), 0);
  fs::create_directory(tmp / "dir");
  // The link leads to a character device that never reaches end of file, so reading until the end
  // would not finish.
  fs::create_symlink("/dev/zero", tmp / "zero");
  fs::create_symlink(tmp / "cmd", tmp / "link");
  {
    int fd = open((tmp / "sparse").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, off_t{5} << 30), 0);  // 5 GiB, no blocks
    close(fd);
  }
  EXPECT_EQ(readWholeFile(tmp / "cmd"), "{\"a\":1}");
  EXPECT_EQ(readWholeFile(tmp / "link"), "{\"a\":1}");
  EXPECT_EQ(readWholeFile(tmp / "empty"), "");
  for (const char* name : {"missing", "fifo", "dir", "zero", "sparse"}) {
    EXPECT_EQ(readWholeFile(tmp / name), std::nullopt) << name;
  }
}

TEST(WriteFileAtomically, ReplacesTheWholeContentWithPrivateMode) {
  testing::TempDir tmp;
  const std::string path = tmp / "state.json";
  ASSERT_TRUE(writeFileAtomically(path, "first, and longer"));
  // Shorter than the first content: writing over it without cutting the file would leave the tail
  // of the old text behind.
  ASSERT_TRUE(writeFileAtomically(path, "second"));
  EXPECT_EQ(testing::readFile(path), "second");
  ASSERT_TRUE(writeFileAtomically(path, ""));
  EXPECT_EQ(testing::readFile(path), "");
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // The one name left shows that none of the three writes left a temporary file beside the target.
  EXPECT_EQ(testing::listDir(tmp.path()), std::vector<std::string>{"state.json"});
}

TEST(WriteFileAtomically, FailureKeepsThePreviousContentAndLeavesNoTemporaryFile) {
  testing::TempDir tmp;
  EXPECT_FALSE(writeFileAtomically(tmp / "missing/state.json", "x"));

  // A directory that is not empty cannot be replaced by a file, so the write fails although its
  // parent is writable.
  fs::create_directory(tmp / "state.json");
  testing::writeFile(tmp / "state.json/keep", "k");
  EXPECT_FALSE(writeFileAtomically(tmp / "state.json", "x"));
  EXPECT_EQ(testing::readFile(tmp / "state.json/keep"), "k");
  EXPECT_EQ(testing::listDir(tmp.path()), std::vector<std::string>{"state.json"});

  if (geteuid() != 0) {  // root writes through read-only folders
    testing::writeFile(tmp / "ro.json", "old");
    fs::create_directory(tmp / "ro");
    ASSERT_TRUE(writeFileAtomically(tmp / "ro/state.json", "old"));
    // Without write permission on the folder no entry can be created or renamed in it. The file
    // inside stays writable by its owner, so writing it in place would succeed and be caught here.
    chmod((tmp / "ro").c_str(), 0500);
    EXPECT_FALSE(writeFileAtomically(tmp / "ro/state.json", "new"));
    EXPECT_EQ(testing::readFile(tmp / "ro/state.json"), "old");
    EXPECT_EQ(testing::listDir(tmp / "ro"), std::vector<std::string>{"state.json"});
  }
}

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
  // The link goes, while its target and the file within must survive, as the last two checks
  // confirm.
  EXPECT_TRUE(removeItem(tmp / "link"));
  EXPECT_FALSE(removeItem(tmp / "never"));
  EXPECT_EQ(testing::listDir(tmp.path()), std::vector<std::string>{"target"});
  EXPECT_EQ(testing::readFile(tmp / "target/keep"), "x");
}

}  // namespace
}  // namespace tabbridge
