#include "tools/ctl/exchange_view.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "bridge/path_text.h"
#include "bridge/tab_bridge.h"
#include "platform/environment.h"
#include "platform/home.h"
#include "platform/other_processes.h"
#include "platform/folder_access.h"

namespace tabbridge::ctl {

namespace fs = std::filesystem;

std::string exchangeDirectory() {
  return TabBridge::dir(environmentValue("ZT_BRIDGE_ID"), homeDirectory());
}

std::optional<bool> hostIsRunning(int pid, std::int64_t modified, std::uint32_t owner) {
  if (!processExists(pid)) return false;
  // The start time is cut to a clock tick and the file time comes from the kernel's
  // coarse clock; a host writes its first message well after this margin, and no pid
  // is reused this fast. Taken off the start, as a file time can be the largest there is.
  constexpr std::int64_t kMargin = 50'000'000;
  std::optional<std::int64_t> started = processStartTime(pid);
  if (started && *started - kMargin > modified) return false;
  if (std::optional<bool> marked = processProgramHasNote(pid, kHostNoteName, kHostNoteType)) return *marked;
  // Out of descriptors or memory, say: this process cannot look, which tells nothing
  // about the other one.
  if (errno != EACCES && errno != EPERM) return std::nullopt;
  // Not to be looked at: a process of another account, or one that keeps even its own
  // account out, as no host does. Another account's host wrote its file as itself.
  if (owner == currentUserId()) return false;
  errno = 0;
  const std::vector<std::uint32_t> ids = processUserIds(pid);
  if (ids.empty() && errno != 0 && errno != ENOENT && errno != ESRCH) return std::nullopt;
  return std::find(ids.begin(), ids.end(), owner) != ids.end();
}

void judgeRunning(HostFile& file) {
  const std::optional<bool> running = hostIsRunning(file.name.pid, file.modified, file.owner);
  file.running = running.value_or(false);
  file.cannotTell = !running;
}

std::optional<HostFile> readHostFile(const std::string& path) {
  std::optional<StateFileName> name = parseStateFileName(lastPathComponent(path));
  if (!name) return std::nullopt;
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  std::optional<std::int64_t> modified = fileModificationTime(path.c_str());
  std::optional<std::uint32_t> owner = fileOwner(path.c_str());
  if (!modified || !owner) return std::nullopt;
  HostFile file{std::move(*name), path, *modified, *owner};
  judgeRunning(file);
  const std::uintmax_t size = fs::file_size(path, ec);
  file.tooLarge = !ec && size >= kInboundLengthLimit;
  return file;
}

namespace {

// Why dir, which the iterator could not open or walk, was not listed; empty when it
// simply is not there.
void noteUnreadable(const std::string& dir, const std::error_code& ec, std::string* unreadable) {
  if (!unreadable || !ec || ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) return;
  *unreadable = "cannot list " + dir + ": " + ec.message();
}

}  // namespace

std::vector<HostFile> hostFiles(const std::string& dir, std::string* unreadable) {
  std::vector<HostFile> found;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (std::optional<HostFile> file = readHostFile(it->path().native())) found.push_back(std::move(*file));
  }
  noteUnreadable(dir, ec, unreadable);
  std::sort(found.begin(), found.end(), [](const HostFile& a, const HostFile& b) {
    return a.name.browser != b.name.browser ? a.name.browser < b.name.browser : a.name.pid < b.name.pid;
  });
  return found;
}

HostMessageRead readHostMessage(const std::string& path) {
  std::optional<StateFileName> name = parseStateFileName(lastPathComponent(path));
  if (!name) return {};
  FileSnapshot snapshot = readFileSnapshot(path, kInboundLengthLimit - 1);
  switch (snapshot.outcome) {
    case FileSnapshot::Outcome::Missing:
      return {};
    case FileSnapshot::Outcome::Failed:
      return {std::nullopt, "cannot read " + path + ": " + std::strerror(snapshot.error), snapshot.error};
    case FileSnapshot::Outcome::Read:
    case FileSnapshot::Outcome::TooLarge:
      break;
  }
  HostFile file{std::move(*name), path, snapshot.version.modified, snapshot.owner};
  judgeRunning(file);
  if (file.cannotTell) {
    const int error = errno != 0 ? errno : EMFILE;
    return {std::nullopt, "cannot tell whether host " + std::to_string(file.name.pid) + " runs: " + std::strerror(error),
            error};
  }
  file.tooLarge = snapshot.outcome == FileSnapshot::Outcome::TooLarge;
  return {HostMessage{std::move(file), std::move(snapshot.bytes), snapshot.version}, {}, 0};
}

bool namesHostBrowser(std::string_view given, std::string_view fileBrowser) { return given == fileBrowser; }

std::vector<CommandFile> commandFiles(const std::string& dir, std::string* unreadable) {
  std::vector<CommandFile> found;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::optional<std::string> browser = parseCommandFileName(it->path().filename().native());
    std::error_code typeError;
    if (!browser || !fs::is_regular_file(it->path(), typeError)) continue;
    found.push_back(CommandFile{std::move(*browser), it->path().native()});
  }
  noteUnreadable(dir, ec, unreadable);
  std::sort(found.begin(), found.end(),
            [](const CommandFile& a, const CommandFile& b) { return a.browser < b.browser; });
  return found;
}

}  // namespace tabbridge::ctl
