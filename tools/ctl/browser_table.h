#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The browsers of this system and where each looks for native-messaging host manifests:
// packaging/browsers.txt, built in, as data. register, doctor and the tests ask this one
// table; nothing else knows a browser's folders.
namespace tabbridge::ctl {

struct Browser {
  std::string name;    // as the table names it: "Chrome", "Chromium", "Firefox", ...
  std::string family;  // "chromium" (allowed_origins) or "firefox" (allowed_extensions)
  std::string configFolder;                // under HOME; its presence counts as installed
  std::string manifestFolder;              // the per-user manifest folder, under HOME
  std::vector<std::string> systemFolders;  // system-wide manifest folders, in the order read
  std::vector<std::string> executables;    // commands on PATH (Linux), bundles (macOS)
  std::vector<std::string> packages;       // "flatpak:<id>", "snap:<name>"
  std::vector<std::string> policyFolders;  // the administrator's managed policies (*.json)
  std::string source;                      // where the row's facts come from
};

// The rows for os ("linux" or "macos"); by default this system's.
std::vector<Browser> knownBrowsers(std::string_view os);
std::vector<Browser> knownBrowsers();

// The row whose name, or one of whose executables (a bundle also without ".app"), equals
// name, letters compared without case, as doctor's --browser names one: by the table's
// name or by the name the hosts give it (firefox-esr); absent when none does.
std::optional<Browser> findBrowserRow(const std::vector<Browser>& browsers, std::string_view name);

// A sandboxed package of the browser: kind "flatpak" or "snap", its application id or
// snap name, and the folder or launcher where it was found.
struct SandboxedPackage {
  std::string kind;
  std::string id;
  std::string place;
};

struct Installation {
  std::vector<std::string> regular;    // where a regular installation was found
  std::vector<std::string> sandboxed;  // "a Flatpak (org.chromium.Chromium, <folder>)", ...
  std::vector<SandboxedPackage> packages;  // the same packages, as data
};

// Where the browser is installed for this user: its executables on PATH (Linux) or its
// bundles in /Applications and ~/Applications (macOS), and its sandboxed packages.
// systemRoot is put before every system-wide location ("" for "/").
Installation findInstallation(const Browser& b, const std::string& systemRoot, const std::string& home);

// "Chrome Chromium ... \"Chrome Beta\" ...": for messages that list what --browser
// takes; a name with a space is in quotes.
std::string browserNames(const std::vector<Browser>& browsers);

}  // namespace tabbridge::ctl
