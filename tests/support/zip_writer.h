#pragma once

#include <string>
#include <vector>

// Zip archives (.xpi files) for tests, written with libarchive's writer.
namespace tabbridge::testing {

struct ZipEntry {
  std::string name;   // as stored, which may be one no unpacker should honour ("../x")
  std::string bytes;  // a regular file's content, or a link's target
  bool link = false;
};

// Writes the entries, deflated, to a zip archive at path; fails the test when it cannot.
void writeZip(const std::string& path, const std::vector<ZipEntry>& entries);

}  // namespace tabbridge::testing
