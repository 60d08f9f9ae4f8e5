#include <gtest/gtest.h>

#include "bridge/exchange_names.h"
#include "bridge/tab_bridge.h"

namespace tabbridge {
namespace {

TEST(AppName, OutermostBundleOnThePathNamesTheApplication) {
  struct Case {
    const char* path;
    std::optional<std::string> name;
  };
  // Components are tried from the left and the first with a bundle suffix wins, so a helper nested
  // in a bundle gets the name of the outer one. Only one suffix is taken off, as "Double.app.app"
  // shows, and letter case counts. A component that is nothing but the suffix gives a present,
  // empty name. In the ill-formed rows, E2 82 is the start of a longer sequence and becomes one
  // U+FFFD, whereas C0 can begin no sequence and A0 cannot follow ED, so there each byte becomes
  // its own.
  const Case cases[] = {
      {"/Applications/Example Browser.app/Contents/MacOS/Example Browser", "Example Browser"},
      {"/Applications/Example.app/Contents/Frameworks/Example Framework.framework/Versions/A/"
       "Example Renderer.app/Contents/MacOS/Example Renderer",
       "Example"},
      {"/Applications/Viewer.app.bundle/Contents/MacOS/viewer", "Viewer"},
      {"/Volumes/Apps/Outer.app.bundle/Inner.app/Contents/MacOS/inner", "Outer"},
      {"//Applications//Example.app//Contents/MacOS/ex", "Example"},
      {"Example.app/", "Example"},
      {"/Applications/Example.APP/Contents/MacOS/example", std::nullopt},
      {"/opt/Example.application/bin/ex", std::nullopt},
      {"/usr/local/bin/webbrowser", std::nullopt},
      {"", std::nullopt},
      {"/Applications/.app/Contents/MacOS/x", ""},
      {"/Applications/.app.bundle/Contents/MacOS/x", ""},
      {"/x/Double.app.app/y", "Double.app"},
      // Clusters, not bytes: a combining mark joins the letter before it, so the
      // component no longer ends in ".app".
      {"/Apps/Cafe\u0301.app/Contents/MacOS/x", "Cafe\u0301"},
      {"/Apps/X.app\u0301/Contents/MacOS/x", std::nullopt},
      {"/Apps/X.\u0301app/Contents/MacOS/x", std::nullopt},
      {"/Apps/X\u0301.app.bundle/y", "X\u0301"},
      // Names keep the bytes they were found with: no normalisation.
      {"/Apps/\u00C5ngstr\u00F6m.app/x", "\u00C5ngstr\u00F6m"},
      {"/Apps/A\u030Angstro\u0308m.app/x", "A\u030Angstro\u0308m"},
      // A "/" followed by a combining mark still separates: a name is one component.
      {"/Apps/\u0301Odd.app/x", "\u0301Odd"},
      // Bytes that are not UTF-8 stand as U+FFFD, one per ill-formed sequence.
      {"/Apps/Br\xFFwser.app/x", "Br\uFFFDwser"},
      {"/Apps/A\xE2\x82.app/x", "A\uFFFD"},
      {"/Apps/A\xC0\x80.app/x", "A\uFFFD\uFFFD"},
      {"/Apps/A\xED\xA0\x80.app/x", "A\uFFFD\uFFFD\uFFFD"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TabBridge::appName(c.path), c.name) << c.path;
  }
}

TEST(ExchangeDir, FolderFollowsTheBundleIdentifier) {
  const std::string id(defaultBundleId);
  const std::string root = "/Users/user/Library/Application Support/";
  struct Case {
    std::optional<std::string> id;
    std::string folder;
  };
  // Only a dot right after the default identifier makes a variant, so id + "2" counts as a foreign
  // identifier and keeps its full text. The identifier with a bare dot has an empty suffix and
  // ends up as "Orvex-", the same folder as the empty identifier. Letter case is not folded.
  const Case cases[] = {
      {std::nullopt, "Orvex"},
      {id, "Orvex"},
      {id + ".beta", "Orvex-beta"},
      {id + ".a.b", "Orvex-a.b"},
      {id + ".", "Orvex-"},
      {id + "2", "Orvex-" + id + "2"},
      {"COM.ORVEX.APP", "Orvex-COM.ORVEX.APP"},
      {"example.viewer", "Orvex-example.viewer"},
      {"", "Orvex-"},
      {id + ".be\u0301ta", "Orvex-be\u0301ta"},
      // The mark joins the last letter or the dot: neither equal nor prefixed.
      {id + "\u0301", "Orvex-" + id + "\u0301"},
      {id + ".\u0301x", "Orvex-" + id + ".\u0301x"},
      {"a\xFF", "Orvex-a\uFFFD"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TabBridge::dir(c.id, "/Users/user"), root + c.folder + "/browsers")
        << (c.id ? *c.id : "(absent)");
  }
}

TEST(ExchangeDir, EachSlashInTheIdentifierStartsALevel) {
  // The slash at the end of the home path is not doubled, while the one inside the identifier is
  // kept and puts "browsers" one level deeper.
  EXPECT_EQ(TabBridge::dir(std::string("a/b"), "/home/u/"),
            "/home/u/Library/Application Support/Orvex-a/b/browsers");
}

}  // namespace
}  // namespace tabbridge

namespace tabbridge {
namespace {

TEST(ExchangeNames, StateFileNamesReadBackAndNothingElseDoes) {
  EXPECT_EQ(stateFileName("Example Browser", 812), "Example Browser-812.json");
  EXPECT_EQ(commandFileName(""), ".cmd");
  struct Case {
    const char* name;
    std::optional<std::pair<std::string, int>> parsed;
  };
  // "my-browser-7.json" is split at its last dash, and "-812.json" is valid with an empty browser
  // name. 99999999999 has the right form but exceeds the range of int, and "b812.json" has no dash
  // to split at.
  const Case cases[] = {
      {"Example Browser-812.json", std::make_pair(std::string("Example Browser"), 812)},
      {"my-browser-7.json", std::make_pair(std::string("my-browser"), 7)},
      {"-812.json", std::make_pair(std::string(""), 812)},
      {"Example Browser.cmd", std::nullopt},
      {".tab-bridge-0123456789abcdef.tmp", std::nullopt},
      {"b-0812.json", std::nullopt},
      {"b-+812.json", std::nullopt},
      {"b-0.json", std::nullopt},
      {"b-99999999999.json", std::nullopt},
      {"b-.json", std::nullopt},
      {"b812.json", std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<StateFileName> got = parseStateFileName(c.name);
    // This has to be an ASSERT: it ends the test on a mismatch, so the lines below never
    // dereference an empty expected value.
    ASSERT_EQ(got.has_value(), c.parsed.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(got->browser, c.parsed->first) << c.name;
      EXPECT_EQ(got->pid, c.parsed->second) << c.name;
    }
  }
  EXPECT_EQ(parseCommandFileName("Example Browser.cmd"), "Example Browser");
  // An empty browser name is present rather than absent, which matches the ".cmd" that
  // commandFileName gives for it.
  EXPECT_EQ(parseCommandFileName(".cmd"), "");
  for (const char* other : {"Example Browser-812.json", "b.cmd.tmp", "cmd", ".tab-bridge-0123456789abcdef.tmp"}) {
    EXPECT_EQ(parseCommandFileName(other), std::nullopt) << other;
  }
}

// The tools read the folder too: a lock file must be nothing else they know.
TEST(ExchangeNames, LockFileNamesReadBackAsTheirStateFileAndAsNothingElse) {
  EXPECT_EQ(lockFileName("Example Browser-812.json"), ".Example Browser-812.json.lock");
  EXPECT_EQ(lockFileName("-812.json"), ".-812.json.lock");
  for (const char* state : {"Example Browser-812.json", "-812.json", "my-browser-7.json", ".hidden-3.json"}) {
    const std::string lock = lockFileName(state);
    EXPECT_EQ(parseLockFileName(lock), state) << lock;
    EXPECT_EQ(parseStateFileName(lock), std::nullopt) << lock;
    EXPECT_EQ(parseCommandFileName(lock), std::nullopt) << lock;
  }
  for (const char* other : {"Example Browser-812.json", "Example Browser-812.json.lock", ".Example Browser.cmd.lock",
                            ".b-0812.json.lock", ".lock", "..lock", ".b-812.json.lock.tmp",
                            ".tab-bridge-0123456789abcdef.tmp"}) {
    EXPECT_EQ(parseLockFileName(other), std::nullopt) << other;
  }
}

}  // namespace
}  // namespace tabbridge
