// tab-bridge-ctl when the process itself is short of something: an output that takes no
// writes, too little memory, too few descriptors, and processes it may not look at.
// Each verb says so on stderr and exits non-zero, or says it cannot tell; it never
// aborts and never reports what it could not see.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tests/kit/temp_home.h"
#include "tests/support/harness.h"

namespace tabbridge::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr char kChromiumId[] = "abcdefghijklmnopabcdefghijklmnop";

struct Ran {
  int status = -1;
  std::vector<std::string> out;
  std::string errors;
};

class ReadersTest : public ::testing::Test, public TempHome {
 public:
  std::string exchange() const { return home + "/Library/Application Support/Orvex/browsers"; }

  // tab-bridge-ctl args, run by a shell that first runs `before` (ulimit, a redirection
  // with exec) and then becomes it.
  Ran ctl(const std::vector<std::string>& args, const std::string& before = "",
          const std::optional<Account>& account = std::nullopt) {
    std::vector<std::string> shellArgs = {"-c", before + "\nexec \"$0\" \"$@\"", TAB_BRIDGE_CTL_BINARY};
    shellArgs.insert(shellArgs.end(), args.begin(), args.end());
    PeerRun run("/bin/sh", shellArgs, environment(), "", account);
    Ran r;
    r.status = run.finish();
    r.out = run.lines();
    r.errors = run.errors();
    return r;
  }

  // The build's host registered for Chromium, which counts as installed.
  void registered() {
    installProgram("chromium");
    Ran r = ctl({"register", "--browser", "chromium", "--chromium-id", kChromiumId, "--executable", hostBinary()});
    ASSERT_EQ(r.status, 0) << r.errors;
  }

  static bool holds(const Ran& r, const std::string& part) {
    return std::any_of(r.out.begin(), r.out.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
  }
};

// As coreutils' programs do: what cannot be written is a failure, said on stderr.
TEST_F(ReadersTest, AnOutputThatTakesNoWritesEndsWithStatusOne) {
  registered();
  fs::create_directories(exchange());
  writeFile(exchange() + "/Left-1.json", "{}");
  const std::vector<std::vector<std::string>> verbs = {
      {"--version"},
      {"--help"},
      {"doctor", "--help"},
      {"dir"},
      {"list"},
      {"list", "--json"},
      {"show", "Left", "1"},
      {"show", "--json", "Left-1.json"},
      {"send", "Alpha", R"({"n":1})"},
      {"doctor", "--browser", "chromium"},
      {"doctor", "--json"},
      {"register", "--dry-run", "--browser", "chromium", "--chromium-id", kChromiumId, "--executable", hostBinary()},
      {"watch"},  // prints the left-over host at once
  };
  for (const std::string output : {">/dev/full", ">&-"}) {
    for (const std::vector<std::string>& args : verbs) {
      SCOPED_TRACE(::testing::PrintToString(args) + " " + output);
      fs::remove(exchange() + "/Alpha.cmd");
      Ran r = ctl(args, "exec " + output);
      EXPECT_EQ(r.status, 1) << r.errors;
      EXPECT_NE(r.errors.find("tab-bridge-ctl: cannot write"), std::string::npos) << r.errors;
    }
  }
}

// Why a row that limits the address space cannot run here; empty when it can. A
// sanitizer's shadow memory needs more than any such limit leaves.
std::string addressLimitUnavailable(ReadersTest& t, const std::string& limit) {
  Ran r = t.ctl({"--version"}, limit);
  return r.status == 0 ? "" : "tab-bridge-ctl does not start under \"" + limit + "\" (a sanitizer build?)";
}

TEST_F(ReadersTest, RunningOutOfMemoryIsAMessageAndStatusOneNeverAnAbort) {
  const std::string limit = "ulimit -v 50000";
  if (const std::string why = addressLimitUnavailable(*this, limit); !why.empty()) GTEST_SKIP() << why;
  registered();
  // 10.5 MB of Preferences: 60,000 extensions that ask for native messaging.
  std::string preferences = R"({"extensions":{"settings":{)";
  for (int i = 0; i < 60000; ++i) {
    std::string id(32, 'a');
    for (int n = i, k = 31; n > 0; n /= 16, --k) id[k] = static_cast<char>('a' + n % 16);
    if (i > 0) preferences += ',';
    preferences += "\"" + id + R"(":{"path":")" + std::string(80, 'x') +
                   R"(","active_permissions":{"api":["nativeMessaging"]}})";
  }
  preferences += "}}}";
  ASSERT_GT(preferences.size(), 10'000'000u);
  fs::create_directories(home + "/.config/chromium/Default");
  writeFile(home + "/.config/chromium/Default/Preferences", preferences);
  fs::create_directories(exchange());
  // 60 MB on standard input for send, which holds the whole command.
  const std::string big = tmp / "big-command";
  writeFile(big, "[\"" + std::string(60'000'000, 'x') + "\"]");
  struct Case {
    std::vector<std::string> args;
    std::string before;
  };
  const std::vector<Case> cases = {
      {{"doctor", "--browser", "chromium"}, limit},
      {{"doctor", "--json"}, limit},
      {{"send", "Alpha", "-"}, limit + "\nexec <'" + big + "'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Ran r = ctl(c.args, c.before);
    EXPECT_EQ(r.status, 1) << r.errors;
    EXPECT_NE(r.errors.find("tab-bridge-ctl: out of memory"), std::string::npos) << r.errors;
  }
}

// A zombie child of this test: it has ended, and is not reaped until the row is done.
struct Zombie {
  pid_t pid = fork();
  Zombie() {
    if (pid == 0) _exit(0);
    eventually([&] {
      std::vector<std::string> fields = statFields(pid);
      return !fields.empty() && fields[0] == "Z";
    });
  }
  ~Zombie() { waitpid(pid, nullptr, 0); }
};

// With too few descriptors to look, whether a host runs or a program is tab-bridge is
// not known, and said so: never "live", never "cannot be started".
TEST_F(ReadersTest, OutOfDescriptorsIsCannotTell) {
  registered();
  fs::create_directories(exchange());
  Zombie zombie;
  ASSERT_GT(zombie.pid, 0);
  PeerRun sleeper("/bin/sleep", {"600"}, environment());
  for (int pid : {1, static_cast<int>(zombie.pid), static_cast<int>(sleeper.pid())}) {
    writeFile(exchange() + "/Other-" + std::to_string(pid) + ".json", "{}");
  }
  for (int limit : {4, 5, 6}) {
    SCOPED_TRACE("ulimit -n " + std::to_string(limit));
    // Only 0 to 2 open, whatever the test was given (ctest passes on a descriptor of its own).
    const std::string before = "exec 3>&- 4>&- 5>&- 6>&- 7>&- 8>&- 9>&-; ulimit -n " + std::to_string(limit);
    Ran list = ctl({"list"}, before);
    EXPECT_EQ(list.status, 0) << list.errors;
    ASSERT_EQ(list.out.size(), 4u) << ::testing::PrintToString(list.out);
    for (std::size_t i = 1; i < list.out.size(); ++i) {
      EXPECT_TRUE(list.out[i].find("cannot tell") != std::string::npos ||
                  list.out[i].find("not running") != std::string::npos)
          << list.out[i];
    }
    Ran listJson = ctl({"list", "--json"}, before);
    ASSERT_EQ(listJson.out.size(), 1u) << listJson.errors;
    const json listed = json::parse(listJson.out[0]);
    for (const json& host : listed["hosts"]) EXPECT_NE(host["live"], true) << host;

    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"doctor", "--browser", "chromium"},
          {"register", "--dry-run", "--browser", "chromium", "--chromium-id", kChromiumId, "--executable",
           hostBinary()}}) {
      Ran r = ctl(args, before);
      const std::string all = ::testing::PrintToString(r.out) + r.errors;
      EXPECT_EQ(all.find("cannot be started"), std::string::npos) << all;
      EXPECT_EQ(all.find("is not tab-bridge"), std::string::npos) << all;
      // Either it could look after all, or it says that it could not.
      EXPECT_TRUE(all.find("cannot be told") != std::string::npos || holds(r, "ok      manifest.path") ||
                  holds(r, "already registered"))
          << all;
      if (all.find("cannot be told") != std::string::npos) {
        EXPECT_NE(r.status, 0) << all;
      }
    }
  }
  // With the descriptors it needs, the same host is tab-bridge.
  Ran r = ctl({"doctor", "--browser", "chromium"});
  EXPECT_TRUE(holds(r, "ok      manifest.path")) << ::testing::PrintToString(r.out);
}

// Another account's process may not be looked at: it counts as a host only when the
// state file's owner is among its user ids, as the host writes its file as itself.
TEST_F(ReadersTest, AProcessThatCannotBeLookedAtIsAHostOnlyOfItsOwnersFile) {
  if (geteuid() != 0) GTEST_SKIP() << "files of other accounts need root to make";
  std::optional<Account> nobody = ordinaryAccountForRoot();
  ASSERT_TRUE(nobody);
  fs::create_directories(exchange());
  struct Case {
    std::string browser;
    uid_t owner;
    bool live;  // pid 1 runs as root
  };
  const std::vector<Case> cases = {
      {"OfAnother", 4242, false},
      {"OfRoot", 0, true},
      {"OfItsOwn", nobody->uid, false},
  };
  for (const Case& c : cases) writeFile(exchange() + "/" + c.browser + "-1.json", "{}");
  giveTo(tmp.path(), *nobody);
  for (const Case& c : cases) {
    ASSERT_EQ(chown((exchange() + "/" + c.browser + "-1.json").c_str(), c.owner, c.owner), 0);
  }
  Ran r = ctl({"list", "--json"}, "", nobody);
  ASSERT_EQ(r.status, 0) << r.errors;
  ASSERT_EQ(r.out.size(), 1u) << r.errors;
  std::map<std::string, json> live;
  const json listed = json::parse(r.out[0]);
  for (const json& host : listed["hosts"]) live[host["browser"].get<std::string>()] = host["live"];
  for (const Case& c : cases) EXPECT_EQ(live[c.browser], c.live) << c.browser << ": " << r.out[0];
}

// A file name is printed escaped: its escape sequences reach no terminal.
TEST_F(ReadersTest, ListEscapesControlCharactersOfFileNames) {
  fs::create_directories(exchange());
  writeFile(exchange() + "/Evil\x1b]0;owned\x07\x1b[2J-1.json", "{}");
  Ran r = ctl({"list"});
  EXPECT_EQ(r.status, 0) << r.errors;
  ASSERT_EQ(r.out.size(), 2u) << ::testing::PrintToString(r.out);
  EXPECT_EQ(r.out[1].find('\x1b'), std::string::npos) << r.out[1];
  EXPECT_EQ(r.out[1].find('\x07'), std::string::npos) << r.out[1];
  EXPECT_EQ(r.out[1].rfind("Evil\\x1B]0;owned\\x07\\x1B[2J  ", 0), 0u) << r.out[1];
}

// JSON that is valid but deeper than the reader goes is called so, not "no JSON".
TEST_F(ReadersTest, DeeplyNestedJsonIsSaidToBeNestedTooDeep) {
  const std::string deep = std::string(600, '[') + std::string(600, ']');
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"send", "Alpha", deep}, {"send", "Alpha", "{\"a\":" + deep + "}", "--max", "7=1"}}) {
    SCOPED_TRACE(args.size());
    Ran r = ctl(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.errors.find("nested too deep"), std::string::npos) << r.errors;
    EXPECT_EQ(r.errors.find("not a JSON text"), std::string::npos) << r.errors;
  }
  fs::create_directories(exchange());
  writeFile(exchange() + "/Alpha.cmd", deep);
  Ran r = ctl({"doctor"});
  EXPECT_TRUE(holds(r, "warning exchange.command")) << ::testing::PrintToString(r.out);
  EXPECT_TRUE(holds(r, "nested too deep")) << ::testing::PrintToString(r.out);
}

// The exchange directory made by root in the user's home (a host application run with
// sudo once): the host the browser starts cannot store its state file, and loses every
// message. doctor names the folder and gives the fix, which works pasted.
TEST_F(ReadersTest, AnExchangeFolderRootMadeIsAnErrorWithAFixThatWorks) {
  if (geteuid() != 0) GTEST_SKIP() << "a folder of root's in another account's home needs root to make";
  std::optional<Account> nobody = ordinaryAccountForRoot();
  ASSERT_TRUE(nobody);
  registered();
  fs::create_directories(exchange());
  giveTo(tmp.path(), *nobody);
  // As "sudo mkdir -p" leaves it: the folders it made are root's.
  const std::string made = home + "/Library/Application Support";
  for (std::string at = exchange(); at.size() >= made.size(); at = fs::path(at).parent_path()) {
    ASSERT_EQ(chown(at.c_str(), 0, 0), 0) << at;
  }
  const std::string sudo = bin + "/sudo";
  writeFile(sudo, "#!/bin/sh\nexec \"$@\"\n");  // root already: runs its arguments
  fs::permissions(sudo, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  Ran r = ctl({"doctor", "--json"}, "", nobody);
  EXPECT_EQ(r.status, 1) << r.errors;
  ASSERT_EQ(r.out.size(), 1u) << r.errors;
  const json report = json::parse(r.out[0]);
  std::optional<json> owned;
  for (const json& f : report["findings"]) {
    if (f["check"] == "exchange.owner") owned = f;
  }
  ASSERT_TRUE(owned) << r.out[0];
  EXPECT_EQ((*owned)["level"], "error");
  EXPECT_EQ((*owned)["subject"], made);
  EXPECT_NE((*owned)["found"].get<std::string>().find("every message is lost"), std::string::npos) << *owned;
  EXPECT_EQ((*owned)["fix"], "sudo chown -R \"$USER\" '" + made + "'");
  EXPECT_NE(r.out[0].find("every message is lost"), std::string::npos);

  // Pasted as the user would, with sudo.
  PeerRun paste("/bin/sh", {"-c", (*owned)["fix"].get<std::string>()},
                {{"HOME", home}, {"PATH", bin + ":/usr/bin:/bin"}, {"USER", "nobody"}});
  EXPECT_EQ(paste.finish(), 0) << paste.errors();
  Ran again = ctl({"doctor"}, "", nobody);
  EXPECT_EQ(again.status, 0) << ::testing::PrintToString(again.out);
  EXPECT_TRUE(holds(again, "ok      exchange.directory")) << ::testing::PrintToString(again.out);
}

// A full disk is named as such: making the folder writable would not help.
TEST_F(ReadersTest, AFullDiskIsNamed) {
  if (geteuid() != 0) GTEST_SKIP() << "a small file system of its own needs root to mount";
  fs::create_directories(exchange());
  const std::string full = tmp / "full";
  fs::create_directories(full);
  // In a mount namespace of its own, so that the mount goes with the shell.
  PeerRun run("/usr/bin/unshare",
              {"-m", "/bin/sh", "-c",
               "/bin/mount -t tmpfs -o size=64k tmpfs \"$0\" && /bin/mkdir -p \"$0/Orvex/browsers\" && "
               "/bin/mount --bind \"$0\" \"$1\" && (/bin/cat /dev/zero > \"$0/filler\" 2>/dev/null; true) && "
               "exec \"$2\" doctor",
               full, home + "/Library/Application Support", TAB_BRIDGE_CTL_BINARY},
              environment());
  EXPECT_EQ(run.finish(), 1) << run.errors();
  const std::vector<std::string> out = run.lines();
  const auto line = std::find_if(out.begin(), out.end(),
                                 [](const std::string& l) { return l.rfind("error   exchange.directory", 0) == 0; });
  ASSERT_NE(line, out.end()) << ::testing::PrintToString(out) << run.errors();
  EXPECT_NE(line->find("No space left on device"), std::string::npos) << *line;
  EXPECT_EQ(line->find("writable"), std::string::npos) << *line;
}

}  // namespace
}  // namespace tabbridge::testing
