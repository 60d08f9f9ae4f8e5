/*
 * Runs the folder helpers against real files, folders and links in a temporary directory. The
 * cases centre on where the helpers must treat a link or a plain file differently from a folder,
 * and on the errno left behind when permission is refused.
 */
#include "platform/directories.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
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

  // A plain file, a folder with contents and a link to a folder can all be removed; a name that
  // was never there gives false.
  EXPECT_TRUE(removeItem(tmp / "f"));
  EXPECT_TRUE(removeItem(tmp / "d"));
  EXPECT_TRUE(removeItem(tmp / "link"));
  EXPECT_FALSE(removeItem(tmp / "never"));
  // Only the link went: its target and the file inside are still there.
  EXPECT_EQ(testing::listDir(tmp.path()), std::vector<std::string>{"target"});
  EXPECT_EQ(testing::readFile(tmp / "target/keep"), "x");
}

TEST(NearestExistingAncestor, StopsAtTheFirstFolderOrItemOnTheWayUp) {
  testing::TempDir tmp;
  fs::create_directories(tmp / "d/e");
  testing::writeFile(tmp / "file", "x");
  // Nothing is ever created at nowhere, so this link exists as an item but not as a folder.
  fs::create_symlink(tmp / "nowhere", tmp / "dangling");
  fs::create_directory_symlink(tmp / "d", tmp / "linked");
  struct Case {
    std::string path;
    Existing kind;
    std::string expected;
  };
  const std::string t = tmp.path();
  // From d/e/x/y the walk drops y, then x, and stops at d/e for either kind. From file/x it stops
  // at file for Item, but goes on to the temporary directory for Folder, since a plain file is no
  // folder.
  const Case cases[] = {
      {t + "/d/e", Existing::Folder, t + "/d/e"},
      {t + "/d/e/x/y", Existing::Folder, t + "/d/e"},
      {t + "/d/e/x/y", Existing::Item, t + "/d/e"},
      {t + "/file/x", Existing::Folder, t},
      {t + "/file/x", Existing::Item, t + "/file"},
      {t + "/dangling/x", Existing::Folder, t},
      {t + "/dangling/x", Existing::Item, t + "/dangling"},
      {t + "/linked/x", Existing::Folder, t + "/linked"},
      {"/", Existing::Folder, "/"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(nearestExistingAncestor(c.path, c.kind), c.expected) << c.path;
  }
}

// As the kernel judges it for this user: root passes a folder without write permission,
// and no one passes what is not a folder.
TEST(MayChangeEntriesOf, WantsWriteAndSearchPermissionOnAFolder) {
  testing::TempDir tmp;
  fs::create_directory(tmp / "open");
  fs::create_directory(tmp / "read-only");
  // Search permission stays, so only the missing write permission can cause the refusal.
  fs::permissions(tmp / "read-only", fs::perms::owner_read | fs::perms::owner_exec);
  testing::writeFile(tmp / "file", "x");
  EXPECT_TRUE(mayChangeEntriesOf(tmp / "open"));
  errno = 0;
  EXPECT_EQ(mayChangeEntriesOf(tmp / "read-only"), geteuid() == 0);
  if (geteuid() != 0) {
    EXPECT_EQ(errno, EACCES);
  }
  EXPECT_FALSE(mayChangeEntriesOf(tmp / "missing"));
  EXPECT_EQ(errno, ENOENT);
  // The path leads through a plain file, hence ENOTDIR and not ENOENT.
  EXPECT_FALSE(mayChangeEntriesOf(tmp / "file/below"));
  EXPECT_EQ(errno, ENOTDIR);
  fs::permissions(tmp / "read-only", fs::perms::owner_all);
}

}  // namespace
}  // namespace tabbridge
