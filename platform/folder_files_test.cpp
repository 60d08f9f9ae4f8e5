/*
 * Runs readFolderFiles over small trees built in temporary folders. readAll gathers what the
 * visitor receives into a map keyed by relative name, so whole results can be compared whatever
 * order the folder yields. One test checks which files are given, the other how bounds and a
 * visitor's refusal end the walk.
 */
#include "platform/folder_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>

#include "tests/support/harness.h"

namespace tabbridge {
namespace {

namespace fs = std::filesystem;

// Larger than any tree below needs, so a case can tighten one bound and know that the others play
// no part.
constexpr FileBounds kRoomy{.entries = 100, .fileBytes = 1000, .totalBytes = 10000, .depth = 8};

// The name must be longer than the ending, so a file called just ".js" is not wanted.
bool endsInJs(std::string_view name) { return name.size() > 3 && name.substr(name.size() - 3) == ".js"; }

struct Read {
  FilesRead result;
  std::map<std::string, std::string> files;
};

Read readAll(const std::string& folder, const FileBounds& bounds) {
  Read r{FilesRead::Unreadable, {}};
  r.result = readFolderFiles(folder, bounds, endsInJs, [&](std::string_view name, std::string_view bytes) {
    // Both views are copied into strings, as the buffer behind bytes is used again for the next
    // file.
    r.files.emplace(name, bytes);
    return true;
  });
  return r;
}

// What a folder gives is its own regular files: a link inside it leads anywhere on the
// disk, so none is followed, to a file or to a folder.
TEST(ReadFolderFiles, GivesItsOwnRegularFilesAndFollowsNoLink) {
  testing::TempDir tmp;
  const std::string ext = tmp / "ext";
  fs::create_directories(ext + "/sub/deeper");
  fs::create_directories(tmp / "outside");
  testing::writeFile(ext + "/a.js", "one");
  testing::writeFile(ext + "/sub/deeper/b.js", "two");
  testing::writeFile(ext + "/notes.txt", "not wanted");
  testing::writeFile(tmp / "outside/secret.js", "outside");
  fs::create_symlink(tmp / "outside/secret.js", ext + "/link.js");
  fs::create_symlink(tmp / "outside", ext + "/linked");
  // Its name passes endsInJs, so only its type keeps it out. A plain blocking open for reading
  // would wait here for a writer.
  ASSERT_EQ(mkfifo((ext + "/pipe.js").c_str(), 0600), 0);
  // The top folder itself may be named through a link.
  fs::create_symlink(ext, tmp / "named");

  for (const std::string& top : {ext, tmp / "named"}) {
    const Read r = readAll(top, kRoomy);
    EXPECT_EQ(r.result, FilesRead::Done) << top;
    const std::map<std::string, std::string> expected = {{"a.js", "one"}, {"sub/deeper/b.js", "two"}};
    EXPECT_EQ(r.files, expected) << top;
  }
  // A regular file given as the top fails to open as a folder, with the same result as a missing
  // path.
  for (const std::string& none : {tmp / "missing", ext + "/a.js"}) {
    EXPECT_EQ(readAll(none, kRoomy).result, FilesRead::Unreadable) << none;
  }
}

// Each bound ends the walk where it is met, and says so; a file longer than its bound is
// given up to it.
TEST(ReadFolderFiles, EachBoundEndsTheWalkWhereItIsMet) {
  testing::TempDir tmp;
  const std::string ext = tmp / "ext";
  fs::create_directories(ext + "/1/2/3");
  testing::writeFile(ext + "/long.js", std::string(50, 'x'));
  testing::writeFile(ext + "/1/2/3/deep.js", "deep");
  // The tree now has ten names: seven in the top folder, then 2, 3 and deep.js. Its seven files
  // hold 50 + 5 * 5 + 4 = 79 bytes.
  for (int i = 0; i < 5; ++i) testing::writeFile(ext + "/f" + std::to_string(i) + ".js", "12345");

  struct Case {
    const char* what;
    FileBounds bounds;
    FilesRead result;
  };
  const Case cases[] = {
      {"all within bounds", kRoomy, FilesRead::Done},
      {"fewer names than the folder holds", {.entries = 4, .fileBytes = 1000, .totalBytes = 10000, .depth = 8},
       FilesRead::OverBounds},
      {"fewer folders down than it has", {.entries = 100, .fileBytes = 1000, .totalBytes = 10000, .depth = 2},
       FilesRead::OverBounds},
      {"fewer bytes in all than its files", {.entries = 100, .fileBytes = 1000, .totalBytes = 30, .depth = 8},
       FilesRead::OverBounds},
  };
  for (const Case& c : cases) {
    const Read r = readAll(ext, c.bounds);
    EXPECT_EQ(r.result, c.result) << c.what;
    // Folder order decides which files arrive before a bound is met, so a walk cut short is
    // checked only against upper limits.
    std::size_t total = 0;
    for (const auto& [name, bytes] : r.files) total += bytes.size();
    EXPECT_LE(total, c.bounds.totalBytes) << c.what;
    EXPECT_LE(r.files.size(), c.bounds.entries) << c.what;
    if (c.result == FilesRead::Done) {
      EXPECT_EQ(r.files.size(), 7u) << c.what;
    }
  }
  // Cutting a file at fileBytes does not count as going over bounds: the 50 bytes of long.js
  // arrive as 10 and the walk still ends with Done.
  const Read shortFiles = readAll(ext, {.entries = 100, .fileBytes = 10, .totalBytes = 10000, .depth = 8});
  EXPECT_EQ(shortFiles.result, FilesRead::Done);
  EXPECT_EQ(shortFiles.files.at("long.js"), std::string(10, 'x'));

  std::size_t given = 0;
  // The visitor returns true for the first file and false for the second, so a count of exactly 2
  // shows that no file is given after a refusal.
  EXPECT_EQ(readFolderFiles(ext, kRoomy, endsInJs, [&](std::string_view, std::string_view) { return ++given < 2; }),
            FilesRead::Stopped);
  EXPECT_EQ(given, 2u);
}

}  // namespace
}  // namespace tabbridge
