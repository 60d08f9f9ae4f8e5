/*
 * Checks that an identifier comes out the same whether the plist is handed over as bytes or read
 * from a bundle on disk. Two builders make well-formed plists, one through libplist's binary
 * writer and one as XML text, and a table adds malformed and odd ones. The second test covers
 * paths where no Info.plist can be read at all.
 */
#include "platform/bundle.h"

#include <gtest/gtest.h>
#include <plist/plist.h>

#include <cstdlib>
#include <filesystem>

#include "tests/support/harness.h"

namespace tabbridge {
namespace {

// A null id leaves the key out. The dictionary takes over each node set into it, so freeing dict
// frees them all.
std::string binaryPlist(const char* id) {
  plist_t dict = plist_new_dict();
  plist_dict_set_item(dict, "CFBundleName", plist_new_string("Host"));
  if (id != nullptr) plist_dict_set_item(dict, "CFBundleIdentifier", plist_new_string(id));
  char* bytes = nullptr;
  uint32_t size = 0;
  plist_to_bin(dict, &bytes, &size);
  // Copied by size, because binary plist bytes may hold NULs.
  std::string out(bytes, size);
  std::free(bytes);
  plist_free(dict);
  return out;
}

std::string xmlPlist(const std::string& entries) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\"><dict>" + entries + "</dict></plist>\n";
}

TEST(BundleIdentifier, FromXmlAndBinaryInfoPlist) {
  struct Case {
    const char* name;
    std::string plist;
    std::optional<std::string> id;
  };
  // A binary Info.plist whose identifier, stored as UTF-16, holds a NUL byte.
  using namespace std::string_literals;
  // The literal is split before CFBundleIdentifier because a hex escape takes in every hex digit
  // after it, and C, F and B are hex digits. The s suffix keeps the bytes after the first NUL,
  // where a plain C string would end.
  const std::string nulInside = "bplist00\xd1\x01\x02_\x10\x12" "CFBundleIdentifier" "c\x00\xe9\x00\x00\x00x\x08\x0b"s +
                                std::string(6, '\0') + "\x01\x01" + std::string(7, '\0') + "\x03" +
                                std::string(15, '\0') + "\x27";
  const std::vector<Case> cases = {
      {"xml", xmlPlist("<key>CFBundleIdentifier</key><string>com.orvex.app.beta</string>"),
       "com.orvex.app.beta"},
      {"binary", binaryPlist("com.example.viewer"), "com.example.viewer"},
      {"binary without id", binaryPlist(nullptr), std::nullopt},
      {"not a string", xmlPlist("<key>CFBundleIdentifier</key><integer>7</integer>"), std::nullopt},
      {"not a dict", "<?xml version=\"1.0\"?><plist><array/></plist>", std::nullopt},
      {"garbage", "bplist00\x01\x02", std::nullopt},
      {"identifier holding a NUL", nulInside, std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bundleIdentifierFromInfoPlist(c.plist), c.id) << c.name;

    // A fresh folder for each case, so no Info.plist is left over from the one before.
    testing::TempDir tmp;
    std::filesystem::create_directories(tmp / "Host.app/Contents");
    testing::writeFile(tmp / "Host.app/Contents/Info.plist", c.plist);
    EXPECT_EQ(bundleIdentifier(tmp / "Host.app"), c.id) << c.name;
  }
}

TEST(BundleIdentifier, NoBundleOrNoInfoPlistGivesNone) {
  testing::TempDir tmp;
  std::filesystem::create_directories(tmp / "Bare.app");
  testing::writeFile(tmp / "file.app", "");
  // Three different exits: Bare.app is a folder without Contents/Info.plist, file.app is no
  // directory, and missing.app fails at stat.
  EXPECT_EQ(bundleIdentifier(tmp / "Bare.app"), std::nullopt);
  EXPECT_EQ(bundleIdentifier(tmp / "file.app"), std::nullopt);
  EXPECT_EQ(bundleIdentifier(tmp / "missing.app"), std::nullopt);
}

}  // namespace
}  // namespace tabbridge
