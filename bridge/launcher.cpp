#include "bridge/extension_ids.h"
#include "bridge/tab_bridge.h"
#include "bridge/text.h"

namespace tabbridge {

namespace {

// The snap's XDG desktop portal (its WebExtensions interface), the native-messaging
// proxy that Flatpak browsers use, and Flatpak's session helper, which runs what a
// sandboxed browser's wrapper hands to `flatpak-spawn --host` (its comm is the cut
// "flatpak-session"; the executable's name is whole): each starts a host outside the
// browser's sandbox with the arguments the browser itself would have passed.
constexpr std::string_view kLaunchers[] = {"xdg-desktop-portal", "xdg-native-messaging-proxy",
                                           "flatpak-session-helper"};

// What Firefox passes first (NativeMessaging.sys.mjs in omni.ja: arguments
// [hostInfo.path, extension.id]): the absolute path of the manifest, "<host name>.json".
bool isManifestPath(std::string_view path) {
  static const std::vector<std::string_view> kSuffix = graphemeClusters(".json");
  if (path.empty() || path.front() != '/') return false;
  const std::string text = decodeUtf8Lossy(path);
  const std::vector<std::string_view> clusters = graphemeClusters(text);
  return clusters.size() > kSuffix.size() && sameCharactersAt(clusters, clusters.size() - kSuffix.size(), kSuffix);
}

// What Chromium passes alone on Linux: the calling extension's origin,
// "chrome-extension://<id>/", the id being 32 letters a to p.
bool isChromiumOrigin(std::string_view origin) {
  constexpr std::string_view scheme = "chrome-extension://";
  return origin.size() > scheme.size() && origin.starts_with(scheme) && origin.ends_with('/') &&
         isChromiumExtensionId(origin.substr(scheme.size(), origin.size() - scheme.size() - 1));
}

}  // namespace

bool TabBridge::isLauncher(std::string_view executableName) {
  for (std::string_view launcher : kLaunchers) {
    if (executableName == launcher) return true;
  }
  return false;
}

std::optional<std::string> TabBridge::launchedBrowser(std::string_view parentName,
                                                      std::span<const std::string_view> arguments) {
  if (!isLauncher(parentName)) return std::nullopt;
  if (arguments.size() == 2 && isManifestPath(arguments[0]) && isFirefoxAddonId(arguments[1])) return "firefox";
  if (arguments.size() == 1 && isChromiumOrigin(arguments[0])) return "chromium";
  return std::nullopt;
}

}  // namespace tabbridge
