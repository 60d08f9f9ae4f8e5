#include "tools/ctl/running_browsers.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <utility>
#include <string_view>

#include "bridge/path_text.h"

namespace tabbridge::ctl {

namespace {

constexpr std::string_view kDeleted = " (deleted)";

std::string lastComponent(std::string path) {
  // The kernel's name for a program replaced on disk since it started (an upgrade).
  if (path.size() > kDeleted.size() && path.compare(path.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
    path.resize(path.size() - kDeleted.size());
  }
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool runsAs(const Browser& b, const std::string& program) {
  return !program.empty() && std::find(b.executables.begin(), b.executables.end(), program) != b.executables.end();
}

// A path as the process meant it: one relative to its working folder made absolute
// (measured here: Chromium 156 makes --user-data-dir=rel and Firefox ESR 153 takes
// --profile rel in the folder each was started in).
std::string absoluteIn(const std::string& path, const std::optional<std::string>& workingFolder) {
  if (path.empty() || path.front() == '/' || !workingFolder) return path;
  return appendingPathComponent(*workingFolder, path);
}

// A folder's name for comparing: resolved when it exists, else without its trailing slashes.
std::string sameFolderName(const std::string& folder) {
  std::error_code ec;
  const std::filesystem::path resolved = std::filesystem::canonical(folder, ec);
  if (!ec) return resolved.native();
  std::string text = folder;
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

bool sameLetters(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// What Chromium takes from its arguments (base/command_line.cc on POSIX): a switch is
// "--name" or "-name", its value what follows "="; "--" ends the switches, and of one
// switch given twice the last counts. A value after a space is no value: measured with
// Chromium 156 here, "--user-data-dir DIR" keeps the default folder and opens DIR as a
// page. Absent: not given; a switch given with no value holds "".
struct ChromiumSwitches {
  std::optional<std::string> userDataDir, profileDirectory, type;
  bool headless = false;
};

ChromiumSwitches chromiumSwitches(const std::vector<std::string>& arguments) {
  ChromiumSwitches s;
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::string& arg = arguments[i];
    if (arg == "--") break;
    const std::size_t prefix = arg.rfind("--", 0) == 0 ? 2 : arg.rfind('-', 0) == 0 ? 1 : 0;
    if (prefix == 0 || arg.size() == prefix) continue;
    const std::size_t equals = arg.find('=', prefix);
    const std::string name = arg.substr(prefix, equals == std::string::npos ? std::string::npos : equals - prefix);
    const std::string value = equals == std::string::npos ? "" : arg.substr(equals + 1);
    if (name == "user-data-dir") s.userDataDir = value;
    if (name == "profile-directory") s.profileDirectory = value;
    if (name == "type") s.type = value;
    if (name == "headless") s.headless = true;
  }
  return s;
}

// What Firefox takes from its arguments (toolkit/xre/CmdLineAndEnvUtils.h, CheckArg):
// "-name" or "--name", letters compared without case, the first one given counting; a
// parameter is the next argument unless that starts with "-", or follows "=" (measured
// with Firefox ESR 153 here: "--profile=DIR" and "-Profile DIR" both run that profile).
std::optional<std::string> firefoxParameter(const std::vector<std::string>& arguments, std::string_view wanted) {
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    std::string_view arg = arguments[i];
    if (arg.size() < 2 || arg.front() != '-') continue;
    arg.remove_prefix(arg[1] == '-' ? 2 : 1);
    const std::size_t equals = arg.find('=');
    if (!sameLetters(arg.substr(0, equals), wanted)) continue;
    if (equals != std::string_view::npos) return std::string(arg.substr(equals + 1));
    // Without a parameter Firefox refuses the option (-P alone opens the profile manager).
    if (i + 1 == arguments.size() || arguments[i + 1].rfind('-', 0) == 0) return std::nullopt;
    return arguments[i + 1];
  }
  return std::nullopt;
}

bool firefoxFlag(const std::vector<std::string>& arguments, std::string_view wanted) {
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    std::string_view arg = arguments[i];
    if (arg.size() < 2 || arg.front() != '-') continue;
    arg.remove_prefix(arg[1] == '-' ? 2 : 1);
    if (sameLetters(arg, wanted)) return true;
  }
  return false;
}

std::optional<std::string> nonEmpty(const ProcessView& p, const std::string& name) {
  auto it = p.environment.find(name);
  if (it == p.environment.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

}  // namespace

std::vector<std::string> runningBrowserVariables() {
  return {"HOME", "XDG_CONFIG_HOME", "CHROME_CONFIG_HOME", "MOZ_HEADLESS"};
}

std::optional<RunningBrowser> runningBrowser(const std::vector<Browser>& table, const ProcessView& p,
                                             const std::string& home) {
  if (p.arguments.empty()) return std::nullopt;
  // The program the kernel runs names the browser (Debian's chromium script starts
  // /usr/lib/chromium/chromium); else the name it was started by, as Chrome's script
  // starts its program under the name of the command (exec -a).
  const std::string program = p.executable ? lastComponent(*p.executable) : "";
  const std::string calledAs = lastComponent(p.arguments.front());
  const Browser* row = nullptr;
  for (const Browser& b : table) {
    if (runsAs(b, program)) {
      row = &b;
      break;
    }
  }
  for (const Browser& b : table) {
    if (!row && runsAs(b, calledAs)) row = &b;
  }
  if (!row) return std::nullopt;

  RunningBrowser r;
  r.pid = p.pid;
  r.browser = row->name;
  r.executable = p.executable ? *p.executable : p.arguments.front();
  const std::optional<std::string> processHome = nonEmpty(p, "HOME");
  r.env.home = processHome && processHome->front() == '/' ? *processHome : home;
  r.env.xdgConfigHome = nonEmpty(p, "XDG_CONFIG_HOME");
  r.env.chromeConfigHome = nonEmpty(p, "CHROME_CONFIG_HOME");
  if (row->family == "firefox") {
    // Its content processes and fork server run the same program.
    if (firefoxFlag(p.arguments, "contentproc") || firefoxFlag(p.arguments, "forkserver")) return std::nullopt;
    if (std::optional<std::string> profile = firefoxParameter(p.arguments, "profile"); profile && !profile->empty()) {
      r.firefoxProfile = absoluteIn(*profile, p.workingFolder);
    }
    if (std::optional<std::string> name = firefoxParameter(p.arguments, "p"); name && !name->empty()) {
      r.firefoxProfileName = name;
    }
    // MOZ_HEADLESS is what -headless sets for the rest of Firefox (toolkit/xre/nsAppRunner.cpp).
    r.headless = firefoxFlag(p.arguments, "headless") || nonEmpty(p, "MOZ_HEADLESS").has_value();
    return r;
  }
  // The zygote, renderers, GPU and utility processes run the browser's program with
  // --type=; the browser itself has none. They rewrite their arguments into one title,
  // the words joined by spaces, over the memory of their arguments and environment
  // (base/process/set_process_title_linux.cc; measured with Chromium 156 here: their
  // cmdline is one string, their environ gone), so the words are looked at too.
  std::vector<std::string> words = p.arguments;
  if (words.size() == 1 && words.front().find(' ') != std::string::npos) {
    std::vector<std::string> split;
    for (std::size_t at = 0; at <= words.front().size();) {
      std::size_t space = words.front().find(' ', at);
      if (space == std::string::npos) space = words.front().size();
      split.push_back(words.front().substr(at, space - at));
      at = space + 1;
    }
    if (chromiumSwitches(split).type) return std::nullopt;
  }
  const ChromiumSwitches s = chromiumSwitches(words);
  if (s.type) return std::nullopt;
  // An empty value is no folder: the browser keeps its default one.
  if (s.userDataDir && !s.userDataDir->empty()) r.userDataDir = absoluteIn(*s.userDataDir, p.workingFolder);
  if (s.profileDirectory && !s.profileDirectory->empty()) r.profileDirectory = s.profileDirectory;
  r.headless = s.headless;
  return r;
}

std::vector<RunningBrowser> runningBrowsers(const std::vector<Browser>& table) {
  std::vector<RunningBrowser> found;
  const std::string home = userDatabaseHome().value_or("/");
  const std::vector<ProcessView> processes = ownProcesses(runningBrowserVariables());
  std::map<int, const std::optional<std::string>*> programs;
  for (const ProcessView& p : processes) programs[p.pid] = &p.executable;
  std::map<int, std::string> browserOf;  // pid -> the browser found running there
  std::vector<std::pair<int, RunningBrowser>> candidates;  // with the parent's pid
  for (const ProcessView& p : processes) {
    // A browser's helpers are its children, or their children, running its program;
    // measured with Firefox ESR 153 here: a fork of the main process with the very same
    // arguments runs beside it for a while after the start.
    auto parent = programs.find(p.parent);
    if (p.executable && parent != programs.end() && *parent->second == p.executable) continue;
    if (std::optional<RunningBrowser> r = runningBrowser(table, p, home)) {
      browserOf[p.pid] = r->browser;
      candidates.emplace_back(p.executable ? 0 : p.parent, std::move(*r));
    }
  }
  for (auto& [parent, r] : candidates) {
    // One whose program cannot be read (a fork of the browser that is ending, seen with
    // Firefox ESR 153 under a slow machine) is the same browser's when its parent is.
    auto of = browserOf.find(parent);
    if (parent != 0 && of != browserOf.end() && of->second == r.browser) continue;
    found.push_back(std::move(r));
  }
  return found;
}

std::vector<RunningBrowser> runningBrowsers(const std::vector<Browser>& table, const std::string& home) {
  std::vector<RunningBrowser> found = runningBrowsers(table);
  const std::string wanted = sameFolderName(home);
  std::erase_if(found, [&](const RunningBrowser& r) { return sameFolderName(r.env.home) != wanted; });
  return found;
}

}  // namespace tabbridge::ctl
