// The facts of a Flatpak browser's way to the host, and doctor's rules over them.
// register's side (writing the route) is flatpak_register.cpp. Both are built into
// tab-bridge-ctl itself, beside register_plan and doctor_fixes, which they use.

#include "tools/ctl/flatpak_route.h"

#include <filesystem>

#include "bridge/json.h"
#include "bridge/path_text.h"
#include "platform/directories.h"
#include "platform/environment.h"
#include "platform/file_reads.h"
#include "platform/program_search.h"
#include "tools/ctl/doctor_fixes.h"
#include "tools/ctl/manifest_rules.h"
#include "tools/ctl/read_limits.h"
#include "tools/ctl/register_plan.h"
#include "tools/ctl/sandbox_checks.h"

namespace tabbridge::ctl {

namespace {

namespace fs = std::filesystem;

// The program the wrapper asks, where every Flatpak runtime has it.
constexpr char kFlatpakSpawn[] = "/usr/bin/flatpak-spawn";
// The line by which a wrapper is known as one tab-bridge wrote.
constexpr char kWrapperMark[] = "# Written by tab-bridge-ctl register --flatpak-spawn";
// The host's own variables, which flatpak-spawn does not pass on: the host outside gets
// flatpak-session-helper's environment, not the sandbox's (measured here).
constexpr const char* kHostVariables[] = {"ZT_TAB_IDLE_MIN", "ZT_BRIDGE_ID", "TAB_BRIDGE_LOG"};

// A word in single quotes, always: the wrapper reads back what it wrote.
std::string quoted(const std::string& text) {
  // Inside single quotes sh gives no character a meaning but the quote itself, so that one alone
  // is written differently: it's becomes 'it'\''s', and spaces or dollar signs stay as they are.
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Takes a word apart by its quotes without running a shell: '/opt/x/host' gives /opt/x/host in one
// round. An empty word gives an empty string, not an absent one.
std::optional<std::string> unquoted(std::string_view word) {
  std::string out;
  while (!word.empty()) {
    if (word.substr(0, 4) == "'\\''") {
      out += '\'';
      word.remove_prefix(4);
      continue;
    }
    // Anything that stands outside quotes, such as host=/opt/x written by hand, makes the whole
    // word unreadable instead of being guessed at.
    if (word.front() != '\'') return std::nullopt;
    // The search starts after the opening quote; for '' it finds the closing one at 1 and adds
    // nothing. A quote that is never closed makes the word unreadable.
    const std::size_t end = word.find('\'', 1);
    if (end == std::string_view::npos) return std::nullopt;
    out += word.substr(1, end - 1);
    word.remove_prefix(end + 1);
  }
  return out;
}

// The views point into text, which must outlive them. A newline at the end adds no empty line,
// while an empty line in between is kept: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    out.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

// The value of key in [section] of an ini-style (GKeyFile) text; absent when not there.
std::optional<std::string> sectionValue(std::string_view text, std::string_view section, std::string_view key) {
  bool inside = false;
  for (std::string_view line : lines(text)) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty() && line.front() == '[') {
      // The length is compared first, so that only the exact header opens the section: "[D-BUS
      // Service]" has 15 characters, the 13 of the name and two brackets. Any other line that
      // begins with a bracket closes it.
      inside = line.size() == section.size() + 2 && line.substr(1, section.size()) == section && line.back() == ']';
      continue;
    }
    if (!inside) continue;
    // Split at the first equals sign, so a value may contain more of them. Lines without one, such
    // as blank lines, are passed over.
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = line.substr(0, eq);
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    if (name != key) continue;
    std::string_view value = line.substr(eq + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    // The first line with the key answers. An empty value comes back as an empty string, which
    // callers can tell from a key that is not there.
    return std::string(value);
  }
  return std::nullopt;
}

// Missing, unreadable and otherwise not read are one and the same to the callers: the file has no
// say.
std::optional<std::string> readSmallFile(const std::string& path) {
  FileSnapshot read = readFileSnapshot(path, kIniReadLimit);
  if (read.outcome != FileSnapshot::Outcome::Read) return std::nullopt;
  return std::move(read.bytes);
}

// The app's folder's stand-in for HOME and XDG_CONFIG_HOME, as the sandbox has them
// (flatpak persists the browser's dot folders there, and sets XDG_CONFIG_HOME).
FolderEnvironment sandboxEnvironment(const std::string& appId, const FolderEnvironment& env) {
  // With these folders in place of the user's own, registrationFolder and configurationFolders
  // work for the sandbox unchanged. For home /home/u and the app org.example.App they get
  // /home/u/.var/app/org.example.App and the config folder in it.
  const std::string app = flatpakAppFolder(appId, env);
  return FolderEnvironment{app, appendingPathComponent(app, "config"), std::nullopt};
}

// Where flatpak keeps the user's installation and overrides: $XDG_DATA_HOME/flatpak
// (flatpak-override(1)), by default ~/.local/share/flatpak.
std::string dataHome(const FolderEnvironment& env) {
  // Read from this process's environment, not from env. A relative or empty value is ignored, as
  // the XDG base directory specification asks, and the default under env.home is used.
  std::optional<std::string> data = environmentValue("XDG_DATA_HOME");
  if (data && !data->empty() && data->front() == '/') return *data;
  return appendingPathComponent(env.home, ".local/share");
}


}  // namespace

// Finds the apps by looking for their metadata files, without running flatpak. systemRoot goes
// before the system-wide path only; empty means the real system.
std::vector<FlatpakApp> installedFlatpaks(const Browser& b, const std::string& systemRoot,
                                          const FolderEnvironment& env) {
  std::vector<FlatpakApp> apps;
  for (const std::string& package : b.packages) {
    // Only entries such as "flatpak:org.example.App" matter here; the prefix has 8 characters, and
    // the rest is the app's ID.
    if (package.rfind("flatpak:", 0) != 0) continue;
    const std::string id = package.substr(8);
    for (const std::string& installation :
         {systemRoot + "/var/lib/flatpak", appendingPathComponent(dataHome(env), "flatpak")}) {
      const std::string metadata = installation + "/app/" + id + "/current/active/metadata";
      std::error_code ec;
      // status follows links, which flatpak uses for current and active in this path. An error
      // leaves the status not regular, so the next installation is tried.
      if (fs::is_regular_file(fs::status(metadata, ec))) {
        apps.push_back(FlatpakApp{id, metadata});
        // An app installed in both places is listed once, with the system-wide metadata, as that
        // folder is tried first.
        break;
      }
    }
  }
  return apps;
}

std::string flatpakAppFolder(const std::string& appId, const FolderEnvironment& env) {
  return appendingPathComponent(env.home, ".var/app/" + appId);
}

// Absent when registrationFolder has no folder for this browser: register then skips the Flatpak,
// and doctor reports it with no fix.
std::optional<std::string> flatpakManifestFolder(const Browser& b, const std::string& appId,
                                                 const FolderEnvironment& env) {
  return registrationFolder(b, sandboxEnvironment(appId, env));
}

// Lies in the app's own folder, which flatpak shows inside the sandbox under the same path, so the
// name written in the manifest holds on both sides. Each host name gets its own file.
std::string flatpakWrapperFile(const std::string& appId, const std::string& hostName, const FolderEnvironment& env) {
  return appendingPathComponent(flatpakAppFolder(appId, env), "tab-bridge/" + hostName);
}

// The script builds its command line from the back: first the host before the browser's arguments,
// then each --env before that, and last flatpak-spawn with its own options. Options have to come
// before the host, or they would be passed to it as arguments.
std::string flatpakWrapperText(const std::string& appId, const std::string& host) {
  std::string text = "#!/bin/sh\n";
  // This line and the one beginning with host= are what flatpakWrapperHost looks for. If either
  // changes its form, wrappers already installed are no longer known as our own, and register and
  // doctor ask for --replace.
  text += std::string(kWrapperMark) + " for " + appId + ":\n";
  text += "# runs the host outside the sandbox; --watch-bus ends it when the sandbox ends.\n";
  text += "host=" + quoted(host) + "\n";
  text += "set -- \"$host\" \"$@\"\n";
  for (const char* name : kHostVariables) {
    const std::string n = name;
    // ${NAME+set} is empty only when the variable is not set, so one that is set but empty is
    // passed on as empty. With ZT_BRIDGE_ID=x the arguments begin with --env=ZT_BRIDGE_ID=x,
    // followed by the host.
    text += "[ -z \"${" + n + "+set}\" ] || set -- \"--env=" + n + "=$" + n + "\" \"$@\"\n";
  }
  // exec puts flatpak-spawn in the shell's place, so the browser's pipes lead straight to it and
  // no shell waits in between.
  text += "exec " + std::string(kFlatpakSpawn) + " --host --watch-bus \"$@\"\n";
  return text;
}

// Tells whether a text is a wrapper of ours, and for which host. The rest of the script is not
// compared, so one for another app or with other variables is still recognised and can be replaced
// or removed.
std::optional<std::string> flatpakWrapperHost(const std::string& text) {
  const std::vector<std::string_view> all = lines(text);
  // Four lines are the least that can hold the shebang, the mark, the remark and the host. The
  // mark is compared as a prefix because the app's ID follows it.
  if (all.size() < 4 || all[0] != "#!/bin/sh" || all[1].rfind(kWrapperMark, 0) != 0) return std::nullopt;
  for (std::string_view line : all) {
    if (line.rfind("host=", 0) == 0) return unquoted(line.substr(5));
  }
  return std::nullopt;
}

std::string flatpakOverrideCommand(const std::string& appId) {
  // With --user flatpak stores the grant in the user's override file for this app, the last one
  // flatpakPermission reads, so it prevails over a refusal elsewhere.
  return "flatpak override --user " + shellWord(std::string("--talk-name=") + kFlatpakBusName) + " " + shellWord(appId);
}

std::string flatpakOverrideMeaning(const std::string& appId) {
  return "it lets " + appId + " run any program outside its sandbox, as you, not only the host; it is yours to "
         "decide, so tab-bridge-ctl never runs it";
}

// Reads from the most general file to the most particular and lets each one that mentions the name
// overrule those before. If the metadata says talk and the user's file for the app says none, the
// result is not granted, and where is the user's file.
FlatpakPermission flatpakPermission(const FlatpakApp& app, const std::string& systemRoot,
                                    const FolderEnvironment& env) {
  const std::string user = appendingPathComponent(dataHome(env), "flatpak/overrides");
  const std::string system = systemRoot + "/var/lib/flatpak/overrides";
  FlatpakPermission p;
  for (const std::string& file : {app.metadata, system + "/global", system + "/" + app.appId, user + "/global",
                                  user + "/" + app.appId}) {
    std::optional<std::string> text = readSmallFile(file);
    if (!text) continue;
    std::optional<std::string> policy = sectionValue(*text, "Session Bus Policy", kFlatpakBusName);
    // A file that does not mention the name changes nothing; only a stated policy, including a
    // refusal, replaces the earlier answer.
    if (!policy) continue;
    p.granted = *policy == "talk" || *policy == "own";
    p.where = file;
  }
  return p;
}

// Here the first service file found decides, unlike in flatpakPermission, where the last one does:
// the user's folder comes before the system's.
SessionHelper findSessionHelper(const std::string& systemRoot, const FolderEnvironment& env) {
  SessionHelper helper;
  const std::string name = std::string(kFlatpakBusName) + ".service";
  for (const std::string& folder : {appendingPathComponent(dataHome(env), "dbus-1/services"),
                                    systemRoot + "/usr/local/share/dbus-1/services",
                                    systemRoot + "/usr/share/dbus-1/services"}) {
    const std::string file = appendingPathComponent(folder, name);
    std::optional<std::string> text = readSmallFile(file);
    if (!text) continue;
    helper.serviceFile = file;
    if (std::optional<std::string> exec = sectionValue(*text, "D-BUS Service", "Exec")) {
      // Exec may carry arguments, and only the part up to the first space is the program; without
      // a space, find gives npos and the whole value is taken.
      helper.program = exec->substr(0, exec->find(' '));
      // Only an absolute path can be put behind systemRoot and checked; a bare name or an empty
      // value counts as a program that is not there.
      helper.programExists = !helper.program->empty() && helper.program->front() == '/' &&
                             isExecutableFile(systemRoot + *helper.program);
    }
    // Stops even when this file has no Exec line: program then stays absent, and doctor reports
    // this very file instead of a later one.
    break;
  }
  return helper;
}

// Gathers everything the checks below need, so that they work on these facts alone and look at no
// file themselves. Nothing found here ends the gathering; what is missing stays empty or absent.
FlatpakRouteFacts flatpakRouteFacts(const Browser& b, const FlatpakApp& app, const std::string& hostName,
                                    bool named, const std::vector<std::string>& chromiumIds,
                                    const std::vector<std::string>& firefoxIds, const std::string& systemRoot,
                                    const FolderEnvironment& env) {
  FlatpakRouteFacts f;
  f.browser = b.name;
  f.appId = app.appId;
  f.chromiumIds = chromiumIds;
  f.firefoxIds = firefoxIds;
  // A browser named by the user counts as in use at once; otherwise one existing configuration
  // folder inside the sandbox's folder is enough. This decides between error and warning for a
  // missing manifest.
  f.inUse = named;
  for (const std::string& folder : configurationFolders(b, sandboxEnvironment(app.appId, env))) {
    f.inUse = f.inUse || exists(folder, Existing::Folder);
  }
  if (std::optional<std::string> folder = flatpakManifestFolder(b, app.appId, env)) {
    f.manifestFile = appendingPathComponent(*folder, hostName + ".json");
  }
  f.manifestExists = !f.manifestFile.empty() && exists(f.manifestFile, Existing::Item);
  if (f.manifestExists) {
    FileSnapshot read = readFileSnapshot(f.manifestFile, kManifestReadLimit);
    std::optional<json::Document> doc =
        read.outcome == FileSnapshot::Outcome::Read ? json::parse(read.bytes) : std::nullopt;
    // manifestPath is set only for a JSON object whose "path" is a string. An unreadable file,
    // broken JSON or a number there all leave it absent, though manifestExists stays true.
    if (doc && doc->nodes[doc->root].kind == json::Kind::Object) {
      std::optional<std::uint32_t> path = json::findMember(*doc, doc->root, "path");
      if (path && doc->nodes[*path].kind == json::Kind::String) {
        f.manifestPath = std::string(doc->view(doc->nodes[*path].text()));
      }
    }
  }
  f.wrapperFile = normalPath(flatpakWrapperFile(app.appId, hostName, env));
  f.wrapperExists = exists(f.wrapperFile, Existing::Item);
  f.wrapperExecutable = isExecutableFile(f.wrapperFile);
  if (std::optional<std::string> text = readSmallFile(f.wrapperFile)) f.wrapperHost = flatpakWrapperHost(*text);
  // Only a host that the wrapper names is probed; without one, host stays absent and
  // checkFlatpakHost says nothing.
  if (f.wrapperHost) f.host = probeHost(*f.wrapperHost);
  f.sessionHelper = findSessionHelper(systemRoot, env);
  f.permission = flatpakPermission(app, systemRoot, env);
  return f;
}

std::string flatpakRegisterCommand(const FlatpakRouteFacts& f) {
  // doctor names the program as the user can run it in every register fix it prints.
  std::string command = "tab-bridge-ctl register --flatpak-spawn --browser " + shellWord(f.browser);
  // The IDs are repeated so that the printed command registers the same extensions. They and the
  // browser's name are quoted for the shell, as a name may contain a space.
  for (const std::string& id : f.chromiumIds) command += " --chromium-id " + shellWord(id);
  for (const std::string& id : f.firefoxIds) command += " --firefox-id " + shellWord(id);
  return command;
}

namespace {

Finding finding(const FlatpakRouteFacts& f, Level l, const char* check, const std::string& subject, std::string found,
                std::string fix = "") {
  // A note is a level of its own (Level::Note).
  found = "(the Flatpak " + f.appId + ") " + found;
  // The app's ID stands in the text because the browser's name alone would not tell this Flatpak
  // from an ordinary installation of the same browser.
  return Finding{l, check, f.browser, subject, std::move(found), std::move(fix)};
}

// Whether the manifest there leads to the wrapper, where the rest of the route begins.
bool namesWrapper(const FlatpakRouteFacts& f) {
  // Both sides are normalised, so a different spelling of the same path still matches. An empty
  // "path" is ruled out first.
  return f.manifestPath && !f.manifestPath->empty() && normalPath(*f.manifestPath) == f.wrapperFile;
}

}  // namespace

// Adds exactly one finding: the first thing that is wrong, or Ok. The later tests rely on the
// earlier ones, as the one for the wrapper uses a "path" known to be present.
void checkFlatpakManifest(const FlatpakRouteFacts& f, Findings& out) {
  const std::string fix = flatpakRegisterCommand(f);
  if (f.manifestFile.empty()) {
    out.push_back(finding(f, Level::Error, "flatpak.manifest", f.browser, "it reads no per-user manifest folder"));
    return;
  }
  if (!f.manifestExists) {
    // A browser the user may not use gets a warning, as for a missing manifest elsewhere.
    out.push_back(finding(f, f.inUse ? Level::Error : Level::Warning, "flatpak.manifest", f.manifestFile,
                          "not registered: the sandboxed browser reads manifests only in its own folder, and there is "
                          "no " + lastPathComponent(f.manifestFile) + " there; " + f.browser +
                              " reports \"Specified native messaging host not found.\"",
                          fix));
    return;
  }
  // Here and for a foreign "path" the fix carries --replace, since the file in the way may not be
  // one that register would overwrite unasked.
  if (!f.manifestPath) {
    out.push_back(finding(f, Level::Error, "flatpak.manifest", f.manifestFile,
                          "not a manifest with a \"path\" that doctor can read", fix + " --replace"));
    return;
  }
  if (!namesWrapper(f)) {
    out.push_back(finding(f, Level::Error, "flatpak.manifest", f.manifestFile,
                          "its \"path\" is " + *f.manifestPath + ", not the wrapper " + f.wrapperFile +
                              ": inside the sandbox no program of the host's side can be started but through "
                              "flatpak-spawn",
                          fix + " --replace"));
    return;
  }
  out.push_back(finding(f, Level::Ok, "flatpak.manifest", f.manifestFile, "names the wrapper " + f.wrapperFile));
}

void checkFlatpakWrapper(const FlatpakRouteFacts& f, Findings& out) {
  // Silent when the manifest leads elsewhere: checkFlatpakManifest has reported that, and a
  // wrapper that nothing names would only add noise.
  if (!namesWrapper(f)) return;
  const std::string fix = flatpakRegisterCommand(f);
  const std::string fails = "; " + f.browser + " reports \"Failed to start native messaging host.\"";
  if (!f.wrapperExists) {
    // Measured with the stand-in Flatpak Chromium (tests/browser/flatpak_test.cpp).
    out.push_back(finding(f, Level::Error, "flatpak.wrapper", f.wrapperFile,
                          "the manifest names it, but it does not exist; " + f.browser +
                              " reports \"Specified native messaging host not found.\"",
                          fix));
  } else if (!f.wrapperHost) {
    out.push_back(finding(f, Level::Error, "flatpak.wrapper", f.wrapperFile,
                          "not the wrapper tab-bridge-ctl writes, so doctor cannot tell what it runs", fix + " --replace"));
  } else if (!f.wrapperExecutable) {
    // No --replace is needed here: the wrapper has been recognised as ours, so planWrapper chooses
    // Replace and writes it anew with mode 0755.
    out.push_back(finding(f, Level::Error, "flatpak.wrapper", f.wrapperFile, "not executable" + fails, fix));
  } else {
    out.push_back(finding(f, Level::Ok, "flatpak.wrapper", f.wrapperFile,
                          "runs " + *f.wrapperHost + " outside the sandbox through flatpak-spawn --host"));
  }
}

void checkFlatpakHost(const FlatpakRouteFacts& f, Findings& out) {
  // Each of these gaps has been reported by the check it belongs to. A wrapper that is not
  // executable does not stop this one, so both troubles show in one run.
  if (!namesWrapper(f) || !f.wrapperHost || !f.host) return;
  if (f.host->outcome == HostProbe::Outcome::Host) {
    out.push_back(finding(f, Level::Ok, "flatpak.host", *f.wrapperHost, "answers as " + f.host->version));
    return;
  }
  // flatpak-spawn starts, finds no program outside, and ends before the host could answer.
  out.push_back(finding(f, Level::Error, "flatpak.host", *f.wrapperHost,
                        "the wrapper runs it outside the sandbox, but " + f.host->found + "; " + f.browser +
                            " reports \"Native host has exited.\"",
                        flatpakRegisterCommand(f)));
}

void checkFlatpakSessionHelper(const FlatpakRouteFacts& f, Findings& out) {
  // A Flatpak that is neither registered nor in use gets no finding about the helper. One in use
  // without a manifest does, so the user learns of all obstacles at once.
  if (!f.manifestExists && !f.inUse) return;
  const std::string what = "flatpak-spawn in the sandbox asks flatpak-session-helper (" + std::string(kFlatpakBusName) +
                           " on the session bus) to start the host";
  // Three cases: no service file, one whose program is missing or not given, and a good one. Only
  // the last has a program that is certain to be set, so it alone uses it without a substitute
  // text.
  if (f.sessionHelper.serviceFile.empty()) {
    out.push_back(finding(f, Level::Error, "flatpak.session_helper", f.browser,
                          what + ", and no D-Bus service file " + kFlatpakBusName +
                              ".service starts it (looked in ~/.local/share/dbus-1/services, "
                              "/usr/local/share/dbus-1/services, /usr/share/dbus-1/services)",
                          "sudo apt-get install flatpak"));
  } else if (!f.sessionHelper.programExists) {
    out.push_back(finding(f, Level::Error, "flatpak.session_helper", f.sessionHelper.serviceFile,
                          what + ", and this service file starts " + f.sessionHelper.program.value_or("nothing") +
                              ", which is not an executable file",
                          "sudo apt-get install --reinstall flatpak"));
  } else {
    out.push_back(finding(f, Level::Ok, "flatpak.session_helper", f.sessionHelper.serviceFile,
                          "starts " + *f.sessionHelper.program));
  }
}

void checkFlatpakPermission(const FlatpakRouteFacts& f, Findings& out) {
  if (!f.manifestExists && !f.inUse) return;
  // A grant is reported as a note, not as Ok, because it opens more than this host, and the user
  // should see which file gives it.
  if (f.permission.granted) {
    out.push_back(finding(f, Level::Note, "flatpak.permission", f.permission.where,
                          std::string("grants talking to ") + kFlatpakBusName + ": " +
                              flatpakOverrideMeaning(f.appId)));
    return;
  }
  // The fix is printed, never carried out: no repair, so --fix leaves it to the user.
  out.push_back(finding(f, Level::Error, "flatpak.permission", f.permission.where.empty() ? f.browser : f.permission.where,
                        (f.permission.where.empty() ? std::string("neither the app's metadata nor an override file")
                                                    : std::string("this file, the last to say,")) +
                            " lets the sandbox talk to " + kFlatpakBusName +
                            ", so flatpak-spawn cannot start the host; " + f.browser +
                            " reports \"Native host has exited.\" (granting it: " + flatpakOverrideMeaning(f.appId) + ")",
                        flatpakOverrideCommand(f.appId)));
}

// Follows the way a start takes: manifest, wrapper, host, helper, permission. Each check decides
// for itself whether it has anything to say, so all of them are called regardless.
void checkFlatpakRoute(const FlatpakRouteFacts& f, Findings& out) {
  checkFlatpakManifest(f, out);
  checkFlatpakWrapper(f, out);
  checkFlatpakHost(f, out);
  checkFlatpakSessionHelper(f, out);
  checkFlatpakPermission(f, out);
}

// Absent means that the route applies; a text is the reason for skipping the Flatpak. Browsers
// outside the Firefox family pass without a look at their version.
std::optional<std::string> whyNoFlatpakRoute(const Browser& b, const FlatpakApp& app) {
  if (b.family != "firefox") return std::nullopt;
  if (b.name != "Firefox") {
    return "whether a launcher or flatpak-spawn serves the Flatpak " + app.appId + " is not known";
  }
  // metadata lies beside the app's files, so .../active/metadata leads to
  // .../active/files/lib/firefox/application.ini, in whichever installation the app was found.
  const std::string ini = appendingPathComponent(deletingLastPathComponent(app.metadata), "files/lib/firefox/application.ini");
  std::optional<std::string> text = readSmallFile(ini);
  std::optional<std::string> version = text ? iniValue(*text, "Version") : std::nullopt;
  std::optional<int> major = version ? majorVersion(*version) : std::nullopt;
  // An unknown version is a reason to skip: without it there is no telling which of the two ways
  // this Firefox uses.
  if (!major) return "the Flatpak " + app.appId + "'s version cannot be read from " + ini;
  if (*major >= kFirstFlatpakFirefoxWithProxy) {
    return "Firefox " + *version + " starts hosts through the native-messaging proxy, which reads ~/.mozilla: plain "
           "register serves it";
  }
  return std::nullopt;
}

}  // namespace tabbridge::ctl
