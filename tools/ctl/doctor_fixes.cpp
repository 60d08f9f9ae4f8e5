/*
 * Carries out a repair on the user's machine, or in a dry run only reports it, and builds the
 * shell command that does the same by hand. carryOut picks the worker by the repair's kind; each
 * worker prints its outcome and returns whether the repair holds or, in a dry run, is expected to.
 * The workers and repairCommand read the same Repair, so a change to what one does must be matched
 * in the other, or the printed command will no longer describe the action.
 */
#include "tools/ctl/doctor_fixes.h"

#include <cstdio>
#include <filesystem>

#include "platform/executable_path.h"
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

// Compares the files themselves, so a symlink and its target count as the same. With the
// error_code overload a path that can't be examined gives false instead of throwing.
bool sameFile(const std::string& a, const std::string& b) {
  std::error_code ec;
  return fs::equivalent(a, b, ec);
}

void say(const std::string& line, bool toStderr) {
  if (toStderr) {
    std::fprintf(stderr, "%s\n", line.c_str());
  } else {
    print(line + "\n");
  }
}

// The per-user folder register writes b's manifest into.
std::optional<std::string> perUserFolder(const Browser& b, const std::optional<std::string>& userDataDir) {
  // The first per-user entry wins, so the order manifestFolders returns matters.
  for (const ManifestFolder& f : manifestFolders(b, folderEnvironment(), userDataDir)) {
    if (f.perUser) return f.path;
  }
  return std::nullopt;
}

// Checks run from the browser row to the host program to the existing manifest, and nothing is
// written until all have passed. True means the manifest is in place, or in a dry run that no
// obstacle to writing it was found.
bool registerFor(const Repair& r, bool dryRun, bool toStderr) {
  const std::string command = repairCommand(r);
  std::vector<Browser> rows = knownBrowsers();
  std::optional<Browser> b = findBrowserRow(rows, r.browser);
  std::optional<std::string> folder =
      b ? perUserFolder(*b, r.userDataDir ? std::optional<std::string>(normalPath(*r.userDataDir)) : std::nullopt)
        : std::nullopt;
  // An unknown browser also ends here, since folder stays empty without a row. That is why the
  // message uses r.browser, and why b can be dereferenced from here on.
  if (!folder) {
    say("not changed: " + r.browser + ": it reads no per-user manifest folder", toStderr);
    return false;
  }
  const std::string executable = normalPath(r.executable ? *r.executable : defaultHost(std::nullopt).executable);
  // Probed before planning, so a manifest is never written for a path that doesn't answer as the
  // host, even in a dry run.
  if (const HostProbe& probe = probeHost(executable); probe.outcome != HostProbe::Outcome::Host) {
    say("not changed: " + b->name + ": " + probe.found + " (build or install tab-bridge, then run " + command + ")",
        toStderr);
    return false;
  }
  const HostManifest m{kHostName, executable, r.chromiumIds, r.firefoxIds};
  const ManifestPlan p = planRegistration(*b, *folder, m, r.replace);
  switch (p.action) {
    case ManifestPlan::Action::LeaveAlone:
      say("not changed: " + b->name + ": left " + p.file + " alone: " + p.reason, toStderr);
      return false;
    // Counts as success before dryRun is looked at, so a dry run suggests no command when there is
    // nothing to change.
    case ManifestPlan::Action::Current:
      say("unchanged: " + b->name + ": already registered: " + p.file, toStderr);
      return true;
    default:
      break;
  }
  // Asks whether the folder could be written, so a dry run can return false as the real run would.
  if (dryRun) {
    std::optional<std::string> problem = writeProblem(p.folder);
    say("would run: " + command + (problem ? " (it would fail: " + *problem + ")" : ""), toStderr);
    return !problem;
  }
  if (std::optional<std::string> failure = writeManifest(p.folder, p.file, p.text)) {
    say("not changed: " + b->name + ": could not write " + p.file + ": " + *failure, toStderr);
    return false;
  }
  say("changed: " + b->name + ": registered " + p.file +
          (p.foreignExecutable ? " (replacing a manifest that named " + *p.foreignExecutable + ")" : "") + ", as " +
          command + " does",
      toStderr);
  return true;
}

bool makeExecutable(const Repair& r, bool dryRun, bool toStderr) {
  std::error_code ec;
  // symlink_status doesn't follow links, so a symlink is refused instead of its target being
  // changed. A missing path isn't a regular file either and is refused the same way.
  const fs::file_status status = fs::symlink_status(r.path, ec);
  if (!fs::is_regular_file(status) || !ownedByCurrentUser(r.path)) {
    say("not changed: " + r.path + " is not a file of this user's", toStderr);
    return false;
  }
  if (dryRun) {
    say("would run: " + repairCommand(r), toStderr);
    return true;
  }
  // As chmod +x: execute for whoever may read it.
  const fs::perms now = status.permissions();
  // The owner always gains execute; group and others only where they can read. Mode 0640 gains
  // 0110 and becomes 0750, while 0600 becomes 0700.
  fs::perms add = fs::perms::owner_exec;
  if ((now & fs::perms::group_read) != fs::perms::none) add |= fs::perms::group_exec;
  if ((now & fs::perms::others_read) != fs::perms::none) add |= fs::perms::others_exec;
  // perm_options::add merges the new bits into the mode; the default option would replace it and
  // drop the read and write bits.
  fs::permissions(r.path, add, fs::perm_options::add, ec);
  if (ec) {
    say("not changed: could not make " + r.path + " executable: " + ec.message(), toStderr);
    return false;
  }
  say("changed: made " + r.path + " executable, as " + repairCommand(r) + " does", toStderr);
  return true;
}

bool createFolder(const Repair& r, bool dryRun, bool toStderr) {
  if (dryRun) {
    say("would run: " + repairCommand(r), toStderr);
    return true;
  }
  std::error_code ec;
  // Makes missing parents too. The bool result is ignored because false without an error just
  // means the folder already existed, which mkdir -p also accepts.
  fs::create_directories(r.path, ec);
  if (ec) {
    say("not changed: could not create " + r.path + ": " + ec.message(), toStderr);
    return false;
  }
  say("changed: created " + r.path + ", as " + repairCommand(r) + " does", toStderr);
  return true;
}

}  // namespace

// Gives the short name only if a PATH lookup finds this very executable; otherwise a pasted
// command could start a different copy. The result is already quoted, so don't pass it through
// shellWord again.
std::string ctlCommand() {
  const std::string own = ownExecutablePath();
  if (own.empty()) return "tab-bridge-ctl";
  std::optional<std::string> onPath = findOnPath("tab-bridge-ctl");
  if (onPath && sameFile(*onPath, own)) return "tab-bridge-ctl";
  return shellWord(own);
}

std::string shellWord(const std::string& text) {
  // Only characters listed here go unquoted; a space, $ or ~ forces quotes. Empty text is quoted
  // too, as '', or the argument would vanish from the command.
  const bool plain = !text.empty() && text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                                             "0123456789/._-+,:@%") == std::string::npos;
  if (plain) return text;
  std::string quoted = "'";
  // A single quote can't appear inside single quotes, so each one closes the string, adds an
  // escaped quote and reopens it: it's becomes 'it'\''s'.
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

std::string repairCommand(const Repair& r) {
  switch (r.kind) {
    case Repair::Kind::MakeExecutable:
      return "chmod +x " + shellWord(r.path);
    case Repair::Kind::CreateFolder:
      return "mkdir -p " + shellWord(r.path);
    case Repair::Kind::Register:
      // Leaves the switch because this command is assembled from optional parts below.
      break;
  }
  std::string command = ctlCommand() + " register";
  for (const std::string& id : r.chromiumIds) command += " --chromium-id " + shellWord(id);
  for (const std::string& id : r.firefoxIds) command += " --firefox-id " + shellWord(id);
  command += " --browser " + shellWord(r.browser);
  if (r.userDataDir) command += " --user-data-dir " + shellWord(*r.userDataDir);
  if (r.executable) command += " --executable " + shellWord(*r.executable);
  if (r.replace) command += " --replace";
  return command;
}

std::string repairCommands(const std::vector<Repair>& repairs) {
  std::string text;
  // Joined with && so that a failing command stops those after it. An empty list gives an empty
  // string.
  for (const Repair& r : repairs) text += (text.empty() ? "" : " && ") + repairCommand(r);
  return text;
}

bool carryOut(const Repair& r, bool dryRun, bool toStderr) {
  switch (r.kind) {
    case Repair::Kind::Register:
      return registerFor(r, dryRun, toStderr);
    case Repair::Kind::MakeExecutable:
      return makeExecutable(r, dryRun, toStderr);
    case Repair::Kind::CreateFolder:
      return createFolder(r, dryRun, toStderr);
  }
  // Reached only if kind holds a value outside the three cases; nothing is done and it counts as
  // failure.
  return false;
}

}  // namespace tabbridge::ctl
