// tab-bridge-ctl doctor run as a program in a temporary HOME and system root, with fake
// browsers on PATH: a clean set-up passes, and each broken one gives its own finding.

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <algorithm>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tests/kit/temp_home.h"
#include "tests/support/harness.h"

namespace tabbridge::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Used both as the manifest's "name" and, with .json added, as its file name; the two must agree,
// as the row that changes just the name shows. Many expected messages in the tables below spell
// the name out as literal text, so changing the constant alone would make those rows fail.
constexpr char kHost[] = "com.orvex.tab_bridge";
// The trailing slash belongs to the value: the row that writes the same origin without it expects
// an error. The 32 letters between the scheme and the slash are the ID that rows pass with
// --extension-id when they mean the extension the clean manifest allows.
constexpr char kExtensionOrigin[] = "chrome-extension://abcdefghijklmnopabcdefghijklmnop/";
// The build's tab-bridge-ctl, which is not on the tests' PATH: fixes name it by its path.
const std::string kCtl = TAB_BRIDGE_CTL_BINARY;

// Writes the file, with every missing folder above it.
void put(const std::string& path, const std::string& bytes) {
  // Does nothing when the folder is already there, so rows can overwrite files of the clean set-up
  // with put. This overload throws when a folder cannot be made, which ends the test instead of
  // letting it run on a half-built set-up.
  fs::create_directories(fs::path(path).parent_path());
  writeFile(path, bytes);
}

// What one call of DoctorTest::doctor brings back. It combines two runs of the program over the
// same set-up: status and text come from the plain run, report from the run with --json. When the
// second run's output is not JSON, report is a discarded value, in which problems() finds nothing.
struct Doctor {
  int status = -1;
  json report;       // from --json
  std::string text;  // from the same run without --json
};

// Fixture of the tests here. The folders tmp, home, root and bin are inherited; the methods write
// files into them, and doctor() then runs the program on the result. A test that goes through a
// table calls cleanSetUp before each row, since one fixture object serves the whole table and a
// row's damage would otherwise reach the next.
class DoctorTest : public ::testing::Test, public TempHome {
 public:  // the cases of the table break the set-up through a reference to the fixture
  // Passed to the program's runs, not set in the test's own process, so a row can change
  // XDG_CONFIG_HOME or LD_LIBRARY_PATH for doctor alone. The base classes are built before this
  // member, so environment() can already use them here.
  std::map<std::string, std::string> env = environment();

  // Gives tests without a table a sound set-up from the start; those with one call cleanSetUp
  // again for each row.
  DoctorTest() { cleanSetUp(); }
  // Runs before the destructors of the base classes, thus while the test's folder is still there,
  // and makes folders left at mode 0000 or 0600 accessible again before that folder goes.
  ~DoctorTest() override { everyFolderSearchable(); }

  // Chromium and Firefox installed, each with a sound per-user manifest; nothing else.
  void cleanSetUp() {
    // Comes before emptyFolders, because the row before may have taken its owner's right to search
    // a folder, and what lies in such a folder cannot be removed by an ordinary account.
    everyFolderSearchable();
    // A case run as an ordinary account was given the folder; root in a home that is not
    // its own would work as that account.
    if (geteuid() == 0) giveTo(tmp.path(), Account{0, 0});
    // Drops the variables that an earlier row added, such as a relative XDG_CONFIG_HOME or a
    // library path that leads to a broken libplist.
    env = environment();
    emptyFolders();
    installProgram("chromium");
    installProgram("firefox");
    put(chromiumManifest(), manifest().dump(2));
    json firefox = manifest();
    // The Firefox manifest starts as a copy of Chromium's, so the origins must go and not merely
    // be joined by the other key: Firefox's schema refuses a manifest that has both, which a row
    // below relies on.
    firefox.erase("allowed_origins");
    // The braces make a JSON array of one string, not a string: nlohmann's json turns a braced
    // list into an array unless each element is itself a pair that begins with a string. The edits
    // in the tables use the same form.
    firefox["allowed_extensions"] = {"tab-bridge@example.org"};
    put(firefoxManifest(), firefox.dump(2));
  }

  // Undoes a case's folder that its owner cannot search, so that it can be removed.
  void everyFolderSearchable() const {
    std::error_code ec;
    // The iterator stands on a folder before it goes into it, and goes in at the next increment.
    // Adding the owner's rights in the loop body therefore opens a folder of mode 0000 just in
    // time for the walk to continue below it. The error_code forms keep the destructor from
    // throwing.
    for (auto it = fs::recursive_directory_iterator(tmp.path(), ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      // Kept apart from ec, which ends the loop: an entry whose type cannot be told or whose mode
      // cannot be changed is passed over and the walk goes on.
      std::error_code typeError;
      // is_directory follows links, so links are ruled out as well; otherwise the call below would
      // change the mode of whatever folder a link leads to, which may lie outside the test's
      // folder.
      if (it->is_directory(typeError) && !it->is_symlink(typeError)) {
        // Adds 0700 to the bits that are there and leaves those of the group and of others as they
        // were.
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, typeError);
      }
    }
  }

  // A file that holds text and then reads as zeros up to size bytes, without taking
  // the disk space.
  static void sparse(const std::string& path, const std::string& text, std::uintmax_t size) {
    // The text goes in first and the file is then grown: bytes added by resize_file read as zeros.
    // size must be larger than the text, as a smaller one would cut the text off. A size of 1ull
    // << 30 gives the 1073741824 bytes that the expected messages name.
    put(path, text);
    fs::resize_file(path, size);
  }

  // A sound manifest for Chromium, built anew at each call, so that a row may edit its copy
  // freely. "path" names the real host program because doctor runs it with --version and judges
  // its answer; a made-up path would give an error in the clean set-up.
  static json manifest() {
    return {{"name", kHost},
            {"description", "tab-bridge"},
            {"path", hostBinary()},
            {"type", "stdio"},
            {"allowed_origins", {kExtensionOrigin}}};
  }

  // Where Chromium looks in the user's own configuration while XDG_CONFIG_HOME is not set.
  // cleanSetUp puts a sound manifest here, so a row about a system-wide manifest alone has to
  // remove this one first.
  std::string chromiumManifest() const {
    return home + "/.config/chromium/NativeMessagingHosts/" + kHost + ".json";
  }
  // Several browsers of Firefox's family look into this folder too, so what a row does to this
  // file can show up in findings for Waterfox as well as for Firefox.
  std::string firefoxManifest() const { return home + "/.mozilla/native-messaging-hosts/" + kHost + ".json"; }
  // cleanSetUp does not create it. Rows that test its mode, owner or contents create it
  // themselves, while those that put a file or a looping link at ~/Library count on nothing being
  // there yet.
  std::string exchange() const { return home + "/Library/Application Support/Orvex/browsers"; }

  // Reads the manifest, lets edit change the parsed JSON and writes it back. The file must be
  // there and hold valid JSON: the result of readFile is dereferenced unchecked, and json::parse
  // throws on bad text. A row that also breaks or removes the manifest has to do so after the
  // edit.
  void editChromiumManifest(const std::function<void(json&)>& edit) {
    json m = json::parse(*readFile(chromiumManifest()));
    edit(m);
    put(chromiumManifest(), m.dump(2));
  }
  // The same for Firefox's manifest and with the same precondition. It stays a separate method
  // because the two files differ in their allowed key, so an edit written for one seldom fits the
  // other.
  void editFirefoxManifest(const std::function<void(json&)>& edit) {
    json m = json::parse(*readFile(firefoxManifest()));
    edit(m);
    put(firefoxManifest(), m.dump(2));
  }

  // An administrator's managed policy file for Chromium.
  std::string policies() const { return root + "/etc/chromium/policies/managed"; }
  // Writes one fixed file, so a second call replaces the first policy. Rows about several policy
  // files, hidden ones or odd names write into policies() with put instead.
  void policy(const std::string& text) { put(policies() + "/policy.json", text); }

  // Firefox as a system-wide Flatpak, the only Firefox: a deployed commit that
  // current/active leads to, as flatpak lays it out, with Firefox's application.ini.
  void firefoxFlatpak(const std::string& version) {
    // Takes the regular Firefox off PATH, so that the Flatpak's finding is not softened by another
    // Firefox that works. The per-user manifest stays where cleanSetUp put it.
    fs::remove(bin + "/firefox");
    const std::string app = root + "/var/lib/flatpak/app/org.mozilla.firefox";
    // An empty version gives the line "Version=", which a row below uses. The path runs through
    // the commit folder, but doctor's messages name it through current/active, because that is the
    // way doctor gets there.
    put(app + "/x86_64/stable/0123abcd/files/lib/firefox/application.ini",
        "[App]\nVendor=Mozilla\nName=Firefox\nVersion=" + version + "\nBuildID=20260101000000\n");
    put(app + "/x86_64/stable/0123abcd/metadata", "[Application]\nname=org.mozilla.firefox\n");
    // Both link targets are relative to the folder that holds the link: current leads to
    // x86_64/stable and active, inside it, to 0123abcd. So current/active/files ends in
    // x86_64/stable/0123abcd/files. Making a link that exists throws, so this method can be called
    // once per clean set-up.
    fs::create_directory_symlink("0123abcd", app + "/x86_64/stable/active");
    fs::create_directory_symlink("x86_64/stable", app + "/current");
  }

  // A system-wide Flatpak of app, as flatpak deploys one: its metadata in the commit that
  // current/active leads to.
  void flatpak(const std::string& app, const std::string& permissions = "") {
    const std::string folder = root + "/var/lib/flatpak/app/" + app;
    // permissions is appended as it stands after the [Application] section, so it must bring its
    // own section header, as "[Session Bus Policy]\norg.freedesktop.Flatpak=talk\n" does. When
    // empty, the app has no permission to talk to the session helper.
    put(folder + "/x86_64/stable/0123abcd/metadata", "[Application]\nname=" + app + "\n" + permissions);
    fs::create_directory_symlink("0123abcd", folder + "/x86_64/stable/active");
    fs::create_directory_symlink("x86_64/stable", folder + "/current");
  }

  // flatpak-session-helper's D-Bus service file and its program.
  void flatpakSessionHelper() {
    // Exec names the program as on a real system, without the test's root, while the program
    // itself is written below root. Doctor therefore has to apply --system-root to the paths it
    // reads from service files too, not just to the service files.
    put(root + "/usr/share/dbus-1/services/org.freedesktop.Flatpak.service",
        "[D-BUS Service]\nName=org.freedesktop.Flatpak\nExec=/usr/libexec/flatpak-session-helper\n");
    put(root + "/usr/libexec/flatpak-session-helper", "#!/bin/sh\n");
    fs::permissions(root + "/usr/libexec/flatpak-session-helper", fs::perms(0755));
  }

  // The native-messaging proxy's D-Bus service file, and its program when withProgram.
  void nativeMessagingProxy(bool withProgram) {
    put(root + "/usr/share/dbus-1/services/org.freedesktop.NativeMessagingProxy.service",
        "[D-BUS Service]\nName=org.freedesktop.NativeMessagingProxy\n"
        "Exec=/usr/libexec/xdg-native-messaging-proxy\nSystemdService=xdg-native-messaging-proxy.service\n");
    // An empty file will do, as the row for Firefox 157 passes with it. Without it, the service
    // file still names the program, which is the broken state that a row below expects doctor to
    // notice.
    if (withProgram) put(root + "/usr/libexec/xdg-native-messaging-proxy", "");
  }

  // The script of an extension that connects to this host, as its files name it.
  static std::string connectingScript() { return std::string("chrome.runtime.connectNative(\"") + kHost + "\");\n"; }

  // A Chromium profile whose Preferences lists the extension, unpacked, with the
  // permissions in api (as Chromium 156 writes them); "Default" unless named. namesHost:
  // its own files name this host.
  void chromiumProfileWith(const std::string& id, std::vector<std::string> api = {"nativeMessaging"},
                           const std::string& profile = "Default", bool namesHost = false) {
    // Every profile made by this method points at this one folder, and each call empties and
    // refills it. After two calls both profiles' extensions thus have the files of the last call;
    // a test that needs them to differ must move the folder away in between and correct the
    // recorded path.
    fs::remove_all(tmp / "extension");
    // Both scripts call connectNative, so they differ in the host's name alone. That way a row
    // tells whether doctor looks for this host's name, and not merely for a call that uses native
    // messaging.
    put(tmp / "extension/background.js", namesHost ? connectingScript() : "chrome.runtime.connectNative(\"org.other.host\");\n");
    json settings = {{"location", 8}, {"path", tmp / "extension"}, {"active_permissions", {{"api", api}}}};
    // The doubled braces make objects, giving extensions.settings.<id>, the place where doctor
    // looks for installed extensions. With single braces nlohmann's json would make arrays of two
    // elements.
    json preferences = {{"extensions", {{"settings", {{id, settings}}}}}};
    put(home + "/.config/chromium/" + profile + "/Preferences", preferences.dump());
  }

  // A Firefox profile listed in profiles.ini whose extensions.json holds the add-on (as
  // Firefox ESR 153 writes it), unpacked in a folder whose files name this host when
  // namesHost.
  void firefoxProfileWith(const std::string& id, bool active = true, bool namesHost = false) {
    // Like the extension's folder for Chromium, this one is shared by all calls and refilled by
    // each of them.
    fs::remove_all(tmp / "addon");
    put(tmp / "addon/background.js", namesHost ? connectingScript() : "browser.runtime.connectNative(\"org.other.host\");\n");
    // IsRelative=1 makes Path relative to the folder of profiles.ini, so this entry leads to the
    // folder under ~/.mozilla/firefox where extensions.json is written below. The two spellings of
    // the profile's name have to stay the same.
    put(home + "/.mozilla/firefox/profiles.ini",
        "[Profile0]\nName=default-esr\nIsRelative=1\nPath=a1b2c3.default-esr\nDefault=1\n\n[General]\nVersion=2\n");
    // What the rows vary is id, active and the script in the folder that path names. An inactive
    // add-on is expected to give no problem even though it asks for nativeMessaging.
    json addon = {{"id", id},
                  {"location", "app-profile"},
                  {"path", tmp / "addon"},
                  {"active", active},
                  {"type", "extension"},
                  {"userPermissions", {{"permissions", {"nativeMessaging"}}, {"origins", json::array()}}}};
    put(home + "/.mozilla/firefox/a1b2c3.default-esr/extensions.json",
        json({{"schemaVersion", 37}, {"addons", {addon}}}).dump());
  }

  // doctor as account when one is given, from a copy in the test's folder: the account
  // may not reach the build's folders.
  Doctor doctor(std::vector<std::string> extra = {}, const std::optional<Account>& account = std::nullopt) {
    // With --system-root, the lookups in /etc, /usr, /var and /snap go to the test's own tree, so
    // browsers and policies of the machine that runs the tests do not change the findings.
    std::vector<std::string> args = {"doctor", "--system-root", root};
    args.insert(args.end(), extra.begin(), extra.end());
    std::string ctl = TAB_BRIDGE_CTL_BINARY;
    if (account) {
      ctl = tmp / "ctl/tab-bridge-ctl";
      fs::create_directories(tmp / "ctl");
      // Overwriting is needed because a test may call doctor more than once in the same folder,
      // and copy_file by default refuses a target that exists.
      fs::copy_file(TAB_BRIDGE_CTL_BINARY, ctl, fs::copy_options::overwrite_existing);
      // Comes after the copy, so that the account owns the program too, and after the row's
      // change, whose files it hands over as well. A test in which some file must belong to a
      // third account cannot use this path, since this call would take the file back.
      giveTo(tmp.path(), *account);
    }
    Doctor d;
    {
      // The inner block ends the plain run's PeerRun before the second one is made, so the two
      // runs over the same folders do not overlap.
      PeerRun run(ctl, args, env, "", account);
      d.status = run.finish();
      // Each line gets its newline back, the last one included. The loops that split text rely on
      // that: they go on from find('\n') + 1, which would be 0 again if a last line had no
      // newline.
      for (const std::string& line : run.lines()) d.text += line + "\n";
    }
    args.push_back("--json");
    PeerRun run(ctl, args, env, "", account);
    int jsonStatus = run.finish();
    // The output format must not change the verdict: scripts that read the JSON and people who
    // read the text get the same exit status for the same set-up.
    EXPECT_EQ(jsonStatus, d.status) << "--json changed the exit status";
    std::vector<std::string> lines = run.lines();
    EXPECT_EQ(lines.size(), 1u) << "--json prints one JSON text";
    // With exceptions turned off, bad or empty output gives a discarded value instead of a throw.
    // The check below then reports the line itself, and the caller goes on to its own checks,
    // which print the text.
    d.report = json::parse(lines.empty() ? "" : lines.front(), nullptr, false);
    EXPECT_FALSE(d.report.is_discarded()) << (lines.empty() ? "" : lines.front());
    return d;
  }
};

// The findings that are neither ok nor notes, as "level check".
std::set<std::string> problems(const json& report) {
  // A set, so findings with the same level and check count once, whichever browser they are for.
  // Two browsers without a manifest, for instance, give a single "warning manifest.exists". Rows
  // that care which browser is meant check the text of the line as well.
  std::set<std::string> found;
  // Covers the discarded report of a run that printed no JSON: the set is then empty, and doctor()
  // has already recorded the failure.
  if (!report.contains("findings")) return found;
  for (const json& f : report["findings"]) {
    if (f["level"] != "ok" && f["level"] != "note") {
      found.insert(f["level"].get<std::string>() + " " + f["check"].get<std::string>());
    }
  }
  return found;
}

// A group that no account has, as a member or as its primary group.
gid_t groupOfNoAccount() {
  auto someonesGroup = [](gid_t gid) {
    // Covers accounts listed as members of the group. A null result means that no group has this
    // number, but an account could still have it as its primary group, so the search goes on
    // below.
    if (const group* g = getgrgid(gid); g != nullptr && g->gr_mem[0] != nullptr) return true;
    bool primary = false;
    // An account's primary group stands in its passwd entry and need not list it as a member,
    // hence the walk through the accounts. setpwent rewinds to the first entry, without which the
    // walk for the next number would not begin at the start.
    setpwent();
    while (const passwd* user = getpwent()) primary = primary || user->pw_gid == gid;
    endpwent();
    return primary;
  };
  // Starts above 0, root's group, and takes the first number that passes both tests. The number
  // need not belong to an existing group, which does not matter to chown.
  gid_t gid = 1;
  while (someonesGroup(gid)) ++gid;
  return gid;
}

// Gives the number of a process that has already ended, for a state file whose host is gone.
// Taking a number at random could hit a running process.
int endedPid() {
  pid_t child = fork();
  // _exit skips the exit handlers and the flushing of buffers inherited from the test program,
  // which would otherwise run a second time in the child.
  if (child == 0) _exit(0);
  // Until it is waited for, an ended child stays as a zombie and its number still counts as a
  // process. After this call the number is free, until the kernel gives it out again.
  waitpid(child, nullptr, 0);
  return child;
}

TEST_F(DoctorTest, CleanSetUpPassesAndLeavesNothingBehind) {
  Doctor d = doctor();
  EXPECT_EQ(d.status, 0) << d.text;
  EXPECT_EQ(problems(d.report), std::set<std::string>{}) << d.text;
  EXPECT_EQ(d.report["errors"], 0);
  EXPECT_EQ(d.report["hostName"], kHost);
  // Both manifests were read through, up to the host's own answer to --version.
  std::set<std::string> okChecks;
  // Collects the findings of all levels despite the set's name; the check above has already shown
  // that none is a warning or an error. Findings that concern no browser have an empty browser, so
  // the exchange directory's key begins with a space.
  for (const json& f : d.report["findings"]) okChecks.insert(f["browser"].get<std::string>() + " " + f["check"].get<std::string>());
  for (const char* check : {"Chromium manifest.path", "Chromium manifest.allowed", "Firefox manifest.path",
                            "Firefox manifest.allowed", " exchange.directory"}) {
    EXPECT_TRUE(okChecks.count(check)) << check << " missing from:\n" << d.text;
  }
  EXPECT_NE(d.text.find("tab-bridge "), std::string::npos) << d.text;
  EXPECT_NE(d.text.find("0 errors, 0 warnings"), std::string::npos) << d.text;
  // Testing that the exchange directory can be created must not create it.
  EXPECT_FALSE(fs::exists(home + "/Library")) << "doctor left the exchange directory behind";

  // The second half tests the other branch: with the directory in place, doctor tries it by
  // writing into it, and the empty listing shows that the file written for this is removed again.
  fs::create_directories(exchange());
  EXPECT_EQ(doctor().status, 0);
  EXPECT_EQ(listDir(exchange()), std::vector<std::string>{}) << "doctor left its probe file behind";
}

TEST_F(DoctorTest, EachSetUpGivesItsFinding) {
  // One row: what to break, the complete set of problems expected, and optionally one printed line
  // to look at. An empty shown skips the check of the line, as in rows that expect no problem. The
  // exit status is not stated, because the loop derives it from problems.
  struct Case {
    const char* setUp;
    std::function<void(DoctorTest&)> change;
    std::set<std::string> problems;  // the findings that are not ok: "level check"
    std::string shown;               // the finding whose line is checked: "level check"
    std::string found;               // part of what it says
    // The argument "<tmp>/profile" is replaced in the loop by the profile folder under the test's
    // own tmp; other arguments are passed on unchanged.
    std::vector<std::string> args = {};
    bool needsRoot = false;  // the set-up gives a folder to another user
    bool asOrdinaryUser = false;  // doctor runs as an account for which modes count (not root)
  };
  // Well formed, with the same 32 letters from a to p in another order, but allowed by no manifest
  // that cleanSetUp writes. An ID of the wrong form would be refused as an option before doctor
  // checked anything.
  const std::string otherId = "ponmlkjihgfedcbaponmlkjihgfedcba";
  // The expected texts are put together once, before the first row runs, from home, root, tmp and
  // the working directory. They hold for all rows only because cleanSetUp empties the folders and
  // does not move them.
  const std::vector<Case> cases = {
      // Which browsers count.
      {"only Firefox registered", [](DoctorTest& t) { fs::remove(t.chromiumManifest()); },
       {"warning manifest.exists"}, "warning manifest.exists", "not registered: no com.orvex.tab_bridge.json in"},
      {"only Firefox registered, Chromium named", [](DoctorTest& t) { fs::remove(t.chromiumManifest()); },
       {"error manifest.exists"}, "error manifest.exists", "not registered", {"--browser", "chromium"}},
      {"no browser registered",
       [](DoctorTest& t) {
         // With both gone there is a warning for the browsers and, on top, an error for the set-up
         // as a whole, as the host can then be reached from nowhere. The first row removes just
         // one manifest and stays at a warning.
         fs::remove(t.chromiumManifest());
         fs::remove(t.firefoxManifest());
       },
       {"warning manifest.exists", "error manifest.exists"}, "error manifest.exists",
       "no browser has a manifest of this host"},
      // An extension the user names must connect in some browser of its family.
      {"a Chromium extension named, only Firefox registered", [](DoctorTest& t) { fs::remove(t.chromiumManifest()); },
       {"warning manifest.exists", "error manifest.exists"}, "error manifest.exists",
       "no Chromium-family browser has a manifest of this host: \"abcdefghijklmnopabcdefghijklmnop\" gets \"Specified "
       "native messaging host not found.\"; fix: " + kCtl + " register --chromium-id abcdefghijklmnopabcdefghijklmnop",
       {"--extension-id", "abcdefghijklmnopabcdefghijklmnop"}},
      {"a Firefox add-on named, only Chromium registered", [](DoctorTest& t) { fs::remove(t.firefoxManifest()); },
       {"warning manifest.exists", "error manifest.exists"}, "error manifest.exists",
       "no Firefox-family browser has a manifest of this host: \"tab-bridge@example.org\" gets \"No such native "
       "application\"; fix: " + kCtl + " register --firefox-id tab-bridge@example.org",
       {"--extension-id", "tab-bridge@example.org"}},
      {"a Chromium extension allowed by Chromium's manifest, Chrome Beta installed without one",
       [](DoctorTest& t) { t.installProgram("google-chrome-beta"); }, {"warning manifest.exists"},
       "warning manifest.exists", "Chrome Beta: not registered", {"--extension-id", "abcdefghijklmnopabcdefghijklmnop"}},
      {"the fix for an unregistered browser names the extension",
       [](DoctorTest& t) { t.installProgram("google-chrome-beta"); }, {"warning manifest.exists"},
       "warning manifest.exists", "fix: " + kCtl + " register --chromium-id abcdefghijklmnopabcdefghijklmnop",
       {"--extension-id", "abcdefghijklmnopabcdefghijklmnop"}},
      {"Firefox named by the program the hosts name it after", [](DoctorTest&) {}, {}, "ok manifest.allowed",
       "allowed_extensions: tab-bridge@example.org", {"--browser", "firefox-esr"}},
      // Rules both families share.
      {"name not matching the file",
       [](DoctorTest& t) { t.editChromiumManifest([](json& m) { m["name"] = "com.orvex.other"; }); },
       {"error manifest.name"}, "error manifest.name", "but the file is com.orvex.tab_bridge.json"},
      {"invalid JSON, placed by line and column",
       [](DoctorTest& t) { put(t.chromiumManifest(), "{\n  \"name\": \"com.orvex.tab_bridge\",\n}\n"); },
       {"error manifest.json"}, "error manifest.json", "not valid JSON: the error is at line 3, column 1"},
      {"a manifest nested 500,000 deep",
       [](DoctorTest& t) { put(t.chromiumManifest(), std::string(500000, '[') + std::string(500000, ']')); },
       {"error manifest.json"}, "error manifest.json", "nested more than 512 levels deep, deeper than doctor reads"},
      {"a manifest nested 5,000,000 deep, over the limit",
       [](DoctorTest& t) { put(t.chromiumManifest(), std::string(5000000, '[') + std::string(5000000, ']')); },
       {"error manifest.json"}, "error manifest.json", "10000000 bytes, over the 1 MiB that doctor reads of a manifest"},
      {"a manifest of 1 GiB, sparse", [](DoctorTest& t) { sparse(t.chromiumManifest(), manifest().dump(), 1ull << 30); },
       {"error manifest.json"}, "error manifest.json",
       "1073741824 bytes, over the 1 MiB that doctor reads of a manifest: not read"},
      {"type other than stdio", [](DoctorTest& t) { t.editChromiumManifest([](json& m) { m["type"] = "pipe"; }); },
       {"error manifest.type"}, "error manifest.type", "not \"stdio\""},
      {"relative path", [](DoctorTest& t) { t.editChromiumManifest([](json& m) { m["path"] = "tab-bridge"; }); },
       {"error manifest.path"}, "error manifest.path", "not an absolute path"},
      {"path that does not exist",
       [](DoctorTest& t) { t.editChromiumManifest([&](json& m) { m["path"] = t.tmp / "nowhere/tab-bridge"; }); },
       {"error manifest.path"}, "error manifest.path", "does not exist"},
      {"path not executable",
       [](DoctorTest& t) {
         std::string copy = t.tmp / "plain/tab-bridge";
         fs::create_directories(t.tmp / "plain");
         fs::copy_file(hostBinary(), copy);
         // Leaves out the execute bit for owner, group and others alike. That matters when the
         // tests run as root: Linux lets root execute a file as soon as one of the three bits is
         // set, so a single bit left would make the row pass for the wrong reason.
         fs::permissions(copy, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
         t.editChromiumManifest([&](json& m) { m["path"] = copy; });
       },
       {"error manifest.path"}, "error manifest.path", "is not executable"},
      {"path to another program",
       [](DoctorTest& t) {
         std::string other = t.tmp / "other";
         // A script that runs and ends with status 0, so what it prints is the one thing wrong
         // with it. Doctor quotes that line in its message.
         put(other, "#!/bin/sh\necho other 1.0\n");
         fs::permissions(other, fs::perms::owner_all);
         t.editChromiumManifest([&](json& m) { m["path"] = other; });
       },
       {"error manifest.path"}, "error manifest.path", "is not tab-bridge: --version printed \"other 1.0\""},
      {"path to a program that prints tab-bridge's first line but fails",
       [](DoctorTest& t) {
         std::string other = t.tmp / "failing";
         // The counterpart of the row above: the text is right and the status is wrong. Doctor
         // must ask for both, since a wrapper could print the line and still be unable to run the
         // host.
         put(other, "#!/bin/sh\necho 'tab-bridge 1.0'\nexit 3\n");
         fs::permissions(other, fs::perms::owner_all);
         t.editChromiumManifest([&](json& m) { m["path"] = other; });
       },
       {"error manifest.path"}, "error manifest.path", "is not tab-bridge: --version ended with status 3"},
      // Chromium's rules.
      {"Chromium manifest without description",
       [](DoctorTest& t) { t.editChromiumManifest([](json& m) { m.erase("description"); }); },
       {"error manifest.description"}, "error manifest.description", "Chromium refuses the manifest without one"},
      {"Chromium manifest with an empty description",
       [](DoctorTest& t) { t.editChromiumManifest([](json& m) { m["description"] = ""; }); },
       {"error manifest.description"}, "error manifest.description", "\"description\" is empty"},
      {"Chromium manifest with an unknown property",
       [](DoctorTest& t) { t.editChromiumManifest([](json& m) { m["comment"] = "ignored"; }); }, {}, "", ""},
      {"origin as a pattern with a wildcard path",
       [](DoctorTest& t) {
         t.editChromiumManifest([](json& m) { m["allowed_origins"] = {std::string(kExtensionOrigin) + "*"}; });
       },
       {}, "", ""},
      {"a sound origin beside a malformed one",
       [](DoctorTest& t) {
         // The malformed origin stands first, so doctor must read past it. As the sound origin
         // still lets the extension in, this is a warning; where the malformed one stands alone,
         // as in the next rows, the same check gives an error.
         t.editChromiumManifest([](json& m) { m["allowed_origins"] = {"chrome-extension://abc/", kExtensionOrigin}; });
       },
       {"warning manifest.allowed"}, "warning manifest.allowed", "\"abc\" is no extension ID"},
      {"origin without trailing slash",
       [](DoctorTest& t) {
         t.editChromiumManifest([](json& m) {
           m["allowed_origins"] = {"chrome-extension://abcdefghijklmnopabcdefghijklmnop"};
         });
       },
       {"error manifest.allowed"}, "error manifest.allowed", "lacks the trailing slash"},
      {"bare extension ID as origin",
       [](DoctorTest& t) {
         t.editChromiumManifest([](json& m) { m["allowed_origins"] = {"abcdefghijklmnopabcdefghijklmnop"}; });
       },
       {"error manifest.allowed"}, "error manifest.allowed", "is no URL pattern"},
      {"wildcard extension",
       [](DoctorTest& t) {
         // An error in spite of the sound origin beside it. This sets the row apart from the one
         // with a malformed origin, which gives just a warning in the same company.
         t.editChromiumManifest([](json& m) { m["allowed_origins"] = {"chrome-extension://*/", kExtensionOrigin}; });
       },
       {"error manifest.allowed"}, "error manifest.allowed", "has a wildcard for the extension"},
      {"empty allowed list",
       [](DoctorTest& t) { t.editChromiumManifest([](json& m) { m["allowed_origins"] = json::array(); }); },
       {"error manifest.allowed"}, "error manifest.allowed", "is empty"},
      {"Firefox key in a Chromium manifest",
       [](DoctorTest& t) {
         t.editChromiumManifest([](json& m) {
           m.erase("allowed_origins");
           m["allowed_extensions"] = {"tab-bridge@example.org"};
         });
       },
       {"error manifest.allowed"}, "error manifest.allowed", "Firefox's key"},
      {"extension not allowed by Chromium's manifest", [](DoctorTest&) {}, {"error manifest.allowed"},
       "error manifest.allowed", "allows \"" + otherId + "\": it answers \"Access to the specified native messaging host is forbidden.\"",
       {"--extension-id", otherId}},
      {"another extension allowed: register with the one named", [](DoctorTest&) {}, {"error manifest.allowed"},
       "error manifest.allowed",
       "fix: " + kCtl + " register --chromium-id abcdefghijklmnopabcdefghijklmnop --chromium-id " + otherId,
       {"--extension-id", otherId}},
      {"extensions allowed by their manifests", [](DoctorTest&) {}, {}, "", "",
       {"--extension-id", "abcdefghijklmnopabcdefghijklmnop", "--extension-id", "tab-bridge@example.org"}},
      {"broken system-wide manifest",
       [](DoctorTest& t) {
         // Without the per-user file the system-wide one is what Chromium uses, so its fault is an
         // error. The next row keeps the per-user file and expects a warning for the same broken
         // text.
         fs::remove(t.chromiumManifest());
         put(t.root + "/etc/chromium/native-messaging-hosts/" + kHost + ".json", "not json");
       },
       {"error manifest.json"}, "error manifest.json", "not valid JSON"},
      {"broken system-wide manifest behind a sound per-user one",
       [](DoctorTest& t) { put(t.root + "/etc/chromium/native-messaging-hosts/" + kHost + ".json", "not json"); },
       {"warning manifest.json"}, "warning manifest.json", "(not read: Chromium uses "},
      {"broken per-user manifest before a sound system-wide one",
       [](DoctorTest& t) {
         // The set holds the error for the broken file, but the line checked is an "ok" one: the
         // sound system-wide manifest is reported as shadowed, as Chromium does not go on to it
         // when the per-user file is there and broken.
         put(t.chromiumManifest(), "not json");
         put(t.root + "/etc/chromium/native-messaging-hosts/" + kHost + ".json", manifest().dump());
       },
       {"error manifest.json"}, "ok manifest.exists", "is shadowed by it"},
      {"per-user manifest that is a link to nothing before a sound system-wide one",
       [](DoctorTest& t) {
         fs::remove(t.chromiumManifest());
         // A link whose target is missing counts as no file, unlike a file with bad contents.
         // Chromium reads on and finds the system-wide manifest, so this is a warning where the
         // row above has an error.
         fs::create_symlink(t.tmp / "gone.json", t.chromiumManifest());
         put(t.root + "/etc/chromium/native-messaging-hosts/" + kHost + ".json", manifest().dump());
       },
       {"warning manifest.exists"}, "warning manifest.exists", "which does not exist: Chromium reads on as if there were no file, to "},
      {"per-user manifest that is a link to nothing, and no other", [](DoctorTest& t) {
         fs::remove(t.chromiumManifest());
         // The same link without a manifest behind it: the warning for the link stays, and the
         // error for the unregistered browser is added because --browser names Chromium.
         fs::create_symlink(t.tmp / "gone.json", t.chromiumManifest());
       },
       {"warning manifest.exists", "error manifest.exists"}, "error manifest.exists", "not registered",
       {"--browser", "chromium"}},
      {"a per-user manifest folder that its owner cannot search",
       [](DoctorTest& t) { fs::permissions(fs::path(t.chromiumManifest()).parent_path(), fs::perms::none); },
       {"error manifest.exists"}, "error manifest.exists",
       "NativeMessagingHosts: cannot be searched (mode 0000): whether com.orvex.tab_bridge.json lies under it cannot be "
       "told, and the browser cannot read a manifest there either; fix: chmod u+rwx " +
           home + "/.config/chromium/NativeMessagingHosts",
       {"--browser", "chromium"}, false, true},
      {"a relative XDG_CONFIG_HOME", [](DoctorTest& t) { t.env["XDG_CONFIG_HOME"] = "cfg"; },
       {"warning browser.config_home", "warning manifest.exists"}, "warning browser.config_home",
       "\"cfg\" is a relative path, which browsers take from their own working directory: the folders they read "
       "depend on where they are started; from doctor's working directory it is " +
           (fs::current_path() / "cfg").native()},
      {"per-user manifest only: runs with a profile of their own do not read it", [](DoctorTest&) {}, {},
       "note manifest.headless", "started headless without --user-data-dir, or by an automation tool"},
      {"a profile folder", [](DoctorTest& t) { put(t.tmp / "profile/NativeMessagingHosts/" + kHost + ".json", manifest().dump()); },
       {}, "", "", {"--browser", "chromium", "--user-data-dir", "<tmp>/profile"}},
      {"a profile folder without the manifest", [](DoctorTest& t) {
         // The row above put a manifest into this same folder. Removing it here makes the row
         // independent of what cleanSetUp clears.
         fs::remove_all(t.tmp / "profile");
         fs::create_directories(t.tmp / "profile");
       },
       {"error manifest.exists"}, "error manifest.exists", "/profile/NativeMessagingHosts",
       {"--browser", "chromium", "--user-data-dir", "<tmp>/profile"}},
      {"a profile folder without the manifest: the fix names the extension and the folder", [](DoctorTest& t) {
         fs::remove_all(t.tmp / "profile");
         fs::create_directories(t.tmp / "profile");
       },
       {"error manifest.exists"}, "error manifest.exists",
       "fix: " + kCtl + " register --chromium-id abcdefghijklmnopabcdefghijklmnop --browser Chromium --user-data-dir " +
           (tmp / "profile"),
       {"--browser", "chromium", "--user-data-dir", "<tmp>/profile", "--extension-id", "abcdefghijklmnopabcdefghijklmnop"}},
      // Where a browser reads besides its own folders, as its maker's source says.
      {"Vivaldi served by a manifest registered for Chrome",
       [](DoctorTest& t) {
         t.installProgram("vivaldi");
         // Chrome itself is not installed in this row. The manifest must count for Vivaldi all the
         // same, since it is the folder that matters and not the browser it is named after.
         put(t.home + "/.config/google-chrome/NativeMessagingHosts/" + kHost + ".json", manifest().dump());
       },
       {}, "ok manifest.folder", "Chrome's folder, which Vivaldi reads after its own: a manifest registered for Chrome serves Vivaldi too",
       {"--browser", "vivaldi"}},
      {"Vivaldi under XDG_CONFIG_HOME served by Chrome's manifest in ~/.config, which that variable does not move",
       [](DoctorTest& t) {
         t.installProgram("vivaldi");
         t.env["XDG_CONFIG_HOME"] = t.tmp / "xdg";
         // Stays under ~/.config although XDG_CONFIG_HOME now points elsewhere. If doctor moved
         // Chrome's folder along with the variable, it would look under tmp/xdg and miss this
         // file.
         put(t.home + "/.config/google-chrome/NativeMessagingHosts/" + kHost + ".json", manifest().dump());
       },
       {}, "ok manifest.folder", home + "/.config/google-chrome/NativeMessagingHosts/com.orvex.tab_bridge.json: Chrome's folder",
       {"--browser", "vivaldi"}},
      {"Vivaldi with a manifest in Chrome's system-wide folder only, which its sources do not settle",
       [](DoctorTest& t) {
         t.installProgram("vivaldi");
         // One of the two system-wide folders has the manifest, so whether it works depends on
         // which folder the browser reads, hence a warning. The next row fills both, and the doubt
         // no longer matters.
         put(t.root + "/etc/opt/chrome/native-messaging-hosts/" + kHost + ".json", manifest().dump());
       },
       {"warning manifest.folder"}, "warning manifest.folder",
       "not settled: Vivaldi's sources disagree on which of " + root + "/etc/opt/chrome/native-messaging-hosts or " + root +
           "/etc/chromium/native-messaging-hosts it reads; none in " + root + "/etc/chromium/native-messaging-hosts",
       {"--browser", "vivaldi"}},
      {"Vivaldi with a manifest in both system-wide folders its sources name",
       [](DoctorTest& t) {
         t.installProgram("vivaldi");
         put(t.root + "/etc/opt/chrome/native-messaging-hosts/" + kHost + ".json", manifest().dump());
         put(t.root + "/etc/chromium/native-messaging-hosts/" + kHost + ".json", manifest().dump());
       },
       {}, "ok manifest.folder", "a manifest in each serves it either way", {"--browser", "vivaldi"}},
      {"Waterfox with Mozilla's per-user manifest alone, which only its older releases read",
       [](DoctorTest& t) { t.installProgram("waterfox"); }, {"warning manifest.folder"}, "warning manifest.folder",
       "only older releases of Waterfox read this folder; current ones read " + home + "/.waterfox/native-messaging-hosts or",
       {"--browser", "waterfox"}},
      {"Waterfox with its own manifest and Mozilla's",
       [](DoctorTest& t) {
         t.installProgram("waterfox");
         // copy_file does not create folders. The copy is of Firefox's manifest because the
         // browser belongs to that family and needs allowed_extensions.
         fs::create_directories(t.home + "/.waterfox/native-messaging-hosts");
         fs::copy_file(t.firefoxManifest(), t.home + "/.waterfox/native-messaging-hosts/" + kHost + ".json");
       },
       {}, "ok manifest.folder", "read by older releases of Waterfox only; current ones read " + home + "/.waterfox/",
       {"--browser", "waterfox"}},
      {"Zen counted as installed by its profile folder",
       [](DoctorTest& t) { fs::create_directories(t.home + "/.zen"); }, {}, "ok browser.installed",
       "its configuration folder exists: " + home + "/.zen", {"--browser", "zen"}},
      // A Firefox build reads one of /usr/lib/mozilla and /usr/lib64/mozilla, not both in turn.
      {"Firefox with a broken manifest in /usr/lib/mozilla and a sound one in /usr/lib64/mozilla",
       [](DoctorTest& t) {
         // The order matters: the sound text is read from the per-user manifest, which the last
         // statement removes. It has to go, because Firefox would use it before looking into the
         // system folders.
         put(t.root + "/usr/lib64/mozilla/native-messaging-hosts/" + kHost + ".json", *readFile(t.firefoxManifest()));
         put(t.root + "/usr/lib/mozilla/native-messaging-hosts/" + kHost + ".json", "{ not json");
         fs::remove(t.firefoxManifest());
       },
       {"warning manifest.json"}, "warning manifest.json",
       "(Firefox reads one of " + root + "/usr/lib/mozilla/native-messaging-hosts and " + root +
           "/usr/lib64/mozilla/native-messaging-hosts, whichever its build chose; this one only when it reads " + root +
           "/usr/lib/mozilla/native-messaging-hosts)"},
      {"Firefox with a sound manifest in /usr/lib/mozilla and a broken one in /usr/lib64/mozilla",
       [](DoctorTest& t) {
         // The row above with the folders swapped. Both expect a warning that names the broken
         // file's folder, which shows that doctor prefers neither of the two.
         put(t.root + "/usr/lib/mozilla/native-messaging-hosts/" + kHost + ".json", *readFile(t.firefoxManifest()));
         put(t.root + "/usr/lib64/mozilla/native-messaging-hosts/" + kHost + ".json", "{ not json");
         fs::remove(t.firefoxManifest());
       },
       {"warning manifest.json"}, "warning manifest.json",
       "(Firefox reads one of " + root + "/usr/lib64/mozilla/native-messaging-hosts and " + root +
           "/usr/lib/mozilla/native-messaging-hosts, whichever its build chose; this one only when it reads " + root +
           "/usr/lib64/mozilla/native-messaging-hosts)"},
      // Chromium's managed policies.
      {"user-level hosts off by policy",
       [](DoctorTest& t) { t.policy("{\"NativeMessagingUserLevelHosts\": false}"); },
       {"error policy.user_level"}, "error policy.user_level", "NativeMessagingUserLevelHosts is false"},
      {"user-level hosts off by policy, a system-wide manifest as well",
       [](DoctorTest& t) {
         t.policy("{\"NativeMessagingUserLevelHosts\": false}");
         // The policy rules out manifests in the user's own folder and not system-wide ones, so
         // with this file the host still works and the finding falls from error to warning.
         put(t.root + "/etc/chromium/native-messaging-hosts/" + kHost + ".json", manifest().dump());
       },
       {"warning policy.user_level"}, "warning policy.user_level", "and reads "},
      {"every host blocked by policy", [](DoctorTest& t) { t.policy("{\"NativeMessagingBlocklist\": [\"*\"]}"); },
       {"error policy.blocklist"}, "error policy.blocklist",
       "\"Access to the native messaging host was disabled by the system administrator.\""},
      {"the host blocked by policy",
       [](DoctorTest& t) { t.policy("{\"NativeMessagingBlocklist\": [\"com.orvex.tab_bridge\"]}"); },
       {"error policy.blocklist"}, "error policy.blocklist", "lists \"com.orvex.tab_bridge\""},
      {"every host blocked by policy but this one",
       [](DoctorTest& t) {
         // The exception wins over the wildcard: the host is named in the allowlist, so "*" in the
         // blocklist does not stop it.
         t.policy("{\"NativeMessagingBlocklist\": [\"*\"], \"NativeMessagingAllowlist\": [\"com.orvex.tab_bridge\"]}");
       },
       {}, "ok policy.blocklist", "NativeMessagingAllowlist lists it"},
      // Thorium does not move Chromium's policy folder.
      {"Thorium's host blocked in Chromium's policy folder",
       [](DoctorTest& t) {
         t.installProgram("thorium-browser");
         // The manifest lies in Thorium's own folder and the policy in Chromium's. An error for
         // Thorium shows that doctor looks for the two in different places.
         put(t.home + "/.config/thorium/NativeMessagingHosts/" + kHost + ".json", manifest().dump());
         t.policy("{\"NativeMessagingBlocklist\": [\"*\"]}");
       },
       {"error policy.blocklist"}, "error policy.blocklist", "Thorium refuses the host with", {"--browser", "thorium"}},
      {"a policy file that is no JSON", [](DoctorTest& t) { t.policy("{"); }, {"warning policy.json"},
       "warning policy.json", "Chromium ignores this policy file"},
      {"a policy file of 2 GiB, sparse", [](DoctorTest& t) { sparse(t.policies() + "/policy.json", "{}", 2ull << 30); },
       {"warning policy.json"}, "warning policy.json",
       "2147483648 bytes, over the 8 MiB that doctor reads of a policy file: doctor cannot tell what it sets"},
      // Policy files as Chromium reads them: whatever their names, with comments and
      // trailing commas, a later file's policy over an earlier one's.
      {"the host blocked in a policy file without an extension",
       [](DoctorTest& t) { put(t.policies() + "/block", "{\"NativeMessagingBlocklist\": [\"*\"]}"); },
       {"error policy.blocklist"}, "error policy.blocklist", "/policies/managed/block: NativeMessagingBlocklist"},
      {"the host blocked in a hidden policy file",
       [](DoctorTest& t) { put(t.policies() + "/.block.json", "{\"NativeMessagingBlocklist\": [\"*\"]}"); },
       {"error policy.blocklist"}, "error policy.blocklist", "/policies/managed/.block.json: NativeMessagingBlocklist"},
      {"the host blocked in a policy file with comments and a trailing comma",
       [](DoctorTest& t) {
         // Strict JSON allows neither the comments nor the comma after "*". The block must be
         // found nevertheless, or doctor would call a file ignored that Chromium obeys.
         t.policy("// managed by the administrator\n{\n  /* every host */ \"NativeMessagingBlocklist\": [\"*\",],\n}\n");
       },
       {"error policy.blocklist"}, "error policy.blocklist", "lists \"*\" (every host)"},
      {"a comment marker inside a string is no comment",
       [](DoctorTest& t) { t.policy("{\"NativeMessagingBlocklist\": [\"//\", \"com.orvex.tab_bridge\"]}"); },
       {"error policy.blocklist"}, "error policy.blocklist", "lists \"com.orvex.tab_bridge\""},
      {"an escaped quote before a comment marker inside a string",
       [](DoctorTest& t) { t.policy(R"({"NativeMessagingBlocklist":["a\"//b","com.orvex.tab_bridge"]})"); },
       {"error policy.blocklist"}, "error policy.blocklist", "lists \"com.orvex.tab_bridge\""},
      {"every host blocked in one policy file, this one allowed in a later one",
       [](DoctorTest& t) {
         // Two files that set different policies add up: the blocklist comes from a.json and the
         // allowlist from b.json, with the same result as when one file holds both.
         put(t.policies() + "/a.json", "{\"NativeMessagingBlocklist\": [\"*\"]}");
         put(t.policies() + "/b.json", "{\"NativeMessagingAllowlist\": [\"com.orvex.tab_bridge\"]}");
       },
       {}, "ok policy.blocklist", "NativeMessagingAllowlist lists it"},
      {"every host blocked in one policy file, an empty blocklist in a later one",
       [](DoctorTest& t) {
         // Two files that set the same policy do not add up: the list in b.json replaces the one
         // in a.json. Merging them would leave "*" in force, and the host would wrongly be
         // reported as blocked.
         put(t.policies() + "/a.json", "{\"NativeMessagingBlocklist\": [\"*\"]}");
         put(t.policies() + "/b.json", "{\"NativeMessagingBlocklist\": []}");
       },
       {}, "ok policy.blocklist", "/b.json: NativeMessagingBlocklist does not block"},
      {"user-level hosts off in one policy file, on in a later one",
       [](DoctorTest& t) {
         put(t.policies() + "/a.json", "{\"NativeMessagingUserLevelHosts\": false}");
         put(t.policies() + "/b.json", "{\"NativeMessagingUserLevelHosts\": true}");
       },
       {}, "", ""},
      {"policy files read in sorted order where the folder lists them in another",
       [](DoctorTest& t) {
         // z.json comes last in sorted order and holds the empty list, so the host is allowed only
         // if the names are sorted. A failing ASSERT_TRUE leaves just this lambda; the row then
         // still runs, with the failure recorded.
         ASSERT_TRUE(writeFilesListedOutOfOrder(t.policies(), "z.json", "{\"NativeMessagingBlocklist\": []}",
                                                "{\"NativeMessagingBlocklist\": [\"*\"]}"));
       },
       {}, "ok policy.blocklist", "/z.json: NativeMessagingBlocklist does not block"},
      {"the host blocked, no manifest anywhere: the policy is the cause",
       [](DoctorTest& t) {
         fs::remove(t.chromiumManifest());
         t.policy("{\"NativeMessagingBlocklist\": [\"com.orvex.tab_bridge\"]}");
       },
       {"error policy.blocklist", "warning manifest.exists"}, "warning manifest.exists",
       "once the policy allows the host", {"--browser", "chromium"}},
      {"the host blocked for a browser that has no manifest, beside a working Firefox",
       [](DoctorTest& t) {
         // The same change as in the row above, but without --browser. Chromium is then not the
         // browser asked about, and Firefox still works, so the policy's finding is a warning here
         // and an error there.
         fs::remove(t.chromiumManifest());
         t.policy("{\"NativeMessagingBlocklist\": [\"com.orvex.tab_bridge\"]}");
       },
       {"warning policy.blocklist", "warning manifest.exists"}, "warning policy.blocklist",
       "refuses the host with \"Access to the native messaging host was disabled by the system administrator.\""},
      // Firefox's rules: its schema, and its move past a manifest it cannot use.
      {"Firefox manifest without description",
       [](DoctorTest& t) { t.editFirefoxManifest([](json& m) { m.erase("description"); }); },
       {"error manifest.description"}, "error manifest.description", "Firefox refuses the manifest"},
      {"Firefox manifest with an empty description, which its schema takes",
       [](DoctorTest& t) { t.editFirefoxManifest([](json& m) { m["description"] = ""; }); }, {}, "", ""},
      {"Firefox manifest with an empty allowed list",
       [](DoctorTest& t) { t.editFirefoxManifest([](json& m) { m["allowed_extensions"] = json::array(); }); },
       {"error manifest.allowed"}, "error manifest.allowed", "\"allowed_extensions\" is empty, which Firefox's schema refuses"},
      {"Firefox manifest with an unknown property",
       [](DoctorTest& t) { t.editFirefoxManifest([](json& m) { m["comment"] = "refused"; }); },
       {"error manifest.property"}, "error manifest.property", "refuses the unknown property comment"},
      {"Chromium key in a Firefox manifest",
       [](DoctorTest& t) {
         t.editFirefoxManifest([](json& m) {
           m.erase("allowed_extensions");
           m["allowed_origins"] = {kExtensionOrigin};
         });
       },
       {"error manifest.allowed"}, "error manifest.allowed", "Firefox reads only \"allowed_extensions\", so no extension"},
      {"Chromium key beside Firefox's",
       [](DoctorTest& t) { t.editFirefoxManifest([](json& m) { m["allowed_origins"] = {kExtensionOrigin}; }); },
       {"error manifest.allowed"}, "error manifest.allowed", "Firefox's schema refuses the manifest with it"},
      {"add-on ID with a character outside the schema's",
       [](DoctorTest& t) { t.editFirefoxManifest([](json& m) { m["allowed_extensions"] = {"a+b@example.org"}; }); },
       {"error manifest.allowed"}, "error manifest.allowed", "\"a+b@example.org\" is not a Firefox add-on ID"},
      {"GUID too short", [](DoctorTest& t) { t.editFirefoxManifest([](json& m) { m["allowed_extensions"] = {"{1234}"}; }); },
       {"error manifest.allowed"}, "error manifest.allowed", "\"{1234}\" is not a Firefox add-on ID"},
      {"add-on not allowed by Firefox's manifest", [](DoctorTest&) {}, {"error manifest.allowed"},
       "error manifest.allowed", "allows \"other@example.org\": it answers \"No such native application com.orvex.tab_bridge\"",
       {"--extension-id", "other@example.org"}},
      {"broken per-user Firefox manifest before a sound system-wide one",
       [](DoctorTest& t) {
         // Read before the last statement spoils the file. Firefox goes on to the system-wide
         // manifest after one it cannot parse, so this is a warning, whereas Chromium in the same
         // situation stays with the broken file and gives an error.
         json system = json::parse(*readFile(t.firefoxManifest()));
         put(t.root + "/usr/lib/mozilla/native-messaging-hosts/" + kHost + ".json", system.dump());
         put(t.firefoxManifest(), "{ not json");
       },
       {"warning manifest.json"}, "warning manifest.json", "(Firefox moves past this manifest and uses "},
      {"per-user Firefox manifest without the add-on before a system-wide one with it",
       [](DoctorTest& t) {
         json system = json::parse(*readFile(t.firefoxManifest()));
         // The add-on asked about is allowed system-wide and not by the per-user manifest. That
         // this gives no problem shows that Firefox's search goes on past a sound manifest too,
         // when the add-on is not in it.
         system["allowed_extensions"] = {"other@example.org"};
         put(t.root + "/usr/lib/mozilla/native-messaging-hosts/" + kHost + ".json", system.dump());
         t.editFirefoxManifest([](json& m) { m["allowed_extensions"] = {"tab-bridge@example.org"}; });
       },
       {}, "", "", {"--extension-id", "other@example.org"}},
      // Sandboxed browsers.
      // A Chromium-family Flatpak reads manifests only in its sandbox's folder, and
      // reaches the host through flatpak-spawn (register --flatpak-spawn).
      // Beside a configuration folder outside, it may not be the Chromium in use.
      {"Chromium as a Flatpak, registered only outside its sandbox",
       [](DoctorTest& t) {
         // Takes away the program alone: Chromium's configuration folder and its manifest outside
         // the sandbox remain, so the Flatpak may not be the copy in use and the finding stays a
         // warning.
         fs::remove(t.bin + "/chromium");
         t.flatpak("org.chromium.Chromium");
       },
       {"warning flatpak.manifest"}, "warning flatpak.manifest",
       "org.chromium.Chromium/config/chromium/NativeMessagingHosts/com.orvex.tab_bridge.json: (the Flatpak "
       "org.chromium.Chromium) not registered"},
      {"Chromium as a Snap alone",
       [](DoctorTest& t) {
         fs::remove(t.bin + "/chromium");
         fs::create_directories(t.root + "/snap/chromium");
       },
       {"error browser.sandboxed"}, "error browser.sandboxed",
       // Its launcher sets CHROME_CONFIG_HOME to the snap's common folder.
       "/home/snap/chromium/common/chromium/NativeMessagingHosts)"},
      {"Chromium as a Snap beside a regular one", [](DoctorTest& t) { fs::create_directories(t.home + "/snap/chromium"); },
       {"warning browser.sandboxed"}, "warning browser.sandboxed", "a Snap (chromium"},
      // A sandboxed browser without a manifest may be one the user does not use.
      {"an unused Brave as a Flatpak beside a working Firefox",
       [](DoctorTest& t) { t.flatpak("com.brave.Browser"); },
       {"warning flatpak.manifest"}, "warning flatpak.manifest", "(the Flatpak com.brave.Browser) not registered"},
      {"an unused Brave as a Flatpak, named",
       [](DoctorTest& t) { t.flatpak("com.brave.Browser"); },
       {"error flatpak.manifest", "error flatpak.session_helper", "error flatpak.permission"}, "error flatpak.manifest",
       "register --flatpak-spawn --browser Brave", {"--browser", "brave"}},
      {"a Brave Flatpak registered with --flatpak-spawn, the permission granted by the user's override",
       [](DoctorTest& t) {
         t.flatpak("com.brave.Browser");
         // The row above, with nothing but the Flatpak itself, lists three errors. This call
         // answers flatpak.session_helper, the manifest below flatpak.manifest, and the override
         // at the end flatpak.permission.
         t.flatpakSessionHelper();
         const std::string app = t.home + "/.var/app/com.brave.Browser";
         // The script the browser starts inside its sandbox. flatpak-spawn --host starts the real
         // host outside it, --watch-bus ends the host when the caller leaves the bus, and "$@"
         // passes on the browser's arguments. The host's path is in single quotes, so it must
         // contain none.
         put(app + "/tab-bridge/com.orvex.tab_bridge",
             "#!/bin/sh\n# Written by tab-bridge-ctl register --flatpak-spawn for com.brave.Browser:\nhost='" +
                 hostBinary() + "'\nexec /usr/bin/flatpak-spawn --host --watch-bus \"$host\" \"$@\"\n");
         fs::permissions(app + "/tab-bridge/com.orvex.tab_bridge", fs::perms(0755));
         json m = json::parse(*readFile(t.chromiumManifest()));
         // The manifest in the sandbox's folder names the script and not the host, since the host
         // itself cannot be started from inside.
         m["path"] = app + "/tab-bridge/com.orvex.tab_bridge";
         put(app + "/config/BraveSoftware/Brave-Browser/NativeMessagingHosts/com.orvex.tab_bridge.json", m.dump());
         put(t.home + "/.local/share/flatpak/overrides/com.brave.Browser",
             "[Session Bus Policy]\norg.freedesktop.Flatpak=talk\n");
       },
       {}, "note flatpak.permission", "(the Flatpak com.brave.Browser) grants talking to org.freedesktop.Flatpak"},
      {"the permission granted in the app's metadata, taken back by the user's global override",
       [](DoctorTest& t) {
         t.flatpak("com.brave.Browser", "[Session Bus Policy]\norg.freedesktop.Flatpak=talk\n");
         // The app's metadata grants the permission and the user's override for all apps takes it
         // back. Doctor has to apply the overrides after the metadata; reading the metadata alone
         // would miss the error.
         put(t.home + "/.local/share/flatpak/overrides/global", "[Session Bus Policy]\norg.freedesktop.Flatpak=none\n");
       },
       {"error flatpak.manifest", "error flatpak.session_helper", "error flatpak.permission"}, "error flatpak.permission",
       "fix: flatpak override --user '--talk-name=org.freedesktop.Flatpak' com.brave.Browser", {"--browser", "brave"}},
      // What an uninstalled Flatpak leaves behind is no installation.
      {"only a Chromium Flatpak's folder, and no Chromium manifest",
       [](DoctorTest& t) {
         fs::remove(t.bin + "/chromium");
         fs::remove(t.chromiumManifest());
         // Just the data folder, with no deployed app under flatpak/app. The expected line speaks
         // of plain Chromium, and no flatpak finding appears in the set.
         fs::create_directories(t.home + "/.var/app/org.chromium.Chromium");
       },
       {"warning manifest.exists"}, "warning manifest.exists", "Chromium: not registered"},
      {"Firefox as a Snap alone",
       [](DoctorTest& t) {
         fs::remove(t.bin + "/firefox");
         fs::create_directories(t.root + "/snap/firefox");
       },
       {}, "ok browser.sandboxed", "flatpak permission-remove webextensions com.orvex.tab_bridge"},
      {"Firefox 157 as a Flatpak with the proxy",
       [](DoctorTest& t) {
         t.firefoxFlatpak("157.0");
         t.nativeMessagingProxy(true);
       },
       {}, "ok browser.sandboxed", "Firefox 157.0 starts the host through the native-messaging proxy"},
      {"Firefox 156 as a Flatpak with the proxy",
       [](DoctorTest& t) {
         // The proxy is complete here, so the version is the one condition not met. Together with
         // the row for 157.0 this pins the limit: 156.0.1 falls short, 157.0 is enough.
         t.firefoxFlatpak("156.0.1");
         t.nativeMessagingProxy(true);
       },
       {"error browser.sandboxed"}, "error browser.sandboxed", "missing: Firefox 157 or later (this is 156.0.1)"},
      {"Firefox 158 as a Flatpak without the proxy", [](DoctorTest& t) { t.firefoxFlatpak("158.0"); },
       {"error browser.sandboxed"}, "error browser.sandboxed",
       "missing: the native-messaging proxy service (no D-Bus service file for org.freedesktop.NativeMessagingProxy"},
      {"Firefox as a Flatpak, the proxy's program gone",
       [](DoctorTest& t) {
         t.firefoxFlatpak("160.0");
         t.nativeMessagingProxy(false);
       },
       {"error browser.sandboxed"}, "error browser.sandboxed", "/usr/libexec/xdg-native-messaging-proxy, which is not there"},
      {"Firefox as a Flatpak whose application.ini has an empty Version",
       [](DoctorTest& t) {
         // A version that cannot be read is neither too old nor new enough, so doctor says what it
         // could not find out with a warning instead of an error.
         t.firefoxFlatpak("");
         t.nativeMessagingProxy(true);
       },
       {"warning browser.sandboxed"}, "warning browser.sandboxed",
       "a known Firefox version (the Version of " + root + "/var/lib/flatpak/app/org.mozilla.firefox/current/active/files/lib/firefox/application.ini" + " could not be read: \"\" is no version"},
      {"Firefox as a Flatpak whose application.ini has a Version too large for a number",
       [](DoctorTest& t) {
         // 99999999999 is larger than 4294967295, the most that 32 bits hold. Doctor must report
         // it as unreadable and not take it for a version of 157 or later.
         t.firefoxFlatpak("99999999999");
         t.nativeMessagingProxy(true);
       },
       {"warning browser.sandboxed"}, "warning browser.sandboxed",
       "could not be read: \"99999999999\" is no version doctor can read"},
      {"Firefox as a Flatpak whose application.ini is 1 GiB, sparse",
       [](DoctorTest& t) {
         t.firefoxFlatpak("160.0");
         t.nativeMessagingProxy(true);
         // The path goes through the links current and active to the real file. Its beginning is
         // still the sound text for 160.0, so the warning shows that the size decides before the
         // contents are looked at.
         fs::resize_file(t.root + "/var/lib/flatpak/app/org.mozilla.firefox/current/active/files/lib/firefox/application.ini", 1ull << 30);
       },
       {"warning browser.sandboxed"}, "warning browser.sandboxed",
       "could not be read: 1073741824 bytes, over the 65536 bytes that doctor reads of an application.ini"},
      {"the proxy's D-Bus service file of 1 GiB, sparse",
       [](DoctorTest& t) {
         t.firefoxFlatpak("160.0");
         t.nativeMessagingProxy(true);
         // Two findings come from one cause: a warning that the file was not read and an error
         // because, with the file unread, the proxy's service counts as missing.
         fs::resize_file(t.root + "/usr/share/dbus-1/services/org.freedesktop.NativeMessagingProxy.service", 1ull << 30);
       },
       {"error browser.sandboxed", "warning browser.sandboxed"}, "warning browser.sandboxed",
       "org.freedesktop.NativeMessagingProxy.service: 1073741824 bytes, over the 65536 bytes that doctor reads of a D-Bus "
       "service file: not read"},
      {"Firefox as a Flatpak of unknown version beside a regular one",
       [](DoctorTest& t) {
         t.nativeMessagingProxy(true);
         // The bare app folder holds no commit and no application.ini, so the version stays
         // unknown. The regular Firefox is still on PATH.
         fs::create_directories(t.home + "/.local/share/flatpak/app/org.mozilla.firefox");
       },
       {"warning browser.sandboxed"}, "warning browser.sandboxed", "a known Firefox version"},
      // What the host needs besides a manifest.
      {"libplist that cannot be loaded",
       [](DoctorTest& t) {
         // The loader looks through LD_LIBRARY_PATH before the system's folders, so it comes upon
         // this text file first and fails on it, even where a sound libplist is installed.
         put(t.tmp / "lib/libplist-2.0.so.3", "not a library");
         t.env["LD_LIBRARY_PATH"] = t.tmp / "lib";
       },
       {"warning host.plist"}, "warning host.plist", "cannot be loaded"},
      {"exchange directory not creatable",
       [](DoctorTest& t) { put(t.home + "/Library", "a file where a folder belongs"); },
       {"error exchange.directory"}, "error exchange.directory", "is not a folder"},
      {"~/Library a link to itself",
       [](DoctorTest& t) { fs::create_directory_symlink("Library", t.home + "/Library"); },
       {"error exchange.directory"}, "error exchange.directory", "Too many levels of symbolic links"},
      // Whoever can change a folder on the way can write the command files.
      {"exchange directory that every user can write",
       [](DoctorTest& t) {
         fs::create_directories(t.exchange());
         fs::permissions(t.exchange(), fs::perms::all);
       },
       {"error exchange.access"}, "error exchange.access", "every user can write it (mode 0777)"},
      {"a folder above it that every user can write",
       [](DoctorTest& t) {
         fs::create_directories(t.exchange());
         // The exchange directory itself keeps its mode; the fault lies two levels above. Whoever
         // can write ~/Library can rename the folder inside it and put another in its place, so
         // doctor must check the whole path.
         fs::permissions(t.home + "/Library", fs::perms::all);
       },
       {"error exchange.access"}, "error exchange.access", "chmod o-w"},
      {"a folder above it that another user owns",
       [](DoctorTest& t) {
         fs::create_directories(t.exchange());
         // The group is passed as -1, which tells chown to leave it alone. Changing the owner
         // takes root, hence needsRoot; the next cleanSetUp gives the folder back to root.
         ASSERT_EQ(chown((t.home + "/Library/Application Support").c_str(), 65534, static_cast<gid_t>(-1)), 0);
       },
       {"error exchange.access"}, "error exchange.access", "another user", {}, true},
      {"exchange directory that the other members of its group can write",
       [](DoctorTest& t) {
         fs::create_directories(t.exchange());
         // nobody's own group, where nobody is someone else.
         ASSERT_EQ(chown(t.exchange().c_str(), static_cast<uid_t>(-1), 65534), 0);
         fs::permissions(t.exchange(), fs::perms::group_write, fs::perm_options::add);
       },
       {"error exchange.access"}, "error exchange.access", "chmod g-w", {}, true},
      {"exchange directory writable by its group, which no account has",
       [](DoctorTest& t) {
         fs::create_directories(t.exchange());
         // The same mode as in the row above, but no account can use the group's right, so no
         // problem is expected. Doctor has to look at who is in the group and not at the bit
         // alone.
         ASSERT_EQ(chown(t.exchange().c_str(), static_cast<uid_t>(-1), groupOfNoAccount()), 0);
         fs::permissions(t.exchange(), fs::perms::group_write, fs::perm_options::add);
       },
       {}, "", "", {}, true},
      {"stale state file",
       [](DoctorTest& t) {
         fs::create_directories(t.exchange());
         // The number in the file's name is the process of the host that wrote it. That process
         // has ended, so the file counts as stale whatever it holds.
         put(t.exchange() + "/chromium-" + std::to_string(endedPid()) + ".json", "{}");
       },
       {"warning exchange.state"}, "warning exchange.state", "its host has ended"},
      {"command over 1 MiB",
       [](DoctorTest& t) {
         fs::create_directories(t.exchange());
         // Two quotes and 1048575 letters make 1048577 bytes, one more than 1 MiB. The text is a
         // valid JSON string, so its size is the one thing wrong with it.
         put(t.exchange() + "/chromium.cmd", "\"" + std::string(1024 * 1024 - 1, 'x') + "\"");
       },
       {"warning exchange.command"}, "warning exchange.command", "1048577 bytes, over the browsers' limit"},
      // The extensions installed in the profiles, which the browsers record.
      // One that asks for native messaging and names no host of ours may be another
      // program's (a password manager's): a note, never an ID the fix adds.
      {"an installed extension that the manifest does not allow, naming no host of ours",
       [&](DoctorTest& t) { t.chromiumProfileWith(otherId); }, {}, "note extension.installed",
       "asking for native messaging, but naming no host of tab-bridge's in its files: " + otherId},
      {"an installed extension that names the host and is not allowed: the browser refuses it",
       [&](DoctorTest& t) { t.chromiumProfileWith(otherId, {"nativeMessaging"}, "Default", true); },
       {"error manifest.allowed"}, "error manifest.allowed",
       "allows \"" + otherId + "\": it answers \"Access to the specified native messaging host is forbidden.\"; installed in " +
           home + "/.config/chromium/Default"},
      {"the fix adds the installed extension that names the host to those allowed",
       [&](DoctorTest& t) { t.chromiumProfileWith(otherId, {"nativeMessaging"}, "Default", true); },
       {"error manifest.allowed"}, "error manifest.allowed",
       "fix: " + kCtl + " register --chromium-id abcdefghijklmnopabcdefghijklmnop --chromium-id " + otherId +
           " --browser Chromium"},
      {"the installed extension is the one allowed",
       [](DoctorTest& t) { t.chromiumProfileWith("abcdefghijklmnopabcdefghijklmnop"); }, {}, "", ""},
      {"an installed extension that does not ask for native messaging",
       [&](DoctorTest& t) { t.chromiumProfileWith(otherId, {"storage"}); }, {}, "", ""},
      {"an extension not allowed in a second profile that Local State lists",
       [&](DoctorTest& t) {
         t.chromiumProfileWith("abcdefghijklmnopabcdefghijklmnop");
         // The first profile's extension is the one allowed, so the error can come only from
         // "Profile 1". Local State has to name both profiles, as the row below shows that one it
         // leaves out is not read.
         t.chromiumProfileWith(otherId, {"nativeMessaging"}, "Profile 1", true);
         put(t.home + "/.config/chromium/Local State",
             R"({"profile": {"info_cache": {"Default": {}, "Profile 1": {"name": "Work"}}}})");
       },
       {"error manifest.allowed"}, "error manifest.allowed", "installed in " + home + "/.config/chromium/Profile 1"},
      {"a profile not in Local State is not read",
       [&](DoctorTest& t) {
         t.chromiumProfileWith(otherId, {"nativeMessaging"}, "Profile 1");
         put(t.home + "/.config/chromium/Local State", R"({"profile": {"info_cache": {"Default": {}}}})");
       },
       {}, "", ""},
      {"Preferences that is no JSON",
       [](DoctorTest& t) { put(t.home + "/.config/chromium/Default/Preferences", "{\"extensions\": {"); }, {}, "", ""},
      {"the profile folder given: its extensions",
       [&](DoctorTest& t) {
         put(t.tmp / "profile/NativeMessagingHosts/" + kHost + ".json", manifest().dump());
         json preferences = {{"extensions",
                              {{"settings", {{otherId, {{"location", 8}, {"active_permissions", {{"api", {"nativeMessaging"}}}}}}}}}}};
         put(t.tmp / "profile/Default/Preferences", preferences.dump());
       },
       {}, "note extension.installed", "/profile/Default: no extension the manifest allows",
       {"--browser", "chromium", "--user-data-dir", "<tmp>/profile"}},
      {"an installed Firefox add-on that the manifest does not allow, naming no host of ours",
       [](DoctorTest& t) { t.firefoxProfileWith("other@example.org"); }, {}, "note extension.installed",
       "a1b2c3.default-esr: no extension the manifest allows"},
      {"an installed Firefox add-on that names the host and is not allowed",
       [](DoctorTest& t) { t.firefoxProfileWith("other@example.org", true, true); }, {"error manifest.allowed"},
       "error manifest.allowed",
       "allows \"other@example.org\": it answers \"No such native application com.orvex.tab_bridge\"; installed in " +
           home + "/.mozilla/firefox/a1b2c3.default-esr"},
      {"the installed Firefox add-on is the one allowed", [](DoctorTest& t) { t.firefoxProfileWith("tab-bridge@example.org"); },
       {}, "", ""},
      {"an inactive Firefox add-on", [](DoctorTest& t) { t.firefoxProfileWith("other@example.org", false); }, {}, "", ""},
      {"not registered: the fix names the installed extension",
       [&](DoctorTest& t) {
         fs::remove(t.chromiumManifest());
         // No manifest is there to say which extension is meant, and no option names one. The ID
         // in the printed fix can only come from the profile, and doctor takes it because the
         // extension's files name this host.
         t.chromiumProfileWith(otherId, {"nativeMessaging"}, "Default", true);
       },
       {"error manifest.exists"}, "error manifest.exists", "fix: " + kCtl + " register --chromium-id " + otherId,
       {"--browser", "chromium"}},
      {"command not JSON",
       [](DoctorTest& t) {
         fs::create_directories(t.exchange());
         // The word probe lacks its quotes, so the file looks much like a command but does not
         // parse.
         put(t.exchange() + "/chromium.cmd", "{\"type\": probe}");
       },
       {"warning exchange.command"}, "warning exchange.command", "not JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setUp);
    // Rows that need chown to another account are left out without a message when the tests do not
    // run as root; the rest of the table still runs.
    if (c.needsRoot && geteuid() != 0) continue;
    cleanSetUp();
    c.change(*this);
    std::vector<std::string> args;
    for (const std::string& a : c.args) args.push_back(a == "<tmp>/profile" ? tmp / "profile" : a);

    // Modes do not hold root back, so when the tests run as root such a row hands doctor to an
    // ordinary account. Otherwise ordinaryAccountForRoot gives none, and the tests' own account
    // serves.
    Doctor d = doctor(args, c.asOrdinaryUser ? ordinaryAccountForRoot() : std::nullopt);
    // Compares complete sets: a finding too many fails the row just as a missing one does, so a
    // change in doctor that adds a warning shows up in every row it touches.
    EXPECT_EQ(problems(d.report), c.problems) << d.text;
    // Status 1 stands for at least one error. Warnings alone leave it at 0, so a row with
    // {"warning manifest.exists"} expects 0 and one that has an error beside it expects 1.
    const bool error = std::any_of(c.problems.begin(), c.problems.end(),
                                   [](const std::string& p) { return p.rfind("error ", 0) == 0; });
    EXPECT_EQ(d.status, error ? 1 : 0) << d.text;
    if (c.shown.empty()) continue;
    // One line per finding: level, check, subject, what was found, and for a problem the fix.
    const std::string level = c.shown.substr(0, c.shown.find(' ')), check = c.shown.substr(c.shown.find(' ') + 1);
    bool shown = false;
    std::size_t start = 0;
    while (start < d.text.size()) {
      std::size_t end = d.text.find('\n', start);
      std::string line = d.text.substr(start, end - start);
      start = end + 1;
      // The level stands at the start of a line and is padded with spaces, so the space after it
      // holds for levels of any length. Verdict lines begin with a browser's name and are passed
      // over here.
      if (line.rfind(level + " ", 0) != 0) continue;
      // One single line must have the level, the check and the text, and for a warning or an error
      // also a way out: a fix to run, or words on who can mend it. Finding the parts on different
      // lines does not count.
      shown = shown || (line.find(" " + check + " ") != std::string::npos && line.find(c.found) != std::string::npos &&
                        (level == "ok" || level == "note" || line.find("; fix: ") != std::string::npos ||
                         // No command mends it: the text says who can, or how.
                         line.find("administrator") != std::string::npos || line.find("(to mend: ") != std::string::npos ||
                         line.find("doctor knows no extension ID to allow") != std::string::npos));
    }
    EXPECT_TRUE(shown) << "no line \"" << c.shown << " ... " << c.found << " ...\" in:\n" << d.text;
  }
}

// A file far over its limit is reported from its size alone: doctor holds none of it.
TEST_F(DoctorTest, FilesOverTheirLimitAreReportedWithoutBeingRead) {
  sparse(chromiumManifest(), manifest().dump(), 1ull << 30);
  sparse(policies() + "/policy.json", "{}", 2ull << 30);
  firefoxFlatpak("160.0");
  nativeMessagingProxy(true);
  // The three files together claim 4 GiB, yet take almost no disk space. Each begins with sound
  // text, so nothing but its size can give it away.
  fs::resize_file(root + "/var/lib/flatpak/app/org.mozilla.firefox/current/active/files/lib/firefox/application.ini",
                  1ull << 30);
  Doctor d = doctor();
  EXPECT_EQ(d.status, 1) << d.text;
  EXPECT_EQ(problems(d.report),
            (std::set<std::string>{"error manifest.json", "warning policy.json", "warning browser.sandboxed"}))
      << d.text;
  rusage children{};
  // ru_maxrss is the peak of the largest child waited for so far, not a sum, and on Linux it is in
  // KiB. Children of tests that ran earlier in the same process count too. The limit of 64 * 1024
  // KiB is 64 MiB, far below the smallest of the large files.
  ASSERT_EQ(getrusage(RUSAGE_CHILDREN, &children), 0);
  // In KiB: no more than a small program's own.
  EXPECT_LT(children.ru_maxrss, 64 * 1024) << "doctor's peak resident memory, KiB";
}

// Each read limit at its edge: a file of exactly the limit is read, one byte more is not.
TEST_F(DoctorTest, EachReadLimitHoldsAtItsEdge) {
  // The text, then spaces (JSON) or a comment line (a service file) up to size bytes.
  const auto padded = [](std::string text, std::size_t size, bool ini) {
    // The "#" opens a comment line only because the service file's text ends in a newline. The
    // filler's length is worked out after it is added, so the total is exactly size. size must not
    // be below the text's length, or the unsigned subtraction would wrap round.
    if (ini) text += "#";
    // For "{}" and 8 << 20 this adds 8388606 spaces to the two characters. JSON allows white space
    // after the value, so a padded file is still valid and only its length is tested.
    return text + std::string(size - text.size(), ini ? 'x' : ' ');
  };
  const std::string service = root + "/usr/share/dbus-1/services/org.freedesktop.NativeMessagingProxy.service";
  struct Case {
    const char* what;
    std::function<void(DoctorTest&)> setUp;
    std::set<std::string> problems;
  };
  // The rows come in pairs, at the limit and one byte above it: 1 << 20 is 1048576, 8 << 20 is
  // 8388608 and 64 << 10 is 65536. Changing a limit in doctor means changing both rows of its pair
  // and the messages in the large table.
  const std::vector<Case> cases = {
      {"a manifest of 1 MiB",
       [&](DoctorTest& t) { put(t.chromiumManifest(), padded(manifest().dump(), 1 << 20, false)); }, {}},
      {"a manifest of 1 MiB and a byte",
       [&](DoctorTest& t) { put(t.chromiumManifest(), padded(manifest().dump(), (1 << 20) + 1, false)); },
       {"error manifest.json"}},
      {"a policy file of 8 MiB", [&](DoctorTest& t) { put(t.policies() + "/policy.json", padded("{}", 8 << 20, false)); },
       {}},
      {"a policy file of 8 MiB and a byte",
       [&](DoctorTest& t) { put(t.policies() + "/policy.json", padded("{}", (8 << 20) + 1, false)); },
       {"warning policy.json"}},
      {"a D-Bus service file of 64 KiB",
       [&](DoctorTest& t) {
         t.firefoxFlatpak("160.0");
         t.nativeMessagingProxy(true);
         // Pads the file that nativeMessagingProxy has just written, so that call has to come
         // first; without it there would be nothing to read.
         put(service, padded(*readFile(service), 64 << 10, true));
       },
       {}},
      {"a D-Bus service file of 64 KiB and a byte",
       [&](DoctorTest& t) {
         t.firefoxFlatpak("160.0");
         t.nativeMessagingProxy(true);
         put(service, padded(*readFile(service), (64 << 10) + 1, true));
       },
       {"warning browser.sandboxed", "error browser.sandboxed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cleanSetUp();
    c.setUp(*this);
    Doctor d = doctor();
    EXPECT_EQ(problems(d.report), c.problems) << d.text;
  }
}

// Every file and link under dir, with its bytes or where it leads.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  // Keyed by path, so comparing two snapshots shows files that were added or removed as well as
  // changed ones. For a folder only its presence is recorded, not its mode or times.
  std::map<std::string, std::string> seen;
  std::error_code ec;
  // By default this iterator does not go into folders behind links, so a link that leads to itself
  // or out of dir causes no endless walk.
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::path& p = it->path();
    // symlink_status looks at the link itself. With status a dangling link would count as a
    // missing file, and a good one as what it leads to, and a link turned into a plain copy would
    // go unnoticed.
    if (fs::is_symlink(it->symlink_status())) {
      seen[p] = "-> " + fs::read_symlink(p).native();
    } else if (fs::is_regular_file(it->symlink_status())) {
      // The mode is part of the value, so a chmod shows up even when the bytes stay the same; it
      // is written in decimal, so 0600 reads as 384. A file that cannot be read counts as empty
      // instead of stopping the walk.
      seen[p] = readFile(p).value_or("") + " mode " + std::to_string(static_cast<int>(fs::status(p).permissions()));
    } else {
      seen[p] = "folder";
    }
  }
  return seen;
}

// The fix doctor prints, pasted as it stands into /bin/sh in the same environment (the
// build's tab-bridge-ctl is not on PATH), takes the finding away; doctor --fix takes it
// away as well, and --fix --dry-run changes nothing. What doctor must not change stays.
TEST_F(DoctorTest, EachPrintedFixWorksPastedAndWithFix) {
  // finding selects the printed fix and is also what must be gone afterwards. The fix itself is
  // compared in part only, because paths and further options may follow.
  struct Case {
    const char* setUp;
    std::function<void(DoctorTest&)> change;
    std::string finding;  // "level check" of the finding the fix is for
    std::string fix;      // part of the fix as printed
    std::vector<std::string> args = {};
  };
  const std::string otherId = "ponmlkjihgfedcbaponmlkjihgfedcba";
  const std::vector<Case> cases = {
      {"~/.mozilla a link to a folder that does not exist",
       [](DoctorTest& t) {
         fs::remove_all(t.home + "/.mozilla");
         fs::remove_all(t.tmp / "gone");
         // The target's parent folder is missing as well, so the link leads nowhere and no folder
         // can be created through it. That is why the expected fix begins with mkdir -p on the
         // target.
         fs::create_directory_symlink(t.tmp / "gone/mozilla", t.home + "/.mozilla");
       },
       "error manifest.exists", "mkdir -p " + (tmp / "gone/mozilla") + " && " + kCtl + " register --firefox-id",
       {"--browser", "firefox", "--extension-id", "tab-bridge@example.org"}},
      {"a manifest with a trailing comma",
       [](DoctorTest& t) {
         std::string text = manifest().dump(2);
         // Cuts the text off before its last brace and closes it again after a comma, which leaves
         // a manifest that a person can read but a strict parser refuses.
         put(t.chromiumManifest(), text.substr(0, text.rfind('}')) + ",}\n");
       },
       // register replaces a manifest of ours that is not valid JSON unasked: no --replace.
       "error manifest.json", "register --chromium-id abcdefghijklmnopabcdefghijklmnop --browser Chromium",
       {"--extension-id", "abcdefghijklmnopabcdefghijklmnop"}},
      {"the host moved away",
       [](DoctorTest& t) { t.editChromiumManifest([&](json& m) { m["path"] = t.tmp / "moved/tab-bridge"; }); },
       // register replaces a manifest whose program is gone unasked: no --replace.
       "error manifest.path", "register --chromium-id abcdefghijklmnopabcdefghijklmnop --browser Chromium"},
      {"the host not executable",
       [](DoctorTest& t) {
         // change runs twice for a row, before the pasted fix and before --fix, and copy_file
         // throws when its target exists. Removing the folder first also brings back a copy
         // without the execute bit that chmod +x gave the first one.
         fs::remove_all(t.tmp / "plain");
         fs::create_directories(t.tmp / "plain");
         fs::copy_file(hostBinary(), t.tmp / "plain/tab-bridge");
         fs::permissions(t.tmp / "plain/tab-bridge", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
         t.editChromiumManifest([&](json& m) { m["path"] = t.tmp / "plain/tab-bridge"; });
       },
       "error manifest.path", "chmod +x " + (tmp / "plain/tab-bridge")},
      {"the manifest's name not the file's",
       [](DoctorTest& t) { t.editChromiumManifest([](json& m) { m["name"] = "com.orvex.other"; }); }, "error manifest.name",
       "register --chromium-id abcdefghijklmnopabcdefghijklmnop --browser Chromium"},
      {"another extension named: added to the one allowed", [](DoctorTest&) {}, "error manifest.allowed",
       "register --chromium-id abcdefghijklmnopabcdefghijklmnop --chromium-id " + otherId, {"--extension-id", otherId}},
      {"Chromium not registered, the extension named", [](DoctorTest& t) { fs::remove(t.chromiumManifest()); },
       "error manifest.exists", "register --chromium-id abcdefghijklmnopabcdefghijklmnop --browser Chromium",
       {"--browser", "chromium", "--extension-id", "abcdefghijklmnopabcdefghijklmnop"}},
      {"Chromium not registered, the extension installed",
       [&](DoctorTest& t) {
         fs::remove(t.chromiumManifest());
         t.chromiumProfileWith(otherId, {"nativeMessaging"}, "Default", true);
       },
       "error manifest.exists", "register --chromium-id " + otherId + " --browser Chromium", {"--browser", "chromium"}},
      {"an installed extension that names the host and is not allowed",
       [&](DoctorTest& t) { t.chromiumProfileWith(otherId, {"nativeMessaging"}, "Default", true); },
       "error manifest.allowed", "--chromium-id " + otherId},
      {"an installed Firefox add-on that names the host and is not allowed",
       [](DoctorTest& t) { t.firefoxProfileWith("other@example.org", true, true); }, "error manifest.allowed",
       "register --firefox-id tab-bridge@example.org --firefox-id other@example.org --browser Firefox"},
      {"a profile folder without the manifest",
       [](DoctorTest& t) {
         fs::remove_all(t.tmp / "profile");
         fs::create_directories(t.tmp / "profile");
       },
       "error manifest.exists", "--browser Chromium --user-data-dir " + (tmp / "profile"),
       {"--browser", "chromium", "--user-data-dir", "<tmp>/profile", "--extension-id", "abcdefghijklmnopabcdefghijklmnop"}},
  };
  auto has = [](const json& report, const std::string& finding) { return problems(report).count(finding) > 0; };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setUp);
    std::vector<std::string> args;
    for (const std::string& a : c.args) args.push_back(a == "<tmp>/profile" ? tmp / "profile" : a);
    cleanSetUp();
    c.change(*this);
    Doctor before = doctor(args);
    // Makes sure the finding is there before its absence is tested below. Without this, a row
    // whose change no longer breaks anything would pass.
    ASSERT_TRUE(has(before.report, c.finding)) << before.text;
    std::string fix;
    for (const json& f : before.report["findings"]) {
      // If several findings have the same level and check, the last one's fix is used. A row
      // should therefore produce its finding once.
      if (f["level"].get<std::string>() + " " + f["check"].get<std::string>() == c.finding) fix = f["fix"];
    }
    EXPECT_NE(fix.find(c.fix), std::string::npos) << fix;

    // Pasted, where the shell finds mkdir and chmod but no tab-bridge-ctl.
    std::map<std::string, std::string> shellEnv = env;
    // The fake browsers' folder comes first, so that doctor and register see the same browsers as
    // before; the system's folders supply mkdir and chmod.
    shellEnv["PATH"] = bin + ":/usr/bin:/bin";
    PeerRun shell("/bin/sh", {"-c", fix}, shellEnv);
    EXPECT_EQ(shell.finish(), 0) << fix << "\n" << shell.errors();
    Doctor pasted = doctor(args);
    EXPECT_FALSE(has(pasted.report, c.finding)) << "after " << fix << ":\n" << pasted.text;
    // Stricter than the line above: no other error may be left either, so a fix that trades one
    // error for another fails.
    EXPECT_EQ(pasted.status, 0) << pasted.text;

    // --fix --dry-run, then --fix.
    cleanSetUp();
    // The pasted fix has mended the set-up, so it is built and broken again; otherwise --fix would
    // find nothing to do.
    c.change(*this);
    const auto untouched = snapshot(tmp.path());
    std::vector<std::string> fixArgs = {"doctor", "--system-root", root, "--fix", "--dry-run"};
    fixArgs.insert(fixArgs.end(), args.begin(), args.end());
    PeerRun dryRun(TAB_BRIDGE_CTL_BINARY, fixArgs, env);
    dryRun.finish();
    std::string said;
    for (const std::string& line : dryRun.lines()) said += line + "\n";
    EXPECT_NE(said.find("would run: "), std::string::npos) << said;
    // No step is foretold to fail for what an earlier step of the same fix mends.
    EXPECT_EQ(said.find("it would fail"), std::string::npos) << said;
    // Covers the whole test folder, home and system root included. The exit status of the dry run
    // is not checked, as the fault is still there.
    EXPECT_EQ(snapshot(tmp.path()), untouched) << "--dry-run changed something:\n" << said;

    // The option was put into the list just above, so find succeeds; erasing end() would be
    // undefined. The real run thus differs from the dry one in this option alone.
    fixArgs.erase(std::find(fixArgs.begin(), fixArgs.end(), "--dry-run"));
    PeerRun fixing(TAB_BRIDGE_CTL_BINARY, fixArgs, env);
    const int status = fixing.finish();
    said.clear();
    for (const std::string& line : fixing.lines()) said += line + "\n";
    EXPECT_EQ(status, 0) << said << fixing.errors();
    EXPECT_NE(said.find("changed: "), std::string::npos) << said;
    const std::size_t again = said.find("checking again:");
    EXPECT_NE(again, std::string::npos) << said;
    const std::string level = c.finding.substr(0, c.finding.find(' '));
    // Builds the start of a finding's line as doctor prints it, with the level padded to eight
    // columns: "error" gets three spaces and "warning" one. The newline in front ties the match to
    // the start of a line.
    const std::string line = "\n" + level + std::string(8 - level.size(), ' ') + c.finding.substr(level.size() + 1) + " ";
    // Searches from "checking again:" on, because the finding may well stand in the first report,
    // before anything was changed.
    EXPECT_EQ(said.find(line, again), std::string::npos) << said;
    Doctor fixed = doctor(args);
    EXPECT_FALSE(has(fixed.report, c.finding)) << "after --fix:\n" << said << "\nnow:\n" << fixed.text;
  }
}

// What doctor --fix must leave alone it leaves as it was: a manifest of another
// program's, a policy; the finding stays, with its printed fix, and so does the exit status.
TEST_F(DoctorTest, FixLeavesAloneWhatIsNotTabBridges) {
  struct Case {
    const char* setUp;
    std::function<void(DoctorTest&)> change;
    std::string finding;
  };
  const std::vector<Case> cases = {
      {"a manifest naming another program",
       [](DoctorTest& t) {
         std::string other = t.tmp / "other";
         put(other, "#!/bin/sh\necho other 1.0\n");
         fs::permissions(other, fs::perms::owner_all);
         t.editChromiumManifest([&](json& m) { m["path"] = other; });
       },
       "error manifest.path"},
      {"the host blocked by policy", [](DoctorTest& t) { t.policy("{\"NativeMessagingBlocklist\": [\"*\"]}"); },
       "error policy.blocklist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setUp);
    cleanSetUp();
    c.change(*this);
    // Taken after the row's change and compared after --fix, so it covers the files of the row
    // itself: the other program, its manifest and the policy.
    const auto untouched = snapshot(tmp.path());
    PeerRun fixing(TAB_BRIDGE_CTL_BINARY, {"doctor", "--system-root", root, "--fix"}, env);
    // The error remains, so the status must too. A status of 0 would tell a script that the set-up
    // had been mended.
    EXPECT_EQ(fixing.finish(), 1);
    std::string said;
    for (const std::string& line : fixing.lines()) said += line + "\n";
    EXPECT_EQ(said.find("changed: "), std::string::npos) << said;
    EXPECT_NE(said.find("checking again:"), std::string::npos) << said;
    EXPECT_EQ(snapshot(tmp.path()), untouched) << said;
    EXPECT_TRUE(problems(doctor().report).count(c.finding)) << said;
  }
}

// The boundaries of doctor's fixes, each where a careless rule would reach into another
// account's files or print a fix that a shell takes wrongly. Each runs doctor as an
// ordinary account (nobody, when the tests run as root), with a second account (daemon)
// owning what the row says.
TEST_F(DoctorTest, FixesStopAtTheBoundariesOfWhatIsTheUsers) {
  // Ends the test here, so the lines below can rely on being root: chown to other accounts works,
  // and ordinaryAccountForRoot has an account to give.
  if (geteuid() != 0) GTEST_SKIP() << "the rows give files to two other accounts";
  const Account user = *ordinaryAccountForRoot();
  constexpr uid_t kOther = 1;  // daemon
  struct Case {
    const char* setUp;
    std::function<void(DoctorTest&)> change;  // after the test's folder is the user's
    std::vector<std::string> args;
    // Takes both outputs, because some rows look at fields of a finding and others at the wording
    // of the printed text.
    std::function<void(const json& report, const std::string& text)> check;
  };
  // A finding without a command to offer has an empty "fix", so those are left out.
  auto fixesOf = [](const json& report) {
    std::vector<std::string> fixes;
    for (const json& f : report["findings"]) {
      if (!f["fix"].get<std::string>().empty()) fixes.push_back(f["fix"]);
    }
    return fixes;
  };
  // Holds also when there are no fixes at all. The rows that use it therefore check first that
  // their finding is there, so that an empty report does not pass for a careful one.
  auto noFixHas = [&](const json& report, const std::string& word) {
    for (const std::string& fix : fixesOf(report)) EXPECT_EQ(fix.find(word), std::string::npos) << fix;
  };
  const std::vector<Case> cases = {
      {"another account's manifest folder that cannot be searched keeps its sudo chown",
       [&](DoctorTest& t) {
         const std::string folder = fs::path(t.chromiumManifest()).parent_path();
         ASSERT_EQ(chown(folder.c_str(), kOther, static_cast<gid_t>(-1)), 0);
         // With mode 0700 and another owner, the user can neither search the folder nor change its
         // mode. The fix therefore has to take ownership with sudo before its chmod can work.
         fs::permissions(folder, fs::perms::owner_all);
       },
       {"--browser", "chromium"},
       [&](const json& report, const std::string& text) {
         const std::string folder = home + "/.config/chromium/NativeMessagingHosts";
         const passwd* pw = getpwuid(user.uid);
         ASSERT_NE(pw, nullptr);
         bool found = false;
         for (const json& f : report["findings"]) {
           if (f["check"] != "manifest.exists" || f["subject"] != folder) continue;
           found = true;
           // The whole command is compared and not a part of it, since the order counts: chmod
           // succeeds only once the folder is the user's.
           EXPECT_EQ(f["fix"], std::string("sudo chown ") + pw->pw_name + " " + folder + " && chmod u+rwx " + folder);
         }
         EXPECT_TRUE(found) << text;
       }},
      {"a folder that can be read but not searched is named with its mode",
       [](DoctorTest& t) { fs::permissions(fs::path(t.chromiumManifest()).parent_path(), fs::perms::owner_read | fs::perms::owner_write); },
       {"--browser", "chromium"},
       [&](const json&, const std::string& text) {
         EXPECT_NE(text.find(home + "/.config/chromium/NativeMessagingHosts: cannot be searched (mode 0600)"),
                   std::string::npos)
             << text;
       }},
      {"never chmod +x a host another account owns",
       [&](DoctorTest& t) {
         const std::string copy = t.tmp / "theirs/tab-bridge";
         fs::create_directories(t.tmp / "theirs");
         fs::copy_file(hostBinary(), copy);
         // Everybody may read the file and nobody may execute it, so the missing execute bit is
         // what doctor finds. Only the owner could add it, and that is the other account.
         fs::permissions(copy, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
         ASSERT_EQ(chown(copy.c_str(), kOther, static_cast<gid_t>(-1)), 0);
         t.editChromiumManifest([&](json& m) { m["path"] = copy; });
       },
       {"--browser", "chromium"},
       [&](const json& report, const std::string& text) {
         EXPECT_TRUE(problems(report).count("error manifest.path")) << text;
         noFixHas(report, "chmod");
       }},
      {"never mkdir behind a dangling link another account owns",
       [&](DoctorTest& t) {
         fs::remove_all(t.home + "/.mozilla");
         fs::create_directory_symlink(t.tmp / "gone/mozilla", t.home + "/.mozilla");
         // lchown changes the owner of the link itself. chown would follow the link and fail,
         // because its target does not exist.
         ASSERT_EQ(lchown((t.home + "/.mozilla").c_str(), kOther, static_cast<gid_t>(-1)), 0);
       },
       {"--browser", "firefox", "--extension-id", "tab-bridge@example.org"},
       [&](const json& report, const std::string& text) {
         EXPECT_TRUE(problems(report).count("error manifest.exists")) << text;
         noFixHas(report, "mkdir");
       }},
      {"never replace another program's manifest whose program answers as something else",
       [](DoctorTest& t) {
         const std::string other = t.tmp / "other";
         put(other, "#!/bin/sh\necho other 1.0\n");
         // The file is written by root after the folder was given to the user, so it is root's.
         // The user runs it by the bits for others, and a script has to be readable as well as
         // executable.
         fs::permissions(other, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
         t.editChromiumManifest([&](json& m) { m["path"] = other; });
       },
       {"--browser", "chromium", "--extension-id", "abcdefghijklmnopabcdefghijklmnop"},
       [&](const json& report, const std::string& text) {
         EXPECT_TRUE(problems(report).count("error manifest.path")) << text;
         noFixHas(report, "--replace");
       }},
      {"Chrome's manifest is not judged as Vivaldi's while Vivaldi is not installed",
       [](DoctorTest& t) {
         t.installProgram("google-chrome");
         // Vivaldi reads this folder too. As it is not installed here, the broken file may count
         // against Chrome but must not bring Vivaldi findings beyond its installation check.
         put(t.home + "/.config/google-chrome/NativeMessagingHosts/" + kHost + ".json", "{ not json");
       },
       {},
       [&](const json& report, const std::string& text) {
         EXPECT_TRUE(problems(report).count("error manifest.json")) << text;
         for (const json& f : report["findings"]) {
           const std::string browser = f["browser"];
           if (browser.rfind("Vivaldi", 0) == 0) {
             EXPECT_EQ(f["check"], "browser.installed") << f.dump();
           }
         }
       }},
      {"a single quote in a path: the printed fix pastes into bash",
       [&](DoctorTest& t) {
         fs::create_directories(t.tmp / "it's profile");
         // Created by root after the test's folder was handed over, so it needs handing over on
         // its own; the account could not register a manifest in it otherwise.
         giveTo(t.tmp / "it's profile", user);
       },
       {"--browser", "chromium", "--user-data-dir", "<tmp>/it's profile", "--extension-id",
        "abcdefghijklmnopabcdefghijklmnop"},
       [&](const json& report, const std::string& text) {
         std::string fix;
         for (const json& f : report["findings"]) {
           if (f["level"] == "error" && f["check"] == "manifest.exists") fix = f["fix"];
         }
         // Inside single quotes a shell cannot escape a quote, so the string is closed, an escaped
         // quote added and the string opened again: 'it'\''s profile'. The search makes sure this
         // form is used before the command is run.
         ASSERT_NE(fix.find("'\\''"), std::string::npos) << text;
         std::map<std::string, std::string> shellEnv = env;
         shellEnv["PATH"] = "/usr/bin:/bin";
         // Runs the fix as the user. As root it could write anywhere, and the row would not show
         // that the account can carry it out.
         PeerRun bash("/bin/bash", {"-c", fix}, shellEnv, "", user);
         EXPECT_EQ(bash.finish(), 0) << fix << "\n" << bash.errors();
         EXPECT_TRUE(fs::exists(tmp / "it's profile/NativeMessagingHosts/" + kHost + ".json")) << fix;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setUp);
    cleanSetUp();
    const std::string ctl = tmp / "ctl/tab-bridge-ctl";
    fs::create_directories(tmp / "ctl");
    // The account may not be able to reach the build's folders, so both the program and the host
    // are copied into the test's folder.
    fs::copy_file(TAB_BRIDGE_CTL_BINARY, ctl, fs::copy_options::overwrite_existing);
    const std::string host = tmp / "ctl/tab-bridge";
    fs::copy_file(hostBinary(), host, fs::copy_options::overwrite_existing);
    // The manifests must name the copied host: with the build's path, the account might be unable
    // to run it, and rows would then show a manifest.path error of their own making.
    editChromiumManifest([&](json& m) { m["path"] = host; });
    editFirefoxManifest([&](json& m) { m["path"] = host; });
    // Comes before the row's change, so that an owner set by the row stays. This is also why the
    // loop does not call doctor(), which hands the whole folder over again just before it runs.
    giveTo(tmp.path(), user);
    c.change(*this);
    std::vector<std::string> args = {"doctor", "--system-root", root};
    // "<tmp>/" is six characters long, so substr(6) leaves the name below tmp. Unlike in the other
    // tables any name works here, as the row with the quote in its folder's name needs.
    for (const std::string& a : c.args) args.push_back(a.rfind("<tmp>/", 0) == 0 ? tmp / a.substr(6) : a);
    std::string text;
    {
      PeerRun run(ctl, args, env, "", user);
      run.finish();
      for (const std::string& line : run.lines()) text += line + "\n";
    }
    args.push_back("--json");
    PeerRun run(ctl, args, env, "", user);
    run.finish();
    const std::vector<std::string> lines = run.lines();
    const json report = json::parse(lines.empty() ? "" : lines.front(), nullptr, false);
    // Ends the whole test, not just the row, because the checks index into the report without
    // testing it.
    ASSERT_FALSE(report.is_discarded()) << run.errors();
    c.check(report, text);
  }
}

// One verdict line per browser in use, in text and JSON, before the findings: what the
// browser's own lookup ends in, for each extension that wants the host.
TEST_F(DoctorTest, EachBrowserInUseGetsOneVerdictBeforeItsFindings) {
  const std::string ours = "abcdefghijklmnopabcdefghijklmnop", other = "ponmlkjihgfedcbaponmlkjihgfedcba";
  struct Case {
    const char* setUp;
    std::function<void(DoctorTest&)> change;
    std::vector<std::string> args;
    int status;
    // Compared in full and in order, Chromium before Firefox. A browser that should get no verdict
    // is tested by its absence here, as in the last row.
    std::vector<std::string> lines;  // the verdict lines, in order
  };
  const std::vector<Case> cases = {
      {"a sound registration, no extension installed yet", [](DoctorTest&) {}, {}, 0,
       {"Chromium: no installed extension names com.orvex.tab_bridge yet; one the manifest allows connects",
        "Firefox: no installed extension names com.orvex.tab_bridge yet; one the manifest allows connects"}},
      {"the extension that names the host, allowed",
       [&](DoctorTest& t) { t.chromiumProfileWith(ours, {"nativeMessaging"}, "Default", true); }, {"--browser", "chromium"},
       0, {"Chromium: " + ours + " connects"}},
      {"an extension that names the host, not allowed",
       [&](DoctorTest& t) { t.chromiumProfileWith(other, {"nativeMessaging"}, "Default", true); },
       {"--browser", "chromium"}, 1,
       {"Chromium: " + other +
        " fails with \"Access to the specified native messaging host is forbidden.\" (manifest.allowed)"}},
      {"a broken manifest, no extension installed", [](DoctorTest& t) { put(t.firefoxManifest(), "{ not json"); },
       {"--browser", "firefox"}, 1,
       {"Firefox: no installed extension names com.orvex.tab_bridge yet; one the manifest allows fails with \"No "
        "such native application com.orvex.tab_bridge\" (manifest.json)"}},
      // Installed, but with no manifest and no extension that names the host: not in use.
      {"a browser installed without a sign that it is used", [](DoctorTest& t) { fs::remove(t.chromiumManifest()); }, {},
       0, {"Firefox: no installed extension names com.orvex.tab_bridge yet; one the manifest allows connects"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setUp);
    cleanSetUp();
    c.change(*this);
    Doctor d = doctor(c.args);
    EXPECT_EQ(d.status, c.status) << d.text;
    std::vector<std::string> verdicts;
    for (const json& v : d.report["verdicts"]) verdicts.push_back(v["line"]);
    EXPECT_EQ(verdicts, c.lines) << d.text;
    // The text begins with the same lines.
    std::vector<std::string> first;
    std::size_t start = 0;
    // Reads as many lines from the top of the text as there are verdicts expected, so the findings
    // that follow do not matter. The bound on start stops the loop when the text is shorter.
    for (std::size_t i = 0; i < c.lines.size() && start < d.text.size(); ++i) {
      const std::size_t end = d.text.find('\n', start);
      first.push_back(d.text.substr(start, end - start));
      start = end + 1;
    }
    EXPECT_EQ(first, c.lines) << d.text;
  }
}

// A broken link in Firefox's folder once gave warnings for Firefox, LibreWolf, Waterfox
// and Zen: browsers neither installed nor named get nothing from a folder they share
// with one that is.
TEST_F(DoctorTest, BrowsersNotInstalledGetNothingFromAFolderTheyShare) {
  // The sound text is kept in memory, because the file it comes from is replaced by a dangling
  // link. The copy below, in the system's folder, leaves Firefox with a manifest that works.
  const std::string sound = *readFile(firefoxManifest());
  fs::remove(firefoxManifest());
  fs::create_symlink(tmp / "gone.json", firefoxManifest());
  put(root + "/usr/lib/mozilla/native-messaging-hosts/" + kHost + ".json", sound);
  Doctor d = doctor();
  std::set<std::string> browsers;
  for (const json& f : d.report["findings"]) {
    // Notes count here as well as warnings and errors, which is stricter than problems(): a
    // browser that is not installed should not get even a note from the shared folder.
    if (f["level"] != "ok") browsers.insert(f["browser"].get<std::string>());
  }
  EXPECT_EQ(browsers.count("LibreWolf") + browsers.count("Waterfox") + browsers.count("Zen"), 0u) << d.text;
  // Shows that the broken link was noticed at all. Without it, the check above would also pass if
  // doctor said nothing about the folder.
  EXPECT_TRUE(browsers.count("Firefox")) << d.text;
}

// --problems: only notes, warnings, errors and the summary (and the verdicts).
TEST_F(DoctorTest, ProblemsLeaveOutWhatIsSound) {
  // A broken system-wide manifest behind the sound per-user one gives one warning and no error, so
  // the run still ends with status 0.
  put(root + "/etc/chromium/native-messaging-hosts/" + kHost + ".json", "not json");
  PeerRun run(TAB_BRIDGE_CTL_BINARY, {"doctor", "--system-root", root, "--problems"}, env);
  EXPECT_EQ(run.finish(), 0) << run.errors();
  const std::vector<std::string> lines = run.lines();
  ASSERT_FALSE(lines.empty());
  bool warning = false;
  for (const std::string& line : lines) {
    EXPECT_NE(line.rfind("ok ", 0), 0u) << line;
    warning = warning || line.rfind("warning manifest.json", 0) == 0;
  }
  EXPECT_TRUE(warning);
  // The verdicts, the one warning, the summary.
  EXPECT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines.back(), "0 errors, 1 warning, 0 notes");
  PeerRun asJson(TAB_BRIDGE_CTL_BINARY, {"doctor", "--system-root", root, "--problems", "--json"}, env);
  EXPECT_EQ(asJson.finish(), 0);
  const json report = json::parse(asJson.lines().front());
  for (const json& f : report["findings"]) EXPECT_NE(f["level"], "ok") << f.dump();
}

// The security fault of old: --fix allowed every installed extension that asks for
// native messaging (a password manager's among them). It allows one only when it is
// built in, already allowed, given, or installed with files that name this host, and
// says which.
TEST_F(DoctorTest, FixAllowsOnlyExtensionsThatWantThisHost) {
  const std::string ours = "abcdefghijklmnopabcdefghijklmnop", stranger = "ponmlkjihgfedcbaponmlkjihgfedcba";
  fs::remove(chromiumManifest());
  // A stranger asking for native messaging for a host of its own, in Default; ours in Profile 1.
  chromiumProfileWith(stranger);
  const std::string strangerFolder = tmp / "stranger";
  // chromiumProfileWith writes each extension into the same folder. Without the move, the second
  // call would replace the stranger's script by one that names this host, and the two could no
  // longer be told apart.
  fs::rename(tmp / "extension", strangerFolder);
  json preferences = json::parse(*readFile(home + "/.config/chromium/Default/Preferences"));
  // The recorded path must follow the moved folder, or doctor would look for the stranger's files
  // in the place that the second extension takes over.
  preferences["extensions"]["settings"][stranger]["path"] = strangerFolder;
  put(home + "/.config/chromium/Default/Preferences", preferences.dump());
  chromiumProfileWith(ours, {"nativeMessaging"}, "Profile 1", true);
  put(home + "/.config/chromium/Local State", R"({"profile": {"info_cache": {"Default": {}, "Profile 1": {}}}})");

  PeerRun fixing(TAB_BRIDGE_CTL_BINARY, {"doctor", "--system-root", root, "--browser", "chromium", "--fix"}, env);
  const int status = fixing.finish();
  std::string said;
  for (const std::string& line : fixing.lines()) said += line + "\n";
  EXPECT_EQ(status, 0) << said;
  // The message must say why the extension was allowed, here because its installed files name the
  // host, so that the user can judge the choice.
  EXPECT_NE(said.find("changed: Chromium: registered " + chromiumManifest() + ", allowing " + ours + " (installed in " +
                      home + "/.config/chromium/Profile 1, whose files name com.orvex.tab_bridge)"),
            std::string::npos)
      << said;
  const json m = json::parse(*readFile(chromiumManifest()));
  // Compares the whole list, so an origin too many fails the test; looking for the wanted one
  // alone would not notice the stranger beside it.
  EXPECT_EQ(m["allowed_origins"], json::array({"chrome-extension://" + ours + "/"}));
  EXPECT_EQ(said.find("register --chromium-id " + stranger), std::string::npos) << said;
}

TEST_F(DoctorTest, OptionsThatDoNotFitAreRefused) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // The rows cover IDs of the wrong form or in capitals, a profile folder without a fitting
  // browser, and an option without its value. The row for Brave shows that belonging to Chromium's
  // family is not enough for --user-data-dir.
  const std::vector<Case> cases = {
      {{"--extension-id", "not-an-id"}, "\"not-an-id\" is no extension ID"},
      {{"--extension-id", "ABCDEFGHIJKLMNOPABCDEFGHIJKLMNOP"}, "is no extension ID"},
      {{"--user-data-dir", "/tmp/profile"}, "--user-data-dir is a Chromium-family browser's folder"},
      {{"--browser", "firefox", "--user-data-dir", "/tmp/profile"}, "--user-data-dir is a Chromium-family"},
      {{"--browser", "brave", "--user-data-dir", "/tmp/profile"},
       "Brave reads per-user manifests only from " + home + "/.config/BraveSoftware/Brave-Browser/NativeMessagingHosts"},
      {{"--extension-id"}, "--extension-id needs a value"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"doctor"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    PeerRun run(TAB_BRIDGE_CTL_BINARY, args, env);
    // Status 2 stands for a command line that doctor refuses, apart from 1 for errors found in a
    // set-up. The message goes to the error output, so that it does not mix with a report.
    EXPECT_EQ(run.finish(), 2) << c.message;
    EXPECT_NE(run.errors().find(c.message), std::string::npos) << run.errors();
  }
}

TEST_F(DoctorTest, BrowserOptionNarrowsTheChecksToOneBrowser) {
  fs::remove(firefoxManifest());
  // Unregistered, Firefox is a warning unless it is the browser asked about.
  EXPECT_EQ(doctor().status, 0);
  // The same set-up as for the line above, where the missing manifest was a warning and the status
  // 0. Naming the browser turns it into an error, because it is then the one that has to work.
  EXPECT_EQ(doctor({"--browser", "firefox"}).status, 1);
  Doctor chromium = doctor({"--browser", "chromium"});
  EXPECT_EQ(chromium.status, 0) << chromium.text;
  for (const json& f : chromium.report["findings"]) {
    // An empty browser marks findings about the host as a whole, such as the exchange directory,
    // which are reported whichever browser is named.
    EXPECT_TRUE(f["browser"] == "Chromium" || f["browser"] == "") << f.dump();
  }

  // An unknown name is refused and not taken for a browser that is not installed. The message
  // lists the names that are known, so a browser added to doctor's list near its beginning changes
  // this text.
  PeerRun unknown(TAB_BRIDGE_CTL_BINARY, {"doctor", "--browser", "netscape"}, env);
  EXPECT_EQ(unknown.finish(), 2);
  EXPECT_NE(unknown.errors().find("unknown browser \"netscape\"; known: Chrome Chromium Brave Edge Vivaldi Firefox"),
            std::string::npos)
      << unknown.errors();
}

}  // namespace
}  // namespace tabbridge::testing
