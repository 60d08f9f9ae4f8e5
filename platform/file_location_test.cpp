/*
 * Checks path resolution and the home directory lookup. Two of the tests change state of the whole
 * process, the working directory and HOME, and put it back at the end.
 */
#include "platform/file_location.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "platform/home.h"
#include "tests/support/harness.h"

namespace tabbridge {
namespace {

TEST(FileLocation, RelativePathsCountFromTheWorkingDirectory) {
  testing::TempDir tmp;
  std::string saved = std::filesystem::current_path();
  ASSERT_EQ(chdir(tmp.path().c_str()), 0);
  EXPECT_EQ(fileLocationWithPath("a/b"), tmp.path() + "/a/b");
  EXPECT_EQ(fileLocationWithPath("/abs"), "/abs");
  ASSERT_EQ(chdir(saved.c_str()), 0);
}

TEST(FileLocation, ResolvesLinksOfTheExistingPartAndKeepsTheRest) {
  testing::TempDir tmp;
  std::filesystem::create_directories(tmp / "Host.app/Contents/MacOS");
  testing::writeFile(tmp / "Host.app/Contents/MacOS/host", "");
  std::filesystem::create_directories(tmp / "bin");
  std::filesystem::create_symlink(tmp / "Host.app/Contents/MacOS/host", tmp / "bin/host");
  // The link is the last component, so the result lies in the bundle, not in bin.
  EXPECT_EQ(resolvingSymlinksInPath(tmp / "bin/host"), tmp / "Host.app/Contents/MacOS/host");
  EXPECT_EQ(resolvingSymlinksInPath(tmp / "bin/missing/x"), tmp / "bin/missing/x");
}

TEST(HomeDirectory, HomeWhenAbsoluteElseTheUserDatabase) {
  const char* saved = std::getenv("HOME");
  // Copied, because the setenv calls below may invalidate the pointer from getenv.
  std::string original = saved ? saved : "";
  setenv("HOME", "/some/where", 1);
  EXPECT_EQ(homeDirectory(), "/some/where");
  setenv("HOME", "relative/home", 1);
  // A relative HOME is passed over, and the answer must match the one for an unset HOME below.
  std::string fallback = homeDirectory();
  EXPECT_EQ(fallback.front(), '/');
  EXPECT_NE(fallback, "relative/home");
  unsetenv("HOME");
  EXPECT_EQ(homeDirectory(), fallback);
  // If HOME was unset at the start, the unsetenv above already restored that.
  if (saved) setenv("HOME", original.c_str(), 1);
}

}  // namespace
}  // namespace tabbridge
