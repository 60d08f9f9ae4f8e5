#include "tools/ctl/browser_table.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tabbridge::ctl {
namespace {

// A folder as the rows below write it: what the table says of it, then the path with
// HOME as "~", then the folders it is one of.
std::string described(const ManifestFolder& f, const std::string& home) {
  std::string text = f.owner ? "of " + *f.owner + ": " : "";
  if (f.olderReleases) text += "older releases: ";
  if (f.unsettled) text += "unsettled: ";
  text += f.path.rfind(home + "/", 0) == 0 ? "~" + f.path.substr(home.size()) : f.path;
  for (const std::string& other : f.alternatives) text += " (or " + other + ")";
  if (f.inProfile) text += " [profile]";
  return text;
}

// The folders each browser reads, in its order, as its maker's source gives them
// (written down here, not taken from packaging/browsers.txt), and the one register
// writes into. The macOS rows are checked only here: doctor looks at this system's.
TEST(BrowserTable, EachBrowserReadsWhereItsSourceSays) {
  struct Case {
    std::string os;
    std::string browser;
    FolderEnvironment env;
    std::optional<std::string> userDataDir;
    std::vector<std::string> reads;
    std::string registers;
  };
  const std::string home = "/home/u";
  const std::string macChromeUser = "~/Library/Application Support/Google/Chrome/NativeMessagingHosts";
  const std::string mozillaLib = "/usr/lib/mozilla/native-messaging-hosts",
                    mozillaLib64 = "/usr/lib64/mozilla/native-messaging-hosts";
  const Case cases[] = {
      // Vivaldi: its own folder, Chromium's system-wide one, then Chrome's per-user one;
      // never Chrome's system-wide one.
      {"macos", "Vivaldi", {home, {}, {}}, {},
       {"~/Library/Application Support/Vivaldi/NativeMessagingHosts [profile]",
        "/Library/Application Support/Chromium/NativeMessagingHosts", "of Chrome: " + macChromeUser},
       "~/Library/Application Support/Vivaldi/NativeMessagingHosts"},
      {"macos", "Thorium", {home, {}, {}}, {},
       {"~/Library/Application Support/Thorium/NativeMessagingHosts [profile]",
        "/Library/Application Support/Thorium/NativeMessagingHosts"},
       "~/Library/Application Support/Thorium/NativeMessagingHosts"},
      // Waterfox on macOS puts "Mozilla" for "Waterfox" in both folders.
      {"macos", "Waterfox", {home, {}, {}}, {},
       {"~/Library/Application Support/Mozilla/NativeMessagingHosts",
        "/Library/Application Support/Mozilla/NativeMessagingHosts"},
       "~/Library/Application Support/Mozilla/NativeMessagingHosts"},
      {"macos", "Zen", {home, {}, {}}, {},
       {"~/Library/Application Support/Mozilla/NativeMessagingHosts",
        "/Library/Application Support/Mozilla/NativeMessagingHosts"},
       "~/Library/Application Support/Mozilla/NativeMessagingHosts"},
      // Brave: XDG_CONFIG_HOME only, and a folder its profile folder does not move.
      {"linux", "Brave", {home, "/x", "/c"}, "/p",
       {"/x/BraveSoftware/Brave-Browser/NativeMessagingHosts", "/etc/opt/chrome/native-messaging-hosts"},
       "/x/BraveSoftware/Brave-Browser/NativeMessagingHosts"},
      // Chrome's per-user folder, hard-coded: no variable moves it.
      {"linux", "Vivaldi", {home, "/x", "/c"}, {},
       {"/c/vivaldi/NativeMessagingHosts [profile]",
        "unsettled: /etc/opt/chrome/native-messaging-hosts (or /etc/chromium/native-messaging-hosts)",
        "unsettled: /etc/chromium/native-messaging-hosts (or /etc/opt/chrome/native-messaging-hosts)",
        "of Chrome: ~/.config/google-chrome/NativeMessagingHosts"},
       "/c/vivaldi/NativeMessagingHosts"},
      {"linux", "Vivaldi", {home, {}, {}}, "/p",
       {"/p/NativeMessagingHosts [profile]",
        "unsettled: /etc/opt/chrome/native-messaging-hosts (or /etc/chromium/native-messaging-hosts)",
        "unsettled: /etc/chromium/native-messaging-hosts (or /etc/opt/chrome/native-messaging-hosts)",
        "of Chrome: ~/.config/google-chrome/NativeMessagingHosts"},
       "/p/NativeMessagingHosts"},
      {"linux", "Firefox", {home, "/x", "/c"}, {},
       {"~/.mozilla/native-messaging-hosts", mozillaLib + " (or " + mozillaLib64 + ")",
        mozillaLib64 + " (or " + mozillaLib + ")"},
       "~/.mozilla/native-messaging-hosts"},
      {"linux", "Zen", {home, {}, {}}, {},
       {"~/.mozilla/native-messaging-hosts", mozillaLib + " (or " + mozillaLib64 + ")",
        mozillaLib64 + " (or " + mozillaLib + ")"},
       "~/.mozilla/native-messaging-hosts"},
      // Its own folders, then Mozilla's, which its older releases read instead.
      {"linux", "Waterfox", {home, {}, {}}, {},
       {"~/.waterfox/native-messaging-hosts",
        "/usr/lib/waterfox/native-messaging-hosts (or /usr/lib64/waterfox/native-messaging-hosts)",
        "/usr/lib64/waterfox/native-messaging-hosts (or /usr/lib/waterfox/native-messaging-hosts)",
        "older releases: ~/.mozilla/native-messaging-hosts",
        "older releases: " + mozillaLib + " (or " + mozillaLib64 + ")",
        "older releases: " + mozillaLib64 + " (or " + mozillaLib + ")"},
       "~/.waterfox/native-messaging-hosts"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.os + " " + c.browser);
    std::optional<Browser> b = findBrowserRow(knownBrowsers(c.os), c.browser);
    ASSERT_TRUE(b.has_value());
    ASSERT_EQ(b->name, c.browser);
    std::vector<std::string> reads;
    for (const ManifestFolder& f : manifestFolders(*b, c.env, c.userDataDir)) reads.push_back(described(f, home));
    EXPECT_EQ(reads, c.reads);
    const std::string registers = c.registers.rfind("~/", 0) == 0 ? home + c.registers.substr(1) : c.registers;
    EXPECT_EQ(registrationFolder(*b, c.env, c.userDataDir), registers);
  }
}

}  // namespace
}  // namespace tabbridge::ctl
