// tab-bridge-ctl doctor run as a program in a temporary HOME and system root, with fake
// browsers on PATH: a clean set-up passes, and each broken one gives its own finding.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/harness.h"

namespace tabbridge::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr char kHost[] = "com.orvex.tab_bridge";
constexpr char kExtensionOrigin[] = "chrome-extension://abcdefghijklmnopabcdefghijklmnop/";

// Writes the file, with every missing folder above it.
void put(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  writeFile(path, bytes);
}

struct Doctor {
  int status = -1;
  json report;       // from --json
  std::string text;  // from the same run without --json
};

class DoctorTest : public ::testing::Test {
 public:  // the cases of the table break the set-up through a reference to the fixture
  TempDir tmp;
  std::string home = tmp / "home";
  std::string root = tmp / "root";  // the system root: system-wide folders and packages
  std::string bin = tmp / "bin";    // the whole PATH: only the browsers the test installs
  std::map<std::string, std::string> env{{"HOME", home}, {"PATH", bin}};

  DoctorTest() { cleanSetUp(); }

  // Chromium and Firefox installed, each with a sound per-user manifest; nothing else.
  void cleanSetUp() {
    for (const std::string& dir : {home, root, bin}) {
      fs::remove_all(dir);
      fs::create_directories(dir);
    }
    installBrowser("chromium");
    installBrowser("firefox");
    put(chromiumManifest(), manifest().dump(2));
    json firefox = manifest();
    firefox.erase("allowed_origins");
    firefox["allowed_extensions"] = {"tab-bridge@example.org"};
    put(firefoxManifest(), firefox.dump(2));
  }

  void installBrowser(const std::string& program) {
    put(bin + "/" + program, "#!/bin/sh\nexit 0\n");
    fs::permissions(bin + "/" + program, fs::perms::owner_all);
  }

  static json manifest() {
    return {{"name", kHost},
            {"description", "tab-bridge"},
            {"path", hostBinary()},
            {"type", "stdio"},
            {"allowed_origins", {kExtensionOrigin}}};
  }

  std::string chromiumManifest() const {
    return home + "/.config/chromium/NativeMessagingHosts/" + kHost + ".json";
  }
  std::string firefoxManifest() const { return home + "/.mozilla/native-messaging-hosts/" + kHost + ".json"; }
  std::string exchange() const { return home + "/Library/Application Support/Orvex/browsers"; }

  void editChromiumManifest(const std::function<void(json&)>& edit) {
    json m = json::parse(*readFile(chromiumManifest()));
    edit(m);
    put(chromiumManifest(), m.dump(2));
  }

  Doctor doctor(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"doctor", "--system-root", root};
    args.insert(args.end(), extra.begin(), extra.end());
    Doctor d;
    {
      PeerRun run(TAB_BRIDGE_CTL_BINARY, args, env);
      d.status = run.finish();
      for (const std::string& line : run.lines()) d.text += line + "\n";
    }
    args.push_back("--json");
    PeerRun run(TAB_BRIDGE_CTL_BINARY, args, env);
    int jsonStatus = run.finish();
    EXPECT_EQ(jsonStatus, d.status) << "--json changed the exit status";
    std::vector<std::string> lines = run.lines();
    EXPECT_EQ(lines.size(), 1u) << "--json prints one JSON text";
    d.report = json::parse(lines.empty() ? "" : lines.front(), nullptr, false);
    EXPECT_FALSE(d.report.is_discarded()) << (lines.empty() ? "" : lines.front());
    return d;
  }
};

// The findings that are not ok, as "level check".
std::set<std::string> problems(const json& report) {
  std::set<std::string> found;
  if (!report.contains("findings")) return found;
  for (const json& f : report["findings"]) {
    if (f["level"] != "ok") found.insert(f["level"].get<std::string>() + " " + f["check"].get<std::string>());
  }
  return found;
}

int endedPid() {
  pid_t child = fork();
  if (child == 0) _exit(0);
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
  for (const json& f : d.report["findings"]) okChecks.insert(f["browser"].get<std::string>() + " " + f["check"].get<std::string>());
  for (const char* check : {"Chromium manifest.path", "Chromium manifest.allowed", "Firefox manifest.path",
                            "Firefox manifest.allowed", " exchange.directory"}) {
    EXPECT_TRUE(okChecks.count(check)) << check << " missing from:\n" << d.text;
  }
  EXPECT_NE(d.text.find("tab-bridge "), std::string::npos) << d.text;
  EXPECT_NE(d.text.find("0 errors, 0 warnings"), std::string::npos) << d.text;
  // Testing that the exchange directory can be created must not create it.
  EXPECT_FALSE(fs::exists(home + "/Library")) << "doctor left the exchange directory behind";

  fs::create_directories(exchange());
  EXPECT_EQ(doctor().status, 0);
  EXPECT_EQ(listDir(exchange()), std::vector<std::string>{}) << "doctor left its probe file behind";
}

TEST_F(DoctorTest, EachBrokenSetUpGivesItsFinding) {
  struct Case {
    const char* fault;
    std::function<void(DoctorTest&)> breakIt;
    std::string problem;  // the one finding that is not ok: "level check"
    std::string found;    // part of what it says
  };
  const std::vector<Case> cases = {
      {"missing manifest", [](DoctorTest& t) { fs::remove(t.chromiumManifest()); },
       "error manifest.exists", "no com.orvex.tab_bridge.json in"},
      {"name not matching the file",
       [](DoctorTest& t) { t.editChromiumManifest([](json& m) { m["name"] = "com.orvex.other"; }); },
       "error manifest.name", "but the file is com.orvex.tab_bridge.json"},
      {"invalid JSON", [](DoctorTest& t) { put(t.chromiumManifest(), "{\"name\": \"com.orvex.tab_bridge\",}"); },
       "error manifest.json", "not valid JSON"},
      {"type other than stdio", [](DoctorTest& t) { t.editChromiumManifest([](json& m) { m["type"] = "pipe"; }); },
       "error manifest.type", "not \"stdio\""},
      {"relative path", [](DoctorTest& t) { t.editChromiumManifest([](json& m) { m["path"] = "tab-bridge"; }); },
       "error manifest.path", "not an absolute path"},
      {"path that does not exist",
       [](DoctorTest& t) { t.editChromiumManifest([&](json& m) { m["path"] = t.tmp / "nowhere/tab-bridge"; }); },
       "error manifest.path", "does not exist"},
      {"path not executable",
       [](DoctorTest& t) {
         std::string copy = t.tmp / "plain/tab-bridge";
         fs::create_directories(t.tmp / "plain");
         fs::copy_file(hostBinary(), copy);
         fs::permissions(copy, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
         t.editChromiumManifest([&](json& m) { m["path"] = copy; });
       },
       "error manifest.path", "is not executable"},
      {"path to another program",
       [](DoctorTest& t) {
         std::string other = t.tmp / "other";
         put(other, "#!/bin/sh\necho other 1.0\n");
         fs::permissions(other, fs::perms::owner_all);
         t.editChromiumManifest([&](json& m) { m["path"] = other; });
       },
       "error manifest.path", "is not tab-bridge: --version printed \"other 1.0\""},
      {"origin without trailing slash",
       [](DoctorTest& t) {
         t.editChromiumManifest([](json& m) {
           m["allowed_origins"] = {"chrome-extension://abcdefghijklmnopabcdefghijklmnop"};
         });
       },
       "error manifest.allowed", "lacks the trailing slash"},
      {"bare extension ID as origin",
       [](DoctorTest& t) {
         t.editChromiumManifest([](json& m) { m["allowed_origins"] = {"abcdefghijklmnopabcdefghijklmnop"}; });
       },
       "error manifest.allowed", "is not an extension origin"},
      {"empty allowed list",
       [](DoctorTest& t) { t.editChromiumManifest([](json& m) { m["allowed_origins"] = json::array(); }); },
       "error manifest.allowed", "is empty"},
      {"Firefox key in a Chromium manifest",
       [](DoctorTest& t) {
         t.editChromiumManifest([](json& m) {
           m.erase("allowed_origins");
           m["allowed_extensions"] = {"tab-bridge@example.org"};
         });
       },
       "error manifest.allowed", "Firefox's key"},
      {"Chromium key in a Firefox manifest",
       [](DoctorTest& t) {
         json m = json::parse(*readFile(t.firefoxManifest()));
         m.erase("allowed_extensions");
         m["allowed_origins"] = {kExtensionOrigin};
         put(t.firefoxManifest(), m.dump());
       },
       "error manifest.allowed", "Firefox reads only \"allowed_extensions\", so no extension"},
      {"broken system-wide manifest",
       [](DoctorTest& t) {
         fs::remove(t.chromiumManifest());
         put(t.root + "/etc/chromium/native-messaging-hosts/" + kHost + ".json", "not json");
       },
       "error manifest.json", "not valid JSON"},
      {"broken system-wide manifest behind a sound per-user one",
       [](DoctorTest& t) {
         put(t.root + "/etc/chromium/native-messaging-hosts/" + kHost + ".json", "not json");
       },
       "warning manifest.json", "(not read while "},
      {"sandboxed browser alone",
       [](DoctorTest& t) {
         fs::remove(t.bin + "/chromium");
         fs::create_directories(t.root + "/var/lib/flatpak/app/org.chromium.Chromium");
       },
       "error browser.sandboxed", "cannot start native-messaging hosts"},
      {"sandboxed browser beside a regular one",
       [](DoctorTest& t) { fs::create_directories(t.home + "/snap/chromium"); },
       "warning browser.sandboxed", "a Snap (chromium"},
      {"exchange directory not creatable",
       [](DoctorTest& t) { put(t.home + "/Library", "a file where a folder belongs"); },
       "error exchange.directory", "is not a folder"},
      {"stale state file",
       [](DoctorTest& t) {
         fs::create_directories(t.exchange());
         put(t.exchange() + "/chromium-" + std::to_string(endedPid()) + ".json", "{}");
       },
       "warning exchange.state", "its host has ended"},
      {"command over 1 MiB",
       [](DoctorTest& t) {
         fs::create_directories(t.exchange());
         put(t.exchange() + "/chromium.cmd", "\"" + std::string(1024 * 1024 - 1, 'x') + "\"");
       },
       "warning exchange.command", "1048577 bytes, over the browsers' limit"},
      {"command not JSON",
       [](DoctorTest& t) {
         fs::create_directories(t.exchange());
         put(t.exchange() + "/chromium.cmd", "{\"type\": probe}");
       },
       "warning exchange.command", "not JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    cleanSetUp();
    c.breakIt(*this);

    Doctor d = doctor();
    EXPECT_EQ(problems(d.report), std::set<std::string>{c.problem}) << d.text;
    const bool error = c.problem.rfind("error ", 0) == 0;
    EXPECT_EQ(d.status, error ? 1 : 0) << d.text;
    EXPECT_EQ(d.report["errors"], error ? 1 : 0);
    EXPECT_EQ(d.report["warnings"], error ? 0 : 1);
    // One line per finding: level, check, subject, what was found, the fix.
    bool shown = false;
    std::string level = c.problem.substr(0, c.problem.find(' ')), check = c.problem.substr(c.problem.find(' ') + 1);
    std::size_t start = 0;
    while (start < d.text.size()) {
      std::size_t end = d.text.find('\n', start);
      std::string line = d.text.substr(start, end - start);
      start = end + 1;
      if (line.rfind(level + " ", 0) != 0) continue;
      shown = shown || (line.find(" " + check + " ") != std::string::npos && line.find(c.found) != std::string::npos &&
              line.find("; fix: ") != std::string::npos);
    }
    EXPECT_TRUE(shown) << "no line \"" << c.problem << " ... " << c.found << " ...; fix: ...\" in:\n" << d.text;
  }
}

TEST_F(DoctorTest, BrowserOptionNarrowsTheChecksToOneBrowser) {
  fs::remove(firefoxManifest());
  EXPECT_EQ(doctor().status, 1);
  Doctor chromium = doctor({"--browser", "chromium"});
  EXPECT_EQ(chromium.status, 0) << chromium.text;
  for (const json& f : chromium.report["findings"]) {
    EXPECT_TRUE(f["browser"] == "Chromium" || f["browser"] == "") << f.dump();
  }

  PeerRun unknown(TAB_BRIDGE_CTL_BINARY, {"doctor", "--browser", "netscape"}, env);
  EXPECT_EQ(unknown.finish(), 2);
  EXPECT_NE(unknown.errors().find("unknown browser \"netscape\"; known: Chrome Chromium Brave Edge Vivaldi Firefox"),
            std::string::npos)
      << unknown.errors();
}

}  // namespace
}  // namespace tabbridge::testing
