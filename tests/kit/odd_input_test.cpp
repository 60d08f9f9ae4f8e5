// tab-bridge-ctl on odd input, every verb that takes it, run as a program in a temporary
// HOME: a wrong command line ends with status 2 and one line on stderr that says what
// is wrong; a home folder in a strange state gives a finding or a clear failure. Never
// an abort. And doctor's --version probe of a manifest's program: it waits for the
// program, not for what the program leaves running; nothing it started outlives it,
// what cannot be ended is reported rather than waited for, and nothing that is not the
// program's is ended.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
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
    // A finding's line starts with its level; the verdict's with the browser's name.
    const bool leveled = line.rfind("ok ", 0) == 0 || line.rfind("note ", 0) == 0 || line.rfind("warning ", 0) == 0 ||
                         line.rfind("error ", 0) == 0 || line.rfind("Firefox: ", 0) == 0;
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

// The pids a script wrote, one a line, once its last line is whole.
std::vector<int> pidsIn(const std::string& path) {
  std::optional<std::string> text;
  eventually([&] { return (text = readFile(path)) && !text->empty() && text->back() == '\n'; }, 10s);
  std::vector<int> pids;
  std::istringstream in(text.value_or(""));
  for (int pid; in >> pid;) pids.push_back(pid);
  return pids;
}

bool running(int pid) { return pid > 0 && fs::exists("/proc/" + std::to_string(pid)); }

// Why a row that makes a set-uid-root program cannot run here; empty when it can.
std::string setUidRootUnavailable(const std::string& folder) {
  if (geteuid() != 0) return "installing a set-uid-root program needs root";
  struct statvfs mount {};
  if (statvfs(folder.c_str(), &mount) != 0) return "cannot look at the mount of " + folder;
  if ((mount.f_flag & ST_NOSUID) != 0) return folder + " is on a file system mounted nosuid";
  return "";
}

TEST_F(OddInputTest, ProbeWaitsForTheProgramAndLeavesNothingRunning) {
  struct Case {
    const char* what;
    std::string body;  // of the script; it writes the pids it left running to $PIDS, one a line
    // Run by the shell that then becomes tab-bridge-ctl, with $PIDS set.
    std::string shellBefore = "";
    // tab-bridge-ctl runs as an ordinary account, and $AS_ROOT is a set-uid-root program
    // that makes root its whole identity and runs its arguments.
    bool withSetUidRoot = false;
    std::string finding = "ok      manifest.path";  // the start of doctor's line about the program
    std::string says = "";                          // and what that line holds
    bool outlives = false;  // what $PIDS names runs on after doctor (and is killed after the row)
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
      // Ending the one in its session hands its child to whoever ends what was left.
      {"answers and leaves a process in a session of its own that has a child",
       "/usr/bin/setsid /bin/sh -c '/bin/sleep 300 & echo \"$$ $!\" > \"$PIDS.new\"; /bin/mv \"$PIDS.new\" \"$PIDS\"; "
       "wait' &\n"
       "while [ ! -s \"$PIDS\" ]; do /bin/sleep 0.05; done\necho 'tab-bridge 1.0'\n"},
      // Not the program's: the shell that became tab-bridge-ctl left a child, whose own
      // child is orphaned while the program runs and goes to the nearest subreaper.
      {"answers while an orphan of the shell that became tab-bridge-ctl is handed on",
       ": > \"$PIDS.started\"\n"
       "while [ ! -s \"$PIDS\" ]; do /bin/sleep 0.05; done\n"
       "read parent < \"$PIDS.parent\"; read orphan < \"$PIDS\"\n"
       "while read -r stat < \"/proc/$orphan/stat\" && set -- $stat && [ \"$4\" = \"$parent\" ]; do\n"
       "  /bin/sleep 0.05\ndone\necho 'tab-bridge 1.0'\n",
       "/bin/sh -c 'while [ ! -e \"$PIDS.started\" ]; do /bin/sleep 0.05; done\n"
       "/bin/sleep 300 &\necho $$ > \"$PIDS.parent\"\necho $! > \"$PIDS\"' </dev/null >/dev/null 2>&1 &",
       false, "ok      manifest.path", "", true},
      {"turns root and never answers",
       "exec \"$AS_ROOT\" /bin/sh -c 'echo $$ > \"$PIDS\"; exec /bin/sleep 300'\n", "", true,
       "error   manifest.path", "did not answer --version within 5 s and could not be ended", true},
      {"answers and leaves a process that turned root",
       "\"$AS_ROOT\" /bin/sh -c 'echo $$ > \"$PIDS\"; exec /bin/sleep 300' &\n"
       "while [ ! -s \"$PIDS\" ]; do /bin/sleep 0.05; done\necho 'tab-bridge 1.0'\n",
       "", true, "error   manifest.path", "could not be ended", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.withSetUidRoot) {
      if (const std::string why = setUidRootUnavailable(tmp.path()); !why.empty()) {
        std::cout << "skipped \"" << c.what << "\": " << why << "\n";
        continue;
      }
    }
    emptyFolders();
    const std::string pids = tmp / "pids";
    for (const char* suffix : {"", ".new", ".started", ".parent"}) fs::remove(pids + suffix);
    const std::string asRoot = tmp / "as-root";
    chromiumManifestFor(script("host", "PIDS='" + pids + "'; AS_ROOT='" + asRoot + "'; export PIDS AS_ROOT\n" + c.body));
    std::optional<Account> account;
    if (c.withSetUidRoot) {
      account = ordinaryAccountForRoot();
      giveTo(tmp.path(), *account);
      fs::copy_file(TAB_BRIDGE_BECOME_ROOT, asRoot, fs::copy_options::overwrite_existing);
      ASSERT_EQ(chown(asRoot.c_str(), 0, 0), 0);
      ASSERT_EQ(chmod(asRoot.c_str(), 04755), 0);
    }
    std::vector<int> left;
    // What outlives doctor by design is ended here, as root for what turned root.
    struct EndLeft {
      std::vector<int>& pids;
      ~EndLeft() {
        for (int pid : pids) {
          if (running(pid)) kill(pid, SIGKILL);
        }
      }
    } endLeft{left};
    PeerRun run("/bin/sh",
                {"-c", "PIDS='" + pids + "'; AS_ROOT='" + asRoot + "'; export PIDS AS_ROOT\n" + c.shellBefore +
                           "\nexec \"$@\"",
                 "sh", TAB_BRIDGE_CTL_BINARY, "doctor", "--browser", "chromium"},
                environment(), "", account);
    const int status = run.finish();
    const std::vector<std::string> out = run.lines();
    left = pidsIn(pids);
    EXPECT_FALSE(left.empty()) << "the script did not start its child";
    for (int pid : left) {
      EXPECT_EQ(running(pid), c.outlives) << "process " << pid << (c.outlives ? " did not outlive" : " outlived")
                                          << " doctor";
    }
    EXPECT_EQ(status, c.finding.rfind("ok", 0) == 0 ? 0 : 1) << run.errors();
    const bool shown = std::any_of(out.begin(), out.end(), [&](const std::string& line) {
      return line.rfind(c.finding, 0) == 0 && line.find(c.says) != std::string::npos;
    });
    EXPECT_TRUE(shown) << "no \"" << c.finding << "\" line saying \"" << c.says
                       << "\": " << ::testing::PrintToString(out);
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
