#include "platform/file_reads.h"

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
  // A device that yields bytes without end, reached through a link, so the type has to be judged
  // after the link is followed.
  fs::create_symlink("/dev/zero", tmp / "zero");
  fs::create_symlink(tmp / "cmd", tmp / "link");
  {
    int fd = open((tmp / "sparse").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    // The 5 is an off_t before the shift, because 5 << 30 is 5368709120 and does not fit a 32-bit
    // int.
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

// The comparison goes a piece (64 KiB) at a time: each piece of the file is compared
// with the bytes at the same place, not with the start of them.
TEST(FileHolds, ComparesEveryPieceWithTheBytesAtItsPlace) {
  testing::TempDir tmp;
  const std::string half(64 * 1024, 'A');
  const std::string other(64 * 1024, 'B');
  struct Case {
    std::string name;
    std::string file;
    std::string bytes;
    std::optional<bool> holds;
  };
  // A comparison that went back to the start of bytes for each piece would accept A A against A B,
  // and refuse A B against itself.
  const Case cases[] = {
      {"the same", half + other, half + other, true},
      {"second piece differs in the file", half + other, half + half, false},
      {"second piece differs in the bytes", half + half, half + other, false},
      {"a byte more in the file", half + "x", half, false},
      {"a byte fewer in the file", half, half + "x", false},
      {"empty", "", "", true},
  };
  for (const Case& c : cases) {
    testing::writeFile(tmp / "cmd", c.file);
    EXPECT_EQ(fileHolds(tmp / "cmd", c.bytes), c.holds) << c.name;
  }
  ASSERT_EQ(mkfifo((tmp / "fifo").c_str(), 0600), 0);
  // With empty bytes, a FIFO or missing file mistaken for an empty file would give true, not
  // absent.
  EXPECT_EQ(fileHolds(tmp / "fifo", ""), std::nullopt);
  EXPECT_EQ(fileHolds(tmp / "missing", ""), std::nullopt);
}

// A digest tells contents apart without holding them, whatever the file's size.
TEST(FileDigest, TellsContentsApartAPieceAtATime) {
  testing::TempDir tmp;
  const std::string half(64 * 1024, 'A');
  testing::writeFile(tmp / "a", half + half);
  testing::writeFile(tmp / "b", half + std::string(64 * 1024 - 1, 'A') + "B");
  testing::writeFile(tmp / "c", half + half);
  std::optional<FileDigest> a = fileDigest(tmp / "a"), b = fileDigest(tmp / "b"), c = fileDigest(tmp / "c");
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->size, 128u * 1024);
  EXPECT_NE(*a, *b);
  EXPECT_NE(a->hash, b->hash);
  // The same bytes hash the same; another file is another version all the same.
  EXPECT_EQ(a->hash, c->hash);
  EXPECT_NE(*a, *c);
  EXPECT_EQ(fileDigest(tmp / "a"), *a);
  ASSERT_EQ(mkfifo((tmp / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(fileDigest(tmp / "fifo"), std::nullopt);
}

}  // namespace
}  // namespace tabbridge
