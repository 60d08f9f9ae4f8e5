#include "platform/archive_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>

#include "tests/support/harness.h"
#include "tests/support/zip_writer.h"

namespace tabbridge {
namespace {

namespace fs = std::filesystem;
using testing::ZipEntry;

constexpr FileBounds kRoomy{.entries = 100, .fileBytes = 1000, .totalBytes = 10000, .depth = 8};

bool everyName(std::string_view) { return true; }

struct Read {
  FilesRead result;
  std::map<std::string, std::string> files;
};

Read readAll(const std::string& path, const FileBounds& bounds) {
  Read r{FilesRead::Unreadable, {}};
  r.result = readArchiveFiles(path, bounds, everyName, [&](std::string_view name, std::string_view bytes) {
    r.files.emplace(name, bytes);
    return true;
  });
  return r;
}

// Only the archive's regular files with names that stay inside it are given, whatever
// their names claim: a link, an absolute name or one that climbs out with "..".
TEST(ReadArchiveFiles, GivesRegularFilesWhoseNamesStayInside) {
  testing::TempDir tmp;
  const std::string xpi = tmp / "addon.xpi";
  testing::writeZip(xpi, {{"manifest.json", "{}"},
                          {"js/a.js", "one"},
                          {"js/..two.js", "two"},
                          {"../escape.js", "out"},
                          {"/absolute.js", "out"},
                          {"js/../../up.js", "out"},
                          {"link.js", "/etc/passwd", true}});
  const Read r = readAll(xpi, kRoomy);
  EXPECT_EQ(r.result, FilesRead::Done);
  const std::map<std::string, std::string> expected = {{"manifest.json", "{}"}, {"js/a.js", "one"}, {"js/..two.js", "two"}};
  EXPECT_EQ(r.files, expected);

  const std::string bytes = testing::readFile(xpi).value();
  Read inMemory{FilesRead::Unreadable, {}};
  inMemory.result = readArchiveBytes(bytes, kRoomy, everyName, [&](std::string_view name, std::string_view b) {
    inMemory.files.emplace(name, b);
    return true;
  });
  EXPECT_EQ(inMemory.result, FilesRead::Done);
  EXPECT_EQ(inMemory.files, expected);
}

// What is not a zip archive in a regular file, named without a link, is not read.
TEST(ReadArchiveFiles, OnlyAZipInARegularFileNamedWithoutALink) {
  testing::TempDir tmp;
  testing::writeZip(tmp / "addon.xpi", {{"a.js", "one"}});
  fs::create_symlink(tmp / "addon.xpi", tmp / "link.xpi");
  testing::writeFile(tmp / "text.xpi", "PK\x03\x04 but nothing after");
  testing::writeFile(tmp / "empty.xpi", "");
  ASSERT_EQ(mkfifo((tmp / "pipe.xpi").c_str(), 0600), 0);
  fs::create_directory(tmp / "folder.xpi");
  EXPECT_EQ(readAll(tmp / "addon.xpi", kRoomy).result, FilesRead::Done);
  for (const char* name : {"link.xpi", "text.xpi", "pipe.xpi", "folder.xpi", "missing.xpi"}) {
    EXPECT_EQ(readAll(tmp / name, kRoomy).result, FilesRead::Unreadable) << name;
  }
}

// A small archive may unpack to far more than it holds: what comes out is read up to
// the bounds, however large the entries say they are.
TEST(ReadArchiveFiles, EachBoundHoldsHoweverMuchTheEntriesUnpackTo) {
  testing::TempDir tmp;
  const std::string bomb = tmp / "bomb.xpi";
  // 64 MiB of one byte deflates to some 64 KiB.
  testing::writeZip(bomb, {{"big.js", std::string(64u << 20, 'x')}, {"small.js", "12345"}, {"after.js", "12345"}});
  ASSERT_LT(fs::file_size(bomb), 1u << 20);

  const Read shortFiles = readAll(bomb, {.entries = 100, .fileBytes = 1000, .totalBytes = 10000, .depth = 8});
  EXPECT_EQ(shortFiles.result, FilesRead::Done);
  EXPECT_EQ(shortFiles.files.at("big.js"), std::string(1000, 'x'));
  EXPECT_EQ(shortFiles.files.at("small.js"), "12345");

  const Read fewBytes = readAll(bomb, {.entries = 100, .fileBytes = 1000, .totalBytes = 1003, .depth = 8});
  EXPECT_EQ(fewBytes.result, FilesRead::OverBounds);
  EXPECT_EQ(fewBytes.files.at("small.js"), "123");
  EXPECT_EQ(fewBytes.files.count("after.js"), 0u);

  const Read fewEntries = readAll(bomb, {.entries = 2, .fileBytes = 1000, .totalBytes = 10000, .depth = 8});
  EXPECT_EQ(fewEntries.result, FilesRead::OverBounds);
  EXPECT_EQ(fewEntries.files.size(), 2u);
}

}  // namespace
}  // namespace tabbridge
