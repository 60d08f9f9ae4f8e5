/*
 * Checks how TabBridge::launchedBrowser tells a browser from the parent's name and the arguments,
 * using one table of cases and one loop. Each row goes through the same call, and the answer must
 * equal the row's expected text or absence. The call is static and works on its arguments alone,
 * so rows need no setup and their order does not matter.
 */
#include <gtest/gtest.h>

#include "bridge/tab_bridge.h"

namespace tabbridge {
namespace {

TEST(LaunchedBrowser, OnlyALauncherWithABrowsersArgumentsNamesTheBrowser) {
  const std::string manifest = "/home/ann/.mozilla/native-messaging-hosts/com.orvex.tab_bridge.json";
  // The id is the letters a to p twice, 32 in all. With 19 bytes of scheme and the closing slash
  // the origin has 52 bytes; the rows that spoil it change its length, its last byte or a letter's
  // range or case.
  const std::string origin = "chrome-extension://abcdefghijklmnopabcdefghijklmnop/";
  struct Case {
    std::string parent;
    std::vector<std::string> arguments;
    // Absent means that launchedBrowser must return nullopt, which differs from an empty string.
    std::optional<std::string> browser;
  };
  // The manifest suffix is matched by grapheme clusters, not bytes. "/.json" passes with 6
  // clusters against the suffix's 5. U+0301 after the final "n" merges with it, and U+0600 before
  // the dot merges with the dot, so in both rows one cluster no longer equals its counterpart.
  const Case cases[] = {
      {"xdg-desktop-portal", {manifest, "tab-bridge@example.org"}, "firefox"},
      {"xdg-native-messaging-proxy", {manifest, "tab-bridge@example.org"}, "firefox"},
      {"xdg-native-messaging-proxy", {manifest, "{0F8A4C2E-1b3d-4e5f-9a7b-c6d5e4f3a2b1}"}, "firefox"},
      {"xdg-native-messaging-proxy", {"/usr/lib/mozilla/native-messaging-hosts/x.json", "@a"}, "firefox"},
      {"xdg-desktop-portal", {origin}, "chromium"},
      {"xdg-native-messaging-proxy", {origin}, "chromium"},
      // A Flatpak Chromium's wrapper runs us through flatpak-spawn --host with the origin.
      {"flatpak-session-helper", {origin}, "chromium"},
      {"flatpak-session-helper", {manifest, "tab-bridge@example.org"}, "firefox"},
      {"flatpak-session-helper", {origin, "--parent-window=0"}, std::nullopt},
      {"flatpak-session", {origin}, std::nullopt},
      // Any other parent keeps its own name, whatever it was given.
      {"firefox-esr", {manifest, "tab-bridge@example.org"}, std::nullopt},
      {"chromium", {origin}, std::nullopt},
      {"xdg-desktop-portal-gtk", {origin}, std::nullopt},
      {"XDG-Desktop-Portal", {origin}, std::nullopt},
      {"", {origin}, std::nullopt},
      // A launcher with arguments of neither shape.
      {"xdg-desktop-portal", {}, std::nullopt},
      {"xdg-desktop-portal", {manifest}, std::nullopt},
      {"xdg-desktop-portal", {manifest, "tab-bridge@example.org", "extra"}, std::nullopt},
      {"xdg-desktop-portal", {origin, "--parent-window=0"}, std::nullopt},
      {"xdg-desktop-portal", {"tab-bridge@example.org", manifest}, std::nullopt},
      {"xdg-desktop-portal", {"relative/x.json", "tab-bridge@example.org"}, std::nullopt},
      {"xdg-desktop-portal", {"/x.JSON", "tab-bridge@example.org"}, std::nullopt},
      {"xdg-desktop-portal", {"/x.json\u0301", "tab-bridge@example.org"}, std::nullopt},
      {"xdg-desktop-portal", {"/.json", "tab-bridge@example.org"}, "firefox"},
      {"xdg-desktop-portal", {"/\u0600.json", "tab-bridge@example.org"}, std::nullopt},
      {"xdg-desktop-portal", {manifest, "tab-bridge"}, std::nullopt},
      {"xdg-desktop-portal", {manifest, "tab-bridge@"}, std::nullopt},
      {"xdg-desktop-portal", {manifest, "tab bridge@example.org"}, std::nullopt},
      {"xdg-desktop-portal", {manifest, "{0f8a4c2e-1b3d-4e5f-9a7b-c6d5e4f3a2b}"}, std::nullopt},
      {"xdg-desktop-portal", {manifest, origin}, std::nullopt},
      {"xdg-desktop-portal", {"chrome-extension://abcdefghijklmnopabcdefghijklmnop"}, std::nullopt},
      // The length of an origin, with something else where the slash belongs.
      {"xdg-desktop-portal", {"chrome-extension://abcdefghijklmnopabcdefghijklmnopa"}, std::nullopt},
      {"xdg-desktop-portal", {"chrome-extension://abcdefghijklmnopabcdefghijklmnop\\"}, std::nullopt},
      {"xdg-desktop-portal", {"chrome-extension://abcdefghijklmnopabcdefghijklmnoq/"}, std::nullopt},
      {"xdg-desktop-portal", {"chrome-extension://abcdefghijklmnopabcdefghijklmno/"}, std::nullopt},
      {"xdg-desktop-portal", {"chrome-extension://ABCDEFGHIJKLMNOPABCDEFGHIJKLMNOP/"}, std::nullopt},
      {"xdg-desktop-portal", {"moz-extension://abcdefghijklmnopabcdefghijklmnop/"}, std::nullopt},
  };
  for (const Case& c : cases) {
    // These views borrow the strings of the row, which outlives the call because c refers into
    // cases.
    std::vector<std::string_view> arguments(c.arguments.begin(), c.arguments.end());
    std::string shown = c.parent;
    // The quotes keep argument borders visible in a failure message, even where an argument
    // contains a space.
    for (const auto& a : c.arguments) shown += " '" + a + "'";
    // EXPECT_EQ lets the loop go on after a mismatch, so one run reports every failing row.
    EXPECT_EQ(TabBridge::launchedBrowser(c.parent, arguments), c.browser) << shown;
  }
}

}  // namespace
}  // namespace tabbridge
