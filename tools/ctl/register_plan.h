#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/ctl/browser_table.h"

// What register writes and where, decided before anything is written: the manifest's
// text for a browser, and what is already at its place. Reads files; writes none.
namespace tabbridge::ctl {

// The longest host name the browsers can find. Their own rules for a name look only at
// its characters (Chromium's NativeMessagingHostManifest::IsValidName, the pattern of
// "name" in Firefox's native manifest schema); both open <folder>/<name>.json, and a
// file name holds at most 255 bytes (NAME_MAX, on Linux and macOS alike). Measured with
// Chromium 156 here: a 250-character name is found and its host started; a 251-character
// one cannot be a file name at all (ENAMETOOLONG).
inline constexpr std::size_t kMaxHostNameLength = 255 - std::string_view(".json").size();

// The browsers' own rule for a host name's characters: lower-case letters, digits and
// "_", in parts joined by single dots. The name is also the manifest's file name, so it
// can never lead out of the folder. Says nothing of its length.
bool isHostName(std::string_view name);

// An absolute path without ".", ".." or repeated slashes: the folder, when it exists,
// resolved as the kernel resolves it (links, then ".."), the rest by text; the last
// component stays as it is, a link included. Paths are written and compared only in
// this form, so one file always has one name.
std::string normalPath(const std::string& path);

// The installed host: beside this tab-bridge-ctl or the one on PATH (their prefix's
// lib/tab-bridge), else in the usual prefixes. Absent when none is installed.
std::optional<std::string> installedHost();

// The host register names when it is given no --executable: that of the build named
// (build), else the installed one, else the one beside this tab-bridge-ctl (run from a
// build). source says which, for the user.
struct HostChoice {
  std::string executable;  // as found; normalPath it before use
  std::string source;
};
HostChoice defaultHost(const std::optional<std::string>& build);

// The host's manifest as register writes it for browsers of one family.
struct HostManifest {
  std::string name;
  std::string executable;  // normal (normalPath)
  std::vector<std::string> chromiumIds;
  std::vector<std::string> firefoxIds;
};

// The manifest file for m in folder.
std::string manifestFileIn(const std::string& folder, const HostManifest& m);

// What the manifest of m for b's family allows, as written in it: Chromium's origins,
// Firefox's add-on IDs.
std::vector<std::string> allowedEntries(const Browser& b, const HostManifest& m);

// The manifest's text for b's family, from the templates the install fills.
std::string manifestText(const Browser& b, const HostManifest& m);

// What register does with one browser's manifest.
struct ManifestPlan {
  enum class Action {
    Write,       // nothing of that name there yet
    Replace,     // a manifest of that name there, to be replaced
    Current,     // already the very text to write
    Remove,      // (--unregister) a manifest that names the executable
    Absent,      // (--unregister) nothing of that name there
    LeaveAlone,  // something there that is not to be replaced or removed: see reason
  };
  Action action = Action::Write;
  std::string folder;
  std::string file;
  std::string text;
  // Replace: the executable the manifest there names when it is another one.
  std::optional<std::string> foreignExecutable;
  // Replace: what is replaced, when the user should hear of it: "a manifest that named
  // X", "a manifest that named X, which no longer exists", "a file that was not valid
  // JSON", "a link to T, which leads nowhere".
  std::optional<std::string> replacing;
  // Replace: what the manifest there allowed that the new one does not, as written.
  std::vector<std::string> dropped;
  // LeaveAlone: why, with the way forward.
  std::string reason;
};

// The plan for b's manifest in folder, the per-user folder b reads: replaceForeign says
// that a manifest naming another executable (or none) may be replaced; without it that
// manifest is left alone. Replaced unasked, as nothing of another program's is lost with
// them: a manifest whose program no longer exists (the host moved); a link at the
// manifest's place that leads nowhere (the link itself, never what it names); and a
// manifest of ours that is not valid JSON (its name this host's, its path this
// executable or another tab-bridge host), whose allowed IDs are read from it leniently.
ManifestPlan planRegistration(const Browser& b, const std::string& folder, const HostManifest& m,
                              bool replaceForeign);

// What --unregister does with one browser's manifest in folder: Remove only one that
// names the executable (read leniently when it is not valid JSON, with this host's name).
ManifestPlan planRemoval(const Browser& b, const std::string& folder, const HostManifest& m);

}  // namespace tabbridge::ctl
