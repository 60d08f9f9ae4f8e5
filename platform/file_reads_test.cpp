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

}  // namespace
}  // namespace tabbridge
