#include "bridge/tab_bridge.h"
#include "bridge/text.h"

namespace tabbridge {

namespace {

// The snap's XDG desktop portal (its WebExtensions interface) and the native-messaging
// proxy that Flatpak browsers use: each starts a host outside the browser's sandbox the
// way the browser itself would have, and hands the pipes back to it.
constexpr std::string_view kLaunchers[] = {"xdg-desktop-portal", "xdg-native-messaging-proxy"};

bool isAddonIdCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Firefox's add-on id as its schema has it (manifest.ExtensionID in omni.ja,
// chrome/toolkit/content/extensions/schemas/manifest.json): a GUID in braces, or
// [a-z0-9-._]*@[a-z0-9-._]+, both without letter case.
bool isFirefoxAddonId(std::string_view id) {
  constexpr std::string_view guid = "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}";
  if (id.size() == guid.size()) {
    bool matches = true;
    for (std::size_t i = 0; i < id.size() && matches; ++i) {
      matches = guid[i] == 'x' ? isHexDigit(id[i]) : id[i] == guid[i];
    }
    if (matches) return true;
  }
  std::size_t at = id.find('@');
  if (at == std::string_view::npos || at + 1 == id.size()) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (i != at && !isAddonIdCharacter(id[i])) return false;
  }
  return true;
}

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
  constexpr std::size_t idLength = 32;
  if (origin.size() != scheme.size() + idLength + 1 || !origin.starts_with(scheme) || origin.back() != '/') {
    return false;
  }
  for (char c : origin.substr(scheme.size(), idLength)) {
    if (c < 'a' || c > 'p') return false;
  }
  return true;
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
