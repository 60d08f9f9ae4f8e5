#include "tools/ctl/register_plan.h"

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "bridge/json.h"
#include "bridge/path_text.h"
#include "platform/executable_path.h"
#include "platform/file_location.h"
#include "platform/file_reads.h"
#include "platform/program_search.h"
#include "tools/ctl/built_in.h"
#include "tools/ctl/host_probe.h"
#include "tools/ctl/manifest_recovery.h"
#include "tools/ctl/read_limits.h"

namespace tabbridge::ctl {

namespace {

namespace fs = std::filesystem;

// Escapes only the quote and the backslash: a"b becomes a\"b. That is enough because registerWith
// refuses a path with control characters or invalid UTF-8 before any manifest text is built.
std::string jsonEscaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// A JSON array of strings, one per line, indented to sit inside the manifest, as the
// install writes it (packaging/manifests.cmake).
std::string jsonArray(const std::vector<std::string>& items) {
  if (items.empty()) return "[]";
  std::string out = "[";
  // Items go in unescaped, so they must hold no quote or backslash; registerWith checks the form
  // of each ID first.
  for (std::size_t i = 0; i < items.size(); ++i) out += std::string(i ? "," : "") + "\n    \"" + items[i] + "\"";
  return out + "\n  ]";
}

// The search goes on behind the inserted text, so a replacement that contains the searched text is
// not replaced again and the loop ends. An empty search text would match everywhere and must not
// be passed.
void replaceAll(std::string& text, std::string_view from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

bool isFirefox(const Browser& b) { return b.family == "firefox"; }

// What is at a manifest's place before register touches it.
struct WhatIsThere {
  enum class Kind { Nothing, NotAFile, DanglingLink, Unreadable, File };
  Kind kind = Kind::Nothing;
  std::string why;  // Unreadable: the reason; DanglingLink: where the link leads
  std::string text;
  bool json = false;                      // the text is JSON
  std::optional<std::string> executable;  // its "path", when it is a JSON object with one
  std::vector<std::string> allowed;       // the strings of its family's allowed list
  // Not JSON: what it still says, read leniently.
  std::optional<RecoveredManifest> recovered;
};

// Whether nothing exists at the absolute path any more: a program gone, not one behind
// a folder this user may not search.
bool noLongerExists(const std::string& path) {
  if (path.empty() || path.front() != '/') return false;
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (fs::exists(status)) return false;
  return !ec || ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
}

WhatIsThere whatIsAt(const Browser& b, const std::string& file) {
  WhatIsThere e;
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(file, ec);
  // A folder missing, or a file in its place, is for the write to report.
  if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
    e.kind = WhatIsThere::Kind::Unreadable;
    e.why = "could not look at it: " + ec.message();
    return e;
  }
  if (!fs::exists(status)) return e;
  if (fs::is_symlink(status)) {
    std::error_code target;
    const std::string leadsTo = fs::read_symlink(file, target).native();
    if (!target && noLongerExists(file)) {
      e.kind = WhatIsThere::Kind::DanglingLink;
      e.why = leadsTo;
      return e;
    }
  }
  if (!fs::is_regular_file(status)) {
    e.kind = WhatIsThere::Kind::NotAFile;
    return e;
  }
  FileSnapshot read = readFileSnapshot(file, kManifestReadLimit);
  if (read.outcome == FileSnapshot::Outcome::Failed || read.outcome == FileSnapshot::Outcome::Missing) {
    e.kind = WhatIsThere::Kind::Unreadable;
    e.why = "could not read it: " + std::string(read.error ? std::strerror(read.error) : "it went away");
    return e;
  }
  e.kind = WhatIsThere::Kind::File;
  e.text = std::move(read.bytes);  // empty when TooLarge: no manifest then, whoever wrote it
  std::optional<json::Document> doc = json::parse(e.text);
  e.json = doc.has_value();
  if (!doc) {
    e.recovered = recoverManifest(e.text, isFirefox(b) ? "allowed_extensions" : "allowed_origins");
    return e;
  }
  if (doc->nodes[doc->root].kind != json::Kind::Object) return e;
  std::optional<std::uint32_t> path = json::findMember(*doc, doc->root, "path");
  if (path && doc->nodes[*path].kind == json::Kind::String) {
    e.executable = std::string(doc->view(doc->nodes[*path].text()));
  }
  std::optional<std::uint32_t> list =
      json::findMember(*doc, doc->root, isFirefox(b) ? "allowed_extensions" : "allowed_origins");
  if (list && doc->nodes[*list].kind == json::Kind::Array) {
    const json::Node& array = doc->nodes[*list];
    for (std::uint32_t i = 0; i < array.count(); ++i) {
      const json::Node& item = doc->nodes[doc->items[array.first() + i]];
      if (item.kind == json::Kind::String) e.allowed.emplace_back(doc->view(item.text()));
    }
  }
  return e;
}

// Whether the manifest there names this very executable, however it spells it.
bool namesExecutable(const WhatIsThere& e, const std::string& executable) {
  // Only the manifest's path is normalized here; the other side must be already. Since normalPath
  // keeps the last name, a link to the host and the host itself count as different executables.
  return e.executable && !e.executable->empty() && normalPath(*e.executable) == executable;
}

std::string namedText(const WhatIsThere& e) { return e.executable ? *e.executable : std::string("no executable"); }

// Whether a file that is not valid JSON is a manifest of this host's: its name this
// host's, and its path this executable or another program that answers as tab-bridge
// (or one that is gone, as a moved host is).
bool recoveredAsOurs(const WhatIsThere& e, const HostManifest& m) {
  if (e.json || !e.recovered || e.recovered->name != m.name || !e.recovered->path) return false;
  const std::string& path = *e.recovered->path;
  if (path.empty() || path.front() != '/') return false;
  if (normalPath(path) == m.executable || noLongerExists(path)) return true;
  return probeHost(path).outcome == HostProbe::Outcome::Host;
}

// Why the file there is not one register may replace unasked.
std::string notOurs(const WhatIsThere& e, const std::string& executable) {
  if (!e.json) {
    return std::string(e.text.empty() ? "it is empty or too large" : "it is not valid JSON") +
           ", so no manifest of any program (give --replace to replace it)";
  }
  return "it names " + namedText(e) + ", not " + executable +
         " (give --replace to replace it; the IDs it allows that yours do not are listed then)";
}

}  // namespace

// partStarts is true at the beginning and after each dot, so a dot met then, or the end reached
// then, means an empty part. Thus "a.b_1" passes, while "", ".a", "a." and "a..b" fail.
bool isHostName(std::string_view name) {
  bool partStarts = true;
  for (char c : name) {
    if (c == '.') {
      if (partStarts) return false;
      partStarts = true;
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') {
      partStarts = false;
    } else {
      return false;
    }
  }
  return !partStarts;
}

// Resolves the links in the folder but keeps the last name as given, even if it is a link itself.
// Without links on the way, /opt/x/../tb/host gives folder /opt/x/.. and base host, hence
// /opt/tb/host. A path ending in a slash, "." or ".." is resolved whole, as a folder.
std::string normalPath(const std::string& path) {
  std::string absolute = fileLocationWithPath(path);
  std::string folder = absolute, base;
  std::size_t slash = absolute.rfind('/');
  std::string last = absolute.substr(slash + 1);
  if (!last.empty() && last != "." && last != "..") {
    folder = slash == 0 ? "/" : absolute.substr(0, slash);
    base = last;
  }
  std::error_code ec;
  fs::path resolved = fs::canonical(folder, ec);
  // A folder that cannot be resolved, for instance because it is gone, is tidied as text only.
  // This form may keep a final slash, which the loop below takes off, sparing "/" itself.
  if (ec) resolved = fs::path(folder).lexically_normal();
  std::string text = resolved.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  if (base.empty()) return text;
  return appendingPathComponent(text, base);
}

// The first candidate that is an executable file wins: beside the running program, beside the one
// on PATH, then the two fixed places. Dropping two components turns /opt/tb/bin/tab-bridge-ctl
// into /opt/tb, which gives /opt/tb/lib/tab-bridge/tab-bridge.
std::optional<std::string> installedHost() {
  std::vector<std::string> candidates;
  for (std::optional<std::string> ctl : {std::optional<std::string>(ownExecutablePath()), findOnPath("tab-bridge-ctl")}) {
    if (ctl && !ctl->empty()) {
      candidates.push_back(deletingLastPathComponent(deletingLastPathComponent(*ctl)) + "/lib/tab-bridge/tab-bridge");
    }
  }
  candidates.push_back("/usr/local/lib/tab-bridge/tab-bridge");
  candidates.push_back("/usr/lib/tab-bridge/tab-bridge");
  for (const std::string& candidate : candidates) {
    if (isExecutableFile(candidate)) return normalPath(candidate);
  }
  return std::nullopt;
}

// A named build is taken even when a host is installed. The build path is returned unchecked and
// not normalized; registerWith does both afterwards, the check for existence only when
// registering.
HostChoice defaultHost(const std::optional<std::string>& build) {
  if (!build) {
    if (std::optional<std::string> installed = installedHost()) {
      return {*installed, "the installed host; --executable PATH or --build DIR for another"};
    }
  }
  // Run from a build folder, the host is beside this tab-bridge-ctl.
  const std::string folder = build ? *build : deletingLastPathComponent(ownExecutablePath());
  return {folder + "/tab-bridge", "the build in " + folder};
}

std::string manifestFileIn(const std::string& folder, const HostManifest& m) {
  return appendingPathComponent(folder, m.name + ".json");
}

std::vector<std::string> allowedEntries(const Browser& b, const HostManifest& m) {
  if (isFirefox(b)) return m.firefoxIds;
  // The browser compares whole origins: without the trailing slash no extension matches.
  std::vector<std::string> origins;
  for (const std::string& id : m.chromiumIds) origins.push_back("chrome-extension://" + id + "/");
  return origins;
}

std::string manifestText(const Browser& b, const HostManifest& m) {
  std::string text = isFirefox(b) ? kFirefoxManifestTemplate : kChromiumManifestTemplate;
  // The name needs no escaping, as isHostName admits only lowercase letters, digits, underscores
  // and dots.
  replaceAll(text, "@TAB_BRIDGE_MANIFEST_NAME@", m.name);
  replaceAll(text, "@TAB_BRIDGE_MANIFEST_PATH@", jsonEscaped(m.executable));
  replaceAll(text, "@TAB_BRIDGE_MANIFEST_ALLOWED@", jsonArray(allowedEntries(b, m)));
  return text;
}

ManifestPlan planRegistration(const Browser& b, const std::string& folder, const HostManifest& m,
                              bool replaceForeign) {
  ManifestPlan plan;
  plan.folder = folder;
  plan.file = manifestFileIn(plan.folder, m);
  plan.text = manifestText(b, m);
  const WhatIsThere e = whatIsAt(b, plan.file);
  switch (e.kind) {
    case WhatIsThere::Kind::Nothing:
      plan.action = ManifestPlan::Action::Write;
      return plan;
    case WhatIsThere::Kind::NotAFile:
      plan.action = ManifestPlan::Action::LeaveAlone;
      plan.reason = "it is not a regular file (move it away, then register again)";
      return plan;
    case WhatIsThere::Kind::DanglingLink:
      // No program's manifest is there to lose; the rename replaces the link itself, and
      // nothing is written where it leads.
      plan.action = ManifestPlan::Action::Replace;
      plan.replacing = "a link to " + e.why + ", which leads nowhere";
      return plan;
    case WhatIsThere::Kind::Unreadable:
      plan.action = ManifestPlan::Action::LeaveAlone;
      plan.reason = e.why;
      return plan;
    case WhatIsThere::Kind::File:
      break;
  }
  if (e.text == plan.text) {
    plan.action = ManifestPlan::Action::Current;
    return plan;
  }
  const bool ours = namesExecutable(e, m.executable);
  // A manifest whose program is gone serves nobody: the host moved, and registering
  // again is the way to say where.
  const bool moved = !ours && e.executable && noLongerExists(*e.executable);
  const bool oursBroken = recoveredAsOurs(e, m);
  if (!ours && !moved && !oursBroken && !replaceForeign) {
    // Another install, or another application under the same host name: its extensions
    // would lose their host without a word.
    plan.action = ManifestPlan::Action::LeaveAlone;
    plan.reason = notOurs(e, m.executable);
    return plan;
  }
  plan.action = ManifestPlan::Action::Replace;
  if (!e.json) {
    plan.replacing = "a file that was not valid JSON";
    if (e.recovered && e.recovered->path && normalPath(*e.recovered->path) != m.executable) {
      plan.foreignExecutable = *e.recovered->path;
    }
  } else if (!ours) {
    plan.foreignExecutable = namedText(e);
    plan.replacing = "a manifest that named " + namedText(e) + (moved ? ", which no longer exists" : "");
  }
  const std::vector<std::string>& before = e.json || !e.recovered ? e.allowed : e.recovered->allowed;
  const std::vector<std::string> now = allowedEntries(b, m);
  for (const std::string& entry : before) {
    if (std::find(now.begin(), now.end(), entry) == now.end() &&
        std::find(plan.dropped.begin(), plan.dropped.end(), entry) == plan.dropped.end()) {
      plan.dropped.push_back(entry);
    }
  }
  return plan;
}

ManifestPlan planRemoval(const Browser& b, const std::string& folder, const HostManifest& m) {
  ManifestPlan plan;
  plan.folder = folder;
  plan.file = manifestFileIn(plan.folder, m);
  const WhatIsThere e = whatIsAt(b, plan.file);
  plan.action = ManifestPlan::Action::LeaveAlone;
  switch (e.kind) {
    case WhatIsThere::Kind::Nothing:
      plan.action = ManifestPlan::Action::Absent;
      break;
    case WhatIsThere::Kind::NotAFile:
    case WhatIsThere::Kind::DanglingLink:
      plan.reason = "it is not a regular file";
      break;
    case WhatIsThere::Kind::Unreadable:
      plan.reason = e.why;
      break;
    case WhatIsThere::Kind::File:
      if (namesExecutable(e, m.executable) ||
          (!e.json && e.recovered && e.recovered->name == m.name && e.recovered->path &&
           normalPath(*e.recovered->path) == m.executable)) {
        plan.action = ManifestPlan::Action::Remove;
      } else if (!e.json) {
        plan.reason = std::string(e.text.empty() ? "it is empty or too large" : "it is not valid JSON") +
                      " and names no " + m.executable + " (give --executable with the path it names to remove it)";
      } else {
        plan.reason = "it names " + namedText(e) + ", not " + m.executable +
                      " (give --executable with that path to remove it)";
      }
      break;
  }
  return plan;
}

}  // namespace tabbridge::ctl
