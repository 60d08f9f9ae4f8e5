#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/folder_files.h"

// Reading the files in a zip archive (an .xpi), with libarchive, within bounds: the
// entries looked at, and the uncompressed bytes of each file and of them all, so that a
// small archive that unpacks to gigabytes costs no more than the bounds.
namespace tabbridge {

// Gives visit the wanted regular files of the zip archive at path (a regular file, no
// link followed), by their names in the archive. A name that is absolute or has a ".."
// component is passed over, as is every entry that is not a regular file. Unreadable
// when it is no zip archive or is damaged before the first file; a file whose data is
// damaged ends the reading there (OverBounds is for bounds only). Never throws.
FilesRead readArchiveFiles(const std::string& path, const FileBounds& bounds, const FileWanted& wanted,
                           const FileVisitor& visit);

// The same for an archive held in memory.
FilesRead readArchiveBytes(std::string_view archive, const FileBounds& bounds, const FileWanted& wanted,
                           const FileVisitor& visit);

}  // namespace tabbridge
