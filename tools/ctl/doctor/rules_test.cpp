// doctor's lookup and rules on facts built as values: no file is read, no program run.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "tools/ctl/browser_table.h"
#include "tools/ctl/doctor/facts.h"
#include "tools/ctl/doctor/lookup.h"
#include "tools/ctl/doctor/rules.h"

namespace tabbridge::ctl {
namespace {

// Both IDs are 32 letters from a to p, the form of a Chromium extension ID. kOther is kOurs read
// backwards, so a mix-up of the two shows in a failed comparison.
constexpr char kOurs[] = "abcdefghijklmnopabcdefghijklmnop";
constexpr char kOther[] = "ponmlkjihgfedcbaponmlkjihgfedcba";

// Asks for the Linux table by name, so the results do not depend on the system the test runs on.
// The row is dereferenced at once: name has to be one that table knows, spelled as there.
Browser row(const std::string& name) { return *findBrowserRow(knownBrowsers("linux"), name); }

// The ID is pasted into the JSON unescaped, so it must hold no quote or backslash. Chromium lists
// origins, hence the scheme before the ID and the slash after it.
std::string chromiumManifest(const std::string& id) {
  return R"({"name": "com.orvex.tab_bridge", "description": "tab-bridge", "path": "/opt/tab-bridge/tab-bridge",)"
         R"( "type": "stdio", "allowed_origins": ["chrome-extension://)" + id + R"(/"]})";
}

// Firefox lists bare add-on IDs under a key of its own, where Chromium has origins.
std::string firefoxManifest(const std::string& id) {
  return R"({"name": "com.orvex.tab_bridge", "description": "tab-bridge", "path": "/opt/tab-bridge/tab-bridge",)"
         R"( "type": "stdio", "allowed_extensions": [")" + id + R"("]})";
}

// A place that holds text, judged as the browser does; its host starts.
PlaceFacts holding(const Browser& b, const std::string& folder, bool perUser, const std::string& text) {
  PlaceFacts p;
  p.folder.path = folder;
  p.folder.perUser = perUser;
  p.folder.inProfile = perUser;
  p.path = folder + "/com.orvex.tab_bridge.json";
  p.state = PlaceFacts::State::Present;
  // The judgement needs p.path, so it comes after the path is set. It also depends on b: the same
  // text may suit one family and not the other.
  p.judgement = judgeManifestText(b, p.path, text);
  // No host is started here: a manifest that was accepted counts as startable, a broken one does
  // not. A test of a host that cannot start overrides this afterwards.
  p.judgement->startable = p.judgement->accepted;
  p.executableIsHost = true;
  return p;
}

// Leaves state and judgement at their defaults, which stand for a folder with no manifest in it;
// the path is still filled in, as the file looked for there.
PlaceFacts empty(const std::string& folder, bool perUser) {
  PlaceFacts p;
  p.folder.path = folder;
  p.folder.perUser = perUser;
  p.path = folder + "/com.orvex.tab_bridge.json";
  return p;
}

// An installed browser with a per-user and a system-wide folder, register's host answering.
BrowserFacts installed(const std::string& name) {
  // places, extensions and policies are left for each test to fill. The registration folder takes
  // the name as given, so "Chromium" yields /home/u/.config/Chromium/NativeMessagingHosts.
  BrowserFacts f;
  f.browser = row(name);
  f.installation.regular = {"/usr/bin/" + name};
  f.registrationFolder = "/home/u/.config/" + name + "/NativeMessagingHosts";
  f.site = RegistrationSite{};
  f.defaultExecutable = "/opt/tab-bridge/tab-bridge";
  f.defaultHostAnswers = true;
  f.ctl = "/opt/tab-bridge/tab-bridge-ctl";
  f.env.home = "/home/u";
  return f;
}

// Returns the first match, as a pointer into all: it dangles once that list is assigned anew, so
// tests look the finding up again after each applyRules.
const Finding* findingOf(const Findings& all, const std::string& level, const std::string& check) {
  for (const Finding& f : all) {
    // Indexed by the number of the Level, so the words must stand in the order of that enum.
    const char* levels[] = {"ok", "note", "warning", "error"};
    if (levels[static_cast<int>(f.level)] == level && f.check == check) return &f;
  }
  return nullptr;
}

// The families differ in what ends the search. With a first manifest that lists another extension
// and a second that lists the right one, Chromium fails on the first while Firefox goes on and
// connects. A verdict that connects has an empty message and an empty check.
TEST(DoctorLookup, EachFamilyEndsWhereItsBrowserDoes) {
  struct Case {
    const char* what;
    std::string browser;
    std::string perUser;     // empty: no file
    std::string systemWide;  // empty: no file
    std::optional<std::string> extension;
    bool connects;
    std::string message;
    std::string check;
  };
  const std::string broken = "{ not json";
  const std::vector<Case> cases = {
      {"a sound per-user manifest", "Chromium", chromiumManifest(kOurs), "", kOurs, true, "", ""},
      {"Chromium stops at a broken per-user manifest", "Chromium", broken, chromiumManifest(kOurs), kOurs, false,
       "Specified native messaging host not found.", "manifest.json"},
      {"Firefox moves past a broken per-user manifest", "Firefox", broken, firefoxManifest("a@example.org"),
       "a@example.org", true, "", ""},
      {"Chromium loads the first and refuses the extension", "Chromium", chromiumManifest(kOther), chromiumManifest(kOurs),
       kOurs, false, "Access to the specified native messaging host is forbidden.", "manifest.allowed"},
      {"Firefox moves past one that does not list the add-on", "Firefox", firefoxManifest("b@example.org"),
       firefoxManifest("a@example.org"), "a@example.org", true, "", ""},
      {"Firefox with none listing the add-on", "Firefox", firefoxManifest("b@example.org"), "", "a@example.org", false,
       "No such native application com.orvex.tab_bridge", "manifest.allowed"},
      {"no manifest", "Chromium", "", "", kOurs, false, "Specified native messaging host not found.", "manifest.exists"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BrowserFacts f = installed(c.browser);
    const Browser& b = f.browser;
    // The order is that of the search, per-user before system-wide; swapped, the cases about
    // stopping or moving on would prove nothing.
    f.places = {c.perUser.empty() ? empty("/home/u/hosts", true) : holding(b, "/home/u/hosts", true, c.perUser),
                c.systemWide.empty() ? empty("/etc/hosts", false) : holding(b, "/etc/hosts", false, c.systemWide)};
    const Verdict v = lookUp(f, c.extension);
    EXPECT_EQ(v.connects, c.connects);
    EXPECT_EQ(v.message, c.message);
    EXPECT_EQ(v.check, c.check);
  }
}

// The manifest alone would connect, as the first case of the table above shows, so each failure
// here comes from a policy.
TEST(DoctorLookup, PoliciesComeFirst) {
  BrowserFacts f = installed("Chromium");
  f.places = {holding(f.browser, "/home/u/hosts", true, chromiumManifest(kOurs)), empty("/etc/hosts", false)};
  f.policies.userLevelHostsOffIn = "/etc/chromium/policies/managed/p.json";
  Verdict v = lookUp(f, std::string(kOurs));
  EXPECT_FALSE(v.connects);
  EXPECT_EQ(v.check, "policy.user_level");
  // The user-level policy stays set, so this also shows which of the two is reported when both
  // apply: the blocklist.
  f.policies.blocklist = PolicySetting{"/etc/chromium/policies/managed/b.json", {"*"}};
  v = lookUp(f, std::string(kOurs));
  EXPECT_EQ(v.check, "policy.blocklist");
  EXPECT_EQ(v.message, "Access to the native messaging host was disabled by the system administrator.");
  EXPECT_EQ(verdictLine(v), "Chromium: " + std::string(kOurs) +
                                " fails with \"Access to the native messaging host was disabled by the system "
                                "administrator.\" (policy.blocklist)");
}

// The security fault of old: --fix allowed every installed extension that asks for
// native messaging. Only one whose own files name this host is added.
TEST(DoctorRules, OnlyAnExtensionThatNamesTheHostIsAllowedByTheFix) {
  BrowserFacts f = installed("Chromium");
  // The manifest allows kOurs only, and lies where register would write its own.
  f.places = {holding(f.browser, "/home/u/.config/Chromium/NativeMessagingHosts", true, chromiumManifest(kOurs)),
              empty("/etc/hosts", false)};
  f.places.front().path = *f.registrationFolder + "/com.orvex.tab_bridge.json";
  f.extensions = {{"/home/u/.config/chromium/Default", kOther, false, "/ext/other"}};
  // The base is empty and the extension does not name the host, so nothing is allowed: being
  // installed is not enough.
  EXPECT_EQ(idsToAllow(f, {}), std::vector<std::string>{});
  Findings out = applyRules(f, verdictsOf(f));
  const Finding* note = findingOf(out, "note", "extension.installed");
  ASSERT_NE(note, nullptr);
  // The extension is mentioned, but with no repair --fix has nothing to carry out for it.
  EXPECT_TRUE(note->repairs.empty());
  EXPECT_EQ(findingOf(out, "error", "manifest.allowed"), nullptr);

  // Only this flag changes, so all that differs below follows from it.
  f.extensions.front().namesHost = true;
  EXPECT_EQ(idsToAllow(f, {}), std::vector<std::string>{kOther});
  const std::vector<Verdict> verdicts = verdictsOf(f);
  // One verdict, for the extension that names the host. It fails because the manifest lists only
  // kOurs.
  ASSERT_EQ(verdicts.size(), 1u);
  EXPECT_FALSE(verdicts.front().connects);
  out = applyRules(f, verdicts);
  const Finding* refused = findingOf(out, "error", "manifest.allowed");
  ASSERT_NE(refused, nullptr);
  EXPECT_NE(refused->found.find("installed in /home/u/.config/chromium/Default"), std::string::npos) << refused->found;
  ASSERT_EQ(refused->repairs.size(), 1u);
  // The ID already allowed is kept, and comes first: a repair naming kOther alone would shut out
  // the extension that works now.
  EXPECT_EQ(refused->repairs.front().chromiumIds, (std::vector<std::string>{kOurs, kOther}));
  EXPECT_EQ(refused->fix, "/opt/tab-bridge/tab-bridge-ctl register --chromium-id " + std::string(kOurs) +
                              " --chromium-id " + kOther + " --browser Chromium");
}

// Each sign is tried by itself, with the one before taken away. Installation is needed as well: at
// the end a manifest is there, but the browser is not.
TEST(DoctorRules, ABrowserIsInUseOnlyWithASignOfIt) {
  BrowserFacts f = installed("Chromium");
  f.places = {empty("/home/u/hosts", true)};
  EXPECT_FALSE(inUse(f)) << "installed, but no manifest and no extension naming the host";
  f.extensions = {{"/p/Default", kOurs, true, "/ext"}};
  EXPECT_TRUE(inUse(f));
  f.extensions.clear();
  f.named = true;
  EXPECT_TRUE(inUse(f));
  f.named = false;
  f.installation.regular.clear();
  f.places = {holding(f.browser, "/home/u/hosts", true, chromiumManifest(kOurs))};
  EXPECT_FALSE(inUse(f)) << "a manifest, but not installed";
}

// A fix is a command: never prose, a placeholder or "or"; where doctor knows no ID, the
// text says how, and the fix is empty.
TEST(DoctorRules, AFixIsACommandOrNothing) {
  BrowserFacts f = installed("Chromium");
  // Naming the browser puts it in use; without that a missing manifest would not be an error,
  // since no extension names the host here.
  f.named = true;
  f.places = {empty("/home/u/hosts", true), empty("/etc/hosts", false)};
  Findings out = applyRules(f, verdictsOf(f));
  const Finding* missing = findingOf(out, "error", "manifest.exists");
  ASSERT_NE(missing, nullptr);
  EXPECT_EQ(missing->fix, "");
  EXPECT_NE(missing->found.find("doctor knows no extension ID to allow"), std::string::npos);

  // Stands for an ID given by the user. With one known, the same finding now carries a full
  // command.
  f.givenIds = {kOurs};
  // A space and a quote in the folder must not reach the command: register works the folder out
  // from the browser, so the expected text is free of it.
  f.registrationFolder = "/home/u/it's here";
  out = applyRules(f, verdictsOf(f));
  missing = findingOf(out, "error", "manifest.exists");
  ASSERT_NE(missing, nullptr);
  EXPECT_EQ(missing->fix, "/opt/tab-bridge/tab-bridge-ctl register --chromium-id " + std::string(kOurs) +
                              " --browser Chromium");
  // " ID" would be a placeholder left in a command; the option --chromium-id does not match, as
  // the search is case-sensitive.
  for (const Finding& each : out) {
    EXPECT_EQ(each.fix.find(" ID"), std::string::npos) << each.fix;
    EXPECT_EQ(each.fix.find(" or "), std::string::npos) << each.fix;
  }
}

// A host on a noexec mount: chmod +x changes nothing there, a copy outside it does.
TEST(DoctorRules, AHostOnANoexecMountIsCopiedOutOfIt) {
  BrowserFacts f = installed("Chromium");
  PlaceFacts p = holding(f.browser, *f.registrationFolder, true, chromiumManifest(kOurs));
  p.path = *f.registrationFolder + "/com.orvex.tab_bridge.json";
  // Overrides what holding assumed: the manifest itself is sound, but its host cannot be started
  // from that mount.
  p.judgement->startable = false;
  p.executableIsHost = false;
  p.executableNotExecutable = true;
  p.noexecMount = "/opt";
  f.places = {p, empty("/etc/hosts", false)};
  // The existing registration names the host under /opt, which is why the expected command has to
  // carry --replace.
  f.site->kind = RegistrationSite::Kind::File;
  f.site->executable = "/opt/tab-bridge/tab-bridge";
  f.hostCopyTarget = "/home/u/.local/lib/tab-bridge/tab-bridge";
  // What the manifest rules said of the path.
  p.judgement->findings.push_back(Finding{Level::Error, "manifest.path", "Chromium", p.path, "noexec", ""});
  // The list holds a copy of p made before the finding was added, so p is put back for the rules
  // to see it.
  f.places.front() = p;
  const Findings out = applyRules(f, verdictsOf(f));
  const Finding* path = findingOf(out, "error", "manifest.path");
  ASSERT_NE(path, nullptr);
  EXPECT_EQ(path->fix.find("chmod"), std::string::npos) << path->fix;
  // The copy comes first and && ties register to its success; --executable then points the
  // manifest at the copy instead of the file on the mount.
  EXPECT_EQ(path->fix, "install -D -m 0755 /opt/tab-bridge/tab-bridge /home/u/.local/lib/tab-bridge/tab-bridge && "
                       "/opt/tab-bridge/tab-bridge-ctl register --chromium-id " + std::string(kOurs) +
                           " --browser Chromium --executable /home/u/.local/lib/tab-bridge/tab-bridge --replace");
}

}  // namespace
}  // namespace tabbridge::ctl
