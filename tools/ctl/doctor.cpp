// doctor: why an extension cannot reach the host. For each browser it gathers the facts
// once (doctor/facts), follows the browser's own lookup over them to a verdict
// (doctor/lookup), applies its rules (doctor/rules), then checks the exchange directory
// (exchange_checks), and prints the verdicts and one finding per line, each with the
// command that mends it (doctor_fixes).

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "bridge/extension_ids.h"
#include "platform/bundle.h"
#include "platform/directories.h"
#include "tools/ctl/browser_table.h"
#include "tools/ctl/built_in.h"
#include "tools/ctl/doctor/facts.h"
#include "tools/ctl/doctor/lookup.h"
#include "tools/ctl/doctor/rules.h"
#include "tools/ctl/doctor_fixes.h"
#include "tools/ctl/doctor_report.h"
#include "tools/ctl/exchange_checks.h"
#include "tools/ctl/exchange_view.h"
#include "tools/ctl/host_probe.h"
#include "tools/ctl/manifest_rules.h"
#include "tools/ctl/output.h"
#include "tools/ctl/register_plan.h"
#include "tools/ctl/running_browsers.h"
#include "tools/ctl/verbs.h"

namespace tabbridge::ctl {

namespace {

namespace fs = std::filesystem;

using Options = DoctorOptions;

Repair command(std::vector<std::string> words) {
  Repair r;
  r.kind = Repair::Kind::Command;
  r.words = std::move(words);
  return r;
}

// The host reads a bundle's Info.plist with libplist, which it opens only when it meets
// one; without the library a host inside an application bundle cannot tell which
// application it belongs to.
void checkPlistLibrary(Findings& out) {
  std::optional<std::string> failure = plistLibraryFailure();
  if (!failure) {
    out.push_back(Finding{Level::Ok, "host.plist", "", plistLibraryName(), "can be loaded", ""});
    return;
  }
  Repair install = command({"sudo", "apt", "install", "libplist3"});
  out.push_back(Finding{Level::Warning, "host.plist", "", plistLibraryName(),
                        "cannot be loaded (" + *failure +
                            "): a host inside an application bundle cannot read its Info.plist, and its messages "
                            "go to the default folder, where that application does not look; the administrator "
                            "installs libplist (Debian: libplist3)",
                        repairCommand(install), {install}});
}

// Chromium takes a relative XDG_CONFIG_HOME as it is, from its own working directory, so
// where its folders are depends on where it was started. doctor looks from its own
// working directory and shows those folders whole.
void checkRelativeConfigHome(FolderEnvironment& env, const std::vector<Browser>& browsers, Findings& out) {
  if (!env.xdgConfigHome || (*env.xdgConfigHome)[0] == '/') return;
  const std::string given = *env.xdgConfigHome;
  std::error_code ec;
  std::string absolute = fs::absolute(given, ec).lexically_normal().native();
  while (absolute.size() > 1 && absolute.back() == '/') absolute.pop_back();
  if (!ec) env.xdgConfigHome = absolute;
  if (std::none_of(browsers.begin(), browsers.end(), [&](const Browser& b) { return followsXdgConfigHome(b, env); })) {
    return;
  }
  std::vector<Repair> repairs;
  if (!ec) repairs.push_back(command({"export", "XDG_CONFIG_HOME=" + absolute}));
  out.push_back(Finding{
      Level::Warning, "browser.config_home", "", "XDG_CONFIG_HOME",
      "\"" + given + "\" is a relative path, which browsers take from their own working directory: the folders "
          "they read depend on where they are started; " +
          (ec ? "doctor's own working directory cannot be found (" + ec.message() + "): set it to an absolute path"
              : "from doctor's working directory it is " + absolute),
      repairCommands(repairs), repairs});
}

// The register command for an extension of a family no browser has a manifest for.
Repair registerCommand(const std::string& family, const std::string& id) {
  return command({ctlProgram(), "register", family == "firefox" ? "--firefox-id" : "--chromium-id", id});
}

// Whether a fix as a shell reads it is a command this program prints: a program it
// names, an assignment before one, or a path; not prose, which sh would run as a
// command of its own ("make ... writable" runs make(1), "set ..." the builtin).
bool isCommand(const std::string& fix) {
  const std::string first = fix.substr(0, fix.find(' '));
  static const std::set<std::string> programs = {"sudo", "chmod", "chown", "mkdir", "rm",  "install",
                                                 "export", "flatpak", "tab-bridge-ctl", "env", "mv", "ln"};
  return programs.count(first) || first.rfind("/", 0) == 0 || first.rfind("'/", 0) == 0 ||
         (first.find('=') != std::string::npos && first.find('=') > 0);
}

// Every fix a command: prose goes into the finding's text.
void asCommands(Findings& findings) {
  for (Finding& f : findings) {
    if (f.fix.empty() || !f.repairs.empty()) continue;
    if (!isCommand(f.fix)) {
      f.found += " (to mend: " + f.fix + ")";
      f.fix.clear();
    }
  }
}

struct Examination {
  std::vector<VerdictLine> verdicts;
  Findings findings;
};

VerdictLine lineOf(const Verdict& v) {
  return VerdictLine{v.browser, v.extension.value_or(""), v.connects, v.message, v.check, verdictLine(v)};
}

// Every check, once.
Examination examine(const Options& o, const std::vector<Browser>& browsers) {
  Examination e;
  Findings& findings = e.findings;
  FolderEnvironment env = folderEnvironment();
  checkRelativeConfigHome(env, browsers, findings);
  std::set<std::string> registeredFamilies;  // the families of the browsers that have a manifest
  std::vector<Verdict> verdicts;
  const std::vector<RunningBrowser> running = runningBrowsers(knownBrowsers(), env.home);
  std::vector<BrowserFacts> all;
  for (const Browser& b : browsers) all.push_back(gatherFacts(b, o, env, running));
  // The folders of the browsers that are installed or named: a browser that is neither
  // gets nothing from a manifest in a folder it shares with one of them.
  std::set<std::string> usedFolders;
  for (const BrowserFacts& facts : all) {
    const Installation& i = facts.installation;
    if (!facts.named && i.regular.empty() && i.sandboxed.empty() && i.configured.empty()) continue;
    for (const PlaceFacts& p : facts.places) usedFolders.insert(p.folder.path);
  }
  for (BrowserFacts& facts : all) {
    for (PlaceFacts& p : facts.places) p.sharedWithABrowserInUse = usedFolders.count(p.folder.path) > 0;
  }
  for (const BrowserFacts& facts : all) {
    const Browser& b = facts.browser;
    const std::vector<Verdict> own = verdictsOf(facts);
    for (Finding& f : applyRules(facts, own)) findings.push_back(std::move(f));
    verdicts.insert(verdicts.end(), own.begin(), own.end());
    if (registered(facts)) registeredFamilies.insert(b.family);
  }
  if (registeredFamilies.empty() && !o.browserRow) {
    std::vector<Repair> repairs;
    for (const std::string& id : o.extensionIds) {
      repairs.push_back(registerCommand(isFirefoxAddonId(id) ? "firefox" : "chromium", id));
    }
    findings.push_back(Finding{Level::Error, "manifest.exists", "", kHostName,
                               "no browser has a manifest of this host: no extension can start it" +
                                   std::string(repairs.empty() ? "; doctor knows no extension ID to allow: run " +
                                                                     ctlCommand() +
                                                                     " register with --chromium-id or --firefox-id and "
                                                                     "the extension's ID"
                                                               : ""),
                               repairCommands(repairs), repairs});
  } else if (!o.browserRow) {
    // An extension the user names must connect somewhere: only browsers of its family
    // can start the host for it.
    for (const std::string& id : o.extensionIds) {
      auto family = std::find_if(browsers.begin(), browsers.end(), [&](const Browser& b) { return isExtensionIdOf(b, id); });
      if (family == browsers.end() || registeredFamilies.count(family->family)) continue;
      const bool firefox = family->family == "firefox";
      Repair r = registerCommand(family->family, id);
      findings.push_back(Finding{Level::Error, "manifest.exists", "", id,
                                 std::string("no ") + (firefox ? "Firefox" : "Chromium") +
                                     "-family browser has a manifest of this host: " + jsonString(id) + " gets \"" +
                                     notFoundMessage(*family) + "\"",
                                 repairCommand(r), {r}});
    }
  }
  checkPlistLibrary(findings);
  const std::string dir = exchangeDirectory();
  // --dry-run changes nothing at all, not even a trial file in the exchange directory.
  checkExchangeDirectory(dir, findings, !(o.fix && o.dryRun));
  checkStateFiles(dir, findings);
  checkCommandFiles(dir, findings);
  asCommands(findings);

  // The last step of the lookup: whether the exchange folder takes the host's files. A
  // browser connects to a host that cannot write there, and every message is lost.
  std::string lost;
  for (const Finding& f : findings) {
    const bool cannotStore = f.check == "exchange.directory" || f.check == "exchange.owner";
    if (f.browser.empty() && f.level == Level::Error && cannotStore && lost.empty()) lost = f.check;
  }
  for (Verdict& v : verdicts) {
    if (v.connects && !lost.empty()) {
      v.connects = false;
      v.message = "(it connects, but the host cannot keep its files: every message is lost)";
      v.check = lost;
    }
    e.verdicts.push_back(lineOf(v));
  }
  return e;
}

void say(const Options& o, const std::string& line) {
  if (o.json) {
    std::fprintf(stderr, "%s\n", line.c_str());
  } else {
    print(line + "\n");
  }
}

void printReport(const Options& o, const Examination& e) {
  if (o.json) {
    printFindingsJson(e.verdicts, e.findings, o.problemsOnly);
  } else {
    printFindings(e.verdicts, e.findings, o.problemsOnly);
  }
}

// doctor exits 1 when a browser in use fails for an extension that wants this host, and
// when a finding is an error (which explains such a failure, or why none can connect).
int statusOf(const Examination& e) {
  const bool fails = std::any_of(e.verdicts.begin(), e.verdicts.end(), [](const VerdictLine& v) { return !v.connects; });
  return fails || countLevel(e.findings, Level::Error) ? 1 : 0;
}

// The fixes doctor can make itself, each once, in the order found.
std::vector<Repair> repairsIn(const Findings& findings) {
  std::vector<Repair> repairs;
  std::set<std::string> seen;
  for (const Finding& f : findings) {
    for (const Repair& r : f.repairs) {
      if (fixMayRun(r) && seen.insert(repairCommand(r)).second) repairs.push_back(r);
    }
  }
  return repairs;
}

// Prints the findings and, with --fix, makes the fixes and checks again; the exit status.
int diagnose(const Options& o, const std::vector<Browser>& browsers) {
  Examination e = examine(o, browsers);
  if (!o.fix) {
    printReport(o, e);
    return statusOf(e);
  }
  // With --json the report alone is on standard output; what was changed goes to stderr.
  const std::vector<Repair> repairs = repairsIn(e.findings);
  std::vector<std::string> made;
  if (o.dryRun) {
    printReport(o, e);
    for (const Repair& r : repairs) {
      say(o, carryOut(r, true, made).line);
      if (r.kind == Repair::Kind::CreateFolder) made.push_back(r.path);
      if (r.kind == Repair::Kind::CopyHost) made.push_back(r.target);
    }
    if (repairs.empty()) say(o, "nothing that doctor --fix would change");
    return statusOf(e);
  }
  std::vector<std::pair<Repair, RepairOutcome>> outcomes;
  for (const Repair& r : repairs) {
    outcomes.emplace_back(r, carryOut(r, false, made));
    if (r.kind == Repair::Kind::CreateFolder && outcomes.back().second.done) made.push_back(r.path);
    if (r.kind == Repair::Kind::CopyHost && outcomes.back().second.done) made.push_back(r.target);
  }
  forgetHostProbes();
  e = examine(o, browsers);
  // A change that did not take the finding away did not take effect: doctor offers the same fix again.
  const std::vector<Repair> still = repairsIn(e.findings);
  for (const auto& [r, outcome] : outcomes) {
    const std::string command = repairCommand(r);
    const bool again =
        std::any_of(still.begin(), still.end(), [&](const Repair& s) { return repairCommand(s) == command; });
    if (outcome.line.rfind("changed: ", 0) == 0 && again) {
      say(o, "not in effect: " + outcome.line.substr(9) + "; doctor still finds what it was for");
    } else {
      say(o, outcome.line);
    }
  }
  if (repairs.empty()) say(o, "nothing that doctor --fix can change; the fixes below are for you");
  say(o, "checking again:");
  printReport(o, e);
  return statusOf(e);
}

}  // namespace

Verb doctorVerb(const Args& args) {
  Options o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--json" || a == "--fix" || a == "--dry-run" || a == "--problems") {
      (a == "--json" ? o.json : a == "--fix" ? o.fix : a == "--dry-run" ? o.dryRun : o.problemsOnly) = true;
      continue;
    }
    if (a != "--browser" && a != "--system-root" && a != "--extension-id" && a != "--user-data-dir") {
      return usageError("doctor does not take \"" + a + "\"");
    }
    if (i + 1 == args.size()) return usageError(a + " needs a value");
    const std::string& value = args[++i];
    if (a == "--browser") {
      o.browserRow = value;
    } else if (a == "--system-root") {
      o.systemRoot = value;
    } else if (a == "--user-data-dir") {
      o.userDataDir = value;
    } else {
      if (!isChromiumExtensionId(value) && !isFirefoxAddonId(value)) {
        return usageError("\"" + value +
                          "\" is no extension ID: Chromium's are 32 letters a-p, Firefox's name@example.org or a "
                          "GUID in braces");
      }
      o.extensionIds.push_back(value);
    }
  }
  if (o.dryRun && !o.fix) return usageError("--dry-run goes with --fix");
  if (!o.systemRoot.empty()) {
    if (o.systemRoot[0] != '/') return usageError("--system-root takes an absolute path, not \"" + o.systemRoot + "\"");
    while (o.systemRoot.size() > 1 && o.systemRoot.back() == '/') o.systemRoot.pop_back();
    if (o.systemRoot == "/") o.systemRoot.clear();
  }

  std::vector<Browser> browsers = knownBrowsers();
  if (std::optional<std::string> why = chooseBrowsers(browsers, o.browserRow, o.userDataDir.has_value())) {
    return usageError(*why);
  }
  if (o.userDataDir) {
    if (o.userDataDir->empty()) return usageError("--user-data-dir is empty (an unset variable?)");
    if ((*o.userDataDir)[0] != '/') {
      std::error_code ec;
      const fs::path absolute = fs::absolute(*o.userDataDir, ec);
      if (ec) {
        return usageError("--user-data-dir \"" + *o.userDataDir +
                          "\" is relative and the working directory cannot be found (" + ec.message() +
                          "): give an absolute path");
      }
      o.userDataDir = absolute.lexically_normal().native();
    }
    while (o.userDataDir->size() > 1 && o.userDataDir->back() == '/') o.userDataDir->pop_back();
  }

  // It reads every browser's manifests, runs the programs they name and the host it
  // would register, and --fix writes in those folders (the exchange folder it only reads).
  Touches touches{.paths = {defaultHost(std::nullopt).executable},
                  .browsers = browsers,
                  .userDataDir = o.userDataDir,
                  .systemRoot = o.systemRoot,
                  .manifestNames = {std::string(kHostName) + ".json"},
                  .programsOfManifests = true,
                  .runningBrowsers = true};
  // Where --fix copies a host off a noexec mount.
  touches.paths.push_back(hostCopyPath(folderEnvironment().home));
  if (!o.systemRoot.empty()) touches.paths.push_back(o.systemRoot);
  if (o.userDataDir) touches.paths.push_back(*o.userDataDir);
  return Verb([o, browsers] { return diagnose(o, browsers); }, std::move(touches));
}

}  // namespace tabbridge::ctl
