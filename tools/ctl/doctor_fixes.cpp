/*
 * Turns a repair held as data into the shell command that stands for it, and carries it out within
 * this process without running that command. carryOut picks a helper by the repair's kind; the
 * helper returns whether it succeeded and leaves its line in said, which carryOut clears first and
 * hands back with the result. As said is shared, calls must not overlap. Callers pass in made what
 * earlier steps of the same fix produce, so that a dry run can count on things that do not exist
 * yet. Repairs of kind Command are only ever shown as text.
 */
#include "tools/ctl/doctor_fixes.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "bridge/path_text.h"
#include "platform/atomic_write.h"
#include "platform/executable_path.h"
#include "platform/file_reads.h"
#include "platform/folder_access.h"
#include "platform/program_search.h"
#include "tools/ctl/browser_table.h"
#include "tools/ctl/built_in.h"
#include "tools/ctl/host_probe.h"
#include "tools/ctl/manifest_write.h"
#include "tools/ctl/output.h"
#include "tools/ctl/register_plan.h"

namespace tabbridge::ctl {

namespace {

namespace fs = std::filesystem;

// Compares the files behind the paths, links followed. An error, such as a missing file, counts as
// not the same.
bool sameFile(const std::string& a, const std::string& b) {
  std::error_code ec;
  return fs::equivalent(a, b, ec);
}

// The line that says what the last repair did.
std::string said;

// Whether a folder that an earlier step of the same fix makes (mkdir -p) holds folder:
// a dry run then must not predict that writing there fails.
bool madeBefore(const std::string& folder, const std::vector<std::string>& made) {
  // The folder as named, and with a link on its way to a folder not made yet read as
  // where it leads (the mkdir made that one).
  std::vector<std::string> names = {folder};
  std::error_code ec;
  // Climbs from the folder towards the root and follows only the first link met. If
  // /home/u/.config links to /data/cfg, then /home/u/.config/x gives rest "x" and the second name
  // /data/cfg/x; a relative target is read from the link's own parent.
  for (fs::path at = folder; at.has_relative_path() && at != at.parent_path(); at = at.parent_path()) {
    // symlink_status looks at the link itself, so one whose target does not exist yet is still
    // found.
    if (!fs::is_symlink(fs::symlink_status(at, ec))) continue;
    const fs::path target = fs::read_symlink(at, ec);
    if (ec) break;
    const fs::path rest = fs::path(folder).lexically_relative(at);
    names.push_back((at.parent_path() / target / rest).lexically_normal().native());
    break;
  }
  for (const std::string& name : names) {
    for (const std::string& m : made) {
      // The slash keeps /a/bc from passing as inside /a/b.
      if (name == m || name.rfind(m + "/", 0) == 0) return true;
    }
  }
  return false;
}

// The folder variables as the repair gives them to register, over this process's.
FolderEnvironment environmentOf(const Repair& r) {
  FolderEnvironment env = folderEnvironment();
  for (const std::string& variable : r.environment) {
    // Split at the first equals sign, so the value may hold more of them. Variables other than the
    // two below have no effect here.
    const std::size_t equals = variable.find('=');
    const std::string name = variable.substr(0, equals), value = variable.substr(equals + 1);
    if (name == "XDG_CONFIG_HOME") env.xdgConfigHome = value;
    if (name == "CHROME_CONFIG_HOME") env.chromeConfigHome = value;
  }
  return env;
}

// The per-user folder register writes b's manifest into.
std::optional<std::string> perUserFolder(const Browser& b, const std::optional<std::string>& userDataDir,
                                         const FolderEnvironment& env) {
  for (const ManifestFolder& f : manifestFolders(b, env, userDataDir)) {
    if (f.perUser) return f.path;
  }
  return std::nullopt;
}

// Checks come before the write: a folder to write to, a host that answers, then a plan that allows
// it. A dry run goes through the same checks, so its line can already be a refusal or "unchanged".
bool registerFor(const Repair& r, bool dryRun, const std::vector<std::string>& made) {
  const std::string command = repairCommand(r);
  std::vector<Browser> rows = knownBrowsers();
  std::optional<Browser> b = findBrowserRow(rows, r.browser);
  std::optional<std::string> folder =
      b ? perUserFolder(*b, r.userDataDir ? std::optional<std::string>(normalPath(*r.userDataDir)) : std::nullopt,
                        environmentOf(r))
        : std::nullopt;
  // Also reached when the browser is unknown, as the folder is only sought with a row; past this
  // point b is therefore set.
  if (!folder) {
    said = "not changed: " + r.browser + ": it reads no per-user manifest folder";
    return false;
  }
  const std::string executable = normalPath(r.executable ? *r.executable : defaultHost(std::nullopt).executable);
  // Matched exactly against made. In a dry run the copy does not exist yet, so a failed probe of
  // it is ignored; a real run always needs the host to answer.
  const bool copiedBefore = std::find(made.begin(), made.end(), executable) != made.end();
  if (const HostProbe& probe = probeHost(executable); !(dryRun && copiedBefore) && probe.outcome != HostProbe::Outcome::Host) {
    said = "not changed: " + b->name + ": " + probe.found + " (build or install tab-bridge, then run " + command + ")";
    return false;
  }
  const HostManifest m{kHostName, executable, r.chromiumIds, r.firefoxIds};
  const ManifestPlan p = planRegistration(*b, *folder, m, r.replace);
  switch (p.action) {
    case ManifestPlan::Action::LeaveAlone:
      said = "not changed: " + b->name + ": left " + p.file + " alone: " + p.reason;
      return false;
    // Nothing to write counts as success, so a repair run a second time does not fail.
    case ManifestPlan::Action::Current:
      said = "unchanged: " + b->name + ": already registered: " + p.file;
      return true;
    default:
      break;
  }
  if (dryRun) {
    std::optional<std::string> problem;
    // A folder that an earlier step is to make is not tested, since it would look unwritable only
    // for not being there.
    if (!madeBefore(p.folder, made)) problem = writeProblem(p.folder);
    said = "would run: " + command + (problem ? " (it would fail: " + *problem + ")" : "");
    return !problem;
  }
  if (std::optional<std::string> failure = writeManifest(p.folder, p.file, p.text)) {
    said = "not changed: " + b->name + ": could not write " + p.file + ": " + *failure;
    return false;
  }
  said = "changed: " + b->name + ": registered " + p.file +
          (p.replacing ? " (replacing " + *p.replacing + ")" : "") + (r.because.empty() ? "" : ", " + r.because) + ", as " +
          command + " does";
  return true;
}

bool makeExecutable(const Repair& r, bool dryRun) {
  std::error_code ec;
  // The link itself is examined, not its target, so a symbolic link is refused here. A missing
  // file also ends up as not regular.
  const fs::file_status status = fs::symlink_status(r.path, ec);
  if (!fs::is_regular_file(status) || !ownedByCurrentUser(r.path)) {
    said = "not changed: " + r.path + " is not a file of this user's";
    return false;
  }
  if (dryRun) {
    said = "would run: " + repairCommand(r);
    return true;
  }
  // As chmod +x: execute for whoever may read it.
  const fs::perms now = status.permissions();
  // Bits are only added, following the read bits: 0644 becomes 0755, 0640 becomes 0750 and 0600
  // becomes 0700.
  fs::perms add = fs::perms::owner_exec;
  if ((now & fs::perms::group_read) != fs::perms::none) add |= fs::perms::group_exec;
  if ((now & fs::perms::others_read) != fs::perms::none) add |= fs::perms::others_exec;
  fs::permissions(r.path, add, fs::perm_options::add, ec);
  if (ec) {
    said = "not changed: could not make " + r.path + " executable: " + ec.message();
    return false;
  }
  said = "changed: made " + r.path + " executable, as " + repairCommand(r) + " does";
  return true;
}

// The host is a few MiB; a bound keeps a wrong path from filling memory.
constexpr std::size_t kHostReadLimit = 256u << 20;

bool copyHost(const Repair& r, bool dryRun) {
  if (dryRun) {
    said = "would run: " + repairCommand(r);
    return true;
  }
  FileSnapshot read = readFileSnapshot(r.path, kHostReadLimit);
  if (read.outcome != FileSnapshot::Outcome::Read) {
    said = "not changed: could not read " + r.path;
    return false;
  }
  std::error_code ec;
  const std::string folder = deletingLastPathComponent(r.target);
  fs::create_directories(folder, ec);
  // If the folder could not be made, no write is tried and ec has the reason; otherwise the reason
  // is in errno. Mode 0755 matches the install command shown to the user.
  if (ec || !writeFileAtomically(r.target, read.bytes, 0755)) {
    said = "not changed: could not write " + r.target + ": " + (ec ? ec.message() : std::string(std::strerror(errno)));
    return false;
  }
  said = "changed: copied " + r.path + " to " + r.target + ", as " + repairCommand(r) + " does";
  return true;
}

bool createFolder(const Repair& r, bool dryRun) {
  if (dryRun) {
    said = "would run: " + repairCommand(r);
    return true;
  }
  std::error_code ec;
  // A folder that is already there is no error, as with mkdir -p, and parents are made as needed.
  fs::create_directories(r.path, ec);
  if (ec) {
    said = "not changed: could not create " + r.path + ": " + ec.message();
    return false;
  }
  said = "changed: created " + r.path + ", as " + repairCommand(r) + " does";
  return true;
}

}  // namespace

// The short name is used only if PATH leads to this very file; otherwise the printed command could
// start another copy. With its own path unknown, the bare name is all there is.
std::string ctlProgram() {
  const std::string own = ownExecutablePath();
  if (own.empty()) return "tab-bridge-ctl";
  std::optional<std::string> onPath = findOnPath("tab-bridge-ctl");
  if (onPath && sameFile(*onPath, own)) return "tab-bridge-ctl";
  return own;
}

std::string ctlCommand() { return shellWord(ctlProgram()); }

// Text with other characters goes into single quotes, and a quote within it closes them, adds an
// escaped one and reopens them: it's here becomes 'it'\''s here'. Empty text becomes '' so that it
// stays a word, and a tilde is quoted, so the shell does not expand it.
std::string shellWord(const std::string& text) {
  const bool plain = !text.empty() && text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                                             "0123456789/._-+,:@%") == std::string::npos;
  if (plain) return text;
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

std::string repairCommand(const Repair& r) {
  switch (r.kind) {
    case Repair::Kind::MakeExecutable:
      return "chmod +x " + shellWord(r.path);
    case Repair::Kind::CreateFolder:
      return "mkdir -p " + shellWord(r.path);
    case Repair::Kind::CopyHost:
      return "install -D -m 0755 " + shellWord(r.path) + " " + shellWord(r.target);
    case Repair::Kind::Command: {
      std::string command;
      for (const std::string& word : r.words) command += (command.empty() ? "" : " ") + shellWord(word);
      return command;
    }
    // Leaves the switch for the longer assembly below.
    case Repair::Kind::Register:
      break;
  }
  std::string command;
  // As assignments before the command, which every shell takes, and no PATH is needed for.
  for (const std::string& variable : r.environment) {
    const std::size_t equals = variable.find('=');
    // Only the value is quoted: with its name and equals sign in quotes too, the shell would take
    // the word for a command instead of an assignment.
    command += variable.substr(0, equals + 1) + shellWord(variable.substr(equals + 1)) + " ";
  }
  command += (r.program.empty() ? ctlCommand() : shellWord(r.program)) + " register";
  for (const std::string& id : r.chromiumIds) command += " --chromium-id " + shellWord(id);
  for (const std::string& id : r.firefoxIds) command += " --firefox-id " + shellWord(id);
  command += " --browser " + shellWord(r.browser);
  if (r.userDataDir) command += " --user-data-dir " + shellWord(*r.userDataDir);
  if (r.executable) command += " --executable " + shellWord(*r.executable);
  if (r.replace) command += " --replace";
  return command;
}

// Joined with &&, so a later step runs only if those before it succeeded, such as a register that
// names a host just copied. No repairs give an empty text.
std::string repairCommands(const std::vector<Repair>& repairs) {
  std::string text;
  for (const Repair& r : repairs) text += (text.empty() ? "" : " && ") + repairCommand(r);
  return text;
}

RepairOutcome carryOut(const Repair& r, bool dryRun, const std::vector<std::string>& made) {
  said.clear();
  bool done = false;
  switch (r.kind) {
    case Repair::Kind::Register:
      done = registerFor(r, dryRun, made);
      break;
    case Repair::Kind::MakeExecutable:
      done = makeExecutable(r, dryRun);
      break;
    case Repair::Kind::CreateFolder:
      done = createFolder(r, dryRun);
      break;
    case Repair::Kind::CopyHost:
      done = copyHost(r, dryRun);
      break;
    // done stays false: this kind is reported and left to a person, in a dry run too.
    case Repair::Kind::Command:
      said = "not changed: " + repairCommand(r) + " is for you or the administrator to run";
      break;
  }
  return RepairOutcome{done, said};
}

// Must agree with carryOut: it is true for the kinds that have a helper there.
bool fixMayRun(const Repair& r) { return r.kind != Repair::Kind::Command; }

}  // namespace tabbridge::ctl
