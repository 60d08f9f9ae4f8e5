// tab-bridge-ctl on odd input, every verb that takes it, run as a program in a temporary
// HOME: a wrong command line ends with status 2 and one line on stderr that says what
// is wrong; a home folder in a strange state gives a finding or a clear failure. Never
// an abort. And doctor's --version probe of a manifest's program: it waits for the
// program, not for what the program leaves running, and nothing it started outlives it.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/kit/temp_home.h"
#include "tests/support/harness.h"

namespace tabbridge::testing {
namespace {

namespace fs = std::filesystem;

constexpr char kHost[] = "com.orvex.tab_bridge";

struct Ran {
  int status = -1;
  std::vector<std::string> out;
  std::string errors;
};

class OddInputTest : public ::testing::Test, public TempHome {
 public:
  std::string library() const { return home + "/Library"; }

  Ran ctl(const std::vector<std::string>& args, const std::string& cwd = "") {
    PeerRun run(TAB_BRIDGE_CTL_BINARY, args, environment(), cwd);
    Ran r;
    r.status = run.finish();
    r.out = run.lines();
    r.errors = run.errors();
    return r;
  }

  // The program run from a working folder that is gone by the time it starts.
  Ran ctlInRemovedFolder(const std::vector<std::string>& args) {
    const std::string gone = tmp / "gone";
    fs::create_directories(gone);
    std::string script = "cd '" + gone + "' && /bin/rmdir '" + gone + "' && exec \"$0\" \"$@\"";
    std::vector<std::string> shellArgs = {"-c", script, TAB_BRIDGE_CTL_BINARY};
    shellArgs.insert(shellArgs.end(), args.begin(), args.end());
    PeerRun run("/bin/sh", shellArgs, environment());
    Ran r;
    r.status = run.finish();
    r.out = run.lines();
    r.errors = run.errors();
    return r;
  }

  // A manifest of the host in Chromium's per-user folder whose "path" is program.
  void chromiumManifestFor(const std::string& program, const std::string& name = kHost) {
    const std::string folder = home + "/.config/chromium/NativeMessagingHosts";
    fs::create_directories(folder);
    writeFile(folder + "/" + kHost + ".json",
              R"({"name": ")" + name + R"(", "description": "tab-bridge", "path": ")" + program +
                  R"(", "type": "stdio", "allowed_origins": ["chrome-extension://abcdefghijklmnopabcdefghijklmnop/"]})");
  }

  std::string script(const std::string& name, const std::string& body) const {
    const std::string path = tmp / name;
    writeFile(path, "#!/bin/sh\n" + body);
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }
};

TEST_F(OddInputTest, EachVerbEndsWithItsStatusAndOneLineSayingWhy) {
  const std::string longName(100000, 'x');
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::function<void(OddInputTest&)> setUp;  // may be empty
    int status;
    std::string says;  // part of the one line on stderr; empty: stderr stays empty
    bool fromRemovedFolder = false;
    bool pointsToHelp = true;  // a status 2 that says "see tab-bridge-ctl --help"
  };
  const auto libraryLoop = [](OddInputTest& t) { fs::create_directory_symlink("Library", t.library()); };
  const std::vector<Case> cases = {
      {"doctor, an empty --user-data-dir (an unset variable)", {"doctor", "--browser", "chromium", "--user-data-dir", ""},
       {}, 2, "--user-data-dir is empty"},
      {"doctor, a relative --user-data-dir from a removed folder",
       {"doctor", "--browser", "chromium", "--user-data-dir", "profile"}, {}, 2,
       "the working directory cannot be found", true},
      {"doctor, a relative --system-root", {"doctor", "--system-root", "rel"}, {}, 2,
       "--system-root takes an absolute path"},
      {"doctor, an empty --browser", {"doctor", "--browser", ""}, {}, 2, "unknown browser"},
      {"doctor, a long --extension-id", {"doctor", "--extension-id", longName}, {}, 2, "is no extension ID"},
      {"doctor, a long --user-data-dir", {"doctor", "--browser", "chromium", "--user-data-dir", "/" + longName}, {}, 1,
       ""},
      {"doctor, ~/Library a link to itself", {"doctor"}, libraryLoop, 1, ""},
      {"list, ~/Library a link to itself", {"list"}, libraryLoop, 0, ""},
      {"list --json, ~/Library a link to itself", {"list", "--json"}, libraryLoop, 0, ""},
      {"dir, ~/Library a link to itself", {"dir"}, libraryLoop, 0, ""},
      {"send, ~/Library a link to itself", {"send", "chromium", "{}"}, libraryLoop, 1, "cannot write"},
      {"show, ~/Library a link to itself", {"show", "chromium", "4711"}, libraryLoop, 1,
       "Too many levels of symbolic links"},
      {"show, a pid that is no number", {"show", "chromium", "abc"}, {}, 2, "not a process id"},
      {"show, pid 0", {"show", "chromium", "0"}, {}, 2, "not a process id"},
      {"show, a pid past the largest", {"show", "chromium", "99999999999"}, {}, 2, "not a process id"},
      {"show, an empty state file name", {"show", ""}, {}, 2, "not a state file name"},
      {"show, a state file name too long for the system", {"show", longName + "-1.json"}, {}, 1, "cannot read"},
      {"show, three arguments", {"show", "a", "b", "c"}, {}, 2, "show takes"},
      {"send, --max with no pid", {"send", "chromium", "{}", "--max", "x=1"}, {}, 2, "--max takes PID=N"},
      {"send, an empty browser", {"send", "", "{}"}, {}, 2, "the browser name is empty"},
      {"send, a browser name too long for the system", {"send", longName, "{}"}, {}, 1, "cannot write"},
      {"watch, --browser without a name", {"watch", "--browser"}, {}, 2, "watch takes"},
      {"watch, an unknown option", {"watch", "--json"}, {}, 2, "watch takes"},
      {"register, a program that is not tab-bridge",
       {"register", "--executable", "/usr/bin/true", "--chromium-id", "abcdefghijklmnopabcdefghijklmnop"},
       [](OddInputTest& t) { t.installProgram("chromium"); }, 2, "\"/usr/bin/true\" is not tab-bridge", false,
       false},
      {"an unknown command", {"frobnicate"}, {}, 2, "unknown command"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    emptyFolders();
    if (c.setUp) c.setUp(*this);
    Ran r = c.fromRemovedFolder ? ctlInRemovedFolder(c.args) : ctl(c.args);
    EXPECT_EQ(r.status, c.status) << r.errors;
    if (c.says.empty()) {
      EXPECT_EQ(r.errors, "");
      continue;
    }
    EXPECT_EQ(std::count(r.errors.begin(), r.errors.end(), '\n'), 1) << r.errors.substr(0, 2000);
    EXPECT_EQ(r.errors.rfind("tab-bridge-ctl: ", 0), 0u) << r.errors.substr(0, 2000);
    EXPECT_NE(r.errors.find(c.says), std::string::npos) << r.errors.substr(0, 2000);
    if (c.status == 2 && c.pointsToHelp) {
      EXPECT_NE(r.errors.find("see tab-bridge-ctl --help"), std::string::npos) << r.errors;
    }
  }
  // register refused before it wrote anything.
  EXPECT_FALSE(fs::exists(home + "/.config/chromium/NativeMessagingHosts"));
}

// Property names, paths and what a program printed come from the disk; each finding
// stays on its one line, cut when long.
TEST_F(OddInputTest, DoctorKeepsEachFindingOnItsLine) {
  const std::string chatty = script("chat\nty", "printf 'tab-bridge 1.0 %070000d\\n' 0\n");
  std::string jsonPath = chatty;
  jsonPath.replace(jsonPath.find('\n'), 1, "\\n");
  const std::string folder = home + "/.mozilla/native-messaging-hosts";
  fs::create_directories(folder);
  writeFile(folder + "/" + kHost + ".json",
            R"({"name": "com.orvex.tab_bridge", "description": "tab-bridge", "path": ")" + jsonPath +
                R"(", "type": "stdio", "allowed_extensions": ["tab-bridge@example.org"],
                "x\u0000\nerror   forged.check  \u001b[2J": 1})");
  Ran r = ctl({"doctor", "--browser", "firefox"});
  EXPECT_EQ(r.status, 1) << r.errors;
  ASSERT_FALSE(r.out.empty());
  for (std::size_t i = 0; i + 1 < r.out.size(); ++i) {
    const std::string& line = r.out[i];
    const bool leveled = line.rfind("ok ", 0) == 0 || line.rfind("warning ", 0) == 0 || line.rfind("error ", 0) == 0;
    EXPECT_TRUE(leveled) << "a finding spans lines: " << line.substr(0, 300);
    EXPECT_LT(line.size(), 4000u) << line.substr(0, 300);
    EXPECT_EQ(line.find('\0'), std::string::npos) << line.substr(0, 300);
    EXPECT_EQ(line.find('\x1b'), std::string::npos) << line.substr(0, 300);
  }
  const auto has = [&](const std::string& part) {
    return std::any_of(r.out.begin(), r.out.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
  };
  EXPECT_TRUE(has("unknown property x\\x00\\nerror   forged.check  \\x1B[2J")) << "the property is shown escaped";
  EXPECT_TRUE(has("ok      manifest.path")) << "the program answered as tab-bridge";
  EXPECT_TRUE(has("chat\\nty: tab-bridge 1.0 000")) << "the path is shown escaped";
  EXPECT_TRUE(has("bytes more)")) << "the program's long answer is cut";
}

// A pid that a script wrote, once it is there.
int pidIn(const std::string& path) {
  std::optional<std::string> text;
  eventually([&] { return (text = readFile(path)) && !text->empty() && text->back() == '\n'; }, 10s);
  return text && !text->empty() ? std::stoi(*text) : -1;
}

bool running(int pid) { return pid > 0 && fs::exists("/proc/" + std::to_string(pid)); }

TEST_F(OddInputTest, ProbeWaitsForTheProgramAndLeavesNothingRunning) {
  struct Case {
    const char* what;
    std::string body;  // of the script; it writes the pid left running to $PIDS
  };
  const std::vector<Case> cases = {
      {"answers and leaves a child in the background",
       "/bin/sleep 300 &\necho $! > \"$PIDS\"\necho 'tab-bridge 1.0'\n"},
      {"answers and leaves a child in a session of its own",
       "/usr/bin/setsid /bin/sh -c 'echo $$ > \"$PIDS\"; exec /bin/sleep 300' &\n"
       "while [ ! -s \"$PIDS\" ]; do /bin/sleep 0.05; done\necho 'tab-bridge 1.0'\n"},
      {"answers and leaves a grandchild in a session of its own",
       "/bin/sh -c '/usr/bin/setsid /bin/sh -c \"echo \\$\\$ > $PIDS; exec /bin/sleep 300\" &' \n"
       "while [ ! -s \"$PIDS\" ]; do /bin/sleep 0.05; done\necho 'tab-bridge 1.0'\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    emptyFolders();
    const std::string pids = tmp / "pids";
    fs::remove(pids);
    chromiumManifestFor(script("host", "PIDS='" + pids + "'; export PIDS\n" + c.body));
    Ran r = ctl({"doctor", "--browser", "chromium"});
    const int left = pidIn(pids);
    EXPECT_NE(left, -1) << "the script did not start its child";
    EXPECT_FALSE(running(left)) << "process " << left << " outlived doctor";
    EXPECT_EQ(r.status, 0);
    bool answered = false;
    for (const std::string& line : r.out) answered = answered || line.find("ok      manifest.path") == 0;
    EXPECT_TRUE(answered) << "the answer was not taken: " << ::testing::PrintToString(r.out);
  }
}

// Six browser rows read Chrome's system-wide folder; its manifest names one program
// that never answers.
TEST_F(OddInputTest, ProbeRunsAHungProgramOnceAndReportsItOnce) {
  const std::string pids = tmp / "pids";
  const std::string hung = script("hung", "echo $$ >> '" + pids + "'\nexec /bin/sleep 300\n");
  const std::string folder = root + "/etc/opt/chrome/native-messaging-hosts";
  fs::create_directories(folder);
  writeFile(folder + "/" + kHost + ".json",
            R"({"name": "com.orvex.tab_bridge", "description": "tab-bridge", "path": ")" + hung +
                R"(", "type": "stdio", "allowed_origins": ["chrome-extension://abcdefghijklmnopabcdefghijklmnop/"]})");
  Ran r = ctl({"doctor", "--system-root", root});
  EXPECT_EQ(r.status, 1);
  std::vector<std::string> runs;
  if (std::optional<std::string> text = readFile(pids)) {
    for (std::size_t at = 0; at < text->size();) {
      std::size_t end = text->find('\n', at);
      runs.push_back(text->substr(at, end - at));
      at = end == std::string::npos ? text->size() : end + 1;
    }
  }
  ASSERT_EQ(runs.size(), 1u) << "the program ran " << runs.size() << " times";
  EXPECT_FALSE(running(std::stoi(runs.front())));
  std::size_t errors = 0;
  for (const std::string& line : r.out) errors += line.rfind("error   manifest.path", 0) == 0;
  EXPECT_EQ(errors, 1u) << ::testing::PrintToString(r.out);
  EXPECT_NE(std::find(r.out.begin(), r.out.end(), "1 error, 0 warnings, 0 notes"), r.out.end())
      << ::testing::PrintToString(r.out);
}

}  // namespace
}  // namespace tabbridge::testing
