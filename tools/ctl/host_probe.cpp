#include "tools/ctl/host_probe.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>

#include "bridge/path_text.h"
#include "platform/descriptors.h"
#include "platform/directories.h"
#include "platform/program_search.h"
#include "platform/program_start.h"
#include "platform/run_program.h"
#include "tools/ctl/output.h"

namespace tabbridge::ctl {

namespace {

namespace fs = std::filesystem;

// A program's first line can be 64 KiB; a message shows the start of it.
constexpr std::size_t kShownLimit = 200;

std::string shownStart(std::string_view text) {
  if (text.size() <= kShownLimit) return std::string(text);
  return std::string(text.substr(0, kShownLimit)) + "... (" + std::to_string(text.size() - kShownLimit) +
         " bytes more)";
}

HostProbe probe(const std::string& path) {
  auto seen = [&](HostProbe::Outcome outcome, const std::string& what, std::string where = "") {
    return HostProbe{outcome, jsonString(path) + " " + what, "", std::move(where)};
  };
  std::error_code ec;
  fs::file_status status = fs::status(path, ec);
  if (ec == std::errc::permission_denied) {
    // Only a folder on the way can refuse a look at the file's own status.
    const std::string folder = firstUnsearchableFolder(path).value_or(deletingLastPathComponent(path));
    return seen(HostProbe::Outcome::FolderNotSearchable,
                "cannot be reached: this user may not search the folder " + jsonString(folder), folder);
  }
  if (!fs::exists(status)) return seen(HostProbe::Outcome::Missing, "does not exist");
  if (!fs::is_regular_file(status)) return seen(HostProbe::Outcome::NotRegularFile, "is not a regular file");
  // Before the mode: on a noexec mount the kernel refuses every program, and access()
  // says "not executable" of a file whose mode allows it.
  if (onNoexecMount(path).value_or(false)) {
    const std::string point = mountPointOf(path).value_or(deletingLastPathComponent(path));
    return seen(HostProbe::Outcome::NoexecMount,
                "is on a file system mounted noexec at " + jsonString(point) + ", where no program runs whatever its mode",
                point);
  }
  if (!effectiveUserMayExecute(path)) return seen(HostProbe::Outcome::NotExecutable, "is not executable");
  std::optional<ProgramResult> run = runProgram(path, {"--version"}, std::chrono::seconds(5));
  if (!run) {
    // A program is started through two pipes and a process that keeps it, each needing
    // descriptors of this one's: without them, nothing is known of the program.
    if (!descriptorsToSpare(4)) {
      return seen(HostProbe::Outcome::CannotTell,
                  "could not be tried, so whether it is tab-bridge cannot be told: " + std::string(std::strerror(errno)) +
                      " (this process is out of file descriptors; see ulimit -n)");
    }
    return seen(HostProbe::Outcome::CannotStart, "cannot be started");
  }
  if (run->leftRunning) {
    return seen(HostProbe::Outcome::CannotEnd, run->timedOut
                                                   ? "did not answer --version within 5 s and could not be ended"
                                                   : "left processes running that could not be ended");
  }
  if (run->timedOut) return seen(HostProbe::Outcome::NoAnswer, "did not answer --version within 5 s");
  const std::string first = run->output.substr(0, run->output.find('\n'));
  if (run->exitStatus != 0 || first.rfind("tab-bridge ", 0) != 0) {
    return seen(HostProbe::Outcome::NotHost,
                "is not tab-bridge: --version " + (run->exitStatus != 0 ? "ended with status " +
                                                                              std::to_string(run->exitStatus)
                                                                        : "printed " + jsonString(shownStart(first))));
  }
  const std::string version = shownStart(first);
  return HostProbe{HostProbe::Outcome::Host, path + ": " + version, version, ""};
}

std::map<std::string, HostProbe>& answers() {
  static std::map<std::string, HostProbe> known;
  return known;
}

}  // namespace

void forgetHostProbes() { answers().clear(); }

// The reference points into the map: adding other paths leaves it valid, forgetHostProbes ends it.
const HostProbe& probeHost(const std::string& path) {
  auto known = answers().find(path);
  if (known != answers().end()) return known->second;
  return answers().emplace(path, probe(path)).first->second;
}

}  // namespace tabbridge::ctl
