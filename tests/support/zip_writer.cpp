/*
 * Builds a deflated zip on disk from entries held in memory, in the order given, by taking each
 * one through libarchive's header and data calls.
 */
#include "tests/support/zip_writer.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace tabbridge::testing {

// The ASSERT macros return from this void function on failure, but a caller runs on unless it
// checks for the failure itself.
void writeZip(const std::string& path, const std::vector<ZipEntry>& entries) {
  archive* a = archive_write_new();
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(archive_write_set_format_zip(a), ARCHIVE_OK) << archive_error_string(a);
  ASSERT_EQ(archive_write_set_options(a, "zip:compression=deflate"), ARCHIVE_OK) << archive_error_string(a);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK) << archive_error_string(a);
  for (const ZipEntry& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    if (e.link) {
      archive_entry_set_filetype(entry, AE_IFLNK);
      archive_entry_set_symlink(entry, e.bytes.c_str());
      archive_entry_set_perm(entry, 0777);
    } else {
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_perm(entry, 0644);
      // The size has to be set before the header goes out, because libarchive takes no more data
      // for an entry than it declared.
      archive_entry_set_size(entry, static_cast<la_int64_t>(e.bytes.size()));
    }
    EXPECT_EQ(archive_write_header(a, entry), ARCHIVE_OK) << e.name << ": " << archive_error_string(a);
    if (!e.link && !e.bytes.empty()) {
      EXPECT_EQ(archive_write_data(a, e.bytes.data(), e.bytes.size()), static_cast<la_ssize_t>(e.bytes.size()))
          << e.name << ": " << archive_error_string(a);
    }
    archive_entry_free(entry);
  }
  // Closing writes the zip's central directory, so an archive is complete only if this succeeds
  // too.
  EXPECT_EQ(archive_write_close(a), ARCHIVE_OK) << archive_error_string(a);
  archive_write_free(a);
}

}  // namespace tabbridge::testing
