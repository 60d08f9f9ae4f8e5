// A stand-in Flatpak Chromium, from the real parts a Flatpak is made of, reaches the host
// outside its sandbox through the way `register --flatpak-spawn` writes; and for each
// missing piece, what the browser does and that doctor says the same.
//
// No Flatpak runtime can be had here, so the sandbox is built as flatpak builds one:
// Debian's Chromium in bwrap (its own pid namespace, the user's home bound,
// XDG_CONFIG_HOME, XDG_DATA_HOME and XDG_CACHE_HOME in ~/.var/app/<app-id>/, FLATPAK_ID,
// a /.flatpak-info, flatpak-spawn at /usr/bin/flatpak-spawn as in every runtime), on a
// private session bus with flatpak-session-helper running on it. The bus's socket is in
// the sandbox only where the row has the permission, which is what
// --talk-name=org.freedesktop.Flatpak gives a real sandbox. The browser runs as an
// ordinary account, so that Chromium starts its own sandbox inside bwrap as it does in a
// Flatpak. tab-bridge-ctl sees a fake installation's metadata at /var/lib/flatpak, in a
// mount namespace of its own.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/browser/chromium_run.h"
#include "tests/browser/doctor_table.h"

namespace tabbridge::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr char kAppId[] = "org.chromium.Chromium";
constexpr char kOrigin[] = "chrome-extension://eladpdibajjnhanfpcbogkbhlliemhij/";
// What the override command writes, and what doctor must print as the fix.
constexpr char kOverride[] = "flatpak override --user '--talk-name=org.freedesktop.Flatpak' org.chromium.Chromium";
constexpr char kShellPath[] = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// The parts, each from the Debian package scripts/setup --browser installs.
const std::vector<std::string> kParts = {
    "/usr/bin/bwrap",                                  // bubblewrap
    "/usr/bin/dbus-daemon", "/usr/bin/dbus-send",      // dbus
    "/usr/libexec/flatpak-session-helper",             // flatpak
    "/usr/bin/flatpak",                                // flatpak: the override the user runs
    "/usr/libexec/flatpak-xdg-utils/flatpak-spawn",    // flatpak-xdg-utils
    "/usr/bin/unshare", "/usr/bin/setpriv",
};

std::string mountNamespaceOf(const std::string& pid) {
  std::error_code ec;
  return fs::read_symlink("/proc/" + pid + "/ns/mnt", ec).native();
}

class FlatpakChromiumTest : public ChromiumTest {
 protected:
  void SetUp() override {
    ChromiumTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    std::string missing;
    for (const std::string& part : kParts) {
      if (access(part.c_str(), X_OK) != 0) missing += (missing.empty() ? "" : ", ") + part;
    }
    // The fake installation is mounted over it, never written into.
    if (!fs::is_directory("/var/lib/flatpak")) missing += (missing.empty() ? "" : ", ") + std::string("/var/lib/flatpak");
    const char* ci = std::getenv("CI");
    if (!missing.empty()) {
      if (ci != nullptr && ci[0] != '\0') FAIL() << missing << " missing; in CI scripts/setup installs them";
      GTEST_SKIP() << missing << " missing; `scripts/setup --browser` installs them";
    }
    user_ = ordinaryAccountForRoot();
    if (!user_ || whyFoldersCannotBeReplaced()) {
      GTEST_SKIP() << "needs root: the browser runs as an ordinary account, and tab-bridge-ctl sees a fake "
                      "/var/lib/flatpak in a mount namespace of its own";
    }
  }

  void TearDown() override {
    helper_.reset();
    bus_.reset();
    ChromiumTest::TearDown();
  }

  std::string root() const { return browser_->root(); }
  std::string home() const { return browser_->home(); }
  std::string app() const { return home() + "/.var/app/" + kAppId; }
  std::string sandboxFolder() const { return app() + "/config/chromium/NativeMessagingHosts"; }
  std::string manifest() const { return sandboxFolder() + "/" + kTestHostName + ".json"; }
  std::string wrapper() const { return app() + "/tab-bridge/" + kTestHostName; }
  std::string host() const { return root() + "/host/tab-bridge"; }
  std::string socket() const { return root() + "/bus/socket"; }
  std::string address() const { return "unix:path=" + socket(); }

  // The home, the installation, the runtime's extra file, the bus and flatpak-session-
  // helper on it, every file the user's.
  void prepare() {
    prepareChromium();
    chmod(root().c_str(), 0755);
    fs::remove_all(home() + "/.config");
    for (const char* folder : {"/host", "/report", "/bus", "/runtime/bin", "/installation"}) {
      fs::create_directories(root() + folder);
    }
    fs::copy_file(hostBinary(), host());
    // The browser's message, when it cannot reach the host, goes to a host it starts
    // inside the sandbox, which writes it into the same exchange directory.
    fs::copy_file(hostBinary(), root() + "/report/tab-bridge");
    fs::copy_file("/usr/libexec/flatpak-xdg-utils/flatpak-spawn", root() + "/runtime/bin/flatpak-spawn");
    fs::create_directories(root() + "/installation/app/" + kAppId + "/current/active");
    writeFile(root() + "/installation/app/" + kAppId + "/current/active/metadata",
              std::string("[Application]\nname=") + kAppId + "\nruntime=org.freedesktop.Platform/x86_64/24.08\n");
    writeFile(root() + "/flatpak-info", std::string("[Application]\nname=") + kAppId + "\n");
    // A session bus like the user's, that starts no service by itself: flatpak-session-
    // helper is the one running on it.
    writeFile(root() + "/session.conf",
              "<busconfig><type>session</type><listen>" + address() +
                  "</listen><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                  "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
    for (const char* folder : {"/config", "/data", "/cache"}) fs::create_directories(app() + folder);
    writeFile(browser_->hostTrace(), "");
    giveTo(home(), *user_);
    giveTo(root() + "/tmp", *user_);
    giveTo(root() + "/bus", *user_);
    ASSERT_EQ(chown(browser_->hostTrace().c_str(), user_->uid, user_->gid), 0);

    bus_.emplace("/usr/bin/dbus-daemon", std::vector<std::string>{"--config-file=" + root() + "/session.conf", "--nofork"},
                 std::map<std::string, std::string>{{"HOME", home()}}, "", user_);
    ASSERT_TRUE(eventually([&] { return fs::exists(socket()); })) << "the session bus did not start";
    // The host outside gets the helper's environment: the user's session's.
    helper_.emplace("/usr/libexec/flatpak-session-helper", std::vector<std::string>{},
                    std::map<std::string, std::string>{{"HOME", home()}, {"DBUS_SESSION_BUS_ADDRESS", address()}}, "",
                    user_);
    ASSERT_TRUE(eventually([&] {
      PeerRun ask("/usr/bin/dbus-send",
                  {"--bus=" + address(), "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                   "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.Flatpak"},
                  {}, "", user_);
      ask.finish();
      for (const std::string& line : ask.lines()) {
        if (line.find("boolean true") != std::string::npos) return true;
      }
      return false;
    })) << "flatpak-session-helper did not take org.freedesktop.Flatpak";
  }

  struct Ran {
    int status = -1;
    std::string out, err;
  };

  // tab-bridge-ctl run as root (as an administrator's script would) in the user's home,
  // seeing the fake installation at /var/lib/flatpak and, as on a machine whose Chromium
  // is only the Flatpak, no Chromium on PATH.
  Ran ctl(const std::vector<std::string>& args) {
    std::vector<std::string> command = {TAB_BRIDGE_CTL_BINARY};
    command.insert(command.end(), args.begin(), args.end());
    const std::vector<std::string> argv = withFoldersReplaced(
        {{"/var/lib/flatpak", root() + "/installation"}, {"/usr/bin/chromium", "/dev/null"}}, command);
    PeerRun run(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()), {{"HOME", home()}});
    Ran r;
    r.status = run.finish();
    for (const std::string& line : run.lines()) r.out += line + "\n";
    r.err = run.errors();
    return r;
  }

  json doctor() {
    Ran r = ctl({"doctor", "--json", "--browser", "chromium"});
    json report = json::parse(r.out, nullptr, false);
    EXPECT_FALSE(report.is_discarded()) << r.out << r.err;
    report["status"] = r.status;
    return report;
  }

  static std::vector<std::string> errors(const json& report) {
    std::vector<std::string> checks;
    for (const json& f : report.value("findings", json::array())) {
      if (f.value("level", "") == "error") checks.push_back(f.value("check", ""));
    }
    return checks;
  }

  static std::string fixOf(const json& report, const std::string& check) {
    for (const json& f : report.value("findings", json::array())) {
      if (f.value("check", "") == check && f.value("level", "") == "error") return f.value("fix", "");
    }
    return "";
  }

  // A fix as the user pastes it: their own shell, HOME set, nothing else.
  int paste(const std::string& fix) {
    const std::vector<std::string> argv = withFoldersReplaced(
        {{"/var/lib/flatpak", root() + "/installation"}},
        {"/usr/bin/setpriv", "--reuid=" + std::to_string(user_->uid), "--regid=" + std::to_string(user_->gid),
         "--clear-groups", "/usr/bin/env", "-i", "HOME=" + home(), std::string("PATH=") + kShellPath, "/bin/sh", "-c",
         fix});
    PeerRun run(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()), {});
    const int status = run.finish();
    EXPECT_EQ(status, 0) << fix << ": " << run.errors();
    return status;
  }

  void registerRoute() {
    Ran r = ctl({"register", "--flatpak-spawn", "--browser", "chromium", "--executable", host(), "--name",
                 kTestHostName, "--chromium-id", "eladpdibajjnhanfpcbogkbhlliemhij"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.err.find("working as that account"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find(std::string("\n  ") + kOverride + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("run any program outside its sandbox"), std::string::npos) << r.out;
    // The report host runs inside the sandbox, by its path there.
    writeFile(sandboxFolder() + "/" + kReportHostName + ".json",
              chromiumManifest(kReportHostName, root() + "/report/tab-bridge").dump(2));
    ASSERT_EQ(chown((sandboxFolder() + "/" + kReportHostName + ".json").c_str(), user_->uid, user_->gid), 0);
  }

  // The stand-in Flatpak Chromium, headless on its profile in the app's folder (without
  // --user-data-dir, --headless=new makes a throw-away profile).
  void startSandboxed(bool mayTalkToFlatpak) {
    std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(user_->uid),
                                     "--regid=" + std::to_string(user_->gid), "--clear-groups", "/usr/bin/bwrap",
                                     "--die-with-parent", "--unshare-pid", "--tmpfs", "/",
                                     // The runtime's /usr, with flatpak-spawn where runtimes have it.
                                     "--overlay-src", "/usr", "--overlay-src", root() + "/runtime", "--ro-overlay", "/usr",
                                     "--symlink", "usr/bin", "/bin", "--symlink", "usr/lib", "/lib", "--symlink",
                                     "usr/lib64", "/lib64", "--symlink", "usr/sbin", "/sbin", "--ro-bind", "/etc", "/etc",
                                     "--dev", "/dev", "--tmpfs", "/dev/shm", "--proc", "/proc", "--ro-bind", "/sys",
                                     "/sys", "--tmpfs", "/tmp", "--bind", home(), home(), "--bind", root() + "/tmp",
                                     root() + "/tmp", "--ro-bind", root() + "/extension", root() + "/extension",
                                     "--ro-bind", root() + "/report", root() + "/report", "--bind",
                                     browser_->hostTrace(), browser_->hostTrace(), "--ro-bind", root() + "/flatpak-info",
                                     "/.flatpak-info"};
    if (mayTalkToFlatpak) argv.insert(argv.end(), {"--bind", socket(), socket()});
    argv.insert(argv.end(), {"--", program_, "--headless=new"});
    for (const std::string& flag : chromiumFlagsWithItsOwnSandbox()) argv.push_back(flag);
    argv.insert(argv.end(), {"--user-data-dir=" + app() + "/config/chromium",
                             "--load-extension=" + root() + "/extension", "about:blank"});
    browser_->start(argv,
                    {{"ZT_TAB_IDLE_MIN", kTestIdleMin},
                     {"XDG_CONFIG_HOME", app() + "/config"},
                     {"XDG_DATA_HOME", app() + "/data"},
                     {"XDG_CACHE_HOME", app() + "/cache"},
                     {"FLATPAK_ID", kAppId},
                     {"DBUS_SESSION_BUS_ADDRESS", address()}},
                    {"CHROMIUM_FLAGS=", "CHROME_CONFIG_HOME=", "DBUS_"});
  }

  std::optional<Account> user_;
  std::optional<PeerRun> bus_;
  std::optional<PeerRun> helper_;
};

TEST_F(FlatpakChromiumTest, TheSandboxedChromiumReachesTheHostOutsideThroughTheRouteRegisterWrote) {
  prepare();
  registerRoute();
  struct stat info {};
  ASSERT_EQ(stat(wrapper().c_str(), &info), 0) << "no wrapper at " << wrapper();
  EXPECT_EQ(info.st_uid, user_->uid) << "the wrapper is not the user's";
  EXPECT_EQ(info.st_mode & 0777, 0755u);
  EXPECT_EQ(json::parse(readFile(manifest()).value_or("{}"), nullptr, false).value("path", ""), wrapper());

  // Until the user grants it, doctor names the permission, with the command register printed.
  json before = doctor();
  EXPECT_EQ(before["status"], 1) << before.dump(1);
  EXPECT_EQ(errors(before), std::vector<std::string>{"flatpak.permission"}) << before.dump(1);
  ASSERT_EQ(fixOf(before, "flatpak.permission"), kOverride);
  paste(kOverride);
  json after = doctor();
  EXPECT_EQ(after["status"], 0) << after.dump(1);

  startSandboxed(true);
  const int hostPid = newHost({}, 20s);
  ASSERT_GT(hostPid, 0) << "no chromium-<pid>.json in " << browser_->exchangeDir() << ": "
                        << ::testing::PrintToString(listDir(browser_->exchangeDir())) << "; the hosts' trace: "
                        << readFile(browser_->hostTrace()).value_or("(none)");
  // The host runs outside: in this test's mount namespace, started by flatpak-session-
  // helper, with the one argument Chromium passes, the origin.
  EXPECT_EQ(mountNamespaceOf(std::to_string(hostPid)), mountNamespaceOf("self"));
  // ...while the wrapper's flatpak-spawn, which Chromium started, runs in the sandbox's.
  std::vector<int> spawns;
  for (int pid : browser_->descendants()) {
    if (executableOf(pid) == "/usr/bin/flatpak-spawn") spawns.push_back(pid);
  }
  ASSERT_EQ(spawns.size(), 1u) << "not one flatpak-spawn in the sandbox";
  EXPECT_NE(mountNamespaceOf(std::to_string(spawns.front())), mountNamespaceOf("self"));
  const std::vector<std::string> spawned = argumentsOf(spawns.front());
  ASSERT_GE(spawned.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(spawned.begin(), spawned.begin() + 2), (std::vector<std::string>{"--host", "--watch-bus"}));
  EXPECT_EQ(std::vector<std::string>(spawned.end() - 2, spawned.end()), (std::vector<std::string>{host(), kOrigin}));
  EXPECT_EQ(executableOf(hostPid), fs::canonical(host()).native());
  const std::optional<int> parent = parentOf(hostPid);
  ASSERT_TRUE(parent);
  EXPECT_EQ(executableOf(*parent), "/usr/libexec/flatpak-session-helper");
  EXPECT_EQ(argumentsOf(hostPid), std::vector<std::string>{kOrigin});
  auto hello = state(hostPid);
  ASSERT_TRUE(hello) << "the state file holds no JSON";
  EXPECT_EQ((*hello)["from"], "tab-bridge-test-extension") << hello->dump();
  // ZT_TAB_IDLE_MIN crossed the sandbox's edge through the wrapper.
  const json config = {{"type", "config"}, {"idleMin", std::stod(kTestIdleMin)}};
  EXPECT_EQ(received(hostPid, 1), json::array({config}));

  Ran sent = ctl({"send", "chromium", R"({"type":"probe","text":"through flatpak-spawn"})"});
  EXPECT_EQ(sent.status, 0) << sent.out << sent.err;
  EXPECT_EQ(received(hostPid, 2),
            json::array({config, {{"type", "probe"}, {"text", "through flatpak-spawn"}}}));

  // --watch-bus: the host ends with the sandbox.
  ASSERT_TRUE(browser_->terminate(kPatience)) << "chromium did not end after SIGTERM";
  EXPECT_TRUE(eventually([&] { return !running(hostPid); })) << "the host outlived the sandbox";
}

// Each missing piece: what the browser reports, and doctor's one error for it.
TEST_F(FlatpakChromiumTest, EachMissingPieceFailsTheBrowserAsDoctorSays) {
  struct Case {
    std::string name;
    bool permission;
    std::function<void(const std::string& wrapper, const std::string& host)> breakIt;
    std::string message;  // what Chromium reports to the extension
    std::string check;    // doctor's error
  };
  const std::vector<Case> cases = {
      {"no permission", false, [](const std::string&, const std::string&) {}, "Native host has exited.", "flatpak.permission"},
      {"no wrapper", true, [](const std::string& wrapper, const std::string&) { fs::remove(wrapper); },
       "Specified native messaging host not found.", "flatpak.wrapper"},
      {"the host moved", true, [](const std::string&, const std::string& host) { fs::rename(host, host + ".moved"); },
       "Native host has exited.", "flatpak.host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    helper_.reset();
    bus_.reset();
    prepare();
    registerRoute();
    if (c.permission) paste(kOverride);
    c.breakIt(wrapper(), host());
    json report = doctor();
    EXPECT_EQ(report["status"], 1) << report.dump(1);
    EXPECT_EQ(errors(report), std::vector<std::string>{c.check}) << report.dump(1);

    startSandboxed(c.permission);
    std::optional<json> outcome = extensionReport(kPatience);
    ASSERT_TRUE(outcome) << "the extension reported nothing";
    EXPECT_EQ(outcome->value("error", ""), c.message) << outcome->dump();
    EXPECT_FALSE(outcome->contains("received")) << "the extension reached the host: " << outcome->dump();
    // The guide leads from the browser's message to doctor's finding.
    EXPECT_NE(troubleshootingSection(c.message).find("`" + c.check + "`"), std::string::npos)
        << "troubleshooting.md's section for \"" << c.message << "\" does not name " << c.check;
    ASSERT_TRUE(browser_->terminate(kPatience)) << "chromium did not end after SIGTERM";
  }
}

}  // namespace
}  // namespace tabbridge::testing
