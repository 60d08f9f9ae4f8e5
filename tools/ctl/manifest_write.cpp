#include "tools/ctl/manifest_write.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "bridge/path_text.h"
#include "platform/atomic_write.h"
#include "platform/directories.h"

namespace tabbridge::ctl {

namespace {

namespace fs = std::filesystem;

// The errno text of a failure met in folder, and what to do about it.
std::string withFix(int error, const std::string& folder) {
  const std::string text = std::strerror(error);
  switch (error) {
    case EACCES:
    case EPERM:
      return text + " (make " + folder + " writable for this user, e.g. chmod u+w, or register as its owner)";
    case EROFS:
      return text + " (" + folder + " is on a read-only file system)";
    case ENOSPC:
    case EDQUOT:
      return text + " (free some space where " + folder + " is)";
    default:
      return text;
  }
}

// Why path, where something exists, is no folder to write in; absent when it is one or
// a link to one.
std::optional<std::string> notAFolder(const std::string& path) {
  std::error_code ec;
  if (fs::is_directory(fs::status(path, ec))) return std::nullopt;
  if (ec && ec != std::errc::no_such_file_or_directory) return path + ": " + ec.message();
  if (fs::is_symlink(fs::symlink_status(path, ec))) {
    const std::string target = fs::read_symlink(path, ec).native();
    if (!fs::exists(fs::status(path, ec))) {
      return path + " is a link to " + target + ", which does not exist (create that folder, or remove the link)";
    }
    return path + " is a link to " + target + ", which is not a folder (remove the link)";
  }
  return path + " is not a folder (move it out of the way)";
}

// The folders from below existing down to folder, the highest first.
std::vector<std::string> missingFolders(const std::string& folder, const std::string& existing) {
  std::vector<std::string> missing;
  for (std::string at = folder; at != existing;) {
    missing.insert(missing.begin(), at);
    std::string up = deletingLastPathComponent(at);
    if (up == at) break;
    at = std::move(up);
  }
  return missing;
}

// Removes the folders a failed write created, the deepest first, each only while it is
// still a plain empty folder.
void removeCreated(const std::vector<std::string>& created) {
  for (auto it = created.rbegin(); it != created.rend(); ++it) {
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(*it, ec))) return;
    // remove() takes a folder only while it is empty, even if a file arrives meanwhile.
    if (!fs::remove(*it, ec)) return;
  }
}

// Creates folder and every missing folder above it; created gets each one made here.
std::optional<std::string> createFolders(const std::string& folder, std::vector<std::string>& created) {
  const std::string existing = nearestExistingAncestor(folder, Existing::Item);
  if (std::optional<std::string> problem = notAFolder(existing)) return problem;
  for (const std::string& at : missingFolders(folder, existing)) {
    std::error_code ec;
    if (fs::create_directory(at, ec)) {
      created.push_back(at);
    } else if (ec.value() == EEXIST || !ec) {
      // Made meanwhile by someone else, or standing in the way.
      if (std::optional<std::string> problem = notAFolder(at)) return problem;
    } else {
      return "could not create " + at + ": " + withFix(ec.value(), deletingLastPathComponent(at));
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> writeManifest(const std::string& folder, const std::string& file, const std::string& text,
                                         unsigned mode) {
  std::vector<std::string> created;
  std::optional<std::string> problem = createFolders(folder, created);
  if (!problem && !writeFileAtomically(file, text, static_cast<mode_t>(mode))) problem = withFix(errno, folder);
  if (problem) removeCreated(created);
  return problem;
}

std::optional<std::string> removeManifest(const std::string& file) {
  std::error_code ec;
  fs::remove(file, ec);
  if (!ec) return std::nullopt;
  return withFix(ec.value(), deletingLastPathComponent(file));
}

std::optional<std::string> writeProblem(const std::string& folder) {
  const std::string existing = nearestExistingAncestor(folder, Existing::Item);
  if (std::optional<std::string> problem = notAFolder(existing)) return problem;
  if (mayChangeEntriesOf(existing)) return std::nullopt;
  const int error = errno;
  if (existing == folder) return withFix(error, folder);
  return "could not create " + missingFolders(folder, existing).front() + ": " + withFix(error, existing);
}

std::optional<std::string> removeProblem(const std::string& folder) {
  if (mayChangeEntriesOf(folder)) return std::nullopt;
  return withFix(errno, folder);
}

}  // namespace tabbridge::ctl
