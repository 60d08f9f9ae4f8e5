// Who started us and whom we serve: browser name, bundle identifier, exchange folder.

#include <plist/plist.h>
#include <sys/stat.h>

#include <cstdlib>

#include "tests/process/host_fixture.h"

namespace tabbridge::testing {
namespace {

namespace fs = std::filesystem;

// Starts hosts under differently placed parents, bundles and environments, and reads the identity
// each one worked out from where its state file appears: the folder shows the bundle identifier,
// the file name the browser. In most tests the peer sends one message, the test waits for it at
// the expected path, and then the go file lets the peer hang up. Hosts that run together share one
// HOME and often one go file, so all checks on live state files come before the release.
TEST_F(HostTest, BrowserNameComesFromTheParentsExecutablePath) {
  struct Case {
    std::string peerPath;
    std::string browser;
  };
  // The name is what stands before the first ".app" in the path, so "Outer.app.bundle/Inner.app"
  // gives "Outer" and not "Inner". The match is case-sensitive: "Upper.APP" does not count, and
  // the executable's own name "upper" is used. With nothing before ".app" the name is empty, and
  // the files are "-<pid>.json" and ".cmd".
  const std::vector<Case> cases = {
      {browserApp, "Example Browser"},
      {"Outer.app.bundle/Inner.app/Contents/MacOS/inner", "Outer"},
      {"Upper.APP/Contents/MacOS/upper", "upper"},
      {"bin/webbrowser", "webbrowser"},
      {"odd/.app/Contents/MacOS/x", ""},
  };
  std::vector<std::unique_ptr<PeerRun>> runs;
  for (const Case& c : cases) {
    // The peer keeps the host's input open until one frame has come back, so the host is still
    // alive when the command file is written below.
    runs.push_back(startAt(c.peerPath, {"send", "{\"from\":\"" + c.browser + "\"}", "wait-frames", "1", "20000"}));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    int pid = runs[i]->hostPid();
    ASSERT_GT(pid, 0);
    // The stored message also shows that the host has had its first look at the command file, so
    // the command written next is news to it.
    EXPECT_TRUE(fileBecomes(stateFile(pid, cases[i].browser), "{\"from\":\"" + cases[i].browser + "\"}"))
        << cases[i].peerPath;
    // The command file carries the same stem: a command written there reaches this host.
    replaceFile(commandFile(cases[i].browser), "{\"to\":\"" + cases[i].browser + "\"}");
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    ASSERT_TRUE(runs[i]->waitForFrames(1, 20s)) << cases[i].peerPath;
    EXPECT_EQ(runs[i]->frames().at(0).body, "{\"to\":\"" + cases[i].browser + "\"}");
    expectCleanEnd(*runs[i], stateFile(runs[i]->hostPid(), cases[i].browser));
  }
}

TEST_F(HostTest, BrowserUpgradedWhileItRunsKeepsItsName) {
  // The kernel marks the parent's executable " (deleted)" once it is removed or replaced;
  // only a file that truly bears that name, still in place, keeps it.
  struct Case {
    std::string peerPath;
    std::string change;  // what happens to the peer's executable before the host starts
    std::string browser;
  };
  // In the second case a file stands at the old path again, yet the kernel's link still ends in "
  // (deleted)", so the mere existence of the plain path cannot decide. The third case must keep
  // its suffix because the file with that full name is in place.
  const std::vector<Case> cases = {
      {"removed/chromium", "remove", "chromium"},
      {"replaced/chromium", "replace", "chromium"},
      {"named/chromium (deleted)", "none", "chromium (deleted)"},
  };
  std::vector<std::unique_ptr<PeerRun>> runs;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string peer = installPeer(tmp.path(), c.peerPath);
    const std::string hold = tmp / ("hold-" + std::to_string(i));
    // The hold file must exist before the peer runs: the peer starts the host once it is gone, and
    // that leaves time to change the executable.
    writeFile(hold, "");
    runs.push_back(std::make_unique<PeerRun>(
        peer, std::vector<std::string>{"--start-when-gone", hold, hostBinary(), "send", "{}", "wait-file", go},
        std::map<std::string, std::string>{{"HOME", home}}));
    const std::string exe = "/proc/" + std::to_string(runs.back()->pid()) + "/exe";
    // Until the new process has executed the peer, this link still names another program. Removing
    // the file before that would make the start itself fail instead of testing the name.
    ASSERT_TRUE(eventually([&] { return fs::read_symlink(exe).native().rfind(peer, 0) == 0; })) << c.peerPath;
    if (c.change == "remove") fs::remove(peer);
    if (c.change == "replace") {
      // A running executable cannot be opened for writing, so the copy is made beside it and
      // renamed over it. The running peer keeps the old, now nameless file.
      fs::copy_file(peerBinary(), peer + ".new");
      fs::rename(peer + ".new", peer);
    }
    fs::remove(hold);
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    int pid = runs[i]->hostPid();
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(fileBecomes(stateFile(pid, cases[i].browser), "{}")) << cases[i].peerPath;
  }
  release();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    expectCleanEnd(*runs[i], stateFile(runs[i]->hostPid(), cases[i].browser));
  }
}

std::string infoPlist(const std::string& id, bool binary) {
  plist_t dict = plist_new_dict();
  // The dictionary takes ownership of the string node, so freeing the dictionary below frees both.
  plist_dict_set_item(dict, "CFBundleIdentifier", plist_new_string(id.c_str()));
  char* bytes = nullptr;
  uint32_t size = 0;
  if (binary) {
    plist_to_bin(dict, &bytes, &size);
  } else {
    plist_to_xml(dict, &bytes, &size);
  }
  // The size is passed because a binary plist contains zero bytes, at which a plain C string would
  // end.
  std::string out(bytes, size);
  std::free(bytes);
  plist_free(dict);
  return out;
}

// Places a copy of the host inside <name>.app with an Info.plist, or none.
std::string installHostBundle(const std::string& root, const std::string& name, const std::string& plist) {
  std::string bundle = root + "/" + name + ".app";
  fs::create_directories(bundle + "/Contents/MacOS");
  // An empty text means no Info.plist at all, not an empty one.
  if (!plist.empty()) writeFile(bundle + "/Contents/Info.plist", plist);
  std::string host = bundle + "/Contents/MacOS/tab-bridge";
  // This has to be a real copy: a symbolic link would be followed to the build's own binary, which
  // lies outside this bundle.
  fs::copy_file(hostBinary(), host);
  return host;
}

TEST_F(HostTest, ExchangeFolderFollowsTheBundleIdentifier) {
  const std::string xmlHost = installHostBundle(tmp.path(), "Xml", infoPlist("com.orvex.app.beta", false));
  const std::string binHost = installHostBundle(tmp.path(), "Bin", infoPlist("com.example.viewer", true));
  const std::string bareHost = installHostBundle(tmp.path(), "Bare", "");
  struct Case {
    std::string host;
    std::optional<std::string> bridgeId;
    std::string folder;
  };
  // "com.orvex.app" itself gives "Orvex"; with a further part, only that part is appended, so
  // "com.orvex.app.beta" gives "Orvex-beta". A foreign identifier is appended whole, and no
  // identifier gives "Orvex". ZT_BRIDGE_ID wins over the Info.plist, even when it is set but
  // empty, which gives "Orvex-".
  const std::vector<Case> cases = {
      {xmlHost, std::nullopt, "Orvex-beta"},
      {binHost, std::nullopt, "Orvex-com.example.viewer"},
      {bareHost, std::nullopt, "Orvex"},
      {hostBinary(), std::nullopt, "Orvex"},
      {xmlHost, std::string(""), "Orvex-"},
      {xmlHost, std::string("com.orvex.app"), "Orvex"},
      {binHost, std::string("com.orvex.app.nightly"), "Orvex-nightly"},
  };
  for (const Case& c : cases) {
    std::map<std::string, std::string> env;
    if (c.bridgeId) env["ZT_BRIDGE_ID"] = *c.bridgeId;
    auto run = startAt(browserApp, {"send", "here", "wait-file", go}, env, c.host);
    int pid = run->hostPid();
    EXPECT_TRUE(fileBecomes(stateFile(pid, "Example Browser", c.folder), "here")) << c.folder;
    release();
    expectCleanEnd(*run, stateFile(run->hostPid(), "Example Browser", c.folder));
    // The cases run one after another with the same go file. Left in place, it would let the next
    // browser hang up at once, and the state file could be gone before it is seen.
    fs::remove(go);
  }
}

TEST_F(HostTest, InfoPlistThatLibplistCannotReadIsNamedInTheTrace) {
  const std::string host = installHostBundle(tmp.path(), "Host", infoPlist("com.orvex.app.beta", false));
  // The loader searches LD_LIBRARY_PATH first for a library named without a folder, so an
  // empty file of libplist's name there stops the load as a missing or broken libplist does.
  const std::string shadow = tmp / "shadow";
  fs::create_directories(shadow);
  writeFile(shadow + "/" TAB_BRIDGE_PLIST_LIBRARY, "");
  const std::string plist = tmp / "Host.app/Contents/Info.plist";
  struct Case {
    bool loadable;
    std::string folder;
    std::string traced;  // empty: no line on the Info.plist
  };
  // Without libplist the host still starts and stores messages, but it has no identifier to go by
  // and uses the plain "Orvex" folder.
  const std::vector<Case> cases = {
      {true, "Orvex-beta", ""},
      {false, "Orvex",
       "Info.plist \"" + plist + "\" not read: libplist (" TAB_BRIDGE_PLIST_LIBRARY ") cannot be loaded: " + shadow +
           "/" TAB_BRIDGE_PLIST_LIBRARY},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string log = tmp / ("trace" + std::to_string(i));
    std::map<std::string, std::string> env = {{"TAB_BRIDGE_LOG", log}};
    if (!c.loadable) env["LD_LIBRARY_PATH"] = shadow;
    auto run = startAt(browserApp, {"send", "here", "wait-file", go}, env, host);
    const int pid = run->hostPid();
    EXPECT_TRUE(fileBecomes(stateFile(pid, "Example Browser", c.folder), "here")) << c.folder;
    release();
    expectCleanEnd(*run, stateFile(pid, "Example Browser", c.folder));
    fs::remove(go);
    // The trace is read only after the host has ended, so a line that is absent now will not come
    // later.
    const std::string trace = readFile(log).value_or("");
    if (c.traced.empty()) {
      // The text up to the opening quote is how the failure line begins, whatever path it names.
      EXPECT_EQ(trace.find("Info.plist \""), std::string::npos) << trace;
    } else {
      EXPECT_NE(trace.find(c.traced), std::string::npos) << trace;
    }
  }
}

TEST_F(HostTest, BundleIsFoundThroughASymbolicLinkAndFromARelativePath) {
  const std::string host = installHostBundle(tmp.path(), "Host", infoPlist("com.orvex.app.beta", false));
  // No bundle surrounds the link's own folder, so "Orvex-beta" can only come from following the
  // link to its target.
  fs::create_directories(tmp / "usr/local/bin");
  fs::create_symlink(host, tmp / "usr/local/bin/host");

  auto linked = startAt(browserApp, {"send", "linked", "wait-file", go}, {}, tmp / "usr/local/bin/host");
  EXPECT_TRUE(fileBecomes(stateFile(linked->hostPid(), "Example Browser", "Orvex-beta"), "linked"));

  // argv[0] relative to the working directory, as a shell would pass it.
  std::string peer = tmp / browserApp;
  // Built by hand because startAt puts the host first and leaves no place for an option before it.
  // The peer is already installed by the startAt call above, and the working directory is the
  // folder that the relative argv[0] starts from.
  PeerRun relative(peer, {"--argv0", "Host.app/Contents/MacOS/tab-bridge", host, "send", "relative", "wait-file", go},
                   {{"HOME", home}}, tmp.path());
  EXPECT_TRUE(fileBecomes(stateFile(relative.hostPid(), "Example Browser", "Orvex-beta"), "relative"));

  release();
  expectCleanEnd(*linked, stateFile(linked->hostPid(), "Example Browser", "Orvex-beta"));
  expectCleanEnd(relative, stateFile(relative.hostPid(), "Example Browser", "Orvex-beta"));
}

TEST_F(HostTest, ExistingExchangeDirectoryIsLeftAsItWas) {
  fs::create_directories(exchange());
  writeFile(exchange() + "/other-1.json", "theirs");
  // Set after creation, so the umask has no say in the mode compared at the end.
  chmod(exchange().c_str(), 0750);
  auto run = start({"send", "mine"});
  EXPECT_TRUE(fileBecomes(stateFile(run->hostPid()), "mine"));
  release();
  EXPECT_EQ(run->finish(), 0);
  EXPECT_EQ(run->errors(), "");
  EXPECT_EQ(readFile(exchange() + "/other-1.json"), "theirs");
  EXPECT_EQ(fs::status(exchange()).permissions() & fs::perms::all, fs::perms(0750));
}

TEST_F(HostTest, StartUpGoesOnWhenTheExchangeDirectoryCannotBeCreated) {
  writeFile(tmp / "home-file", "a file where a folder should be");
  // A regular file cannot hold folders, so creating the exchange directory below it must fail. The
  // member is changed before the start because startAt takes HOME from it.
  home = tmp / "home-file";
  auto run = start({"send", "lost", "send", "lost too"}, {{"ZT_TAB_IDLE_MIN", "3"}});
  // The config frame is the proof that start-up went on, as no state file can appear here to show
  // it.
  ASSERT_TRUE(run->waitForFrames(1));
  EXPECT_EQ(run->frames().at(0).body, R"({"type":"config","idleMin":3})");
  release();
  EXPECT_EQ(run->finish(), 0);
  EXPECT_EQ(run->hostEnd(), "exit 0");
  EXPECT_EQ(run->errors(), "");
}

}  // namespace
}  // namespace tabbridge::testing
