/*
 * Tests three levels: process values made in memory go through runningBrowser, raw byte strings
 * through nulSeparated, and real child processes are looked up in /proc by runningBrowsers. The
 * first test compares each Case row with its result field by field. The last one starts bash under
 * browser names with StandIn, waits until each exec shows in /proc, and only then lists the
 * processes, which stay alive until their StandIn leaves scope.
 */
#include "tools/ctl/running_browsers.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/harness.h"

namespace tabbridge::ctl {
namespace {

namespace fs = std::filesystem;
using tabbridge::testing::eventually;
using tabbridge::testing::TempDir;

// A browser process as a value: what it was started with, as running_browsers reads it.
struct Case {
  std::string name;
  ProcessView process;
  bool isBrowser = true;
  std::string browser{};
  std::optional<std::string> userDataDir{};
  std::optional<std::string> profileDirectory{};
  std::optional<std::string> firefoxProfile{};
  std::optional<std::string> firefoxProfileName{};
  bool headless = false;
  // The same HOME the test hands to runningBrowser, so a row that gives no env expects that
  // fallback and both config folders unset.
  FolderEnvironment env{"/home/u", {}, {}};
};

ProcessView process(std::optional<std::string> exe, std::vector<std::string> args,
                    std::map<std::string, std::string> environment = {}, std::string cwd = "/home/u/work") {
  return ProcessView{4242, 1, std::move(exe), std::move(args), std::move(cwd), std::move(environment)};
}

TEST(RunningBrowsers, ArgumentsAndEnvironmentNameTheBrowsersFolders) {
  const std::string chromium = "/usr/lib/chromium/chromium";
  const std::string firefox = "/usr/lib/firefox-esr/firefox-esr";
  // Values are positional, so {} holds the place of an absent field: "Firefox", {}, {}, "/srv/f"
  // leaves both Chromium fields absent and fills firefoxProfile. The rows also fix how repeats are
  // settled, which differs by family: of /a and /b the last --user-data-dir wins (/b), but the
  // first -profile (/a).
  const Case cases[] = {
      {"Debian's chromium: the program its script starts", process(chromium, {chromium}), true, "Chromium"},
      {"an upgraded chromium still running", process(chromium + " (deleted)", {chromium}), true, "Chromium"},
      {"Chrome's script starts its program under the command's name",
       process("/opt/google/chrome/chrome", {"/usr/bin/google-chrome-stable"}), true, "Chrome"},
      {"a program of no browser", process("/usr/bin/sleep", {"sleep", "60"}), false},
      {"--user-data-dir=DIR", process(chromium, {chromium, "--user-data-dir=/srv/p", "--headless=new"}), true,
       "Chromium", "/srv/p", {}, {}, {}, true},
      {"a relative --user-data-dir is in its working folder",
       process(chromium, {chromium, "--user-data-dir=rel/p"}), true, "Chromium", "/home/u/work/rel/p"},
      {"-user-data-dir=DIR: one dash is a switch too", process(chromium, {chromium, "-user-data-dir=/srv/p"}), true,
       "Chromium", "/srv/p"},
      {"the last --user-data-dir counts",
       process(chromium, {chromium, "--user-data-dir=/a", "--user-data-dir=/b"}), true, "Chromium", "/b"},
      {"--user-data-dir DIR: the folder stays the default, DIR is a page",
       process(chromium, {chromium, "--user-data-dir", "/srv/p"}), true, "Chromium"},
      {"an empty --user-data-dir= is the default folder", process(chromium, {chromium, "--user-data-dir="}), true,
       "Chromium"},
      {"after -- nothing is a switch", process(chromium, {chromium, "--", "--user-data-dir=/srv/p"}), true,
       "Chromium"},
      {"--profile-directory and plain --headless",
       process(chromium, {chromium, "--profile-directory=Profile 1", "--headless"}), true, "Chromium", {},
       "Profile 1", {}, {}, true},
      {"a renderer is the browser's helper, not another browser",
       process(chromium, {chromium, "--type=renderer", "--user-data-dir=/srv/p"}), false},
      {"the zygote too", process(chromium, {chromium, "--type=zygote"}), false},
      {"a helper whose arguments became one title",
       process(chromium, {chromium + " --type=renderer --crashpad-handler-pid=0 --lang=en-US"}), false},
      {"a browser path with a space, its arguments as given",
       process("/opt/my browser/chromium", {"/opt/my browser/chromium", "--user-data-dir=/srv/p"}), true, "Chromium",
       "/srv/p"},
      {"its own XDG_CONFIG_HOME, CHROME_CONFIG_HOME and HOME",
       process(chromium, {chromium},
               {{"HOME", "/home/v"}, {"XDG_CONFIG_HOME", "/x"}, {"CHROME_CONFIG_HOME", "/c"}}),
       true, "Chromium", {}, {}, {}, {}, false, {"/home/v", "/x", "/c"}},
      {"empty variables count as unset; no HOME is the user database's",
       process(chromium, {chromium}, {{"XDG_CONFIG_HOME", ""}, {"CHROME_CONFIG_HOME", ""}}), true, "Chromium"},
      {"a relative HOME is none", process(chromium, {chromium}, {{"HOME", "rel"}}), true, "Chromium"},
      {"found by its name when the program cannot be read", process(std::nullopt, {"chromium"}), true, "Chromium"},
      {"Firefox: -profile DIR", process(firefox, {firefox, "-profile", "/srv/f"}), true, "Firefox", {}, {}, "/srv/f"},
      {"--profile=DIR, relative", process(firefox, {firefox, "--profile=rel/f"}), true, "Firefox", {}, {},
       "/home/u/work/rel/f"},
      {"-Profile: letters compared without case", process(firefox, {firefox, "-Profile", "/srv/f"}), true, "Firefox",
       {}, {}, "/srv/f"},
      {"the first -profile counts", process(firefox, {firefox, "-profile", "/a", "-profile", "/b"}), true, "Firefox",
       {}, {}, "/a"},
      {"-profile followed by an option names none", process(firefox, {firefox, "-profile", "-headless"}), true,
       "Firefox", {}, {}, {}, {}, true},
      {"-P NAME and --headless", process(firefox, {firefox, "-P", "work", "--headless"}), true, "Firefox", {}, {},
       {}, "work", true},
      {"-P alone opens the profile manager", process(firefox, {firefox, "-P"}), true, "Firefox"},
      {"MOZ_HEADLESS", process(firefox, {firefox}, {{"MOZ_HEADLESS", "1"}}), true, "Firefox", {}, {}, {}, {}, true},
      {"a content process", process(firefox, {firefox, "-contentproc", "-childID", "1", "tab"}), false},
      {"firefox-esr started by its own name", process("/usr/bin/bash", {"firefox-esr", "-profile", "/srv/f"}), true,
       "Firefox", {}, {}, "/srv/f"},
  };
  const std::vector<Browser> table = knownBrowsers("linux");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<RunningBrowser> r = runningBrowser(table, c.process, "/home/u");
    // An ASSERT leaves the whole test, so rows after a wrong yes or no are not tried; the EXPECTs
    // below report and go on.
    ASSERT_EQ(r.has_value(), c.isBrowser);
    if (!r) continue;
    EXPECT_EQ(r->pid, 4242);
    EXPECT_EQ(r->browser, c.browser);
    // The path is expected unchanged, " (deleted)" included, though the browser is matched in
    // spite of that suffix. The fallback is evaluated even when the program is known, so each row
    // needs at least one argument.
    EXPECT_EQ(r->executable, c.process.executable.value_or(c.process.arguments.front()));
    EXPECT_EQ(r->userDataDir, c.userDataDir);
    EXPECT_EQ(r->profileDirectory, c.profileDirectory);
    EXPECT_EQ(r->firefoxProfile, c.firefoxProfile);
    EXPECT_EQ(r->firefoxProfileName, c.firefoxProfileName);
    EXPECT_EQ(r->headless, c.headless);
    EXPECT_EQ(r->env.home, c.env.home);
    EXPECT_EQ(r->env.xdgConfigHome, c.env.xdgConfigHome);
    EXPECT_EQ(r->env.chromeConfigHome, c.env.chromeConfigHome);
  }
}

TEST(RunningBrowsers, NulSeparatedListsKeepOnlyWholeStrings) {
  // The length is given because a string built from the bare literal would end at its first NUL.
  // The closing NUL ends "b" and adds no empty string after it.
  EXPECT_EQ(nulSeparated(std::string("a\0b\0", 4), true), (std::vector<std::string>{"a", "b"}));
  // An empty string between two NULs is kept, and the unended "b" counts because the text is
  // passed as complete.
  EXPECT_EQ(nulSeparated(std::string("a\0\0b", 4), true), (std::vector<std::string>{"a", "", "b"}));
  // Cut at the read limit: the last string may be a part.
  EXPECT_EQ(nulSeparated(std::string("a\0bc", 4), false), (std::vector<std::string>{"a"}));
  EXPECT_TRUE(nulSeparated("", true).empty());
}

// A stand-in browser: bash started under a browser's name with the browser's
// arguments, in its own folder and environment, waiting on a pipe until the test ends.
class StandIn {
 public:
  // With -c, bash takes what follows the command text as $0 and the positional parameters, so
  // switches such as --headless=new stay in the command line without bash acting on them. read is
  // a builtin, so the process itself waits and starts no child. If pipe fails, both members stay
  // -1 and the destructor does nothing.
  StandIn(const std::string& calledAs, const std::vector<std::string>& args,
          const std::vector<std::string>& environment, const std::string& cwd) {
    int fds[2];
    if (pipe(fds) != 0) return;
    std::vector<std::string> argv = {calledAs, "-c", "read -r line"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> argp, envp;
    // The pointers lead into argv's strings, so they are taken after the last insert; growing argv
    // later could leave them dangling.
    for (std::string& a : argv) argp.push_back(a.data());
    argp.push_back(nullptr);
    std::vector<std::string> env = environment;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      // Standard input becomes the pipe's read end. The child drops its own write end, or it would
      // itself keep read from meeting the end of input.
      dup2(fds[0], 0);
      close(fds[0]);
      close(fds[1]);
      // The folder is set before exec so that relative profile folders resolve against it. _exit
      // leaves without running the test program's exit handlers in the child.
      if (chdir(cwd.c_str()) != 0) _exit(126);
      // The program file is bash while argv[0] is the browser's name, so it is the name that
      // matches the table.
      execve("/bin/bash", argp.data(), envp.data());
      _exit(127);
    }
    close(fds[0]);
    input_ = fds[1];
  }
  ~StandIn() {
    if (input_ >= 0) close(input_);
    // After a failed fork pid_ is -1, and kill with -1 would signal every process this user may
    // signal. SIGKILL is needed because children forked later inherit this write end, so closing
    // it need not wake read; waitpid then reaps the child.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // A copy would close the same descriptor and kill the same pid a second time.
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
  int input_ = -1;
};

// Whether the process runs under the name given (the exec is done).
bool startedAs(int pid, const std::string& name) {
  std::optional<std::string> cmdline = tabbridge::testing::readFile("/proc/" + std::to_string(pid) + "/cmdline");
  // Before exec the child still shows the test program's command line. The NUL in the prefix
  // demands the whole argv[0], so "chromium" does not match "chromium-browser".
  return cmdline && cmdline->rfind(name + std::string(1, '\0'), 0) == 0;
}

TEST(RunningBrowsers, ThisUsersProcessesAreListedOncePerBrowser) {
  // Declared first so that it is destroyed last, after the processes that work in it.
  TempDir tmp;
  const std::string cwd = tmp.path();
  StandIn browser("chromium", {"--user-data-dir=profile", "--profile-directory=Profile 2", "--headless=new"},
                  {"HOME=/home/standin", "XDG_CONFIG_HOME=/x/config", "CHROME_CONFIG_HOME=/x/chrome", "PATH=/usr/bin"},
                  cwd);
  StandIn renderer("chromium", {"--type=renderer", "--user-data-dir=profile"}, {"HOME=/home/standin"}, cwd);
  StandIn firefox("firefox-esr", {"-profile", "ff"}, {"HOME=/home/standin", "XDG_CONFIG_HOME=/x/ff"}, cwd);
  StandIn content("firefox-esr", {"-contentproc", "-childID", "1"}, {"HOME=/home/standin"}, cwd);
  ASSERT_TRUE(eventually([&] {
    return startedAs(browser.pid(), "chromium") && startedAs(renderer.pid(), "chromium") &&
           startedAs(firefox.pid(), "firefox-esr") && startedAs(content.pid(), "firefox-esr");
  }));

  // Keyed by pid, because browsers the user really runs may be listed too; the checks look up just
  // the pids started here.
  std::map<int, RunningBrowser> found;
  for (const RunningBrowser& r : runningBrowsers(knownBrowsers("linux"))) found[r.pid] = r;
  ASSERT_TRUE(found.count(browser.pid()));
  const RunningBrowser& c = found[browser.pid()];
  EXPECT_EQ(c.browser, "Chromium");
  // canonical follows links, as /proc/PID/exe does: where /bin links to usr/bin, both give
  // /usr/bin/bash.
  EXPECT_EQ(c.executable, std::filesystem::canonical("/bin/bash").native());
  EXPECT_EQ(c.userDataDir, cwd + "/profile");
  EXPECT_EQ(c.profileDirectory, "Profile 2");
  EXPECT_TRUE(c.headless);
  EXPECT_EQ(c.env.home, "/home/standin");
  EXPECT_EQ(c.env.xdgConfigHome, "/x/config");
  EXPECT_EQ(c.env.chromeConfigHome, "/x/chrome");
  ASSERT_TRUE(found.count(firefox.pid()));
  const RunningBrowser& f = found[firefox.pid()];
  EXPECT_EQ(f.browser, "Firefox");
  EXPECT_EQ(f.firefoxProfile, cwd + "/ff");
  EXPECT_EQ(f.env.xdgConfigHome, "/x/ff");
  EXPECT_FALSE(f.headless);
  EXPECT_FALSE(found.count(renderer.pid())) << "a renderer counted as a browser";
  EXPECT_FALSE(found.count(content.pid())) << "a content process counted as a browser";
  EXPECT_FALSE(found.count(getpid()));

  // Those of one HOME only: another session's (or test's) browsers are not this set-up's.
  fs::create_directories(tmp / "home");
  // HOME ends in a slash and the home asked for below does not, so the two match only when
  // compared as folders, not as text.
  StandIn here("chromium", {}, {"HOME=" + tmp / "home/"}, cwd);
  ASSERT_TRUE(eventually([&] { return startedAs(here.pid(), "chromium"); }));
  std::vector<int> pids;
  for (const RunningBrowser& r : runningBrowsers(knownBrowsers("linux"), tmp / "home")) pids.push_back(r.pid);
  // The whole list is compared: the chromium and firefox-esr started above still run, with
  // HOME=/home/standin, and must be left out.
  EXPECT_EQ(pids, std::vector<int>{here.pid()});
}

}  // namespace
}  // namespace tabbridge::ctl
