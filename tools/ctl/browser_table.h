#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The browsers of this system and where each looks for native-messaging host manifests:
// packaging/browsers.txt, built in, as data. register, doctor and the tests ask this one
// table; nothing else knows a browser's folders.
namespace tabbridge::ctl {

struct Browser {
  std::string name;    // as the table names it: "Chrome", "Chromium", "Firefox", ...
  std::string family;  // "chromium" (allowed_origins) or "firefox" (allowed_extensions)
  // Folders as the table writes them: relative ones under HOME, absolute ones
  // system-wide, "$XDG_CONFIG_HOME/..." and "$CHROME_CONFIG_HOME/..." moved by those
  // variables (manifestFolders and configurationFolders give them as paths).
  std::vector<std::string> configFolders;    // where it keeps its profiles; any existing counts as installed
  std::vector<std::string> manifestFolders;  // every folder it reads manifests from, in the order read,
                                             // with the marks browsers.txt describes
  std::vector<std::string> executables;      // commands on PATH (Linux), bundles (macOS)
  std::vector<std::string> packages;         // "flatpak:<id>", "snap:<name>"
  std::vector<std::string> policyFolders;    // the administrator's managed policies (*.json)
  std::string source;                        // where the row's facts come from
};

// The rows for os ("linux" or "macos"); by default this system's.
std::vector<Browser> knownBrowsers(std::string_view os);
std::vector<Browser> knownBrowsers();

// The row whose name, or one of whose executables (a bundle also without ".app"), equals
// name, letters compared without case, as doctor's --browser names one: by the table's
// name or by the name the hosts give it (firefox-esr); absent when none does.
std::optional<Browser> findBrowserRow(const std::vector<Browser>& browsers, std::string_view name);

// What a row's folders depend on besides the row: HOME, and on Linux the variables
// that move the configuration folders (each absent when unset or empty, which the
// browsers take as unset).
struct FolderEnvironment {
  std::string home;
  std::optional<std::string> xdgConfigHome;
  std::optional<std::string> chromeConfigHome;
};

// This process's HOME, XDG_CONFIG_HOME and CHROME_CONFIG_HOME.
FolderEnvironment folderEnvironment();

// The browser's configuration folders as paths, in the table's order.
std::vector<std::string> configurationFolders(const Browser& b, const FolderEnvironment& env);

// Whether any of the browser's folders lies under XDG_CONFIG_HOME in this environment.
bool followsXdgConfigHome(const Browser& b, const FolderEnvironment& env);

struct ManifestFolder {
  std::string path;
  bool perUser = false;
  bool inProfile = false;  // a per-user folder that --user-data-dir moves
  // The browser reads one of this folder and these ("A or B"), not each in turn: the
  // one its build chose, or (unsettled) one its sources disagree on.
  std::vector<std::string> alternatives;
  bool unsettled = false;
  std::optional<std::string> owner;  // another browser's folder, which this one reads too
  bool olderReleases = false;        // read by the browser's older releases instead of its own
  // The browser's own folder, where register may write for it.
  bool own() const { return !owner && !olderReleases; }
};

// Where the browser reads a host's manifest, in the order it reads them, for this user
// and environment: the one answer register and doctor both ask. With userDataDir (the
// browser started with --user-data-dir), a per-user folder inside its configuration
// folder lies in userDataDir instead (measured with Chromium: it then reads no other
// per-user folder of its own), unless the row marks it fixed. systemRoot is put before
// every system-wide folder ("" for "/").
std::vector<ManifestFolder> manifestFolders(const Browser& b, const FolderEnvironment& env,
                                            const std::optional<std::string>& userDataDir = std::nullopt,
                                            const std::string& systemRoot = "");

// The folder register writes the browser's manifest into: the first per-user folder it
// reads that is its own (never another browser's, nor one only its older releases
// read). Absent when it reads none.
std::optional<std::string> registrationFolder(const Browser& b, const FolderEnvironment& env,
                                              const std::optional<std::string>& userDataDir = std::nullopt);

// Whether --user-data-dir moves where the browser reads per-user manifests: a
// Chromium-family browser whose per-user folder lies inside its configuration folder
// and is not fixed there.
bool readsManifestsFromProfile(const Browser& b);

// A sandboxed package of the browser: kind "flatpak" or "snap", its application id or
// snap name, and the folder or launcher where it was found.
struct SandboxedPackage {
  std::string kind;
  std::string id;
  std::string place;
};

struct Installation {
  std::vector<std::string> regular;     // where a regular installation was found
  std::vector<std::string> sandboxed;   // "a Flatpak (org.chromium.Chromium, <folder>)", ...
  std::vector<SandboxedPackage> packages;  // the same packages, as data
  std::vector<std::string> configured;  // its configuration folders that exist
};

// Where the browser is installed for this user: its executables on PATH (Linux) or its
// bundles in /Applications and ~/Applications (macOS), its sandboxed packages, and its
// configuration folders, by which a browser counts as installed too. systemRoot is put
// before every system-wide location ("" for "/").
Installation findInstallation(const Browser& b, const std::string& systemRoot, const FolderEnvironment& env);

// The name as a shell takes it: "Chrome Beta" in quotes.
std::string shellName(const Browser& b);

// Narrows browsers to the ones a verb looks at: every row, or the one name (--browser)
// names. A profile folder (--user-data-dir) belongs to one browser, which must then be
// named, be of the Chromium family and read manifests from its profile folder. Returns
// why the choice is unsound, for a usage error; absent when it is sound.
std::optional<std::string> chooseBrowsers(std::vector<Browser>& browsers, const std::optional<std::string>& name,
                                          bool userDataDir);

// "Chrome Chromium ... \"Chrome Beta\" ...": for messages that list what --browser
// takes; a name with a space is in quotes.
std::string browserNames(const std::vector<Browser>& browsers);

}  // namespace tabbridge::ctl
