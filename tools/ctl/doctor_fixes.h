#pragma once

#include <optional>
#include <string>
#include <vector>

// The fixes doctor prints and, with --fix, carries out: each a step that changes only
// what tab-bridge owns or what the user asked for, printed as the command that does it
// so that it can be pasted into a shell as it stands.
namespace tabbridge::ctl {

struct Repair {
  enum class Kind {
    Register,        // register's plan and write, for one browser (and profile folder)
    MakeExecutable,  // chmod +x the host a manifest names, when this user owns it
    CreateFolder,    // the missing folder behind a link in the user's home, the link theirs
    CopyHost,        // a copy of the host at path, as target (mode 0755): one outside a noexec mount
    Command,         // words run as they stand, by the user or the administrator; never by --fix
  };
  Kind kind = Kind::Register;
  // Register: the browser as the table names it, and what its manifest is to allow.
  std::string browser;
  std::vector<std::string> chromiumIds;
  std::vector<std::string> firefoxIds;
  std::optional<std::string> userDataDir;
  std::optional<std::string> executable;  // absent: the host register picks itself
  bool replace = false;                   // the manifest there is ours or no manifest at all
  std::string program = {};               // tab-bridge-ctl as the user runs it; empty: this one (ctlProgram)
  std::string because = {};               // why it allows the IDs it does, for the change line
  // Register: the variables the browser's folders depend on ("XDG_CONFIG_HOME=/x"),
  // given to register as assignments before it so that it writes where the browser looks.
  std::vector<std::string> environment = {};
  // MakeExecutable, CreateFolder, CopyHost (the host copied).
  std::string path = {};
  std::string target = {};  // CopyHost
  // Command: the words, each quoted when printed.
  std::vector<std::string> words = {};
};

// Whether doctor --fix may carry the repair out: it touches only what tab-bridge owns.
bool fixMayRun(const Repair& r);

// The program as the user can run it: its name when PATH leads to this very program,
// else its own path; ctlCommand as one shell word.
std::string ctlProgram();
std::string ctlCommand();

// The text as one word of a shell command: in single quotes unless it needs none.
std::string shellWord(const std::string& text);

// The command that does what the repairs do, "&&" between them.
std::string repairCommand(const Repair& r);
std::string repairCommands(const std::vector<Repair>& repairs);

// Carries the repair out (dryRun: only says what it would do, and what would stop it);
// line says what it changed ("changed: ...", "would run: ..."), or why it could not.
// made: the folders and files earlier steps of the same run make (or, dry, would make).
struct RepairOutcome {
  bool done = false;  // it did (would do) what it says
  std::string line;
};
RepairOutcome carryOut(const Repair& r, bool dryRun, const std::vector<std::string>& made = {});

}  // namespace tabbridge::ctl
