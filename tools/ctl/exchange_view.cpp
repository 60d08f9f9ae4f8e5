#include "tools/ctl/exchange_view.h"

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "bridge/path_text.h"
#include "bridge/tab_bridge.h"
#include "platform/environment.h"
#include "platform/home.h"
#include "platform/other_processes.h"

namespace tabbridge::ctl {

namespace fs = std::filesystem;

std::string exchangeDirectory() {
  return TabBridge::dir(environmentValue("ZT_BRIDGE_ID"), homeDirectory());
}

bool hostIsRunning(int pid, std::int64_t modified) {
  if (!processExists(pid)) return false;
  std::optional<std::int64_t> started = processStartTime(pid);
  if (!started) return true;  // it exists; without its start time, give it the benefit
  // The start time is cut to a clock tick and the file time comes from the kernel's
  // coarse clock; a host writes its first message well after this margin, and no pid
  // is reused this fast.
  constexpr std::int64_t kMargin = 50'000'000;
  return *started <= modified + kMargin;
}

std::optional<HostFile> readHostFile(const std::string& path) {
  std::optional<StateFileName> name = parseStateFileName(lastPathComponent(path));
  if (!name) return std::nullopt;
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  std::optional<std::int64_t> modified = fileModificationTime(path.c_str());
  if (!modified) return std::nullopt;
  HostFile file{std::move(*name), path, *modified, false};
  file.running = hostIsRunning(file.name.pid, file.modified);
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
      return {std::nullopt, "cannot read " + path + ": " + std::strerror(snapshot.error)};
    case FileSnapshot::Outcome::Read:
    case FileSnapshot::Outcome::TooLarge:
      break;
  }
  HostFile file{std::move(*name), path, snapshot.version.modified, false};
  file.running = hostIsRunning(file.name.pid, file.modified);
  file.tooLarge = snapshot.outcome == FileSnapshot::Outcome::TooLarge;
  return {HostMessage{std::move(file), std::move(snapshot.bytes), snapshot.version}, {}};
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
