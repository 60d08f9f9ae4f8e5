#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

// Reading the files that a folder (or an archive, platform/archive_files.h) holds, with
// bounds on how much is looked at, for files that come from outside.
namespace tabbridge {

struct FileBounds {
  std::size_t entries = 0;     // names looked at, folders included
  std::size_t fileBytes = 0;   // read of each file; a longer one is read up to here
  std::size_t totalBytes = 0;  // read of all the files together
  std::size_t depth = 0;       // folders below the top one
};

enum class FilesRead {
  Done,        // every file wanted was given
  Stopped,     // the visitor asked to stop
  OverBounds,  // a bound was met before the end: what was given is all there is
  Unreadable,  // there is no such folder (or archive), or it could not be read
};

// Which files to read, by the name below the top (components joined by '/').
using FileWanted = std::function<bool(std::string_view name)>;
// A file's name and its bytes (up to FileBounds::fileBytes); false stops the walk.
using FileVisitor = std::function<bool(std::string_view name, std::string_view bytes)>;

// Gives visit the wanted regular files below the folder at path (the path itself may be
// a link to a folder; below it no link is followed, and every other kind of file is
// passed over). Never blocks on a FIFO or device, never throws; order is the folder's.
FilesRead readFolderFiles(const std::string& path, const FileBounds& bounds, const FileWanted& wanted,
                          const FileVisitor& visit);

}  // namespace tabbridge
