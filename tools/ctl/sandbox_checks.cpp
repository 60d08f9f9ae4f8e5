/*
 * Decides, for each Snap or Flatpak of a browser, whether something outside the sandbox can start
 * the host, and adds the verdict to the caller's findings. checkSandboxedBrowser sorts packages by
 * family, name and kind. For Firefox as a Flatpak it gathers facts from disk: findProxy searches
 * the D-Bus service files and flatpakFirefoxVersion the application.ini, both through size-limited
 * reads and iniValue. What is lacking collects in one list, which shapes the verdict's level and
 * text.
 */
#include "tools/ctl/sandbox_checks.h"

#include <charconv>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string_view>

#include "bridge/path_text.h"
#include "platform/file_reads.h"
#include "tools/ctl/built_in.h"
#include "tools/ctl/read_limits.h"

namespace tabbridge::ctl {

// Takes the first matching line and ignores section headers. Nothing is trimmed around the "=":
// "Version=157.0" gives "157.0", while "Version = 157.0" does not match. "Version=" gives an empty
// string, which is not the same as absent.
std::optional<std::string> iniValue(std::string_view text, std::string_view key) {
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The size test comes first so that line[key.size()] is within the line; the "=" there keeps
    // the key Name from matching a line such as NameOwner=x.
    if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == '=') {
      return std::string(line.substr(key.size() + 1));
    }
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return std::nullopt;
}

std::optional<int> majorVersion(const std::string& version) {
  int major = 0;
  // from_chars stops at the first character that is no digit, so "157.0.1" gives 157. A text such
  // as "esr", or a number too large for int, gives absent.
  auto [end, error] = std::from_chars(version.data(), version.data() + version.size(), major);
  if (error != std::errc() || end == version.data()) return std::nullopt;
  return major;
}

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kProxyBusName = "org.freedesktop.NativeMessagingProxy";
constexpr int kFirstFirefoxWithProxy = 157;

// exec and execExists mean something only when serviceFile is set. execExists also stays false
// when the file has no Exec= or names a program without an absolute path.
struct Proxy {
  std::string serviceFile;           // empty when none names the proxy's bus name
  std::optional<std::string> exec;   // its Exec= program
  bool execExists = false;
  Findings tooLarge;                 // service files passed over unread
};

// The D-Bus session service file that starts the proxy, where dbus-daemon looks for
// activatable services system-wide.
Proxy findProxy(const Browser& b, const std::string& systemRoot) {
  Proxy proxy;
  std::error_code ec;
  const std::string folder = systemRoot + "/usr/share/dbus-1/services";
  // With the error code given, a missing or unreadable folder ends the loop instead of throwing,
  // and the proxy then counts as not installed.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() != ".service") continue;
    FileSnapshot read = readFileSnapshot(it->path().native(), kIniReadLimit);
    if (read.outcome == FileSnapshot::Outcome::TooLarge) {
      // Kept in the result for the caller to report, since the file passed over might be the one
      // that names the proxy.
      proxy.tooLarge.push_back(Finding{Level::Warning, "browser.sandboxed", b.name, it->path().native(),
                                       overReadLimit(read.version.size, kIniReadLimit, "a D-Bus service file") +
                                           ": not read, so doctor cannot tell which service it starts",
                                       "ask the administrator to check it"});
      continue;
    }
    const std::optional<std::string> text =
        read.outcome == FileSnapshot::Outcome::Read ? std::optional(std::move(read.bytes)) : std::nullopt;
    // An absent Name compares unequal to the bus name, so such a file is passed over as well.
    if (!text || iniValue(*text, "Name") != kProxyBusName) continue;
    proxy.serviceFile = it->path().native();
    proxy.exec = iniValue(*text, "Exec");
    if (proxy.exec) {
      // Arguments are cut off at the first space: "/usr/libexec/p --x" gives "/usr/libexec/p".
      // Without a space, find gives npos and the whole text stays.
      std::string program = proxy.exec->substr(0, proxy.exec->find(' '));
      proxy.exec = program;
      // Only an absolute path can be put behind systemRoot. ec may change here without effect, as
      // the break below leaves the loop that tests it.
      proxy.execExists = !program.empty() && program[0] == '/' && fs::exists(systemRoot + program, ec);
    }
    break;
  }
  return proxy;
}

// version and major are set together. Test major before unknownBecause: when the first folder's
// file was unreadable and the second's was good, all three are set.
struct FlatpakVersion {
  std::optional<std::string> version;  // a Version= whose major number could be read
  std::optional<int> major;
  // Otherwise why not: empty when no application.ini was found.
  std::string unknownBecause;
};

// Firefox's version in a Flatpak tree: [App] Version= in application.ini, which every
// Firefox build carries beside its executable (/app/lib/firefox in the Flatpak), read
// from the deployed commit that "current/active" leads to.
FlatpakVersion flatpakFirefoxVersion(const std::vector<std::string>& appFolders) {
  FlatpakVersion found;
  // The first folder with a readable version wins. A missing file is passed over silently, as the
  // package need not be installed in both places; another failure is noted and the search goes on.
  for (const std::string& app : appFolders) {
    const std::string path = appendingPathComponent(app, "current/active/files/lib/firefox/application.ini");
    FileSnapshot read = readFileSnapshot(path, kIniReadLimit);
    if (read.outcome == FileSnapshot::Outcome::Missing) continue;
    std::string why;
    if (read.outcome == FileSnapshot::Outcome::TooLarge) {
      why = overReadLimit(read.version.size, kIniReadLimit, "an application.ini");
    } else if (read.outcome == FileSnapshot::Outcome::Failed) {
      why = std::strerror(read.error);
    } else {
      const std::optional<std::string> version = iniValue(read.bytes, "Version");
      const std::optional<int> major = version ? majorVersion(*version) : std::nullopt;
      if (major) {
        found.version = version;
        found.major = major;
        return found;
      }
      why = version ? "\"" + *version + "\" is no version doctor can read" : "it has no Version= line";
    }
    if (found.unknownBecause.empty()) found.unknownBecause = "the Version of " + path + " could not be read: " + why;
  }
  return found;
}

// Where the Chromium snap reads per-user manifests, as a note: its launcher points
// CHROME_CONFIG_HOME at the snap's common folder ($SNAP_USER_COMMON).
std::string snapManifestFolder(const Browser& b, const SandboxedPackage& p, const FolderEnvironment& env) {
  if (p.kind != "snap" || p.id != "chromium") return "";
  // Only the copy's CHROME_CONFIG_HOME changes; manifestFolders then works out the path by its
  // usual rules.
  FolderEnvironment snap = env;
  snap.chromeConfigHome = appendingPathComponent(env.home, "snap/" + p.id + "/common");
  for (const ManifestFolder& folder : manifestFolders(b, snap)) {
    if (folder.perUser) return " (the snap reads per-user manifests from " + folder.path + ")";
  }
  return "";
}

}  // namespace

// Each branch that settles a package ends in continue, so the code further down relies on the
// tests above it: past the name check the browser is Firefox, and past the snap check the package
// is treated as a Flatpak.
void checkSandboxedBrowser(const Browser& b, const Installation& installed, const std::string& systemRoot,
                           const FolderEnvironment& env, Findings& out) {
  const std::string& home = env.home;
  // With a regular installation beside it, the user may well use that one.
  const Level cannot = installed.regular.empty() ? Level::Error : Level::Warning;
  for (const SandboxedPackage& p : installed.packages) {
    const std::string what = std::string(p.kind == "snap" ? "a Snap" : "a Flatpak") + " (" + p.id + ", " + p.place + ")";
    auto add = [&](Level level, std::string found, std::string fix = "") {
      out.push_back(Finding{level, "browser.sandboxed", b.name, b.name, "installed as " + what + ": " + found,
                            std::move(fix)});
    };
    // A Chromium-family Flatpak takes flatpak-spawn's way, which flatpak_route checks.
    if (b.family != "firefox" && p.kind == "flatpak") continue;
    if (b.family != "firefox") {
      add(cannot, "no launcher starts native-messaging hosts for a sandboxed " + b.name + snapManifestFolder(b, p, env),
          "install " + b.name + "'s regular package (deb, rpm or the maker's own) and use that one");
      continue;
    }
    // The launchers' facts above are Firefox's own; a fork may or may not use them.
    if (b.name != "Firefox") {
      add(Level::Warning,
          "doctor cannot tell whether a launcher starts native-messaging hosts for a sandboxed " + b.name,
          "if the extension cannot connect, use " + b.name + "'s regular package");
      continue;
    }
    if (p.kind == "snap") {
      add(Level::Ok,
          "the desktop portal starts the host from the manifests in the usual folders, after asking once; note: "
          "a refusal is remembered (see it with `flatpak permission-show webextensions`, undo it with "
          "`flatpak permission-remove webextensions " +
              std::string(kHostName) + "`)");
      continue;
    }
    // Every lack is collected before judging, so that the user learns of them all in one run.
    std::vector<std::string> missing;
    Proxy proxy = findProxy(b, systemRoot);
    for (Finding& f : proxy.tooLarge) out.push_back(std::move(f));
    if (proxy.serviceFile.empty()) {
      missing.push_back("the native-messaging proxy service (no D-Bus service file for " + std::string(kProxyBusName) +
                        " in " + systemRoot + "/usr/share/dbus-1/services)");
    } else if (!proxy.execExists) {
      missing.push_back("the proxy's program (" + proxy.serviceFile + " starts " + proxy.exec.value_or("nothing") +
                        ", which is not there)");
    }
    // systemRoot applies to the system-wide installation; the per-user one lies under home as
    // given.
    const FlatpakVersion flatpak = flatpakFirefoxVersion(
        {systemRoot + "/var/lib/flatpak/app/" + p.id, appendingPathComponent(home, ".local/share/flatpak/app/" + p.id)});
    const std::optional<std::string>& version = flatpak.version;
    const std::optional<int>& major = flatpak.major;
    // Without its version doctor cannot tell, which is no fault of the set-up.
    const Level level = missing.empty() && !major ? Level::Warning : cannot;
    // level is settled above, before this adds an entry, because it asks whether the version is
    // the one thing lacking. With a working proxy and no version it is a warning; with the proxy
    // lacking too, cannot applies.
    if (!major) {
      missing.push_back("a known Firefox version (" +
                        (flatpak.unknownBecause.empty() ? "no application.ini found in the Flatpak to read it from"
                                                        : flatpak.unknownBecause) +
                        ")");
    } else if (*major < kFirstFirefoxWithProxy) {
      // version is set whenever major is, so it can be read here.
      missing.push_back("Firefox " + std::to_string(kFirstFirefoxWithProxy) + " or later (this is " + *version + ")");
    }
    if (missing.empty()) {
      add(Level::Ok, "Firefox " + *version + " starts the host through the native-messaging proxy (" +
                         proxy.serviceFile + ")");
      continue;
    }
    std::string found = "Firefox as a Flatpak reaches hosts only through the native-messaging proxy; missing: ";
    for (std::size_t i = 0; i < missing.size(); ++i) found += (i ? "; " : "") + missing[i];
    add(level, found,
        "install the native-messaging proxy (xdg-native-messaging-proxy) and update the Flatpak to Firefox " +
            std::to_string(kFirstFirefoxWithProxy) + " or later, or use Firefox's regular package");
  }
}

}  // namespace tabbridge::ctl
