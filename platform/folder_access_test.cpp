#include "platform/folder_access.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include "tests/support/harness.h"

namespace tabbridge {
namespace {

namespace fs = std::filesystem;

// "uid entry" for each changer ("* entry" for every account), entries under tmp shown
// relative to it; changers outside tmp (above it) are left out, as they are the machine's.
std::set<std::string> changers(const std::string& path, const std::string& tmp) {
  std::set<std::string> found;
  for (const PathChanger& c : whoCanChange(path)) {
    if (c.entry.rfind(tmp + "/", 0) != 0 && c.entry != tmp) continue;
    const std::string entry = c.entry == tmp ? "." : c.entry.substr(tmp.size() + 1);
    found.insert((c.user ? std::to_string(*c.user) : std::string("*")) + " " + entry + (c.owns ? "" : " " + c.mode));
  }
  return found;
}

TEST(WhoCanChange, TheOwnerOfAnOrdinaryUsersOwnFolder) {
  testing::TempDir tmp;
  fs::create_directories(tmp / "a/b");
  const std::string self = std::to_string(geteuid());
  if (geteuid() == 0) {
    EXPECT_EQ(changers(tmp / "a/b", tmp.path()), std::set<std::string>{});
  } else {
    EXPECT_EQ(changers(tmp / "a/b", tmp.path()), (std::set<std::string>{self + " .", self + " a", self + " a/b"}));
  }
}

// Every component, links followed one at a time, group and other write, sticky folders:
// a table of set-ups that need other accounts' files, so root makes them.
TEST(WhoCanChange, EveryComponentAndEveryLinkOnTheWay) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: the set-ups give files to other accounts";
  const passwd* daemonEntry = getpwnam("daemon");
  if (daemonEntry == nullptr) GTEST_SKIP() << "needs the account daemon, whose group has no other member";
  testing::TempDir tmp;
  const uid_t a = 65534;
  const uid_t d = daemonEntry->pw_uid;
  const gid_t dGroup = daemonEntry->pw_gid;
  const std::string A = std::to_string(a);
  const std::string D = std::to_string(d);
  auto own = [](const std::string& path, uid_t user, gid_t group, mode_t mode) {
    ASSERT_EQ(lchown(path.c_str(), user, group), 0) << path;
    if (!fs::is_symlink(fs::symlink_status(path))) {
      ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
    }
  };
  chmod(tmp.path().c_str(), 0755);
  fs::create_directories(tmp / "a/x");
  own(tmp / "a", a, a, 0755);
  fs::create_directories(tmp / "r/x");
  fs::create_directories(tmp / "g");
  own(tmp / "g", 0, dGroup, 02775);
  fs::create_directories(tmp / "o");
  own(tmp / "o", 0, 0, 0777);
  fs::create_directories(tmp / "s/x");
  own(tmp / "s", 0, 0, 01777);
  testing::writeFile(tmp / "f", "x");
  own(tmp / "f", 0, dGroup, 0664);
  testing::writeFile(tmp / "a/file", "x");
  own(tmp / "a/file", a, a, 0644);
  fs::create_directory_symlink(tmp / "r", tmp / "link-of-a");
  own(tmp / "link-of-a", a, a, 0);
  fs::create_directory_symlink("link-of-a", tmp / "root-link");  // relative, root's, to a's link
  fs::create_directory_symlink(tmp / "a", tmp / "to-a");
  fs::create_symlink("loop", tmp / "loop");
  fs::create_symlink(tmp / "a/file", tmp / "to-file");

  struct Case {
    std::string path;  // under tmp
    std::set<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"r/x", {}},
      {"a/x", {A + " a"}},
      {"a/missing/deeper", {A + " a"}},
      {"g/x", {D + " g group daemon, mode 2775"}},
      {"o/missing", {"* o mode 0777"}},
      // A sticky folder guards what it holds, not the name of what is not there yet.
      {"s/x", {}},
      {"s/missing", {"* s mode 1777"}},
      {"f", {D + " f group daemon, mode 0664"}},
      {"link-of-a/x", {A + " link-of-a"}},
      {"root-link/x", {A + " link-of-a"}},
      {"to-a/x", {A + " a"}},
      {"r/../a/x", {A + " a"}},
      {"to-file", {A + " a", A + " a/file"}},
      {"loop/x", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(changers(tmp / c.path, tmp.path()), c.expected);
  }
}

}  // namespace
}  // namespace tabbridge
