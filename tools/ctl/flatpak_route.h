#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tools/ctl/browser_table.h"
#include "tools/ctl/doctor_report.h"
#include "tools/ctl/host_probe.h"

// The way a Flatpak browser reaches a host outside its sandbox. The browser reads
// manifests only inside the sandbox and can start only programs it sees there, so:
// - the manifest lies in the app's own folder, ~/.var/app/<app-id>/config/<browser
//   folder>/NativeMessagingHosts/ (inside the sandbox XDG_CONFIG_HOME is
//   ~/.var/app/<app-id>/config; the Flathub Chromium package's README, and user reports
//   for keepassxc-browser, issue 1267);
// - its "path" is a wrapper in ~/.var/app/<app-id>/, which the sandbox sees at the same
//   path, that runs the real host outside with `flatpak-spawn --host --watch-bus`
//   (--watch-bus ends the host when the sandbox ends);
// - flatpak-spawn asks flatpak-session-helper (D-Bus name org.freedesktop.Flatpak) on the
//   session bus, which the sandbox reaches only with the permission
//   --talk-name=org.freedesktop.Flatpak. That lets the browser run any program outside its
//   sandbox, so it is the user's to grant: tab-bridge prints the command, never runs it.
// Firefox's Flatpak before 157, which does not use the native-messaging proxy, takes the
// same way from ~/.var/app/org.mozilla.firefox/.mozilla/native-messaging-hosts/.
namespace tabbridge::ctl {

inline constexpr char kFlatpakBusName[] = "org.freedesktop.Flatpak";
// The first Firefox whose Flatpak starts hosts through the native-messaging proxy.
inline constexpr int kFirstFlatpakFirefoxWithProxy = 157;

// A browser installed as a Flatpak: <installation>/app/<app-id>/current/active/metadata
// exists, in /var/lib/flatpak or ~/.local/share/flatpak.
struct FlatpakApp {
  std::string appId;
  std::string metadata;  // the deployed commit's metadata file
};

// The browser's Flatpaks that are installed, in the table's order, the system-wide
// installation first. systemRoot is put before /var/lib/flatpak ("" for "/").
std::vector<FlatpakApp> installedFlatpaks(const Browser& b, const std::string& systemRoot,
                                          const FolderEnvironment& env);

// ~/.var/app/<app-id>: the app's own folder, which its sandbox sees at the same path.
std::string flatpakAppFolder(const std::string& appId, const FolderEnvironment& env);

// The folder the sandboxed browser reads per-user manifests from (there is no
// system-wide one it reads): its own per-user folder with HOME's dot folders and
// XDG_CONFIG_HOME inside the app's folder. Absent for a browser with no per-user folder.
std::optional<std::string> flatpakManifestFolder(const Browser& b, const std::string& appId,
                                                 const FolderEnvironment& env);

// The wrapper register writes for the host name, in the app's folder.
std::string flatpakWrapperFile(const std::string& appId, const std::string& hostName, const FolderEnvironment& env);

// The wrapper's text: it runs host outside the sandbox with the browser's arguments
// (Chromium passes one, the origin; Firefox two) and the host's variables the browser
// has, which flatpak-spawn does not pass on by itself.
std::string flatpakWrapperText(const std::string& appId, const std::string& host);

// The host a wrapper that tab-bridge wrote runs; absent when text is not such a wrapper.
std::optional<std::string> flatpakWrapperHost(const std::string& text);

// The command that grants the permission: flatpak override --user
// --talk-name=org.freedesktop.Flatpak <app-id>, every word as a shell takes it.
std::string flatpakOverrideCommand(const std::string& appId);
// One line on what it grants.
std::string flatpakOverrideMeaning(const std::string& appId);

// Where the sandbox is allowed to talk to org.freedesktop.Flatpak, read from the files
// flatpak builds the sandbox from (the app's metadata, then the overrides: system-wide
// global and the app's, then the user's global and the app's; a later one wins):
// [Session Bus Policy] org.freedesktop.Flatpak=talk (or own). granted tells; where
// names the file that decided (empty when none mentions the name).
struct FlatpakPermission {
  bool granted = false;
  std::string where;
};
FlatpakPermission flatpakPermission(const FlatpakApp& app, const std::string& systemRoot,
                                    const FolderEnvironment& env);

// The D-Bus session service file that starts flatpak-session-helper, and whether its
// program is there; serviceFile empty when no service folder has one.
struct SessionHelper {
  std::string serviceFile;
  std::optional<std::string> program;
  bool programExists = false;
};
SessionHelper findSessionHelper(const std::string& systemRoot, const FolderEnvironment& env);

// What doctor knows of one Flatpak browser's way to the host, gathered once; the rules
// below read only this.
struct FlatpakRouteFacts {
  std::string browser;  // the table's name
  std::string appId;
  bool inUse = false;  // named with --browser, or its sandbox has its configuration folder
  std::string manifestFile;
  bool manifestExists = false;
  std::optional<std::string> manifestPath;  // the "path" it names, when it is a manifest
  std::string wrapperFile;                  // the wrapper tab-bridge would write
  bool wrapperExists = false;
  bool wrapperExecutable = false;
  std::optional<std::string> wrapperHost;  // the host it runs, when it is ours
  std::optional<HostProbe> host;           // that host, probed
  SessionHelper sessionHelper;
  FlatpakPermission permission;
  std::vector<std::string> chromiumIds;  // what register is to allow, for its fix
  std::vector<std::string> firefoxIds;
};

// Gathers the facts; host name and IDs as register would take them.
FlatpakRouteFacts flatpakRouteFacts(const Browser& b, const FlatpakApp& app, const std::string& hostName,
                                    bool named, const std::vector<std::string>& chromiumIds,
                                    const std::vector<std::string>& firefoxIds, const std::string& systemRoot,
                                    const FolderEnvironment& env);

// The register command that writes this browser's route, every word as a shell takes it,
// the program named tab-bridge-ctl (doctor puts in the name the user can run).
std::string flatpakRegisterCommand(const FlatpakRouteFacts& f);

// The rules, each a plain function of the facts (no file is read), each adding its
// findings: the manifest in the sandbox folder and where it leads ("flatpak.manifest"),
// the wrapper ("flatpak.wrapper"), the host outside ("flatpak.host"), flatpak-session-
// helper ("flatpak.session_helper"), the permission ("flatpak.permission").
void checkFlatpakManifest(const FlatpakRouteFacts& f, Findings& out);
void checkFlatpakWrapper(const FlatpakRouteFacts& f, Findings& out);
void checkFlatpakHost(const FlatpakRouteFacts& f, Findings& out);
void checkFlatpakSessionHelper(const FlatpakRouteFacts& f, Findings& out);
void checkFlatpakPermission(const FlatpakRouteFacts& f, Findings& out);
// All five, in that order.
void checkFlatpakRoute(const FlatpakRouteFacts& f, Findings& out);

// Whether register --flatpak-spawn serves this Flatpak of the browser, and why not: a
// Chromium-family browser always; Firefox's own before 157 (from 157 the proxy reads the
// usual ~/.mozilla, where plain register writes); other Firefox forks not.
std::optional<std::string> whyNoFlatpakRoute(const Browser& b, const FlatpakApp& app);

// register --flatpak-spawn [--unregister] [--dry-run] for browsers: what it writes or
// removes, said on stdout, what stands in the way on stderr. Returns register's exit
// status.
struct FlatpakRegistration {
  std::string hostName;
  std::string executable;  // normal
  std::vector<std::string> chromiumIds;
  std::vector<std::string> firefoxIds;
  bool unregister = false;
  bool dryRun = false;
  bool replace = false;
  bool named = false;  // --browser named the one browser
};
int registerFlatpakRoutes(const FlatpakRegistration& r, const std::vector<Browser>& browsers,
                          const FolderEnvironment& env);

// For plain register: one line per Flatpak that only --flatpak-spawn serves, saying so.
std::vector<std::string> flatpakSkippedLines(const std::vector<Browser>& browsers, const FolderEnvironment& env);

}  // namespace tabbridge::ctl
