// register --flatpak-spawn: for each Flatpak browser, the manifest in its sandbox folder
// and the wrapper it names (flatpak_route.h says why the way is so). Written as register
// writes everything (manifest_write); run as root in a user's home, register has become
// that user before it gets here (home_owner).

#include <cstdio>
#include <filesystem>

#include "bridge/path_text.h"
#include "platform/file_reads.h"
#include "platform/program_search.h"
#include "tools/ctl/flatpak_route.h"
#include "tools/ctl/manifest_write.h"
#include "tools/ctl/output.h"
#include "tools/ctl/read_limits.h"
#include "tools/ctl/register_plan.h"

namespace tabbridge::ctl {

namespace {

namespace fs = std::filesystem;

void warn(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

// What is at the wrapper's place.
struct WrapperPlan {
  // planWrapper chooses among Write, Replace, Current and LeaveAlone; planWrapperRemoval among
  // Remove, Absent and LeaveAlone. Write and Replace are carried out alike and differ only in what
  // stood there before.
  enum class Action { Write, Replace, Current, Remove, Absent, LeaveAlone };
  Action action = Action::Write;
  std::string file;
  std::string text;
  std::string reason;  // LeaveAlone
};

// text stays absent unless the item is a regular file and could be read; both planners then treat
// it as something tab-bridge-ctl did not write.
struct WrapperThere {
  bool exists = false;
  bool regular = false;
  std::optional<std::string> text;
};

WrapperThere wrapperAt(const std::string& file) {
  WrapperThere w;
  std::error_code ec;
  // symlink_status does not follow links, so a link here, even a dangling one, exists but is not
  // regular, and its target is never read. A status that cannot be had counts as nothing there.
  const fs::file_status status = fs::symlink_status(file, ec);
  w.exists = fs::exists(status);
  w.regular = fs::is_regular_file(status);
  if (w.regular) {
    FileSnapshot read = readFileSnapshot(file, kIniReadLimit);
    if (read.outcome == FileSnapshot::Outcome::Read) w.text = std::move(read.bytes);
  }
  return w;
}

// Decides from what is there now and writes nothing. --replace overrules only the question of who
// wrote a regular file; a folder or a link in the way is left alone even with it.
WrapperPlan planWrapper(const std::string& file, const std::string& text, bool replace) {
  WrapperPlan p{WrapperPlan::Action::Write, file, text, ""};
  const WrapperThere w = wrapperAt(file);
  if (!w.exists) return p;
  if (!w.regular) {
    p.action = WrapperPlan::Action::LeaveAlone;
    p.reason = "it is not a regular file (move it away, then register again)";
  } else if (w.text == text && isExecutableFile(file)) {
    p.action = WrapperPlan::Action::Current;
  } else if ((w.text && flatpakWrapperHost(*w.text)) || replace) {
    p.action = WrapperPlan::Action::Replace;
  } else {
    p.action = WrapperPlan::Action::LeaveAlone;
    p.reason = "it is not a wrapper tab-bridge-ctl wrote (give --replace to replace it)";
  }
  return p;
}

// Removal has no --replace to force it: a file is taken away only when its own text shows that
// tab-bridge-ctl wrote it. Which host it names does not matter, so a wrapper for a host that has
// since moved goes too.
WrapperPlan planWrapperRemoval(const std::string& file) {
  WrapperPlan p{WrapperPlan::Action::Absent, file, "", ""};
  const WrapperThere w = wrapperAt(file);
  if (!w.exists) return p;
  if (w.regular && w.text && flatpakWrapperHost(*w.text)) {
    p.action = WrapperPlan::Action::Remove;
  } else {
    p.action = WrapperPlan::Action::LeaveAlone;
    p.reason = "it is not a wrapper tab-bridge-ctl wrote";
  }
  return p;
}

// One Flatpak of one browser with both of its plans. All routes are planned before the first is
// carried out, so a conflict in the last one can still stop the first.
struct Route {
  Browser browser;
  FlatpakApp app;
  ManifestPlan manifest;
  WrapperPlan wrapper;
};

std::string label(const Route& r) { return r.browser.name + " (Flatpak " + r.app.appId + ")"; }

}  // namespace

std::vector<std::string> flatpakSkippedLines(const std::vector<Browser>& browsers, const FolderEnvironment& env) {
  std::vector<std::string> out;
  for (const Browser& b : browsers) {
    for (const FlatpakApp& app : installedFlatpaks(b, "", env)) {
      // A Flatpak with no such route is left out, because the advice to use --flatpak-spawn would
      // lead nowhere for it.
      if (whyNoFlatpakRoute(b, app)) continue;
      out.push_back(b.name + ": skipped the Flatpak " + app.appId +
                    ": it reads manifests only inside its sandbox and starts hosts only through flatpak-spawn; "
                    "register --flatpak-spawn --browser " + shellName(b) + " writes that way there\n");
    }
  }
  return out;
}

// Works in three passes: plan every route, report what stands in the way, then carry the plans out
// or, in a dry run, say what would happen. A failure in one route does not keep the later ones
// from being tried, but makes the result 1.
int registerFlatpakRoutes(const FlatpakRegistration& r, const std::vector<Browser>& browsers,
                          const FolderEnvironment& env) {
  std::vector<Route> routes;
  // found counts skipped Flatpaks too, so that the message at the end about finding none appears
  // only when none is installed. acted counts the files written or removed, or in a dry run those
  // that would be.
  int problems = 0, acted = 0, found = 0;
  for (const Browser& b : browsers) {
    for (const FlatpakApp& app : installedFlatpaks(b, "", env)) {
      ++found;
      if (std::optional<std::string> why = whyNoFlatpakRoute(b, app)) {
        print(b.name + ": skipped the Flatpak " + app.appId + ": " + *why + "\n");
        continue;
      }
      std::optional<std::string> folder = flatpakManifestFolder(b, app.appId, env);
      if (!folder) {
        print(b.name + ": skipped the Flatpak " + app.appId + ": it reads no per-user manifest folder\n");
        continue;
      }
      // Normalised here just as flatpakRouteFacts does it, because doctor compares the manifest's
      // "path" with this name as text.
      const std::string wrapper = normalPath(flatpakWrapperFile(app.appId, r.hostName, env));
      const std::vector<std::string>& ids = b.family == "firefox" ? r.firefoxIds : r.chromiumIds;
      // Only registering needs IDs; a removal goes ahead without them. The skip is a warning and
      // not a problem, so by itself it does not change the exit code.
      if (!r.unregister && ids.empty()) {
        const bool firefox = b.family == "firefox";
        warn("warning: " + b.name + ": skipped the Flatpak " + app.appId + ": no " + (firefox ? "Firefox" : "Chromium") +
             " extension ID, its manifest would allow no extension (give " + (firefox ? "--firefox-id" : "--chromium-id") +
             " ID)");
        continue;
      }
      // The manifest names the wrapper in the place where a plain registration names the host's
      // program; the real program, r.executable, appears only inside the wrapper's text.
      const HostManifest m{r.hostName, wrapper, r.chromiumIds, r.firefoxIds};
      Route route{b, app, r.unregister ? planRemoval(b, *folder, m) : planRegistration(b, *folder, m, r.replace),
                  r.unregister ? planWrapperRemoval(wrapper)
                               : planWrapper(wrapper, flatpakWrapperText(app.appId, r.executable), r.replace)};
      routes.push_back(std::move(route));
    }
  }
  // Whatever stands in the way stops the whole run before anything is written.
  for (const Route& route : routes) {
    if (route.manifest.action == ManifestPlan::Action::LeaveAlone) {
      warn(label(route) + ": left " + route.manifest.file + " alone: " + route.manifest.reason);
      ++problems;
    }
    if (route.wrapper.action == WrapperPlan::Action::LeaveAlone) {
      warn(label(route) + ": left " + route.wrapper.file + " alone: " + route.wrapper.reason);
      ++problems;
    }
  }
  // A dry run goes on, to show the rest of the plan, and so does unregistering, which takes away
  // what it can. Both still return 1 in the end, as problems is not reset.
  if (problems && !r.dryRun && !r.unregister) {
    warn("tab-bridge-ctl: nothing written: settle the file(s) above first");
    return 1;
  }
  const std::string would = r.dryRun ? "would " : "";
  for (const Route& route : routes) {
    const std::string who = label(route);
    if (r.unregister) {
      // The manifest first, so that the browser never finds one leading nowhere.
      if (route.manifest.action == ManifestPlan::Action::Remove) {
        // Deleting a file needs rights on its folder, so the dry run asks about the folder. Either
        // call gives the reason for a failure, or nothing when all is well.
        std::optional<std::string> failure =
            r.dryRun ? removeProblem(route.manifest.folder) : removeManifest(route.manifest.file);
        if (failure) {
          warn(who + ": " + (r.dryRun ? "would fail to remove " : "could not remove ") + route.manifest.file + ": " + *failure);
          ++problems;
          // Going on to the next route keeps this wrapper in place, since the manifest that could
          // not be removed may still name it.
          continue;
        }
        print(who + ": " + (r.dryRun ? "would remove" : "removed") + ": " + route.manifest.file + "\n");
        ++acted;
      }
      if (route.wrapper.action == WrapperPlan::Action::Remove) {
        const std::string folder = deletingLastPathComponent(route.wrapper.file);
        std::optional<std::string> failure = r.dryRun ? removeProblem(folder) : removeManifest(route.wrapper.file);
        if (failure) {
          warn(who + ": " + (r.dryRun ? "would fail to remove " : "could not remove ") + route.wrapper.file + ": " + *failure);
          ++problems;
          continue;
        }
        print(who + ": " + (r.dryRun ? "would remove" : "removed") + " the wrapper: " + route.wrapper.file + "\n");
        ++acted;
      }
      continue;
    }
    // Only a dry run gets here with something to leave alone: a real registration has already
    // returned 1 above. The conflict has been reported, so nothing more is said of this route.
    if (route.manifest.action == ManifestPlan::Action::LeaveAlone || route.wrapper.action == WrapperPlan::Action::LeaveAlone) {
      continue;
    }
    // The wrapper first: a manifest is never left naming a wrapper that is not there.
    if (route.wrapper.action == WrapperPlan::Action::Current) {
      print(who + ": the wrapper is already in place: " + route.wrapper.file + "\n");
    } else {
      const std::string folder = deletingLastPathComponent(route.wrapper.file);
      // Mode 0755 because the browser starts this file as a program; the manifest below is only
      // read and is written without a mode of its own.
      std::optional<std::string> failure =
          r.dryRun ? writeProblem(folder) : writeManifest(folder, route.wrapper.file, route.wrapper.text, 0755);
      if (failure) {
        warn(who + ": " + (r.dryRun ? "would fail to write " : "could not write ") + route.wrapper.file + ": " + *failure);
        ++problems;
        // Without its wrapper the manifest is not written either, which keeps the order above
        // meaningful when the first step fails.
        continue;
      }
      print(who + ": " + would + "write the wrapper " + route.wrapper.file + ", which runs " + r.executable +
            " outside the sandbox through flatpak-spawn --host --watch-bus\n");
      ++acted;
    }
    if (route.manifest.action == ManifestPlan::Action::Current) {
      print(who + ": already registered: " + route.manifest.file + "\n");
    } else {
      std::optional<std::string> failure =
          r.dryRun ? writeProblem(route.manifest.folder)
                   : writeManifest(route.manifest.folder, route.manifest.file, route.manifest.text);
      if (failure) {
        warn(who + ": " + (r.dryRun ? "would fail to write " : "could not write ") + route.manifest.file + ": " + *failure);
        ++problems;
        continue;
      }
      print(who + ": " + (r.dryRun ? "would register" : "registered") + ": " + route.manifest.file +
            (route.manifest.foreignExecutable ? " (replacing a manifest that named " + *route.manifest.foreignExecutable + ")"
                                              : "") +
            "\n");
      ++acted;
    }
    // Looked up even when both files were already in place, since the route needs the grant as
    // well. A missing grant is only told, with the command for the user, and does not count as a
    // problem.
    const FlatpakPermission permission = flatpakPermission(route.app, "", env);
    if (permission.granted) {
      print(who + ": the sandbox may already talk to " + std::string(kFlatpakBusName) + " (" + permission.where + ")\n");
    } else {
      print(who + ": to let it reach the host, run yourself:\n  " + flatpakOverrideCommand(route.app.appId) + "\n  (" +
            flatpakOverrideMeaning(route.app.appId) + ")\n");
    }
  }
  if (problems) return 1;
  if (found == 0) {
    return fail("no Flatpak browser found: no " + std::string(r.named ? "Flatpak of that browser" : "browser's Flatpak") +
                " has app/<app-id>/current/active/metadata in /var/lib/flatpak or ~/.local/share/flatpak");
  }
  // Reached only without problems, so it means that the folders were looked at and held nothing to
  // remove, not that a removal failed.
  if (acted == 0 && r.unregister) print("nothing to remove: no Flatpak browser's folder has a manifest or wrapper of " + r.hostName + "\n");
  return 0;
}

}  // namespace tabbridge::ctl
