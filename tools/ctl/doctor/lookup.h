#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tools/ctl/doctor/facts.h"

// The browser's own lookup over its facts: the policies, the per-user folder unless
// user-level hosts are off, the system-wide folders (Chromium stops at the first file
// that exists, broken or not; Firefox moves past one it cannot use), the manifest it
// ends on, whether the host it names can start. The verdict is what the browser does.
namespace tabbridge::ctl {

struct Verdict {
  std::string browser;
  // The extension judged; absent when none was given and no installed extension names
  // the host (then: any extension the manifest allows).
  std::optional<std::string> extension;
  bool connects = false;
  std::string message;  // fails: the browser's own message
  std::string check;    // fails: the finding that explains it
  std::optional<std::size_t> endsOn;  // the index in facts.places of the manifest it starts the host from
};

// The places the browser reads, in its order: per-user ones dropped when a policy turns
// user-level hosts off; folders only older releases read dropped while a current one
// holds a manifest.
std::vector<std::size_t> placesRead(const BrowserFacts& f);

// What the browser does for the extension (absent: any extension the manifests allow).
Verdict lookUp(const BrowserFacts& f, const std::optional<std::string>& extension);

// The extensions that want this host here: those given with --extension-id, then the
// installed ones whose files name the host.
std::vector<std::string> extensionsThatWantTheHost(const BrowserFacts& f);

// A browser is in use when it is installed (or has its configuration folder) and
// --browser names it, an installed extension names this host, or a folder of its own
// holds this host's manifest.
bool inUse(const BrowserFacts& f);

// The verdicts of a browser in use: one per extension that wants the host, or one for
// any extension when none does yet.
std::vector<Verdict> verdictsOf(const BrowserFacts& f);

// "Chromium: abc… connects", "... fails with \"...\" (manifest.allowed)".
std::string verdictLine(const Verdict& v);

// The browser's messages, as measured with Chromium 156 and Firefox ESR 153.
std::string notFoundText(const Browser& b);
std::string forbiddenText(const Browser& b);
std::string cannotStartText(const Browser& b);

}  // namespace tabbridge::ctl
