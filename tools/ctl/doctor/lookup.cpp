/*
 * Predicts from the gathered facts whether the browser would connect an extension to the host, and
 * which check explains a failure. verdictsOf is the way in: it stops if the browser is not in use,
 * collects the extension IDs that matter and calls lookUp for each. lookUp follows the browser's
 * own order, from policy through sandbox to the manifests that placesRead selects, and the first
 * decisive step gives the verdict. verdictLine turns a verdict into text.
 */
#include "tools/ctl/doctor/lookup.h"

#include <algorithm>
#include <unordered_set>

#include "tools/ctl/built_in.h"

namespace tabbridge::ctl {

namespace {

bool firefox(const Browser& b) { return b.family == "firefox"; }

// Warnings and notes are passed over; otherwise is the answer when no finding is an error.
std::string firstErrorCheck(const ManifestJudgement& m, const std::string& otherwise) {
  for (const Finding& finding : m.findings) {
    if (finding.level == Level::Error) return finding.check;
  }
  return otherwise;
}

// For failures that belong to no single manifest: the place index stays empty. Where one manifest
// is to blame, lookUp builds the Verdict itself with its index.
Verdict failing(const BrowserFacts& f, const std::optional<std::string>& extension, std::string message,
                std::string check) {
  return Verdict{f.browser.name, extension, false, std::move(message), std::move(check), std::nullopt};
}

// A sandboxed package alone, which no launcher serves: the browser cannot start any host.
bool onlySandboxedAndUnserved(const BrowserFacts& f) {
  // Configured folders do not count as an installation here. An error among the sandbox findings
  // is what marks the package as unserved.
  if (!f.installation.regular.empty() || f.installation.sandboxed.empty()) return false;
  return std::any_of(f.sandbox.begin(), f.sandbox.end(), [](const Finding& s) { return s.level == Level::Error; });
}

}  // namespace

// Firefox ESR 153 answers every manifest it cannot use alike, with the host name.
std::string notFoundText(const Browser& b) {
  return firefox(b) ? notFoundMessage(b) + " " + kHostName : notFoundMessage(b);
}
std::string forbiddenText(const Browser& b) {
  return firefox(b) ? forbiddenMessage(b) + " " + kHostName : forbiddenMessage(b);
}
// Measured here: Chromium reports a program it cannot run as "Native host has exited.";
// Firefox as "An unexpected error occurred" (tests/browser/*_doctor_test.cpp).
std::string cannotStartText(const Browser& b) {
  return firefox(b) ? "An unexpected error occurred" : "Native host has exited.";
}

// Returns indices into f.places, so that a verdict can point back to its place. Folders of older
// releases are read only when no current one holds a manifest: with place 0 current and place 1
// older, the result is {0} if 0 is Present, otherwise {1}.
std::vector<std::size_t> placesRead(const BrowserFacts& f) {
  std::vector<std::size_t> current, older;
  for (std::size_t i = 0; i < f.places.size(); ++i) {
    const PlaceFacts& p = f.places[i];
    if (p.folder.perUser && f.policies.userLevelHostsOffIn) continue;
    (p.folder.olderReleases ? older : current).push_back(i);
  }
  const bool currentHolds = std::any_of(current.begin(), current.end(), [&](std::size_t i) {
    return f.places[i].state == PlaceFacts::State::Present;
  });
  return currentHolds || older.empty() ? current : older;
}

// Without an extension, the question is whether the manifest would serve at least one that it
// allows.
Verdict lookUp(const BrowserFacts& f, const std::optional<std::string>& extension) {
  const Browser& b = f.browser;
  // The policies come before the lookup: a blocked host is refused whether or not a
  // manifest exists (measured here).
  if (blocksHost(f.policies, kHostName)) return failing(f, extension, kPolicyBlockedMessage, "policy.blocklist");
  if (onlySandboxedAndUnserved(f)) return failing(f, extension, notFoundText(b), "browser.sandboxed");
  // A Flatpak alone reads only its sandbox's folder, through its route.
  if (f.onlyFlatpaks) {
    Findings route;
    for (const FlatpakRouteFacts& r : f.flatpakRoutes) checkFlatpakRoute(r, route);
    // An error on any route decides before the manifests are considered. After that, one Flatpak
    // with a manifest is enough to connect.
    for (const Finding& found : route) {
      if (found.level == Level::Error) return failing(f, extension, notFoundText(b), found.check);
    }
    const bool routed = std::any_of(f.flatpakRoutes.begin(), f.flatpakRoutes.end(),
                                    [](const FlatpakRouteFacts& r) { return r.manifestExists; });
    if (!routed) return failing(f, extension, notFoundText(b), "flatpak.manifest");
    return Verdict{b.name, extension, true, "", "", std::nullopt};
  }
  std::optional<std::string> firstRefusal;
  for (std::size_t i : placesRead(f)) {
    const PlaceFacts& p = f.places[i];
    // Absent files, dangling links and hidden folders do not end the search; the next place is
    // tried.
    if (p.state != PlaceFacts::State::Present || !p.judgement) continue;
    const ManifestJudgement& m = *p.judgement;
    const bool allowed = extension ? allowsExtension(b, m, *extension) : !m.allowed.empty();
    if (m.accepted && allowed) {
      // Tested only after the extension is allowed, and final for both families: a program that
      // cannot start is not made up for by a later manifest.
      if (!m.startable) {
        // Measured here (tests/browser breakage rows): Firefox ESR's port to a host on a
        // noexec mount ends without an error.
        const std::string message = firefox(b) && !p.noexecMount.empty() ? "(the port ends without an error)"
                                                                         : cannotStartText(b);
        return Verdict{b.name, extension, false, message, "manifest.path", i};
      }
      return Verdict{b.name, extension, true, "", "", i};
    }
    // Chromium loads the first manifest that exists and then compares the extension;
    // Firefox moves past one it cannot use for the add-on.
    if (!readsPastRefusedManifest(b)) {
      if (!m.accepted) return failing(f, extension, notFoundText(b), firstErrorCheck(m, "manifest.json"));
      return Verdict{b.name, extension, false, forbiddenText(b), "manifest.allowed", i};
    }
    // Keeps only the first refusal and goes on. If place 0 refuses and place 1 accepts, the
    // verdict connects with index 1; if no place accepts, the reason given is that of place 0.
    if (!firstRefusal) firstRefusal = m.accepted ? "manifest.allowed" : firstErrorCheck(m, "manifest.json");
  }
  if (firstRefusal) return failing(f, extension, notFoundText(b), *firstRefusal);
  // No manifest was found in the places read. If a per-user one exists that placesRead left out,
  // the policy is the reason, not a missing file.
  const bool skippedPerUser = f.policies.userLevelHostsOffIn &&
                              std::any_of(f.places.begin(), f.places.end(), [](const PlaceFacts& p) {
                                return p.folder.perUser && p.state == PlaceFacts::State::Present;
                              });
  return failing(f, extension, notFoundText(b), skippedPerUser ? "policy.user_level" : "manifest.exists");
}

// One set serves both loops, so an ID that was given and also installed in two profiles appears
// once, at its first position.
std::vector<std::string> extensionsThatWantTheHost(const BrowserFacts& f) {
  std::vector<std::string> ids;
  std::unordered_set<std::string> seen;
  for (const std::string& id : f.givenIds) {
    if (seen.insert(id).second) ids.push_back(id);
  }
  for (const ExtensionFacts& e : f.extensions) {
    if (e.namesHost && seen.insert(e.id).second) ids.push_back(e.id);
  }
  return ids;
}

bool inUse(const BrowserFacts& f) {
  const Installation& i = f.installation;
  const bool installed = !i.regular.empty() || !i.sandboxed.empty() || !i.configured.empty();
  // Comes before the installation test, so a browser named with --browser is examined even if none
  // was found.
  if (f.named) return true;
  if (!installed) return false;
  if (std::any_of(f.extensions.begin(), f.extensions.end(), [](const ExtensionFacts& e) { return e.namesHost; })) {
    return true;
  }
  // Without an extension that names the host, a manifest already present can still show use, but
  // only in a folder that passes own() and is not marked unsettled.
  return std::any_of(f.places.begin(), f.places.end(), [](const PlaceFacts& p) {
    return p.state == PlaceFacts::State::Present && p.folder.own() && !p.folder.unsettled;
  });
}

std::vector<Verdict> verdictsOf(const BrowserFacts& f) {
  std::vector<Verdict> verdicts;
  if (!inUse(f)) return verdicts;
  const std::vector<std::string> ids = extensionsThatWantTheHost(f);
  // With no ID to ask about, a single verdict without an extension stands for the browser, so one
  // in use always gets at least one.
  if (ids.empty()) verdicts.push_back(lookUp(f, std::nullopt));
  for (const std::string& id : ids) verdicts.push_back(lookUp(f, id));
  return verdicts;
}

std::string verdictLine(const Verdict& v) {
  std::string line = v.browser + ": ";
  // A failure reads like: browser: id fails with "message" (check). Without an extension, the
  // longer phrase takes the place of the ID.
  line += v.extension ? *v.extension
                      : std::string("no installed extension names ") + kHostName + " yet; one the manifest allows";
  if (v.connects) return line + " connects";
  return line + " fails with \"" + v.message + "\" (" + v.check + ")";
}

}  // namespace tabbridge::ctl
