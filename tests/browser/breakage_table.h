#pragma once

// The breakage table: each row starts from a set-up with which the real browser
// connects, breaks it the way users do, and then checks, in order, that
//   1. the browser fails with its own message (or, in the rows where it connects despite
//      an oddity, connects);
//   2. doctor exits 1 and names the finding (0 where the browser connects);
//   3. every error's printed fix, pasted into sh where tab-bridge-ctl is not on PATH,
//      makes the browser connect;
//   4. broken again, doctor --fix makes it connect.
// The families' tests (chromium_breakage_test.cpp, firefox_breakage_test.cpp) say how
// their browser starts; the order of the steps lives here once.

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/browser/doctor_table.h"
#include "tests/support/harness.h"

namespace tabbridge::testing {

// What the tests report as the browser's message when the browser started the host and
// the extension connected, but the host stored none of its messages (its trace says
// "not stored"): to the user, every message is lost.
inline constexpr char kEveryMessageLost[] = "(connected; the host stored none of its messages)";

// Waits for what the extension got: its report (report(), absent until there is one),
// or, when the host's trace says a message was not stored, kEveryMessageLost. Absent
// when neither came in time.
std::optional<Outcome> awaitOutcome(const std::function<std::optional<nlohmann::json>()>& report,
                                    const std::string& hostTrace);

// Breaks that both families' tables make the same way, on a row's Rig (its scratch
// folder, its per-user manifest and editManifest).
// The host copied into a folder of root's that the user cannot search, and the manifest
// pointed at it.
template <class Rig>
void hideHostInRootsFolder(Rig& r) {
  namespace fs = std::filesystem;
  fs::remove_all(r.scratch + "/private");
  fs::create_directories(r.scratch + "/private");
  fs::copy_file(hostBinary(), r.scratch + "/private/tab-bridge");
  chmod((r.scratch + "/private/tab-bridge").c_str(), 0755);
  chmod((r.scratch + "/private").c_str(), 0700);
  r.editManifest([&](nlohmann::json& m) { m["path"] = r.scratch + "/private/tab-bridge"; });
}

// The sound per-user manifest moved elsewhere, a link to it in its place.
template <class Rig>
void linkManifestFromElsewhere(Rig& r) {
  namespace fs = std::filesystem;
  fs::create_directories(r.scratch + "/dotfiles");
  fs::rename(r.manifest(r.perUser()), r.scratch + "/dotfiles/host.json");
  fs::create_symlink(r.scratch + "/dotfiles/host.json", r.manifest(r.perUser()));
}

// The manifest names a link to the host.
template <class Rig>
void nameTheHostThroughALink(Rig& r) {
  namespace fs = std::filesystem;
  fs::create_directories(r.scratch + "/bin");
  fs::remove(r.scratch + "/bin/tab-bridge");
  fs::create_symlink(hostBinary(), r.scratch + "/bin/tab-bridge");
  r.editManifest([&](nlohmann::json& m) { m["path"] = r.scratch + "/bin/tab-bridge"; });
}

// Who can mend a row's set-up.
enum class Mend {
  ByTheUser,           // the printed fix (as the user) and doctor --fix both mend it
  ByTheAdministrator,  // the printed fix is pasted by root (sudo); the user's doctor --fix
                       // touches nothing under the system root, and exits 0 only if the
                       // browser then connects
  ByNoOne,             // an administrator's policy: no command fix, the finding's text names
                       // the file, doctor --fix touches nothing under the system root
  NothingToMend,       // the browser connects: doctor exits 0
};

struct Breakage {
  std::vector<std::string> messages;  // what the browser says once broken (any one); empty: it connects
  std::string finding;                // "level check" that doctor gives; "" where it connects and none is due
  std::string says = "";              // a text that finding's "found" must hold
  Mend mend = Mend::ByTheUser;
};

// The result of commands pasted into sh.
struct Pasted {
  int status = -1;
  std::string output;  // stdout and stderr
};

// Pastes commands into /bin/sh -c as a user would in a login shell where tab-bridge-ctl
// is not on PATH: HOME, USER and LOGNAME (account's name, else root's), the standard
// PATH and env, as account when given. A fix only an administrator can make
// (administrator) is pasted by a user who may use sudo: the shell runs as root with the
// user's variables, and `sudo` is on PATH (where it is not installed, a stand-in that
// runs its arguments, as root already).
Pasted pasteIntoShell(const std::string& commands, const std::string& home, const std::map<std::string, std::string>& env,
                      const std::optional<Account>& account, bool administrator);

// tab-bridge-ctl with these arguments, in this HOME and env, as account when given.
Pasted runCtl(const std::vector<std::string>& args, const std::string& home, const std::map<std::string, std::string>& env,
              const std::optional<Account>& account);

// What a row's world is in both families: where it lies, who its user is, and what that
// user does there. Each family's Rig adds how its browser starts.
struct RowWorld {
  std::string home;
  std::string scratch;     // anything else the row needs
  std::string systemRoot;  // doctor's --system-root, which the browser sees as its system folders
  std::string systemWide;  // the browser's system-wide manifest folder under systemRoot
  std::optional<Account> user;                  // the ordinary account the row runs as; root when absent
  std::map<std::string, std::string> shellEnv;  // the user's shell, beyond HOME and PATH

  virtual ~RowWorld() = default;
  // The browser's per-user manifest folder.
  virtual std::string perUser() const = 0;
  std::string manifest(const std::string& folder) const { return folder + "/" + kTestHostName + ".json"; }
  // tab-bridge-ctl as the user, in the user's shell; fails the test when it fails.
  Pasted ctl(const std::vector<std::string>& args) const;
  // What a user does to set things up: register the host for the browser and the
  // extension (the family's register arguments, family).
  void registerHost(const std::vector<std::string>& family, const std::string& executable,
                    const std::vector<std::string>& more) const;
  // Rewrites the per-user manifest.
  void editManifest(const std::function<void(nlohmann::json&)>& edit) const;
};

// Every file, folder and link under folder, with a file's bytes and a link's target:
// what must stay as it was.
std::map<std::string, std::string> snapshot(const std::string& folder);

// A tmpfs mounted noexec at folder (made first) for as long as this lives; needs root.
class NoexecMount {
 public:
  explicit NoexecMount(std::string folder);
  ~NoexecMount();
  NoexecMount(const NoexecMount&) = delete;
  NoexecMount& operator=(const NoexecMount&) = delete;
  bool mounted() const { return mounted_; }

 private:
  std::string folder_;
  bool mounted_ = false;
};

// The steps of one row, as its family's fixture does them.
struct RowSteps {
  // The working set-up; run again before the second break, over whatever the fix left.
  std::function<void()> arrange;
  std::function<void()> breakIt;
  // Starts the browser and returns what the extension got; the browser keeps running.
  std::function<std::optional<Outcome>()> browse;
  // Ends the browser and every host it started.
  std::function<void()> stop;
  // doctor --json with the row's arguments and extra, as the user, in the user's shell.
  std::function<DoctorVerdict(const std::vector<std::string>& extra)> doctor;
  // Pastes a fix: as the user, or as the administrator.
  std::function<Pasted(const std::string& commands, bool administrator)> paste;
  // Before each doctor run, where the row has it: the profile's records of the
  // extension taken away, as before the extension was ever installed.
  std::function<void()> forget = {};
  // Whether the profile the browser runs with has recorded the extension on disk (the
  // browser writes it a while after it starts, or as it ends): doctor reads it from
  // there, so each doctor run waits for it. Absent: nothing to wait for.
  std::function<bool()> recorded = {};
  // The browser records it while it runs (Firefox, soon after it starts), rather than as
  // it ends: the rows then wait for it before they end the browser.
  bool recordsWhileRunning = false;
  // doctor runs while the broken browser still runs (what it learns from the process).
  bool doctorWhileRunning = false;
  // The system root the browser sees (doctor's --system-root); "" for none.
  std::string systemRoot = "";
  std::string browserName;  // in the summary line
  std::string setUp;        // in the summary line
};

void runBreakageRow(const RowSteps& steps, const Breakage& expected);

}  // namespace tabbridge::testing
