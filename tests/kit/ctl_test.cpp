// tab-bridge-ctl run as a program in a temporary HOME: what list and show report, what
// send writes and refuses, and a command from it reaching real hosts.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>
#include <regex>

#include "bridge/exchange_names.h"
#include "bridge/tab_bridge.h"
#include "tests/support/harness.h"

namespace tabbridge::testing {
namespace {

namespace fs = std::filesystem;

// How long a peer waits for what the test does next: only a failing test spends it in
// full, so it is generous enough for a sanitizer build on a loaded machine.
const std::string kPeerPatience = "600000";

struct Result {
  int status = -1;
  std::vector<std::string> lines;
  std::string errors;
};

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

class CtlTest : public ::testing::Test {
 protected:
  TempDir tmp;
  std::string home = tmp / "home";
  std::map<std::string, std::string> env{{"HOME", home}};

  CtlTest() { fs::create_directories(home); }

  std::string exchange(const std::string& folder = "Orvex") const {
    return home + "/Library/Application Support/" + folder + "/browsers";
  }

  Result ctl(const std::vector<std::string>& args) {
    PeerRun run(TAB_BRIDGE_CTL_BINARY, args, env);
    Result r;
    r.status = run.finish();
    r.lines = run.lines();
    r.errors = run.errors();
    return r;
  }

  // send with the command read from a file through standard input ("-").
  Result sendFile(const std::string& browser, const std::string& file) {
    PeerRun run("/bin/sh", {"-c", "exec \"$0\" send \"$1\" - < \"$2\"", TAB_BRIDGE_CTL_BINARY, browser, file},
                env);
    Result r;
    r.status = run.finish();
    r.lines = run.lines();
    r.errors = run.errors();
    return r;
  }

  struct Measured {
    int status = -1;
    std::size_t outputBytes = 0;
    std::string errors;
    long peakKb = 0;  // the largest resident size the program had
  };

  // Runs tab-bridge-ctl with its output in files, and measures its memory. Through a
  // small Python parent: a child forked from this (large) test process would count the
  // test's resident memory as its own peak.
  Measured measured(const std::vector<std::string>& args) {
    const std::string base = tmp / "measured";
    std::vector<std::string> all = {
        "python3", "-c",
        "import resource, subprocess, sys\n"
        "r = subprocess.run(sys.argv[2:], stdout=open(sys.argv[1] + '.out', 'wb'),\n"
        "                   stderr=open(sys.argv[1] + '.err', 'wb'))\n"
        "print(r.returncode, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)\n",
        base, TAB_BRIDGE_CTL_BINARY};
    all.insert(all.end(), args.begin(), args.end());
    PeerRun run("/usr/bin/env", all, env);
    Measured m;
    EXPECT_EQ(run.finish(kPatience), 0) << run.errors();
    if (run.lines().size() != 1) return m;
    std::istringstream(run.lines()[0]) >> m.status >> m.peakKb;
    m.outputBytes = fs::file_size(base + ".out");
    m.errors = readFile(base + ".err").value_or("");
    return m;
  }

  // The pid of a host that runs until the test ends, started from program (the build's
  // host, or a copy of it) by a peer as a browser starts it; -1 when none started.
  int runningHost(const std::string& program = hostBinary(), const std::optional<Account>& account = std::nullopt) {
    const std::string relative = "Kit Browser.app/Contents/MacOS/kit";
    const std::string peer = fs::exists(tmp / relative) ? tmp / relative : installPeer(tmp.path(), relative);
    hosts_.push_back(std::make_unique<PeerRun>(
        peer, std::vector<std::string>{program, "wait-exit", kPeerPatience}, env, "", account));
    return hosts_.back()->hostPid(kPatience);
  }

  void expectNoTemporaryFiles() {
    for (const auto& name : listDir(exchange())) {
      EXPECT_NE(name.rfind(".tab-bridge-", 0), 0u) << "left behind: " << name;
    }
  }

 private:
  std::vector<std::unique_ptr<PeerRun>> hosts_;
};

// The id of a process that has ended and been reaped.
int endedPid() {
  pid_t child = fork();
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);
  return child;
}

void age(const std::string& path, std::chrono::seconds by) {
  struct timespec times[2];
  clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= by.count();
  times[1] = times[0];
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST_F(CtlTest, VersionAndHelpAnswerOnStandardOutput) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string firstLine;  // of standard output
    std::string holds = "";  // a line of the output, whole
    std::string lacks = "";  // the start of no line of the output
  };
  const std::string usage = "usage: tab-bridge-ctl COMMAND | --version | --help";
  const auto verbUsage = [](const std::string& verb) {
    return "usage: tab-bridge-ctl " + verb + " (all commands: tab-bridge-ctl --help)";
  };
  const Case cases[] = {
      {{"--version"}, 0, "tab-bridge-ctl " TAB_BRIDGE_VERSION},
      {{"--help"}, 0, usage},
      {{"-h"}, 0, usage},
      {{"help"}, 0, usage},
      // A verb's --help: its own part of the usage, not the others'.
      {{"watch", "--help"}, 0, verbUsage("watch"), "  watch [--browser NAME]       until interrupted, one JSON object per line for each", "  send"},
      {{"send", "-h"}, 0, verbUsage("send"), "  send BROWSER JSON [--max PID=N ...]", "  watch"},
      {{"doctor", "--help"}, 0, verbUsage("doctor"),
       "  doctor [--browser NAME] [--extension-id ID ...] [--user-data-dir DIR] [--json]", "  register"},
      {{"register", "--help"}, 0, verbUsage("register"), "", "  doctor"},
      {{"show", "--help"}, 0, verbUsage("show"), "  show STATEFILE [--json]      the same, by the state file's name or path",
       "  list"},
      {{"-version"}, 2, ""},
      {{"list", "--version"}, 2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(joined(c.args));
    Result r = ctl(c.args);
    EXPECT_EQ(r.status, c.status) << r.errors;
    if (c.status == 0) {
      ASSERT_FALSE(r.lines.empty());
      EXPECT_EQ(r.lines[0], c.firstLine);
      EXPECT_EQ(r.errors, "");
      if (!c.holds.empty()) {
        EXPECT_NE(std::find(r.lines.begin(), r.lines.end(), c.holds), r.lines.end());
      }
      for (const std::string& line : r.lines) {
        if (!c.lacks.empty()) {
          EXPECT_NE(line.rfind(c.lacks, 0), 0u) << line;
        }
      }
    } else {
      // One line with the reason: the usage would push it off the screen.
      EXPECT_TRUE(r.lines.empty());
      EXPECT_EQ(std::count(r.errors.begin(), r.errors.end(), '\n'), 1) << r.errors;
      EXPECT_NE(r.errors.find("; see tab-bridge-ctl --help\n"), std::string::npos) << r.errors;
    }
  }
}

// Run from its build, the program names the guides where they are: in the source, not
// in the install's folder, which a build does not have.
TEST_F(CtlTest, HelpFromABuildNamesTheGuidesInTheSource) {
  Result r = ctl({"--help"});
  ASSERT_FALSE(r.lines.empty());
  EXPECT_EQ(r.lines.back(), "in " TAB_BRIDGE_SOURCE_DIR "/docs/.");
  EXPECT_TRUE(fs::exists(TAB_BRIDGE_SOURCE_DIR "/docs/troubleshooting.md"));
}

TEST_F(CtlTest, ListShowsEachStateFileWithItsAgeAndMarksEndedProcesses) {
  Result nothing = ctl({"list"});
  EXPECT_EQ(nothing.status, 0);
  EXPECT_EQ(joined(nothing.lines), "no exchange directory yet (no host has started for this application): " +
                                       exchange() + "\n");

  fs::create_directories(exchange());
  EXPECT_EQ(joined(ctl({"list"}).lines), "no host process has stored a message in " + exchange() + "\n");

  // A host that runs, as the browser started it.
  const std::string self = std::to_string(runningHost());
  ASSERT_NE(self, "-1");
  const std::string ended = std::to_string(endedPid());
  const auto written = std::chrono::steady_clock::now();
  writeFile(exchange() + "/Chromium-" + self + ".json", "{}");
  writeFile(exchange() + "/Chromium-" + ended + ".json", "{}");
  age(exchange() + "/Chromium-" + ended + ".json", std::chrono::seconds(2 * 3600 + 5));
  writeFile(exchange() + "/Google Chrome-" + self + ".json", "{}");
  writeFile(exchange() + "/microsoft-edge-" + self + ".json", "{}");
  // A host killed long ago whose pid now belongs to a process (a host) started after its
  // last message: the pid exists, yet the host has ended.
  writeFile(exchange() + "/firefox-esr-" + self + ".json", "{}");
  age(exchange() + "/firefox-esr-" + self + ".json", std::chrono::seconds(3 * 86400));
  // Not state files: the command file, a host's temporary file, pids that are no
  // process id text, and whatever else someone left there.
  for (const char* other : {"Chromium.cmd", ".tab-bridge-0123456789abcdef.tmp", "Chromium-0123.json",
                            "Chromium-+12.json", "Chromium-12x.json", "Chromium.json", "-.json", "notes.txt"}) {
    writeFile(exchange() + "/" + other, "{}");
  }

  Result r = ctl({"list"});
  // The age of a fresh file is at most the time since it was written, however long
  // that took.
  const long maxAge =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - written).count() + 1;
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.errors, "");
  ASSERT_EQ(r.lines.size(), 6u) << joined(r.lines);
  EXPECT_EQ(r.lines[0].rfind("BROWSER", 0), 0u);
  // Sorted by browser, then by pid; the name may hold spaces and dashes of its own.
  std::vector<std::pair<std::string, std::string>> rows = {
      {"Chromium", std::min(self, ended, [](auto& a, auto& b) { return std::stoi(a) < std::stoi(b); })},
      {"Chromium", std::max(self, ended, [](auto& a, auto& b) { return std::stoi(a) < std::stoi(b); })},
      {"Google Chrome", self},
      {"firefox-esr", self},
      {"microsoft-edge", self}};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::string& line = r.lines[i + 1];
    std::istringstream rest(line.substr(rows[i].first.size()));
    std::string pid, shownAge, mark;
    rest >> pid >> shownAge;
    std::getline(rest >> std::ws, mark);
    EXPECT_EQ(line.rfind(rows[i].first + "  ", 0), 0u) << line;
    EXPECT_EQ(pid, rows[i].second) << line;
    if (pid == ended) {
      EXPECT_EQ(shownAge, "2h00m") << line;
      EXPECT_EQ(mark, "not running") << line;
    } else if (rows[i].first == "firefox-esr") {
      EXPECT_EQ(shownAge, "3d00h") << line;
      EXPECT_EQ(mark, "not running") << line;
    } else {
      ASSERT_TRUE(std::regex_match(shownAge, std::regex(R"(\d+s)"))) << line;
      EXPECT_LE(std::stol(shownAge), maxAge) << line;
      EXPECT_EQ(mark, "") << line;
    }
  }
}

TEST_F(CtlTest, ShowPrintsTheLatestMessageOfOneProcess) {
  fs::create_directories(exchange());
  const std::string message = R"({"tabs":[{"id":1,"title":"caf\u00e9"}]})";
  writeFile(exchange() + "/Google Chrome-4711.json", message);

  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"show", "Google Chrome", "4711"}, {"show", "Google Chrome-4711.json"},
        {"show", exchange() + "/Google Chrome-4711.json"}}) {
    Result r = ctl(args);
    EXPECT_EQ(r.status, 0) << r.errors;
    EXPECT_EQ(joined(r.lines), message + "\n") << args.back();
  }

  struct Case {
    std::vector<std::string> args;
    std::string says;
    int status;  // 1: no such message; 2: the command line is wrong
  };
  const Case refused[] = {
      {{"show", "Google Chrome", "4712"}, "no state file", 1},
      {{"show", "Google Chrome", "04711"}, "not a process id", 2},
      {{"show", "Google Chrome", "-4711"}, "not a process id", 2},
      {{"show", "Google Chrome.cmd"}, "not a state file name", 2},
      {{"show", "/etc/passwd"}, "not a state file name", 2},
  };
  for (const Case& c : refused) {
    Result r = ctl(c.args);
    EXPECT_EQ(r.status, c.status) << c.args.back();
    EXPECT_NE(r.errors.find(c.says), std::string::npos) << c.args.back() << ": " << r.errors;
    EXPECT_TRUE(r.lines.empty()) << c.args.back();
  }
}

TEST_F(CtlTest, SendWritesTheWholeCommandOrNothing) {
  const std::string file = exchange() + "/Chromium.cmd";
  struct Case {
    std::vector<std::string> args;  // after "send Chromium"
    std::string written;            // empty: refused, the file keeps what it had
    std::string says;               // on stderr when refused
    int status = 0;                 // 1: the command is refused; 2: the command line is wrong
  };
  const std::string previous = R"({"cmd":"previous"})";
  const Case cases[] = {
      // Without --max the bytes are the command, white space and member order included.
      {{"{ \"z\" : 1,\n  \"a\" : 2.50 }"}, "{ \"z\" : 1,\n  \"a\" : 2.50 }", ""},
      {{"[1,2]"}, "[1,2]", ""},
      // With --max: compact JSON, names sorted at every depth, values exactly as given.
      {{R"({"z":{"y":1,"b":[true,null]},"a":1.5e300,"max":9})", "--max", "731=12", "--max", "842=-3"},
       R"({"a":1.5e300,"max":9,"maxByPid":{"731":12,"842":-3},"z":{"b":[true,null],"y":1}})", ""},
      {{"{}", "--max", "9=9223372036854775807", "--max", "10=-9223372036854775808"},
       R"({"maxByPid":{"10":-9223372036854775808,"9":9223372036854775807}})", ""},
      {{"{a:1}"}, "", "not a JSON text", 1},
      {{"{\"a\":1} x"}, "", "not a JSON text", 1},
      {{""}, "", "not a JSON text", 1},
      {{"[1]", "--max", "1=1"}, "", "JSON object", 1},
      {{"{\"a\":", "--max", "1=1"}, "", "not a JSON text", 1},
      {{R"({"maxByPid":{"1":2}})", "--max", "1=1"}, "", "\"maxByPid\" member already", 1},
      {{"{}", "--max", "731"}, "", "PID=N", 2},
      {{"{}", "--max", "0731=1"}, "", "PID=N", 2},
      {{"{}", "--max", "0=1"}, "", "PID=N", 2},
      {{"{}", "--max", "-5=1"}, "", "PID=N", 2},
      {{"{}", "--max", "731=1.5"}, "", "integer", 2},
      {{"{}", "--max", "731="}, "", "integer", 2},
      {{"{}", "--max", "731=9223372036854775808"}, "", "integer", 2},
      {{"{}", "--max", "731=1", "--max", "731=2"}, "", "twice", 2},
  };
  for (const Case& c : cases) {
    fs::create_directories(exchange());
    writeFile(file, previous);
    std::vector<std::string> args = {"send", "Chromium"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Result r = ctl(args);
    const std::string label = ::testing::PrintToString(c.args);
    if (c.written.empty()) {
      EXPECT_EQ(r.status, c.status) << label;
      EXPECT_NE(r.errors.find(c.says), std::string::npos) << label << ": " << r.errors;
      EXPECT_EQ(readFile(file), previous) << label;
    } else {
      EXPECT_EQ(r.status, 0) << label << ": " << r.errors;
      EXPECT_EQ(r.errors, "") << label;
      EXPECT_EQ(readFile(file), c.written) << label;
      ASSERT_FALSE(r.lines.empty()) << label;
      EXPECT_EQ(r.lines[0], "wrote " + std::to_string(c.written.size()) + " bytes to " + file);
    }
    expectNoTemporaryFiles();
  }

  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"send", "", "{}"}, {"send", "../Chromium", "{}"}, {"send", "a/b", "{}"}}) {
    Result r = ctl(args);
    EXPECT_EQ(r.status, 2) << args[1];
    EXPECT_FALSE(r.errors.empty()) << args[1];
  }
  EXPECT_EQ(listDir(exchange()), std::vector<std::string>{"Chromium.cmd"});
  EXPECT_EQ(ctl({"send", "Chromium"}).status, 2);
  EXPECT_EQ(ctl({"send", "Chromium", "{}", "--max"}).status, 2);
}

TEST_F(CtlTest, SendTellsWhenNoHostWillForwardTheCommand) {
  Result r = ctl({"send", "Chromium", R"({"cmd":"a"})"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(joined(r.lines).find("no running host of Chromium"), std::string::npos) << joined(r.lines);
  // The same bytes again would reach no host: refused, so a script notices.
  r = ctl({"send", "Chromium", R"({"cmd":"a"})"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.errors.find("holds these very bytes already"), std::string::npos) << r.errors;
  EXPECT_NE(r.errors.find("sequence member"), std::string::npos) << r.errors;
}

TEST_F(CtlTest, SendRefusesCommandsTheBrowsersWouldRefuse) {
  // A JSON string padded to the size: exactly 1 MiB passes, one byte more does not.
  const std::size_t limit = 1024 * 1024;
  const std::string fits = "\"" + std::string(limit - 2, 'x') + "\"";
  const std::string over = "\"" + std::string(limit - 1, 'x') + "\"";
  writeFile(tmp / "fits", fits);
  writeFile(tmp / "over", over);

  Result r = sendFile("Chromium", tmp / "fits");
  EXPECT_EQ(r.status, 0) << r.errors;
  EXPECT_EQ(readFile(exchange() + "/Chromium.cmd"), fits);

  r = sendFile("Chromium", tmp / "over");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.errors.find("1 MiB"), std::string::npos) << r.errors;
  EXPECT_EQ(readFile(exchange() + "/Chromium.cmd"), fits);

  // JSON followed by a NUL byte and more is no JSON text.
  writeFile(tmp / "nul", std::string("{\"a\":1}\0GARBAGE", 15));
  r = sendFile("Chromium", tmp / "nul");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.errors.find("not a JSON text"), std::string::npos) << r.errors;
  EXPECT_EQ(readFile(exchange() + "/Chromium.cmd"), fits);
  expectNoTemporaryFiles();
}

TEST_F(CtlTest, AReaderNeverSeesHalfACommand) {
  // Large enough that writing in place would be caught half done by a busy reader.
  const std::string a = "[\"" + std::string(900 * 1024, 'a') + "\"]";
  const std::string b = "[\"" + std::string(700 * 1024, 'b') + "\"]";
  writeFile(tmp / "a", a);
  writeFile(tmp / "b", b);
  const std::string file = exchange() + "/Chromium.cmd";
  ASSERT_EQ(sendFile("Chromium", tmp / "a").status, 0);

  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, torn{0};
  std::thread reader([&] {
    while (!done) {
      std::optional<std::string> seen = readFile(file);
      ++reads;
      if (!seen || (*seen != a && *seen != b)) ++torn;
    }
  });
  for (int i = 0; i < 10; ++i) {
    // The reader gets its turn between the writes however busy the machine is.
    const int before = reads;
    ASSERT_TRUE(eventually([&] { return reads > before; }, kPatience));
    ASSERT_EQ(sendFile("Chromium", tmp / (i % 2 ? "a" : "b")).status, 0);
  }
  done = true;
  reader.join();
  EXPECT_GT(reads.load(), 10);
  EXPECT_EQ(torn.load(), 0) << "of " << reads.load() << " reads";
}

TEST_F(CtlTest, HostsForwardACommandFromSendEachWithItsOwnMax) {
  // Both sides take the folder from ZT_BRIDGE_ID, here a variant of the application.
  env["ZT_BRIDGE_ID"] = std::string(defaultBundleId) + ".kit";
  const std::string dir = exchange("Orvex-kit");
  const std::string go = tmp / "go";
  const std::string peer = installPeer(tmp.path(), "Kit Browser.app/Contents/MacOS/kit");
  auto start = [&] {
    return std::make_unique<PeerRun>(
        peer, std::vector<std::string>{hostBinary(), "send", R"({"hello":1})", "wait-frames", "1", kPeerPatience,
                                       "wait-file", go, kPeerPatience},
        env);
  };
  auto first = start();
  auto second = start();
  const int p1 = first->hostPid(kPatience), p2 = second->hostPid(kPatience);
  ASSERT_GT(p1, 0);
  ASSERT_GT(p2, 0);
  const std::string state1 = dir + "/Kit Browser-" + std::to_string(p1) + ".json";
  const std::string state2 = dir + "/Kit Browser-" + std::to_string(p2) + ".json";
  // A state file exists only once the host has started up and stored a message, so
  // from then on it forwards what the command file says.
  ASSERT_TRUE(eventually([&] { return fs::exists(state1) && fs::exists(state2); }, kPatience));

  Result listed = ctl({"list"});
  EXPECT_EQ(listed.status, 0);
  std::string text = joined(listed.lines);
  EXPECT_NE(text.find("Kit Browser  " + std::to_string(p1)), std::string::npos) << text;
  EXPECT_NE(text.find("Kit Browser  " + std::to_string(p2)), std::string::npos) << text;
  EXPECT_EQ(text.find("not running"), std::string::npos) << text;
  EXPECT_EQ(joined(ctl({"show", "Kit Browser", std::to_string(p1)}).lines), "{\"hello\":1}\n");

  Result sent = ctl({"send", "Kit Browser", R"({"type":"limit","max":99,"note":"x"})", "--max",
                     std::to_string(p1) + "=7", "--max", "1=3"});
  ASSERT_EQ(sent.status, 0) << sent.errors;
  ASSERT_TRUE(first->waitForFrames(1, kPatience));
  ASSERT_TRUE(second->waitForFrames(1, kPatience));
  writeFile(go, "");
  EXPECT_EQ(first->finish(kPatience), 0);
  EXPECT_EQ(second->finish(kPatience), 0);
  ASSERT_EQ(first->frames().size(), 1u);
  ASSERT_EQ(second->frames().size(), 1u);
  EXPECT_EQ(first->frames()[0].body, R"({"max":7,"note":"x","type":"limit"})");
  EXPECT_EQ(second->frames()[0].body, R"({"max":0,"note":"x","type":"limit"})");

  // The hosts have ended and taken their state files with them.
  EXPECT_EQ(joined(ctl({"list"}).lines), "no host process has stored a message in " + dir + "\n");
}

TEST_F(CtlTest, ListAndShowAsJson) {
  using nlohmann::json;
  Result r = ctl({"list", "--json"});
  EXPECT_EQ(r.status, 0);
  ASSERT_EQ(r.lines.size(), 1u);
  EXPECT_EQ(json::parse(r.lines[0]), (json{{"directory", exchange()}, {"hosts", json::array()}}));

  fs::create_directories(exchange());
  const int host = runningHost();
  ASSERT_GT(host, 0);
  const std::string self = std::to_string(host);
  const std::string ended = std::to_string(endedPid());
  const std::string live = exchange() + "/Google Chrome-" + self + ".json";
  const std::string left = exchange() + "/Chromium-" + ended + ".json";
  writeFile(live, R"({ "tabs" : [1, 2] })");
  writeFile(left, "not json \xff");
  writeFile(exchange() + "/Chromium.cmd", "{}");
  // 2024-05-01T09:30:00.123456789Z: the time is cut to the millisecond, not rounded.
  struct timespec times[2] = {{1714555800, 123456789}, {1714555800, 123456789}};
  ASSERT_EQ(utimensat(AT_FDCWD, left.c_str(), times, 0), 0);
  // The live file's own time, cut to the millisecond, whenever the machine got to write it.
  struct stat liveStat {};
  ASSERT_EQ(stat(live.c_str(), &liveStat), 0);
  const long long liveMs = static_cast<long long>(liveStat.st_mtim.tv_sec) * 1000 + liveStat.st_mtim.tv_nsec / 1000000;

  r = ctl({"list", "--json"});
  EXPECT_EQ(r.status, 0) << r.errors;
  ASSERT_EQ(r.lines.size(), 1u);
  json listed = json::parse(r.lines[0]);
  EXPECT_EQ(listed["directory"], exchange());
  ASSERT_EQ(listed["hosts"].size(), 2u) << listed;
  const json leftHost = {{"browser", "Chromium"},
                         {"pid", std::stoi(ended)},
                         {"live", false},
                         {"stateFile", left},
                         {"lastMessageAt", "2024-05-01T09:30:00.123Z"},
                         {"lastMessageMs", 1714555800123},
                         {"tooLarge", false}};
  EXPECT_EQ(listed["hosts"][0], leftHost);
  json liveHost = listed["hosts"][1];
  EXPECT_EQ(liveHost["browser"], "Google Chrome");
  EXPECT_EQ(liveHost["pid"], host);
  EXPECT_EQ(liveHost["live"], true);
  EXPECT_EQ(liveHost["stateFile"], live);
  EXPECT_EQ(liveHost["lastMessageMs"].get<long long>(), liveMs) << liveHost;
  EXPECT_TRUE(std::regex_match(liveHost["lastMessageAt"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")))
      << liveHost;

  // show adds the message: JSON as the browser wrote it, anything else as a string.
  struct Case {
    std::vector<std::string> args;
    json host;
    json message;
    std::string ending;  // compact, as the message ends the line
  };
  const Case cases[] = {
      {{"show", "--json", "Google Chrome", self}, liveHost, json{{"tabs", {1, 2}}},
       R"("message":{ "tabs" : [1, 2] }})"},
      {{"show", "Chromium-" + ended + ".json", "--json"}, leftHost, "not json \ufffd",
       "\"message\":\"not json \xef\xbf\xbd\"}"},
  };
  for (const Case& c : cases) {
    r = ctl(c.args);
    EXPECT_EQ(r.status, 0) << r.errors;
    ASSERT_EQ(r.lines.size(), 1u);
    json expected = c.host;
    expected["message"] = c.message;
    EXPECT_EQ(json::parse(r.lines[0]), expected) << r.lines[0];
    EXPECT_TRUE(r.lines[0].ends_with(c.ending)) << r.lines[0];
  }

  r = ctl({"show", "--json", "Chromium", "1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.errors.find("no state file"), std::string::npos) << r.errors;
  EXPECT_TRUE(r.lines.empty());
  EXPECT_EQ(ctl({"list", "--json", "x"}).status, 2);
}

// The message as the browser wrote it: the stored JSON text goes into the output as it
// is, on one line; only bytes that are no JSON text become a string.
TEST_F(CtlTest, ShowJsonGivesTheMessageAsItWasWritten) {
  fs::create_directories(exchange());
  const std::string self = std::to_string(getpid());
  struct Case {
    std::string stored;
    std::string shown;  // what follows "message": on the line
  };
  const Case cases[] = {
      // Member order, a repeated name and the spelling of numbers are the browser's.
      {R"({"z":1,"a":[1.50,-0,1E2],"z":"again"})", R"({"z":1,"a":[1.50,-0,1E2],"z":"again"})"},
      {R"("caf\u00e9 \/ \ud83d\ude00")", R"("caf\u00e9 \/ \ud83d\ude00")"},
      // Line breaks stand only between tokens: that white space goes, not what strings hold.
      {"{\n  \"a\": \"x  y\\n\",\r\n  \"b\": [ 1,\n 2 ]\n}\n", R"({"a":"x  y\n","b":[1,2]})"},
      // No JSON text: two values, a trailing comma, a raw line break inside a string.
      {"{} {}", R"("{} {}")"},
      {"[1,]", R"("[1,]")"},
      {"\"a\nb\"", R"("\"a\nb\"")"},
  };
  for (const Case& c : cases) {
    writeFile(exchange() + "/Chromium-" + self + ".json", c.stored);
    Result r = ctl({"show", "--json", "Chromium", self});
    EXPECT_EQ(r.status, 0) << r.errors;
    ASSERT_EQ(r.lines.size(), 1u) << c.stored;
    EXPECT_TRUE(r.lines[0].ends_with(",\"message\":" + c.shown + "}")) << r.lines[0];
    EXPECT_FALSE(nlohmann::json::parse(r.lines[0], nullptr, false).is_discarded()) << r.lines[0];
  }
}

// No host stores a message of kInboundLengthLimit bytes or more: such a file is
// reported as too large, never read, by list and show alike.
TEST_F(CtlTest, AStateFileLargerThanAnyMessageIsReportedNotRead) {
  using nlohmann::json;
  fs::create_directories(exchange());
  const std::string self = std::to_string(getpid());
  const std::string path = exchange() + "/Chromium-" + self + ".json";
  struct Case {
    std::uintmax_t size;
    bool tooLarge;
  };
  for (const Case c : {Case{kInboundLengthLimit - 1, false}, Case{kInboundLengthLimit, true},
                       Case{std::uintmax_t{200} << 20, true}}) {
    SCOPED_TRACE(c.size);
    fs::remove(path);
    {
      std::ofstream file(path);
    }
    fs::resize_file(path, c.size);  // sparse
    Result listed = ctl({"list"});
    ASSERT_EQ(listed.lines.size(), 2u);
    EXPECT_EQ(listed.lines[1].ends_with("too large"), c.tooLarge) << listed.lines[1];
    listed = ctl({"list", "--json"});
    ASSERT_EQ(listed.lines.size(), 1u);
    EXPECT_EQ(json::parse(listed.lines[0])["hosts"][0]["tooLarge"], c.tooLarge);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"show", "Chromium", self}, {"show", "Chromium", self, "--json"}}) {
      Measured shown = measured(args);
      EXPECT_EQ(shown.status, c.tooLarge ? 1 : 0) << args.back();
      if (c.tooLarge) {
        EXPECT_NE(shown.errors.find("more than any host stores"), std::string::npos) << shown.errors;
        EXPECT_EQ(shown.outputBytes, 0u);
      } else {
        // The bytes, zeros, shown as text or as a JSON string of escapes.
        EXPECT_GE(shown.outputBytes, c.size) << args.back();
      }
      // Bounded by the limit, not by the file: far less than 200 MB.
      EXPECT_LT(shown.peakKb, 100 * 1024) << args.back();
    }
  }
}

// A state file is a running host's only while its pid runs the host's program: the
// build's, or a copy installed or renamed anywhere, which all carry the host's note. The
// first process, a program that is no host and this test are none, whatever the pid.
TEST_F(CtlTest, ARunningHostIsAProcessOfTheHostsProgram) {
  using nlohmann::json;
  fs::create_directories(exchange());
  // As a package installs it, and under a name of its own as a manifest may name it.
  const std::string installed = tmp / "usr/lib/tab-bridge/tab-bridge";
  const std::string renamed = tmp / "opt/my bridge/relay";
  for (const std::string& copy : {installed, renamed}) {
    fs::create_directories(fs::path(copy).parent_path());
    fs::copy_file(hostBinary(), copy);
  }
  PeerRun sleeper("/bin/sleep", {"600"}, env);
  struct Case {
    std::string name;
    int pid;
    bool live;
  };
  const Case cases[] = {
      {"the build's host", runningHost(), true},
      {"an installed host", runningHost(installed), true},
      {"a renamed host", runningHost(renamed), true},
      {"the first process", 1, false},
      {"sleep", sleeper.pid(), false},
      {"this test", getpid(), false},
  };
  for (const Case& c : cases) {
    ASSERT_GT(c.pid, 0) << c.name;
    // Written after the process started, as a host's first message is.
    writeFile(exchange() + "/" + c.name + "-" + std::to_string(c.pid) + ".json", "{}");
  }
  Result r = ctl({"list", "--json"});
  ASSERT_EQ(r.status, 0) << r.errors;
  ASSERT_EQ(r.lines.size(), 1u);
  std::map<std::string, bool> live;
  const json listed = json::parse(r.lines[0]);
  for (const json& host : listed["hosts"]) live[host["browser"].get<std::string>()] = host["live"].get<bool>();
  r = ctl({"list"});
  for (const Case& c : cases) {
    EXPECT_EQ(live[c.name], c.live) << c.name << "\n" << listed.dump();
    bool marked = false;
    for (const std::string& line : r.lines) {
      if (line.rfind(c.name + "  ", 0) == 0) marked = line.ends_with("not running");
    }
    EXPECT_EQ(marked, !c.live) << c.name << "\n" << joined(r.lines);
  }
}

// Another account's process is one this account may not look into: it counts as a host
// only when it runs as the account that owns the state file, as a host does.
TEST_F(CtlTest, ARunningHostOfAnotherAccountIsJudgedByTheFilesOwner) {
  using nlohmann::json;
  std::optional<Account> nobody = ordinaryAccountForRoot();
  if (!nobody) GTEST_SKIP() << "needs root, to run tab-bridge-ctl as another account";
  fs::create_directories(exchange());
  const int rootsHost = runningHost();
  ASSERT_GT(rootsHost, 0);
  // Root's host wrote its own file (owned by root); a file of nobody's names the first
  // process, which is root's.
  const std::string rootsFile = exchange() + "/root's host-" + std::to_string(rootsHost) + ".json";
  writeFile(rootsFile, "{}");
  writeFile(exchange() + "/nobody's file-1.json", "{}");
  fs::permissions(tmp.path(), fs::perms::owner_all | fs::perms::others_exec);
  giveTo(home, *nobody);
  ASSERT_EQ(chown(rootsFile.c_str(), 0, 0), 0);
  PeerRun run(TAB_BRIDGE_CTL_BINARY, {"list", "--json"}, env, "", nobody);
  ASSERT_EQ(run.finish(kPatience), 0) << run.errors();
  ASSERT_EQ(run.lines().size(), 1u);
  std::map<std::string, bool> live;
  const json listed = json::parse(run.lines()[0]);
  for (const json& host : listed["hosts"]) live[host["browser"].get<std::string>()] = host["live"].get<bool>();
  EXPECT_EQ(live, (std::map<std::string, bool>{{"nobody's file", false}, {"root's host", true}}));
}

// A file time past what 64 bits of nanoseconds hold (April 2262) is held at the last
// one, never wrapped round into the past.
TEST_F(CtlTest, AStateFileOfTheYear2400IsShownAtTheLastTimeThereIs) {
  using nlohmann::json;
  fs::create_directories(exchange());
  const int host = runningHost();
  ASSERT_GT(host, 0);
  const std::string pid = std::to_string(host);
  const std::string path = exchange() + "/Chromium-" + pid + ".json";
  writeFile(path, R"({"late":1})");
  // 2400-01-01T00:00:00Z
  const struct timespec times[2] = {{13569465600, 0}, {13569465600, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  const json expected = {{"browser", "Chromium"},
                         {"pid", host},
                         {"live", true},
                         {"stateFile", path},
                         {"lastMessageAt", "2262-04-11T23:47:16.854Z"},
                         {"lastMessageMs", 9223372036854},
                         {"tooLarge", false}};
  Result r = ctl({"list", "--json"});
  ASSERT_EQ(r.status, 0) << r.errors;
  ASSERT_EQ(r.lines.size(), 1u);
  EXPECT_EQ(json::parse(r.lines[0])["hosts"], json::array({expected}));
  r = ctl({"show", "--json", "Chromium", pid});
  ASSERT_EQ(r.status, 0) << r.errors;
  ASSERT_EQ(r.lines.size(), 1u);
  json shown = expected;
  shown["message"] = {{"late", 1}};
  EXPECT_EQ(json::parse(r.lines[0]), shown);
  // A message from the future is no age in the past.
  r = ctl({"list"});
  ASSERT_EQ(r.lines.size(), 2u) << joined(r.lines);
  EXPECT_EQ(r.lines[1], "Chromium  " + pid + std::string(pid.size() < 10 ? 10 - pid.size() : 1, ' ') + "0s");
}

}  // namespace
}  // namespace tabbridge::testing
