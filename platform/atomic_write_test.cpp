#include "platform/atomic_write.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <filesystem>

#include "platform/random_number.h"
#include "tests/support/harness.h"

namespace tabbridge {
namespace {

namespace fs = std::filesystem;

mode_t modeOf(const std::string& path) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

TEST(WriteFileAtomically, ReplacesTheWholeContent) {
  testing::TempDir tmp;
  const std::string path = tmp / "state.json";
  ASSERT_TRUE(writeFileAtomically(path, "first, and longer", 0600));
  ASSERT_TRUE(writeFileAtomically(path, "second", 0600));
  EXPECT_EQ(testing::readFile(path), "second");
  ASSERT_TRUE(writeFileAtomically(path, "", 0600));
  EXPECT_EQ(testing::readFile(path), "");
  EXPECT_EQ(testing::listDir(tmp.path()), std::vector<std::string>{"state.json"});
}

// The file has the mode asked for, whatever the umask and whatever mode the file it
// replaces had.
TEST(WriteFileAtomically, GivesExactlyTheModeAskedForWhateverTheUmask) {
  struct Case {
    mode_t umask;
    mode_t mode;
  };
  const Case cases[] = {{0022, 0644}, {0077, 0644}, {0277, 0644}, {0, 0600}, {0022, 0600}, {0777, 0600}};
  testing::TempDir tmp;
  const std::string path = tmp / "file.json";
  for (const Case& c : cases) {
    SCOPED_TRACE("umask " + std::to_string(c.umask) + ", mode " + std::to_string(c.mode));
    const mode_t before = umask(c.umask);
    const bool written = writeFileAtomically(path, "x", c.mode);
    umask(before);
    ASSERT_TRUE(written);
    EXPECT_EQ(modeOf(path), c.mode);
  }
}

TEST(WriteFileAtomically, FailureKeepsThePreviousContentAndSaysWhy) {
  testing::TempDir tmp;
  errno = 0;
  EXPECT_FALSE(writeFileAtomically(tmp / "missing/state.json", "x", 0600));
  EXPECT_EQ(errno, ENOENT);

  fs::create_directory(tmp / "state.json");
  testing::writeFile(tmp / "state.json/keep", "k");
  errno = 0;
  EXPECT_FALSE(writeFileAtomically(tmp / "state.json", "x", 0600));
  EXPECT_TRUE(errno == EISDIR || errno == ENOTEMPTY || errno == EEXIST) << errno;
  EXPECT_EQ(testing::readFile(tmp / "state.json/keep"), "k");
  EXPECT_EQ(testing::listDir(tmp.path()), std::vector<std::string>{"state.json"});

  // A read-only folder refuses the temporary file; root would write through it.
  fs::create_directory(tmp / "ro");
  ASSERT_TRUE(writeFileAtomically(tmp / "ro/state.json", "old", 0600));
  const std::string wrong = testing::asOrdinaryUser(tmp.path(), [&]() -> std::string {
    if (chmod((tmp / "ro").c_str(), 0500) != 0) return "cannot make the folder read-only";
    std::string wrong;
    if (writeFileAtomically(tmp / "ro/state.json", "new", 0600)) wrong += "written through a read-only folder; ";
    if (testing::readFile(tmp / "ro/state.json") != "old") wrong += "previous content lost; ";
    if (testing::listDir(tmp / "ro") != std::vector<std::string>{"state.json"}) wrong += "a temporary file left; ";
    return wrong;
  });
  EXPECT_EQ(wrong, "");
}

// The temporary names this thread's next writes will draw, in order: a child forked now
// carries the same generator state and draws them without using them up here.
std::array<std::string, 4> nextTemporaryNames(const std::string& folder) {
  randomNumber();  // the generator is seeded on first use: before the fork, not in the child
  std::array<std::uint64_t, 4> bits{};
  int fds[2];
  if (pipe(fds) != 0) return {};
  const pid_t child = fork();
  if (child == 0) {
    for (std::uint64_t& b : bits) b = randomNumber();
    const bool sent = write(fds[1], bits.data(), sizeof bits) == static_cast<ssize_t>(sizeof bits);
    _exit(sent ? 0 : 1);
  }
  close(fds[1]);
  const bool received = read(fds[0], bits.data(), sizeof bits) == static_cast<ssize_t>(sizeof bits);
  close(fds[0]);
  waitpid(child, nullptr, 0);
  if (!received) return {};
  std::array<std::string, 4> names;
  for (std::size_t i = 0; i < names.size(); ++i) {
    names[i] = folder + "/.tab-bridge-";
    for (int digit = 0; digit < 16; ++digit, bits[i] >>= 4) names[i] += "0123456789abcdef"[bits[i] & 15];
    names[i] += ".tmp";
  }
  return names;
}

// Links planted at the very names the writer draws for its temporary file are neither
// followed nor replaced: it draws another name, and with every name it tries taken it
// fails rather than write through one. Planting all of them and seeing the write fail
// shows the names were the right ones.
TEST(WriteFileAtomically, LinksAtTheTemporaryNamesAreNotFollowed) {
  testing::TempDir tmp;
  fs::create_directory(tmp / "folder");
  const std::string sentinel = tmp / "sentinel";
  testing::writeFile(sentinel, "keep me");
  chmod(sentinel.c_str(), 0600);
  const std::string target = tmp / "folder/host.json";

  for (const std::size_t planted : {std::size_t{4}, std::size_t{1}}) {
    SCOPED_TRACE(std::to_string(planted) + " links planted");
    const std::array<std::string, 4> names = nextTemporaryNames(tmp / "folder");
    ASSERT_FALSE(names[0].empty());
    for (std::size_t i = 0; i < planted; ++i) ASSERT_EQ(symlink(sentinel.c_str(), names[i].c_str()), 0);
    errno = 0;
    const bool written = writeFileAtomically(target, "manifest", 0644);
    if (planted == names.size()) {
      EXPECT_FALSE(written);
      EXPECT_EQ(errno, EEXIST);
      EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
    } else {
      EXPECT_TRUE(written);
      EXPECT_EQ(testing::readFile(target), "manifest");
      EXPECT_EQ(modeOf(target), 0644u);
    }
    EXPECT_EQ(testing::readFile(sentinel), "keep me");
    EXPECT_EQ(modeOf(sentinel), 0600u);
    for (std::size_t i = 0; i < planted; ++i) {
      EXPECT_TRUE(fs::is_symlink(fs::symlink_status(names[i]))) << names[i];
      fs::remove(names[i]);
    }
  }
}

}  // namespace
}  // namespace tabbridge
