/*
 * Checks the path functions on plain strings, with the root and trailing slashes as edge cases.
 */
#include "bridge/path_text.h"

#include <gtest/gtest.h>

namespace tabbridge {
namespace {

TEST(PathText, DeletingAppendingAndLastComponent) {
  EXPECT_EQ(deletingLastPathComponent("/Applications/Host.app/Contents/MacOS/host"),
            "/Applications/Host.app/Contents/MacOS");
  // The trailing slash is dropped first, so "b" goes and not an empty component.
  EXPECT_EQ(deletingLastPathComponent("/a/b/"), "/a");
  EXPECT_EQ(deletingLastPathComponent("/a"), "/");
  EXPECT_EQ(deletingLastPathComponent("/"), "/");

  EXPECT_EQ(appendingPathComponent("/Users/user", "Library/Application Support/Orvex/browsers"),
            "/Users/user/Library/Application Support/Orvex/browsers");
  // A location that ends in a slash gets no second one.
  EXPECT_EQ(appendingPathComponent("/", "x.json"), "/x.json");
  EXPECT_EQ(appendingPathComponent("/d/", "-812.json"), "/d/-812.json");

  EXPECT_EQ(lastPathComponent("/usr/local/bin/webbrowser"), "webbrowser");
  EXPECT_EQ(lastPathComponent("/usr/local/bin/"), "bin");
  // With no slash the whole text is the name.
  EXPECT_EQ(lastPathComponent("name"), "name");
  EXPECT_EQ(lastPathComponent("/"), "/");
}

}  // namespace
}  // namespace tabbridge
