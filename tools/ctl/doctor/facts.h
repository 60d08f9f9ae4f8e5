#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/folder_access.h"
#include "tools/ctl/browser_table.h"
#include "tools/ctl/doctor_report.h"
#include "tools/ctl/flatpak_route.h"
#include "tools/ctl/manifest_rules.h"
#include "tools/ctl/policy_rules.h"
#include "tools/ctl/running_browsers.h"

// One browser's facts, gathered once from the disk and the process table: everything
// the rules and the lookup ask. Plain data: a rule's test builds it as a value.
namespace tabbridge::ctl {

// What doctor was asked.
struct DoctorOptions {
  std::optional<std::string> browserRow;  // --browser: a row of the browser table, by its name
  bool json = false;
  bool problemsOnly = false;  // --problems: notes, warnings, errors and the summary only
  std::string systemRoot;     // prefixed to every system-wide location; empty for "/"
  std::vector<std::string> extensionIds;
  std::optional<std::string> userDataDir;  // a Chromium profile folder given to the browser
  bool fix = false;                        // --fix: carry out the fixes doctor can
  bool dryRun = false;                     // with --fix: say what they would be
};

// One place the browser looks for the manifest, in its order, and what it holds.
struct PlaceFacts {
  enum class State {
    Absent,         // nothing there
    Present,        // a file (or something else) the browser opens
    LinkToNothing,  // a symbolic link whose target does not exist: both browsers read on
    Hidden,         // a folder on the way cannot be searched: neither doctor nor the browser can tell
  };
  std::string path;
  ManifestFolder folder;  // the folder it lies in, with what the table says of it
  State state = State::Absent;
  std::string linkTarget;                   // LinkToNothing
  bool linkIsUsers = false;                 // LinkToNothing: the link is this user's own
  std::string hiddenBy;                     // Hidden: the folder that cannot be searched
  std::optional<FolderAccess> hiddenAccess;  // Hidden: that folder's owner and mode
  std::optional<ManifestJudgement> judgement;  // Present: the manifest as this browser judges it
  // Present, with a "path": whether that program answers --version as another program
  // than tab-bridge (register must never replace its manifest), and whether it is
  // this user's regular file (chmod +x is theirs to run).
  bool namesAnotherProgram = false;
  bool executableNotExecutable = false;  // exists, is this user's regular file, lacks X_OK
  bool executableIsHost = false;         // answers as tab-bridge
  std::string noexecMount;               // the mount point when its file system is mounted noexec
  bool sharedWithABrowserInUse = false;  // the folder is also one of a browser installed or named
  // Present: the extension IDs its text names where the browser cannot read its allowed
  // list (not valid JSON: a trailing comma), so that registering again keeps them.
  std::vector<std::string> recoveredIds;
};

// A link on the way to the per-user folder that leads nowhere: register cannot create
// the folder behind it.
struct DanglingLinkFacts {
  std::string link;
  std::string target;     // absolute
  bool userMayCreate = false;  // the link is the user's own, in their home, and so is every folder to the target
};

// An installed extension that asks for native messaging, in one profile.
struct ExtensionFacts {
  std::string profile;  // the profile's folder
  std::string id;
  bool namesHost = false;  // its own files name this host
  std::string source;      // the folder or .xpi whose files were read
};

// What register would find in the per-user folder it writes.
struct RegistrationSite {
  std::string folder;
  std::string file;
  enum class Kind { Nothing, File, NotAFile, Unreadable } kind = Kind::Nothing;
  std::string text;  // File
  std::optional<std::string> executable;  // File: its "path", normal, when it names one
  bool namesAnotherProgram = false;  // its "path" answers as a program other than tab-bridge
  // What register's own plan does there for the default host: leave it alone unless
  // given --replace, or even then.
  bool needsReplace = false;
  bool leftAlone = false;
};

// A running process of the browser, and what doctor learnt from it.
struct RunningFacts {
  int pid = 0;
  bool headless = false;
  std::optional<std::string> userDataDir;  // Chromium --user-data-dir=DIR
  std::optional<std::string> profile;      // the profile folder it runs (Firefox -profile, Chromium --profile-directory)
  std::optional<std::string> xdgConfigHome;     // when it differs from doctor's own
  std::optional<std::string> chromeConfigHome;  // when it differs from doctor's own
};

struct BrowserFacts {
  Browser browser;
  bool named = false;  // --browser names it
  Installation installation;
  std::vector<PlaceFacts> places;  // in the browser's lookup order
  ManagedPolicies policies;
  std::optional<std::string> registrationFolder;  // the first per-user folder it reads, where register writes
  std::optional<RegistrationSite> site;           // what is at registrationFolder's manifest
  std::optional<DanglingLinkFacts> danglingLink;  // above registrationFolder
  std::vector<ExtensionFacts> extensions;
  std::vector<std::string> givenIds;  // --extension-id values of this family
  std::optional<std::string> userDataDir;
  std::string systemRoot;
  // Findings about sandboxed packages (Flatpak, Snap) that the route checks gave.
  Findings sandbox;
  // A Chromium-family browser's Flatpaks: the way each reaches the host from its sandbox.
  std::vector<FlatpakRouteFacts> flatpakRoutes;
  bool onlyFlatpaks = false;  // installed as Flatpaks alone, nothing outside
  // The host register names by default, normal, and whether it answers as tab-bridge.
  std::string defaultExecutable;
  bool defaultHostAnswers = false;
  // How the user runs tab-bridge-ctl from a shell where it may not be on PATH (one word, unquoted).
  std::string ctl = "tab-bridge-ctl";
  // The IDs this build was made for, of this family.
  std::vector<std::string> builtInIds;
  FolderEnvironment env;  // the browser's: a running one's when its variables differ from doctor's
  std::vector<RunningFacts> running;
  // Where a copy of the host can go outside a noexec mount: in the user's home.
  std::optional<std::string> hostCopyTarget;
  unsigned uid = 0;       // who doctor runs as
  std::string userName;   // that account's name, as chown takes it
  bool runAsRootForRoot = false;  // euid 0 with HOME=/root: no other account's browser reads these manifests
};

// Gathers b's facts for doctor's options in this environment; running: this user's
// browser processes with this HOME.
// Where --fix puts a copy of a host that lies on a noexec mount: in the user's home.
std::string hostCopyPath(const std::string& home);

BrowserFacts gatherFacts(const Browser& b, const DoctorOptions& o, const FolderEnvironment& env,
                         const std::vector<RunningBrowser>& running = {});

// The manifest file's name.
std::string manifestFileName();

}  // namespace tabbridge::ctl
