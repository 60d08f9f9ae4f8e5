#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tools/ctl/browser_table.h"
#include "tools/ctl/doctor_report.h"

// doctor's verdict on a browser installed as a Snap or a Flatpak. A sandboxed browser
// cannot start a program outside its sandbox; a launcher outside starts the host for it,
// where one serves that browser:
// - Firefox as a Snap: the XDG desktop portal's WebExtensions interface, after asking the
//   user once (the answer is kept in the permission store's "webextensions" table). It
//   reads the manifests in the usual folders.
// - Firefox as a Flatpak: the native-messaging proxy service (xdg-native-messaging-proxy,
//   D-Bus name org.freedesktop.NativeMessagingProxy), used from Firefox 157 on (as the
//   Flatpak's tracker reports).
// - Chromium-family Flatpaks: no launcher; they reach the host through flatpak-spawn, whose
//   checks are flatpak_route's, not these.
// - Chromium-family Snaps: no launcher serves them. (The Chromium snap's
//   launcher sets CHROME_CONFIG_HOME to $SNAP_USER_COMMON, so it reads per-user manifests
//   from ~/snap/chromium/common/chromium/NativeMessagingHosts.)
namespace tabbridge::ctl {

// The value of "key=" on a line of an ini-style text (Firefox's application.ini gives
// its version as Version=); absent when no line has it.
std::optional<std::string> iniValue(std::string_view text, std::string_view key);

// The major number at the start of a version text, "128" of "128.0esr".
std::optional<int> majorVersion(const std::string& version);

// One finding for each sandboxed package in installed: an error when the browser cannot
// reach a host from it and it is the only installation, a warning beside a regular one,
// ok (with what the user may meet) when a launcher serves it. systemRoot is put before
// every system-wide location ("" for "/").
void checkSandboxedBrowser(const Browser& b, const Installation& installed, const std::string& systemRoot,
                           const FolderEnvironment& env, Findings& out);

}  // namespace tabbridge::ctl
