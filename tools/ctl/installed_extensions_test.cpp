/*
 * Builds small browser profiles in temporary directories, runs the profile readers on them, and
 * then gives the parsers literal text. The helpers at the top make one extension entry, wrap it in
 * the file its browser would hold, and write an extension whose script names either this host or
 * another one. Finding an extension and finding the host's name in its files are thus checked
 * separately. Several tests also plant decoys that would change the result if a path, link or file
 * type were wrongly accepted.
 */
#include "tools/ctl/installed_extensions.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/harness.h"
#include "tests/support/zip_writer.h"

namespace tabbridge::ctl {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::TempDir;
using testing::writeFile;
using testing::writeZip;

// The readers look for this as a plain run of bytes, so a fixture meant not to match must not
// contain it anywhere that is read.
constexpr char kHost[] = "com.orvex.tab_bridge";
constexpr char kChromiumId[] = "eladpdibajjnhanfpcbogkbhlliemhij";
constexpr char kFirefoxId[] = "tab-bridge@example.org";

// A Chromium extension's entry in extensions.settings, as Chromium 156 writes it.
json chromiumSettings(int location, const std::optional<std::string>& path) {
  // In nlohmann's brace lists, a list of name and value pairs becomes an object, and
  // {"nativeMessaging"} becomes a one-element array, the kind arrayHolds requires. An empty array
  // has to be spelled json::array().
  json s = {{"active_permissions", {{"api", {"nativeMessaging"}}, {"explicit_host", json::array()}}},
            {"location", location}};
  // Without the member, chromiumExtensionFolder falls back to the folder named by the ID.
  if (path) s["path"] = *path;
  return s;
}

void writePreferences(const std::string& file, const std::string& id, const json& settings) {
  // The double braces around id and settings make an object with one member named by the ID.
  // Single braces would make a two-element array, and chromiumPreferencesExtensions would return
  // nothing.
  json prefs = {{"extensions", {{"settings", {{id, settings}}}}}};
  writeFile(file, prefs.dump());
}

// A Firefox add-on's entry in extensions.json, as Firefox ESR 153 writes it.
json firefoxAddon(const std::string& id, const std::optional<std::string>& path) {
  // firefoxAddonsExtensions skips an entry unless its type is "extension", active is true and the
  // permission is listed, so all three are set here.
  json a = {{"id", id}, {"type", "extension"}, {"active", true},
            {"userPermissions", {{"permissions", {"nativeMessaging"}}, {"origins", json::array()}}}};
  if (path) a["path"] = *path;
  return a;
}

// Both scripts call connectNative and differ in the host they pass, so a match can come only from
// the name and not from the call.
const std::string kScript = std::string("browser.runtime.connectNative(\"") + kHost + "\");\n";
const std::string kOtherScript = "chrome.runtime.connectNative(\"com.example.password_manager\");\n";

// The manifest asks for the permission but names no host, which leaves the answer to the script
// alone. The script sits in a subfolder, so the reader must descend to find it.
void writeExtensionFolder(const std::string& folder, const std::string& script) {
  fs::create_directories(folder + "/js");
  writeFile(folder + "/manifest.json", R"({"manifest_version": 3, "permissions": ["nativeMessaging"]})");
  writeFile(folder + "/js/background.js", script);
}

// Where each browser keeps an extension's files, measured with Chromium 156 and Firefox
// ESR 153 (see installed_extensions.h and .cpp): each place is read, and only its own
// scripts and manifest tell whether it names the host.
TEST(InstalledExtensions, EachPlaceTheBrowsersKeepAnExtensionIsRead) {
  struct Case {
    std::string what;
    std::function<void(const std::string& profile, const std::string& script)> make;
    bool firefox = false;
    std::string source;  // below the profile folder when relative
  };
  // The lambdas that capture this by reference run later in the loop, so it must outlive the
  // cases.
  const std::string outside = "/unpacked";  // below the test's folder
  const Case cases[] = {
      {"Chromium, loaded unpacked: an absolute path",
       [&](const std::string& p, const std::string& s) {
         // The profile is <tmp>/profile, so this gives <tmp>/unpacked, beside the profile. The
         // expected source "../unpacked" leads to the same folder from the profile.
         const std::string folder = fs::path(p).parent_path().string() + outside;
         writeExtensionFolder(folder, s);
         writePreferences(p + "/Preferences", kChromiumId, chromiumSettings(8, folder));
       },
       false, ".." + outside},
      {"Chromium, packed: a path under the profile's Extensions folder",
       [](const std::string& p, const std::string& s) {
         writeExtensionFolder(p + "/Extensions/" + kChromiumId + "/1.0_0", s);
         writePreferences(p + "/Preferences", kChromiumId, chromiumSettings(2, kChromiumId + std::string("/1.0_0")));
       },
       false, "Extensions/" + std::string(kChromiumId) + "/1.0_0"},
      {"Chromium, packed, no path recorded: its ID's folder in Extensions",
       [](const std::string& p, const std::string& s) {
         // The version folder is recorded nowhere. The expected source is the ID's folder, and the
         // script is reached by descending into 2.1_0.
         writeExtensionFolder(p + "/Extensions/" + kChromiumId + "/2.1_0", s);
         writePreferences(p + "/Preferences", kChromiumId, chromiumSettings(1, std::nullopt));
       },
       false, "Extensions/" + std::string(kChromiumId)},
      {"Chromium, recorded only in Secure Preferences",
       [](const std::string& p, const std::string& s) {
         writeExtensionFolder(p + "/Extensions/" + kChromiumId + "/1.0_0", s);
         writePreferences(p + "/Secure Preferences", kChromiumId,
                          chromiumSettings(1, kChromiumId + std::string("/1.0_0")));
         // A readable Preferences without the extension must not end the search before Secure
         // Preferences is read.
         writeFile(p + "/Preferences", R"({"extensions": {"settings": {}}})");
       },
       false, "Extensions/" + std::string(kChromiumId) + "/1.0_0"},
      {"Firefox, an .xpi in the profile's extensions folder",
       [](const std::string& p, const std::string& s) {
         const std::string xpi = p + "/extensions/" + kFirefoxId + ".xpi";
         fs::create_directories(p + "/extensions");
         // README holds the host's name in both runs. When the script names another host the
         // answer must still be false, because README is not a file isExtensionScript accepts.
         writeZip(xpi, {{"manifest.json", "{}"}, {"background/main.js", s}, {"README", kHost}});
         writeFile(p + "/extensions.json", json{{"addons", {firefoxAddon(kFirefoxId, xpi)}}}.dump());
       },
       true, "extensions/" + std::string(kFirefoxId) + ".xpi"},
      {"Firefox, an .xpi with no path recorded",
       [](const std::string& p, const std::string& s) {
         fs::create_directories(p + "/extensions");
         writeZip(p + "/extensions/" + kFirefoxId + ".xpi", {{"background.js", s}});
         writeFile(p + "/extensions.json", json{{"addons", {firefoxAddon(kFirefoxId, std::nullopt)}}}.dump());
       },
       true, "extensions/" + std::string(kFirefoxId) + ".xpi"},
      {"Firefox, unpacked (a proxy file or a temporary add-on): its folder",
       [&](const std::string& p, const std::string& s) {
         // The recorded place is tried as a folder first and as an archive only if that is
         // unreadable, so a folder needs no .xpi in the profile.
         const std::string folder = fs::path(p).parent_path().string() + outside;
         writeExtensionFolder(folder, s);
         writeFile(p + "/extensions.json", json{{"addons", {firefoxAddon(kFirefoxId, folder)}}}.dump());
       },
       true, ".." + outside},
  };
  for (const Case& c : cases) {
    // With the other host's script the extension must still be listed, with its source, and only
    // namesHost turns false.
    for (const bool names : {true, false}) {
      SCOPED_TRACE(c.what + (names ? ", naming the host" : ", naming another host"));
      TempDir tmp;
      const std::string profile = tmp / "profile";
      fs::create_directories(profile);
      c.make(profile, names ? kScript : kOtherScript);
      const std::vector<InstalledExtension> found =
          c.firefox ? firefoxProfileExtensions(profile, kHost) : chromiumProfileExtensions(profile, kHost);
      // This must be an ASSERT, since found[0] is read next.
      ASSERT_EQ(found.size(), 1u);
      EXPECT_EQ(found[0].id, c.firefox ? kFirefoxId : kChromiumId);
      EXPECT_EQ(found[0].namesHost, names);
      // Both sides are made canonical because the expected path may hold ".." and the temporary
      // directory may itself lie behind a link.
      EXPECT_EQ(fs::weakly_canonical(found[0].source), fs::weakly_canonical(profile + "/" + c.source));
    }
  }
}

// The host's name counts only in the extension's own scripts and manifest, read
// without following a link out of its folder or a name out of its archive.
TEST(InstalledExtensions, OnlyItsOwnScriptsAndManifestCount) {
  struct Case {
    std::string what;
    std::function<void(const std::string& tmp, const std::string& folder)> make;
    bool namesHost;
  };
  const Case cases[] = {
      {"in the manifest",
       [](const std::string&, const std::string& f) {
         // The raw string ends just after the opening quote of the array item, so the pieces join
         // to {"externally_connectable": ["<host>"]}.
         writeFile(f + "/manifest.json", std::string(R"({"externally_connectable": [")") + kHost + "\"]}");
       },
       true},
      {"in a module script", [](const std::string&, const std::string& f) { writeFile(f + "/worker.mjs", kScript); },
       true},
      {"in a file that is no script", [](const std::string&, const std::string& f) { writeFile(f + "/README.md", kHost); },
       false},
      {"in a script that a link leads to, outside the folder",
       [](const std::string& tmp, const std::string& f) {
         // The target does name the host, so following the link would turn the answer true.
         writeFile(tmp + "/elsewhere.js", kScript);
         fs::create_symlink(tmp + "/elsewhere.js", f + "/linked.js");
       },
       false},
      {"in a folder that a link leads to",
       [](const std::string& tmp, const std::string& f) {
         fs::create_directories(tmp + "/elsewhere");
         writeFile(tmp + "/elsewhere/a.js", kScript);
         fs::create_symlink(tmp + "/elsewhere", f + "/lib");
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    const std::string folder = tmp / "ext";
    fs::create_directories(folder);
    // This script names another host, so only the file that the case adds can make the answer
    // true.
    writeFile(folder + "/background.js", kOtherScript);
    c.make(tmp.path(), folder);
    EXPECT_EQ(extensionFolderNames(folder, kHost), c.namesHost);
  }

  TempDir tmp;
  // The first two entries are scripts that hold the host's name, so only their names, which lead
  // out of the archive, can keep them from counting.
  writeZip(tmp / "escapes.xpi",
           {{"../background.js", kScript}, {"/abs.js", kScript}, {"link.js", tmp / "elsewhere.js", true}});
  writeFile(tmp / "elsewhere.js", kScript);
  EXPECT_FALSE(extensionArchiveNames(tmp / "escapes.xpi", kHost));
  // The text file is no script, so the match has to come from lib/inner.js, which must still be
  // read although an entry with ".." in its name comes before it.
  writeZip(tmp / "own.xpi", {{"lib/../lib/x.txt", kHost}, {"lib/inner.js", kScript}});
  EXPECT_TRUE(extensionArchiveNames(tmp / "own.xpi", kHost));
}

// Local State may list a profile by any name; only names of folders inside the user
// data folder are read, so a Preferences file beside it is never taken for a profile's.
TEST(InstalledExtensions, LocalStateNamesOnlyFoldersInsideTheUserDataFolder) {
  TempDir tmp;
  const std::string userData = tmp / "chromium";
  fs::create_directories(userData + "/Profile 1");
  writeExtensionFolder(tmp / "unpacked", kScript);
  // The path is absolute, so the same entry works from whichever folder its Preferences file is
  // in, and a decoy that was read would show up as an extra profile.
  const json settings = chromiumSettings(8, tmp / "unpacked");
  // Above the user data folder, and in it as if it were a profile.
  writePreferences(tmp / "Preferences", kChromiumId, settings);
  // The name ".." would lead to the file above, and "." or an empty name to this one.
  writePreferences(userData + "/Preferences", kChromiumId, settings);
  writePreferences(userData + "/Profile 1/Preferences", kChromiumId, settings);
  json cache = json::object();
  // "../chromium/Profile 1" would lead back to the real profile and list it twice; its "/" rules
  // it out. Only the member names matter to the parser, so the values are filler.
  for (const char* name : {"..", ".", "../chromium/Profile 1", "Profile 1", ""}) cache[name] = {{"name", "Person"}};
  writeFile(userData + "/Local State", json{{"profile", {{"info_cache", cache}}}}.dump());

  std::vector<std::string> profiles;
  for (const ProfileExtensions& p : chromiumExtensions(userData, kHost)) {
    profiles.push_back(p.profile);
    ASSERT_EQ(p.extensions.size(), 1u);
    EXPECT_TRUE(p.extensions[0].namesHost);
  }
  // "Default" is tried even though Local State does not list it, but it has no folder here, and a
  // profile without extensions is left out.
  EXPECT_EQ(profiles, std::vector<std::string>{userData + "/Profile 1"});
}

// profiles.ini: IsRelative=1 is below its folder; IsRelative=0 is an absolute path, as
// Firefox's profile manager writes for a profile made elsewhere; one that is not absolute
// is read nowhere, least of all where doctor was started.
TEST(InstalledExtensions, ProfilesIniPathsAbsoluteAndRelative) {
  TempDir tmp;
  const std::string config = tmp / "mozilla";
  const std::string elsewhere = tmp / "elsewhere/abc.default-esr";
  const std::string relative = config + "/firefox/Profiles/rel.default";
  const std::string cwdRelative = tmp / "cwd/loose";
  // All three profiles are complete, the loose one too, so only the handling of its path can keep
  // it out of the result.
  for (const std::string& profile : {elsewhere, relative, cwdRelative}) {
    fs::create_directories(profile);
    writeExtensionFolder(profile + "/unpacked", kScript);
    writeFile(profile + "/extensions.json", json{{"addons", {firefoxAddon(kFirefoxId, profile + "/unpacked")}}}.dump());
  }
  writeFile(config + "/firefox/profiles.ini",
            "[General]\nStartWithLastProfile=1\n\n[Profile0]\nName=made elsewhere\nIsRelative=0\nPath=" + elsewhere +
                "\n\n[Profile1]\nName=rel\nIsRelative=1\nPath=Profiles/rel.default\n\n"
                "[Profile2]\nName=loose\nIsRelative=0\nPath=loose\n");

  const fs::path before = fs::current_path();
  // From here "loose" would resolve to <tmp>/cwd/loose, which exists and would be found if the
  // path were taken as relative to the working directory.
  ASSERT_EQ(chdir((tmp / "cwd").c_str()), 0);
  const std::vector<ProfileExtensions> found = firefoxExtensions(config, kHost);
  // The old directory is restored before the checks below, since a failed ASSERT returns from the
  // test and would leave later tests in a temporary directory.
  fs::current_path(before);
  std::vector<std::string> profiles;
  for (const ProfileExtensions& p : found) {
    profiles.push_back(p.profile);
    ASSERT_EQ(p.extensions.size(), 1u);
    EXPECT_TRUE(p.extensions[0].namesHost) << p.profile;
  }
  EXPECT_EQ(profiles, (std::vector<std::string>{elsewhere, relative}));
}

// The parsers keep each item once, and what a later record of an extension adds (its
// path) fills what the first lacked; Chromium's own component extensions are not
// counted (location 5).
TEST(InstalledExtensions, ParsersKeepEachItemOnceInOrder) {
  // "c" is dropped for its location and "a" for lacking the permission. "d" shares location 4 with
  // "a" and stays, so that location is not what excludes "a".
  const std::string prefs = R"({"extensions": {"settings": {
      "c": {"location": 5, "active_permissions": {"api": ["nativeMessaging"]}, "path": "/component"},
      "a": {"location": 4, "active_permissions": {"api": ["tabs"]}, "path": "/tabs-only"},
      "b": {"location": 1, "active_permissions": {"api": ["nativeMessaging"]}, "path": "b/1.0_0"},
      "d": {"location": 4, "active_permissions": {"api": ["nativeMessaging"]}, "path": "/d"}}}})";
  EXPECT_EQ(chromiumPreferencesExtensions(prefs),
            (std::vector<RecordedExtension>{{"b", "b/1.0_0"}, {"d", "/d"}}));
  // The second "x@e" has a path, but the first record's path wins. The second "y@e" supplies the
  // path its first record lacked, and the order stays that of first appearance.
  const std::string addons = json{{"addons",
                                   {firefoxAddon("x@e", "/x.xpi"), firefoxAddon("y@e", std::nullopt),
                                    firefoxAddon("x@e", "/again.xpi"), firefoxAddon("y@e", "/y.xpi")}}}
                                 .dump();
  EXPECT_EQ(firefoxAddonsExtensions(addons),
            (std::vector<RecordedExtension>{{"x@e", "/x.xpi"}, {"y@e", "/y.xpi"}}));
  // Written as text because an nlohmann object cannot hold the same name twice. "Default" comes
  // out first, though it is second in the text, because the reader sorts members by name.
  EXPECT_EQ(chromiumLocalStateProfiles(R"({"profile": {"info_cache": {"P 2": {}, "Default": {}, "P 2": {}}}})"),
            (std::vector<std::string>{"Default", "P 2"}));
  // Path and IsRelative may come in either order, as they are judged together when the section
  // closes. Both first sections give /f/a, kept once; the Install section adds nothing; and the
  // last section is closed by the end of the text.
  EXPECT_EQ(firefoxIniProfiles("[Profile0]\nPath=a\nIsRelative=1\n[Profile1]\nIsRelative=1\nPath=a\n"
                               "[Install1]\nDefault=a\n[Profile2]\nPath=/b\nIsRelative=0\n",
                               "/f"),
            (std::vector<std::string>{"/f/a", "/b"}));
}

}  // namespace
}  // namespace tabbridge::ctl
