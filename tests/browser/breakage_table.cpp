/*
 * Takes a working browser set-up, breaks it in one way, and checks that the browser's message,
 * doctor's finding and the offered repairs agree. The row arrives as callbacks plus what is
 * expected of them; the outcome of a browser start comes from the extension's report or, failing
 * that, from the host's trace. The order matters, since a step starts from the state the one
 * before it left: working, broken, diagnosed, mended by pasted commands, then set up and broken
 * anew for doctor --fix. Commands run in child processes under a chosen account and environment,
 * and their status and output come back together. A missing precondition ends the row, while other
 * failures are noted and the row goes on.
 */
#include "tests/browser/breakage_table.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <sstream>

#include "platform/program_search.h"

namespace tabbridge::testing {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A login shell's PATH on Debian: no build folder on it.
constexpr char kStandardPath[] = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// A folder holding the stand-in sudo, made once per test process.
std::string standInSudoFolder() {
  // Static, so the folder outlives the call and a PATH that names it stays good for later pastes
  // in the same process.
  static TempDir folder;
  static bool made = false;
  if (!made) {
    const std::string path = folder / "sudo";
    // Only the plain form a fix may use: sudo COMMAND ARGS...; anything else fails loudly.
    writeFile(path,
              "#!/bin/sh\ncase \"$1\" in -*) echo \"stand-in sudo: option $1 not supported\" >&2; exit 2;; esac\n"
              "exec \"$@\"\n");
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    // Search permission for all accounts: a PATH lookup has to pass through the folder before it
    // reaches the script.
    chmod(folder.path().c_str(), 0755);
    // Set last, so a call that throws before this point leaves the next one to make the script
    // again.
    made = true;
  }
  return folder.path();
}

// "level check" of each finding, for messages.
std::string findingsOf(const DoctorVerdict& doctor) {
  std::ostringstream out;
  for (const json& f : doctor.report.value("findings", json::array())) {
    // Findings that are ok are left out, so a failure message shows only what doctor complained
    // about.
    if (f.value("level", "") == "ok") continue;
    out << "  " << f.value("level", "") << " " << f.value("check", "") << ": " << f.value("found", "")
        << (f.value("fix", "").empty() ? "" : "; fix: " + f.value("fix", "")) << "\n";
  }
  return out.str();
}

// The name is the level and the check joined by one space, so level "error" and check "x" are
// asked for as "error x". The first match is returned as a copy; absent when none matches.
std::optional<json> findingNamed(const DoctorVerdict& doctor, const std::string& finding) {
  for (const json& f : doctor.report.value("findings", json::array())) {
    if (f.value("level", "") + " " + f.value("check", "") == finding) return f;
  }
  return std::nullopt;
}

// The fixes of the error findings, in the order doctor gives them, each once.
std::vector<std::string> errorFixes(const DoctorVerdict& doctor) {
  std::vector<std::string> fixes;
  for (const json& f : doctor.report.value("findings", json::array())) {
    if (f.value("level", "") != "error") continue;
    const std::string fix = f.value("fix", "");
    // Searching the list built so far, rather than sorting, keeps doctor's order: fixes A, B, A
    // come out as A, B. Two errors mended by the same command therefore have it pasted once.
    if (!fix.empty() && std::find(fixes.begin(), fixes.end(), fix) == fixes.end()) fixes.push_back(fix);
  }
  return fixes;
}

std::string said(const std::optional<Outcome>& outcome) {
  if (!outcome) return "nothing (no report)";
  return outcome->connected ? std::string("connected") : "\"" + outcome->error + "\"";
}

// The whole message has to be equal; a message that merely contains a listed one does not count.
bool isOneOf(const std::string& message, const std::vector<std::string>& messages) {
  return std::find(messages.begin(), messages.end(), message) != messages.end();
}

}  // namespace

// Asks again and again until there is evidence or kPatience runs out; absent means that neither
// source said anything in that time. The report is looked at first, so it wins over the trace when
// both are there.
std::optional<Outcome> awaitOutcome(const std::function<std::optional<json>()>& report, const std::string& hostTrace) {
  std::optional<Outcome> outcome;
  eventually(
      [&] {
        if (std::optional<json> got = report()) {
          outcome = outcomeOf(got);
          return true;
        }
        // The host ran for the extension but could store nothing.
        if (readFile(hostTrace).value_or("").find("not stored") != std::string::npos) {
          outcome = Outcome{false, kEveryMessageLost};
          return true;
        }
        return false;
      },
      kPatience);
  return outcome;
}

// HOME, USER, LOGNAME and PATH are set here over whatever env holds, so a row cannot change them
// through env. For an administrator the shell runs as root, yet USER and LOGNAME still name the
// account's user.
Pasted pasteIntoShell(const std::string& commands, const std::string& home, const std::map<std::string, std::string>& env,
                      const std::optional<Account>& account, bool administrator) {
  std::map<std::string, std::string> environment = env;
  environment["HOME"] = home;
  // The user's own shell expands the user's variables, also in a command that sudo runs.
  const passwd* user = getpwuid(account ? account->uid : 0);
  environment["USER"] = environment["LOGNAME"] = user ? user->pw_name : "root";
  std::string path = kStandardPath;
  if (administrator && !findOnPath("sudo")) path = standInSudoFolder() + ":" + path;
  environment["PATH"] = path;
  // What sudo runs runs as root: the administrator's paste runs as root from the start.
  PeerRun shell("/bin/sh", {"-c", commands}, environment, home, administrator ? std::nullopt : account);
  Pasted pasted;
  pasted.status = shell.finish(120s);
  // Standard output comes first and standard error after it, so the text does not show how the two
  // were interleaved.
  for (const std::string& line : shell.lines()) pasted.output += line + "\n";
  pasted.output += shell.errors();
  return pasted;
}

// A failed command is recorded as a test failure but does not stop the caller, which still gets
// the output.
Pasted RowWorld::ctl(const std::vector<std::string>& args) const {
  Pasted ran = runCtl(args, home, shellEnv, user);
  EXPECT_EQ(ran.status, 0) << ::testing::PrintToString(args) << "\n" << ran.output;
  return ran;
}

void RowWorld::registerHost(const std::vector<std::string>& family, const std::string& executable,
                            const std::vector<std::string>& more) const {
  std::vector<std::string> args = {"register", "--name", kTestHostName, "--executable", executable};
  args.insert(args.end(), family.begin(), family.end());
  args.insert(args.end(), more.begin(), more.end());
  ctl(args);
}

// Parsing with exceptions off turns a missing or malformed manifest into a value that is no
// object, so the assertion fails instead of a throw. That assertion leaves only this method: edit
// is not called, nothing is written, and the caller runs on.
void RowWorld::editManifest(const std::function<void(nlohmann::json&)>& edit) const {
  nlohmann::json m = nlohmann::json::parse(readFile(manifest(perUser())).value_or(""), nullptr, false);
  ASSERT_TRUE(m.is_object()) << manifest(perUser());
  edit(m);
  writeFile(manifest(perUser()), m.dump(2));
}

// Unlike pasteIntoShell, this starts the binary by its own path with no shell between, and sets
// only HOME over env.
Pasted runCtl(const std::vector<std::string>& args, const std::string& home, const std::map<std::string, std::string>& env,
              const std::optional<Account>& account) {
  std::map<std::string, std::string> environment = env;
  environment["HOME"] = home;
  PeerRun ctl(TAB_BRIDGE_CTL_BINARY, args, environment, "", account);
  Pasted ran;
  ran.status = ctl.finish(120s);
  for (const std::string& line : ctl.lines()) ran.output += line + "\n";
  ran.output += ctl.errors();
  return ran;
}

// Maps each path below folder to its content, so two snapshots compare equal when names, file
// contents and link targets do. Modes, owners and times are not part of it. A folder that is not
// there gives an empty map.
std::map<std::string, std::string> snapshot(const std::string& folder) {
  std::map<std::string, std::string> seen;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const fs::path& p = it->path();
    std::error_code e;
    // Links are tested first because is_directory follows them: a link to a folder would otherwise
    // be noted as a folder and its target lost.
    if (fs::is_symlink(fs::symlink_status(p, e))) {
      seen[p.native()] = "link to " + fs::read_symlink(p, e).native();
    } else if (fs::is_directory(p, e)) {
      seen[p.native()] = "folder";
    } else {
      seen[p.native()] = readFile(p.native()).value_or("(unreadable)");
    }
  }
  return seen;
}

// Mounting needs privileges, and a refusal does not throw: mounted_ stays false for the caller to
// ask about. While mounted, the empty tmpfs hides whatever the folder held.
NoexecMount::NoexecMount(std::string folder) : folder_(std::move(folder)) {
  fs::create_directories(folder_);
  mounted_ = mount("tab-bridge-noexec", folder_.c_str(), "tmpfs", MS_NOEXEC | MS_NOSUID | MS_NODEV, "mode=0755") == 0;
}

NoexecMount::~NoexecMount() {
  // MNT_DETACH takes the mount out of the tree at once even if a process still uses it, where a
  // plain unmount would fail as busy.
  if (mounted_) umount2(folder_.c_str(), MNT_DETACH);
}

void runBreakageRow(const RowSteps& steps, const Breakage& expected) {
  std::ostringstream summary;
  summary << steps.setUp << ": ";

  // The user's shell must not find the program by name, or a fix that names it so would pass here.
  const Pasted lookup = steps.paste("command -v tab-bridge-ctl", false);
  // A status of 0 would mean the shell found the program, and the row ends there.
  ASSERT_NE(lookup.status, 0) << "tab-bridge-ctl is on the shell's PATH: " << lookup.output;

  // Every start of the browser: where it records the extension as it runs, the start is
  // over once it has (a later doctor run reads it).
  auto browse = [&] {
    std::optional<Outcome> outcome = steps.browse();
    if (steps.recorded && steps.recordsWhileRunning) {
      EXPECT_TRUE(eventually(steps.recorded)) << "the running browser's profile never recorded the extension";
    }
    return outcome;
  };

  // The working set-up, shown to work: the browser connects.
  steps.arrange();
  const std::optional<Outcome> working = browse();
  steps.stop();
  // Ends the row: if the browser cannot connect before the breakage, its failure afterwards proves
  // nothing.
  ASSERT_TRUE(working && working->connected) << "the working set-up does not work: the browser said " << said(working);

  // 1. Broken, the browser fails with its message (or connects despite the oddity).
  steps.breakIt();
  const std::optional<Outcome> broken = browse();
  // Has to end the row, because the outcome is dereferenced from here on.
  ASSERT_TRUE(broken) << "the extension reported neither a connection nor an error";
  if (expected.messages.empty()) {
    EXPECT_TRUE(broken->connected) << "the browser said " << said(broken);
  } else {
    EXPECT_FALSE(broken->connected) << "the browser connected, yet the row breaks it";
    EXPECT_TRUE(isOneOf(broken->error, expected.messages)) << "the browser said " << said(broken);
  }
  summary << steps.browserName << " said " << said(broken);
  if (steps.recorded && steps.doctorWhileRunning && !steps.recordsWhileRunning) {
    EXPECT_TRUE(eventually(steps.recorded)) << "the running browser's profile never recorded the extension";
  }

  // 2. doctor, on the same HOME, as the user.
  if (!steps.doctorWhileRunning) steps.stop();
  // Without doctorWhileRunning the browser has been stopped by now, so a profile written only at
  // its exit is still caught by this wait.
  if (steps.recorded) {
    EXPECT_TRUE(eventually(steps.recorded)) << "the profile never recorded the extension";
  }
  if (steps.forget) steps.forget();
  const DoctorVerdict doctor = steps.doctor({});
  // When the browser was already stopped before doctor ran, this is a second stop in a row, so the
  // callback must accept having nothing to stop.
  steps.stop();
  summary << "; doctor exited " << doctor.status;
  // Such a row may still expect a finding, but not one among doctor's errors, and it ends here
  // with no repair tried.
  if (expected.mend == Mend::NothingToMend) {
    EXPECT_EQ(doctor.status, 0) << findingsOf(doctor);
    EXPECT_EQ(doctor.errors, std::set<std::string>{}) << findingsOf(doctor);
    if (!expected.finding.empty()) {
      EXPECT_TRUE(hasFinding(doctor, expected.finding)) << "no " << expected.finding << ":\n" << findingsOf(doctor);
    }
    std::cout << summary.str() << std::endl;
    return;
  }
  EXPECT_EQ(doctor.status, 1) << findingsOf(doctor);
  const std::optional<json> named = findingNamed(doctor, expected.finding);
  // Only noted, not fatal, so the repairs are still tried; that is why later uses of named test it
  // first.
  EXPECT_TRUE(named) << "no " << expected.finding << ":\n" << findingsOf(doctor);
  if (named && !expected.says.empty()) {
    EXPECT_NE(named->value("found", "").find(expected.says), std::string::npos)
        << expected.finding << " does not say \"" << expected.says << "\": " << named->value("found", "");
  }
  summary << " with " << expected.finding;

  if (expected.mend == Mend::ByNoOne) {
    // An administrator's policy: nothing to paste; the text names the policy's file.
    if (named) {
      EXPECT_EQ(named->value("fix", ""), "") << "a command fix for a policy";
      EXPECT_NE(named->value("found", "").find(steps.systemRoot), std::string::npos)
          << "the finding does not name the policy's file: " << named->value("found", "");
    }
  } else {
    // 3. The printed fixes, pasted into sh: the browser connects.
    const std::vector<std::string> fixes = errorFixes(doctor);
    EXPECT_FALSE(fixes.empty()) << "no error has a fix:\n" << findingsOf(doctor);
    const bool administrator = expected.mend == Mend::ByTheAdministrator;
    // All fixes are pasted in doctor's order before the browser starts once, so they are judged
    // together. One that fails does not keep the next from being pasted.
    for (const std::string& fix : fixes) {
      const Pasted pasted = steps.paste(fix, administrator);
      std::cout << "  pasted" << (administrator ? " as root" : "") << ": " << fix << " -> exit " << pasted.status
                << (pasted.output.empty() ? "" : ": " + pasted.output) << std::endl;
      EXPECT_EQ(pasted.status, 0) << "the fix, pasted into sh" << (administrator ? " as root" : "") << ": " << fix
                                  << "\n" << pasted.output;
    }
    const std::optional<Outcome> afterFix = browse();
    steps.stop();
    EXPECT_TRUE(afterFix && afterFix->connected) << "after the fix the browser said " << said(afterFix) << "; fixes:\n"
                                                 << ::testing::PrintToString(fixes);
    summary << "; the printed fix" << (fixes.size() == 1 ? "" : "es") << (administrator ? " (as root)" : "")
            << ", then " << steps.browserName << " " << said(afterFix);
  }

  // 4. Broken again: doctor --fix.
  steps.arrange();
  // arrange has just put the working set-up back, so doctor --fix meets the breakage itself and
  // not what the pasted fixes left.
  steps.breakIt();
  if (steps.doctorWhileRunning) {
    const std::optional<Outcome> again = browse();
    // An empty list of messages can never match here, so a row that runs doctor beside the browser
    // and expects a repair needs at least one message.
    EXPECT_TRUE(again && !again->connected && isOneOf(again->error, expected.messages))
        << "broken again, the browser said " << said(again);
    if (steps.recorded && !steps.recordsWhileRunning) {
      EXPECT_TRUE(eventually(steps.recorded)) << "the running browser's profile never recorded the extension";
    }
  }
  // Without doctorWhileRunning no browser has started since arrange, so the record must have
  // survived arrange and breakIt or been made by them.
  if (steps.recorded) {
    EXPECT_TRUE(eventually(steps.recorded)) << "the profile never recorded the extension";
  }
  if (steps.forget) steps.forget();
  // Taken after breakIt and before --fix, so the row's own changes to the system folders are not
  // blamed on doctor.
  const std::map<std::string, std::string> systemBeforeFix =
      steps.systemRoot.empty() ? std::map<std::string, std::string>{} : snapshot(steps.systemRoot);
  const DoctorVerdict fixed = steps.doctor({"--fix"});
  steps.stop();
  // The browser runs before doctor's result is judged, because the expected exit status below
  // depends on whether it connects.
  const std::optional<Outcome> afterRepair = browse();
  steps.stop();
  summary << "; doctor --fix exited " << fixed.status << ", then " << steps.browserName << " " << said(afterRepair);
  if (expected.mend == Mend::ByTheUser) {
    EXPECT_EQ(fixed.status, 0) << findingsOf(fixed);
    EXPECT_EQ(fixed.errors, std::set<std::string>{}) << findingsOf(fixed);
    EXPECT_TRUE(afterRepair && afterRepair->connected) << "after doctor --fix the browser said " << said(afterRepair)
                                                       << "; doctor --fix said:\n" << fixed.report.dump(1);
  } else {
    // Here the repair is beyond the user, so --fix must leave these folders as they were. The
    // browser has run since the first snapshot, so a change it made there would fail this too.
    if (!steps.systemRoot.empty()) {
      EXPECT_EQ(snapshot(steps.systemRoot), systemBeforeFix) << "doctor --fix changed the system's folders";
    }
    // doctor's status follows the browser, whatever --fix could do.
    const bool connects = afterRepair && afterRepair->connected;
    // If the browser connects, doctor must have exited 0; if not, 1, and the expected finding must
    // still be reported.
    EXPECT_EQ(fixed.status, connects ? 0 : 1) << "the browser then said " << said(afterRepair) << "\n"
                                              << findingsOf(fixed);
    if (!connects) {
      EXPECT_TRUE(hasFinding(fixed, expected.finding)) << "no " << expected.finding << " after --fix:\n"
                                                       << findingsOf(fixed);
    }
  }
  std::cout << summary.str() << std::endl;
}

}  // namespace tabbridge::testing
