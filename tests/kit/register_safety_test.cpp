// tab-bridge-ctl register in a temporary HOME set up by someone hostile or careless:
// links where the manifest, its folder or its temporary file go, a manifest of another
// executable, folders it may not write, paths and names the browsers cannot use. Each
// row runs register (and --unregister, --dry-run) and checks the exit status, the
// reason on stderr, what it claims on stdout, and that a file outside HOME, which the
// links lead to, keeps its content and mode. Run as root in a home that another account
// owns, the verbs work as that account: nothing outside the home changes, whatever the
// owner planted or swaps there meanwhile.

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/kit/temp_home.h"
#include "tests/support/harness.h"

namespace tabbridge::testing {
namespace {

namespace fs = std::filesystem;

constexpr char kHost[] = "com.orvex.tab_bridge";
constexpr char kChromeId[] = "abcdefghijklmnopabcdefghijklmnop";
constexpr char kOtherId[] = "pppppppppppppppppppppppppppppppp";
constexpr char kSentinelText[] = "the user's own file\n";
constexpr mode_t kSentinelMode = 0600;

mode_t modeOf(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// Every path under root with what it is: a link's target, a file's mode and content,
// a folder's mode. Links are listed, never followed.
std::map<std::string, std::string> snapshot(const std::string& root) {
  std::map<std::string, std::string> items;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string path = it->path().native();
    const fs::file_status status = fs::symlink_status(path);
    std::string what = std::to_string(modeOf(path)) + " ";
    if (fs::is_symlink(status)) {
      what += "link to " + fs::read_symlink(path).native();
    } else if (fs::is_regular_file(status)) {
      what += "file " + readFile(path).value_or("(unreadable)");
    } else {
      what += "folder";
    }
    items[path.substr(root.size() + 1)] = what;
  }
  return items;
}

struct Step {
  std::vector<std::string> args{};  // after "register --executable HOST --name kHost"
  int status = 0;
  std::string err{};     // stderr holds this ("" for nothing in particular)
  std::string out{};     // stdout holds this
  std::string notOut{};  // stdout never holds this
  bool unchanged = false;  // HOME is as it was before
  // Run by the very shell that then becomes register, so "$$" is register's pid.
  std::string shellBefore{};
  bool asOtherUser = false;  // as root: as the user nobody, for whom modes count
  bool plain = false;        // the args alone, no --executable or --name added
  std::map<std::string, std::string> env{};  // beside HOME and PATH
};

class RegisterSafetyTest : public ::testing::Test, protected TempHome {
 protected:
  const std::string sentinel = tmp / "sentinel";
  const std::string config = home + "/.config/chromium";
  const std::string folder = config + "/NativeMessagingHosts";
  const std::string manifest = folder + "/" + kHost + ".json";

  // HOME with Chromium installed and nothing else; the sentinel as the user left it.
  void freshHome() {
    emptyFolders();
    installProgram("chromium");
    writeFile(sentinel, kSentinelText);
    chmod(sentinel.c_str(), kSentinelMode);
  }

  struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
  };

  // tab-bridge-ctl with these arguments in HOME, as root or as account.
  Outcome ctl(const std::vector<std::string>& args, const std::optional<Account>& account) {
    PeerRun ctl(TAB_BRIDGE_CTL_BINARY, args, environment(), "", account);
    Outcome o;
    o.status = ctl.finish();
    for (const std::string& line : ctl.lines()) o.out += line + "\n";
    o.err = ctl.errors();
    return o;
  }

  // The temporary folder open to other accounts, and a copy of the host in it that
  // they can run.
  void openToOthersAndInstall(const std::string& host) {
    chmod(tmp.path().c_str(), 0755);
    fs::create_directories(fs::path(host).parent_path());
    fs::copy_file(hostBinary(), host, fs::copy_options::overwrite_existing);
    chmod(host.c_str(), 0755);
  }

  // Root-owned stand-ins for system folders: a manifest folder with a manifest in it, and
  // a folder only root may enter.
  void makeStandIns(const std::string& system, const std::string& systemManifest, const std::string& rootOnly) {
    fs::create_directories(system);
    fs::create_directories(rootOnly);
    chmod(fs::path(system).parent_path().c_str(), 0755);
    chmod(rootOnly.c_str(), 0700);
    writeFile(systemManifest, "{\"name\": \"" + std::string(kHost) + "\", \"path\": \"" + tmp / "host/tab-bridge" +
                                  "\", \"type\": \"stdio\", \"allowed_origins\": [\"chrome-extension://" + kOtherId +
                                  "/\"]}");
    writeFile(rootOnly + "/.profile", "root's own\n");
  }

  void sentinelKept() {
    EXPECT_EQ(readFile(sentinel), kSentinelText);
    EXPECT_EQ(modeOf(sentinel), kSentinelMode);
  }

  void run(const Step& step) {
    const std::string described = "register " + [&] {
      std::string text;
      for (const std::string& a : step.args) text += (a.size() > 80 ? a.substr(0, 80) + "..." : a) + " ";
      return text;
    }();
    SCOPED_TRACE(described + (step.asOtherUser ? "(as another user)" : ""));
    std::vector<std::string> argv = {"-c", step.shellBefore + "\nexec \"$@\"", "sh"};
    if (step.asOtherUser && geteuid() == 0) {
      argv.insert(argv.end(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    }
    argv.insert(argv.end(), {TAB_BRIDGE_CTL_BINARY, "register"});
    auto given = [&](const char* option) {
      return step.plain || std::find(step.args.begin(), step.args.end(), option) != step.args.end();
    };
    if (!given("--executable")) argv.insert(argv.end(), {"--executable", hostBinary()});
    if (!given("--name")) argv.insert(argv.end(), {"--name", kHost});
    argv.insert(argv.end(), step.args.begin(), step.args.end());
    const std::map<std::string, std::string> before = snapshot(home);
    std::map<std::string, std::string> env = environment();
    env.insert(step.env.begin(), step.env.end());
    PeerRun ctl("/bin/sh", argv, env);
    const int status = ctl.finish();
    std::string out;
    for (const std::string& line : ctl.lines()) out += line + "\n";
    const std::string err = ctl.errors();
    EXPECT_EQ(status, step.status) << out << err;
    EXPECT_NE(err.find(step.err), std::string::npos) << "stderr: " << err;
    if (step.status != 0) {
      EXPECT_FALSE(err.empty()) << "failed without a reason";
    }
    EXPECT_NE(out.find(step.out), std::string::npos) << "stdout: " << out;
    if (!step.notOut.empty()) {
      EXPECT_EQ(out.find(step.notOut), std::string::npos) << "stdout: " << out;
    }
    if (step.unchanged) {
      EXPECT_EQ(snapshot(home), before) << "HOME changed";
    }
  }
};

struct Row {
  std::string name;
  std::function<void()> setUp;
  std::vector<Step> steps;
  std::function<void()> check = [] {};
};

TEST_F(RegisterSafetyTest, HostileSetUpsNeitherHarmAFileNorPassForSuccess) {
  const std::string exe = hostBinary();
  const std::string elsewhere = tmp / "elsewhere";  // a folder the user links to
  const std::string other = tmp / "other/tab-bridge";
  const std::string build = tmp / "build";
  const std::string badPath = tmp / "bin\xff/tab-bridge";
  const std::string longLine(40000, 'x');
  const std::vector<std::string> ids = {"--chromium-id", kChromeId};
  auto withIds = [&](std::vector<std::string> args) {
    args.insert(args.end(), ids.begin(), ids.end());
    return args;
  };
  auto foreignManifest = [&] {
    fs::create_directories(folder);
    writeFile(manifest, "{\"name\": \"" + std::string(kHost) + "\", \"path\": \"" + other +
                            "\", \"type\": \"stdio\", \"allowed_origins\": [\"chrome-extension://" + kOtherId +
                            "/\", \"chrome-extension://" + kChromeId + "/\"]}");
  };
  auto manifestWritten = [&] {
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(manifest)));
    EXPECT_NE(readFile(manifest).value_or("").find(exe), std::string::npos);
    EXPECT_EQ(modeOf(manifest), 0644u);
  };
  // Readable and searchable by the other user, so that only the folder's own mode
  // stops it.
  auto openToOthers = [&] { chmod(tmp.path().c_str(), 0755); };
  // A manifest at our name that names no executable: whose it is, nobody can tell.
  const std::string pathless = std::string("{\"name\": \"") + kHost +
                               "\", \"type\": \"stdio\", \"allowed_origins\": [\"chrome-extension://" + kChromeId +
                               "/\"]}";
  // A profile folder (all of it made by register) where the manifest's path fits in
  // PATH_MAX and the path of its temporary file (".tab-bridge-", 16 hex digits, ".tmp")
  // does not: the write fails after the folders were made.
  const std::string profiles = home + "/profiles";
  const std::string manifestTail = std::string("/NativeMessagingHosts/") + kHost + ".json";
  const std::size_t temporaryName = std::string(".tab-bridge-0000000000000000.tmp").size();
  std::string longProfile = profiles;
  {
    const std::size_t length = PATH_MAX - 1 - manifestTail.size() - 3;
    const std::size_t rest = length - profiles.size();
    const std::size_t pieces = (rest + 200) / 201;  // "/" and a name of at most 200
    for (std::size_t i = 0; i < pieces; ++i) {
      longProfile += "/" + std::string(rest / pieces + (i < rest % pieces) - 1, 'p');
    }
  }
  const std::string longFolder = longProfile + "/NativeMessagingHosts";
  EXPECT_LT((longProfile + manifestTail).size(), std::size_t{PATH_MAX});
  EXPECT_GE(longFolder.size() + 1 + temporaryName, std::size_t{PATH_MAX});
  // A program whose --version starts as tab-bridge's does, but that fails.
  const std::string failingVersion = tmp / "failing/tab-bridge";
  // A link with a UTF-8 name to the folder whose name is not UTF-8.
  const std::string linkedBadPath = tmp / "good/tab-bridge";

  const std::vector<Row> rows = {
      {"links at the temporary names, the old predictable one among them",
       [&] {
         fs::create_directories(folder);
         for (const std::string name : {".json.tmp", ".json.0.tmp", ".json.1.tmp", ".json.new"}) {
           fs::create_symlink(sentinel, folder + "/." + kHost + name);
         }
         fs::create_symlink(sentinel, folder + "/.tab-bridge-0000000000000000.tmp");
       },
       {{.args = withIds({}),
         .out = "Chromium: registered: " + manifest,
         .shellBefore = "/bin/ln -s '" + sentinel + "' '" + folder + "/." + kHost + ".json.'$$'.tmp'"}},
       [&] {
         manifestWritten();
         for (const auto& entry : fs::directory_iterator(folder)) {
           if (entry.path().filename() != std::string(kHost) + ".json") {
             EXPECT_TRUE(fs::is_symlink(fs::symlink_status(entry.path()))) << entry.path();
           }
         }
       }},
      {"the manifest a link",
       [&] {
         fs::create_directories(folder);
         fs::create_symlink(sentinel, manifest);
       },
       {{.args = withIds({}), .status = 1, .err = "not a regular file", .notOut = "registered", .unchanged = true},
        {.args = withIds({"--replace"}), .status = 1, .err = "not a regular file", .unchanged = true},
        {.args = {"--unregister"}, .status = 1, .err = "not a regular file", .notOut = "removed", .unchanged = true}}},
      {"the manifest folder a link to a folder elsewhere",
       [&] {
         fs::create_directories(config);
         fs::create_directories(elsewhere);
         fs::create_directory_symlink(elsewhere, folder);
       },
       {{.args = withIds({}), .out = "Chromium: registered: " + manifest},
        {.args = {"--unregister"}, .out = "Chromium: removed: " + manifest}},
       [&] {
         EXPECT_TRUE(fs::is_symlink(fs::symlink_status(folder))) << "the user's link went";
         EXPECT_TRUE(fs::is_directory(elsewhere));
         EXPECT_TRUE(fs::is_empty(elsewhere));
       }},
      {"the manifest folder a dangling link",
       [&] {
         fs::create_directories(config);
         fs::create_directory_symlink(tmp / "missing", folder);
       },
       {{.args = withIds({}), .status = 1, .err = "which does not exist", .notOut = "registered", .unchanged = true},
        {.args = withIds({"--dry-run"}), .status = 1, .err = "which does not exist", .notOut = "would register",
         .unchanged = true},
        {.args = {"--unregister"}, .unchanged = true}},
       [&] { EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "missing"))); }},
      {"the manifest folder a link to itself",
       [&] {
         fs::create_directories(config);
         fs::create_directory_symlink("NativeMessagingHosts", folder);
       },
       {{.args = withIds({}), .status = 1, .err = "symbolic links", .notOut = "registered", .unchanged = true},
        {.args = {"--unregister"}, .status = 1, .err = "symbolic links", .unchanged = true}}},
      {"a file where the manifest folder goes (unwritable for root too)",
       [&] {
         fs::create_directories(config);
         writeFile(folder, "a file\n");
       },
       {{.args = withIds({}), .status = 1, .err = "is not a folder", .notOut = "registered", .unchanged = true},
        {.args = withIds({"--dry-run"}), .status = 1, .err = "is not a folder", .notOut = "would register",
         .unchanged = true}}},
      {"a manifest of another executable",
       [&] {
         installProgram("google-chrome-stable");
         foreignManifest();
       },
       {{.args = withIds({}), .status = 1, .err = "names " + other, .notOut = "registered", .unchanged = true},
        {.args = withIds({}), .status = 1, .err = "--replace", .unchanged = true},
        {.args = withIds({"--dry-run"}), .status = 1, .err = "names " + other, .unchanged = true},
        {.args = {"--unregister"}, .status = 1, .err = "names " + other, .unchanged = true},
        {.args = withIds({"--replace"}),
         .err = std::string("no longer allows chrome-extension://") + kOtherId + "/",
         .out = "Chromium: registered: " + manifest + " (replacing a manifest that named " + other + ")"}},
       [&] {
         manifestWritten();
         EXPECT_TRUE(fs::exists(home + "/.config/google-chrome/NativeMessagingHosts/" + kHost + ".json"));
       }},
      {"registering again with other IDs",
       [&] {},
       {{.args = {"--chromium-id", kOtherId}, .out = "registered: " + manifest},
        {.args = withIds({}), .err = std::string("no longer allows chrome-extension://") + kOtherId + "/",
         .out = "registered: " + manifest}},
       manifestWritten},
      {"a read-only manifest folder",
       [&] {
         openToOthers();
         fs::create_directories(folder);
         chmod(folder.c_str(), 0555);
       },
       {{.args = withIds({}), .status = 1, .err = "Permission denied (make " + folder + " writable",
         .notOut = "registered", .unchanged = true, .asOtherUser = true},
        {.args = withIds({"--dry-run"}), .status = 1, .err = "would fail to write " + manifest + ": Permission denied",
         .notOut = "would register", .unchanged = true, .asOtherUser = true}},
       [&] { chmod(folder.c_str(), 0755); }},
      {"a read-only manifest folder holding our manifest",
       [&] {
         openToOthers();
         fs::create_directories(folder);
         writeFile(manifest, "{\"path\": \"" + exe + "\"}");
         chmod(folder.c_str(), 0555);
       },
       {{.args = {"--unregister"}, .status = 1, .err = "could not remove " + manifest + ": Permission denied",
         .notOut = "removed", .unchanged = true, .asOtherUser = true},
        {.args = {"--unregister", "--dry-run"}, .status = 1, .err = "would fail to remove " + manifest,
         .notOut = "would remove", .unchanged = true, .asOtherUser = true},
        {.args = withIds({}), .status = 1, .err = "Permission denied", .notOut = "registered", .unchanged = true,
         .asOtherUser = true}},
       [&] { chmod(folder.c_str(), 0755); }},
      {"a read-only folder where the manifest folder is to be made",
       [&] {
         openToOthers();
         fs::create_directories(config);
         chmod(config.c_str(), 0555);
       },
       {{.args = withIds({}), .status = 1, .err = "could not create " + folder + ": Permission denied",
         .notOut = "registered", .unchanged = true, .asOtherUser = true},
        {.args = withIds({"--dry-run"}), .status = 1, .err = "could not create " + folder, .unchanged = true,
         .asOtherUser = true}},
       [&] { chmod(config.c_str(), 0755); }},
      {"an executable path that is not UTF-8",
       [&] {
         fs::create_directories(fs::path(badPath).parent_path());
         fs::copy_file(exe, badPath);
       },
       {{.args = withIds({"--executable", badPath}), .status = 2, .err = "not valid UTF-8", .unchanged = true},
        {.args = withIds({"--executable", badPath, "--dry-run"}), .status = 2, .err = "not valid UTF-8",
         .unchanged = true}}},
      {"a manifest at our name that names no executable",
       [&] {
         fs::create_directories(folder);
         writeFile(manifest, pathless);
       },
       {{.args = withIds({}), .status = 1, .err = "names no executable, not " + exe, .notOut = "registered",
         .unchanged = true},
        {.args = {"--unregister"}, .status = 1, .err = "names no executable", .notOut = "removed", .unchanged = true},
        {.args = withIds({"--replace"}),
         .out = "Chromium: registered: " + manifest + " (replacing a manifest that named no executable)"}},
       manifestWritten},
      {"a write that fails after register made the folders for it",
       [&] {},
       {{.args = withIds({"--browser", "chromium", "--user-data-dir", longProfile}), .status = 1,
         .err = "could not write " + longFolder + "/" + kHost + ".json: File name too long", .notOut = "registered",
         .unchanged = true}},
       [&] { EXPECT_FALSE(fs::exists(fs::symlink_status(profiles))) << "a folder register made is left"; }},
      {"a write that fails after another program put a file into a folder register made",
       [&] {},
       {{.args = withIds({}), .status = 1, .err = "could not write " + manifest + ": Input/output error",
         .notOut = "registered",
         .env = {{"LD_PRELOAD", TAB_BRIDGE_RENAME_FAULT},
                 {"TAB_BRIDGE_TEST_FAIL_RENAME_TO", std::string(kHost) + ".json"},
                 {"TAB_BRIDGE_TEST_DROP_FILE", "other.json"}}}},
       [&] {
         // Kept with what is in it, and the folders above it; only register's own file went.
         EXPECT_EQ(listDir(folder), std::vector<std::string>{"other.json"});
         EXPECT_EQ(readFile(folder + "/other.json"), "put here by another program\n");
       }},
      {"an executable link with a UTF-8 name to a folder whose name is not UTF-8",
       [&] {
         fs::remove_all(fs::path(badPath).parent_path());
         fs::create_directories(fs::path(badPath).parent_path());
         fs::copy_file(exe, badPath);
         fs::create_directory_symlink(fs::path(badPath).parent_path().filename(), tmp / "good");
       },
       {{.args = withIds({"--executable", linkedBadPath}), .status = 2, .err = "not valid UTF-8", .unchanged = true}},
       [&] { fs::remove(tmp / "good"); }},
      {"a program whose --version starts as tab-bridge's but ends with status 3",
       [&] {
         fs::create_directories(fs::path(failingVersion).parent_path());
         writeFile(failingVersion, "#!/bin/sh\necho 'tab-bridge 1.0'\nexit 3\n");
         chmod(failingVersion.c_str(), 0755);
       },
       {{.args = withIds({"--executable", failingVersion}), .status = 2,
         .err = "is not tab-bridge: --version ended with status 3", .notOut = "registered", .unchanged = true}}},
      {"host names longer than the browsers can find",
       [&] {},
       {{.args = withIds({"--name", std::string(100000, 'a')}), .status = 2, .err = "at most 250",
         .unchanged = true},
        {.args = withIds({"--name", std::string(251, 'a'), "--dry-run"}), .status = 2, .err = "at most 250",
         .unchanged = true},
        {.args = {"--name", std::string(251, 'a'), "--unregister"}, .status = 2, .err = "at most 250",
         .unchanged = true},
        {.args = withIds({"--name", std::string(250, 'a')}), .out = "registered: "}},
       [&] { EXPECT_TRUE(fs::is_regular_file(folder + "/" + std::string(250, 'a') + ".json")); }},
      {"a 40,000-character line in the build's CMake cache",
       [&] {
         fs::create_directories(build);
         fs::copy_file(exe, build + "/tab-bridge");
         writeFile(build + "/CMakeCache.txt", "LONG:STRING=" + longLine + "\n" + longLine +
                                                  "\nTAB_BRIDGE_HOST_NAME:STRING=org.example.cached\n"
                                                  "TAB_BRIDGE_CHROMIUM_EXTENSION_IDS:STRING=" + kChromeId + "\n");
       },
       {{.args = {"--build", build, "--executable", exe, "--name", "org.example.cached"},
         .out = "registered: " + folder + "/org.example.cached.json"},
        {.args = {"--build", build, "--executable", exe, "--name", "org.example.cached", "--unregister"}},
        {.args = {"--build", build, "--executable", exe},
         .out = "registered: " + folder + "/org.example.cached.json",
         .plain = true}}},
      {"a 40,000-character host name in the build's CMake cache",
       [&] {
         fs::create_directories(build);
         writeFile(build + "/CMakeCache.txt", "TAB_BRIDGE_HOST_NAME:STRING=" + longLine + "\n");
       },
       {{.args = withIds({"--build", build, "--executable", exe}), .status = 2, .err = "40000 characters long",
         .unchanged = true, .plain = true}}},
  };

  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    freshHome();
    fs::remove_all(build);
    fs::remove_all(elsewhere);
    row.setUp();
    for (const Step& step : row.steps) run(step);
    row.check();
    sentinelKept();
  }
}

// A host on a file system mounted noexec never starts, whatever its mode: register says
// so, and names the mount, rather than "not an executable file" (whose fix, chmod +x,
// changes nothing). The mount is made in a mount namespace of register's own.
TEST_F(RegisterSafetyTest, AHostOnANoexecMountIsRefusedNamingTheMount) {
  if (geteuid() != 0) GTEST_SKIP() << "a tmpfs mounted noexec needs root (a mount namespace)";
  if (access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "/usr/bin/unshare is missing";
  freshHome();
  const std::string mounted = tmp / "noexec";
  fs::create_directories(mounted);
  PeerRun ctl("/usr/bin/unshare",
              {"--mount", "--propagation", "private", "--", "/bin/sh", "-c",
               "/bin/mount -t tmpfs -o noexec tmpfs \"$1\" || exit 77; /bin/cp \"$2\" \"$1/tab-bridge\" && "
               "/bin/chmod 755 \"$1/tab-bridge\" && shift 2 && exec \"$@\"",
               "sh", mounted, hostBinary(), TAB_BRIDGE_CTL_BINARY, "register", "--executable",
               mounted + "/tab-bridge", "--name", kHost, "--chromium-id", kChromeId},
              environment());
  const int status = ctl.finish();
  if (status == 77) GTEST_SKIP() << "a tmpfs cannot be mounted here: " << ctl.errors();
  EXPECT_EQ(status, 1) << ctl.errors();
  EXPECT_NE(ctl.errors().find("mounted noexec at \"" + mounted + "\""), std::string::npos) << ctl.errors();
  EXPECT_NE(ctl.errors().find("copy it to a folder outside that mount"), std::string::npos) << ctl.errors();
  EXPECT_EQ(ctl.errors().find("not an executable file"), std::string::npos) << ctl.errors();
  EXPECT_FALSE(fs::exists(manifest));
}

// The entries under root, root itself among them, that account does not own; links
// are looked at, never followed.
std::vector<std::string> notOwnedBy(const std::string& root, uid_t account) {
  std::vector<std::string> others;
  struct stat info {};
  if (lstat(root.c_str(), &info) != 0 || info.st_uid != account) others.push_back(root);
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (lstat(it->path().c_str(), &info) != 0 || info.st_uid != account) others.push_back(it->path().native());
  }
  return others;
}

struct RootStep {
  std::vector<std::string> args;  // after tab-bridge-ctl
  bool asOwner = false;           // run by the home's owner itself, not by root
  int status = 0;
  std::string err{};     // stderr holds this
  std::string notErr{};  // stderr never holds this
  std::string out{};     // stdout holds this
  std::string notOut{};  // stdout never holds this
  std::function<void()> then = [] {};
};

struct RootRow {
  std::string name;
  std::optional<Account> owner;  // of HOME; absent: root's own
  std::function<void()> setUp;
  std::vector<RootStep> steps;
  std::function<void()> check = [] {};
};

// An administrator's script or "sudo" without -H: root runs the verbs with HOME set to a
// user's home, where that user may have planted links, and may move them while root
// works. Root does all of it as the home's owner.
TEST_F(RegisterSafetyTest, RootInAnotherAccountsHomeWorksAsItsOwner) {
  const std::optional<Account> nobody = ordinaryAccountForRoot();
  if (!nobody) GTEST_SKIP() << "needs root: the rows run tab-bridge-ctl as root in a home another account owns";
  const Account unnamed{4242, 4242};  // an id without an entry in the user database
  ASSERT_EQ(getpwuid(unnamed.uid), nullptr) << "uid 4242 has a user name here";

  // Stand-ins for system folders, owned by root: a browser's system-wide manifest folder
  // holding a manifest that names this very host (so that --unregister would take it)
  // but allows another extension, and a folder like /root that only root may enter.
  const std::string outside = tmp / "outside";
  const std::string system = outside + "/chromium-hosts";
  const std::string systemManifest = system + "/" + kHost + ".json";
  const std::string rootOnly = outside + "/root";
  const std::string profiles = tmp / "profiles";  // a folder of the owner's outside HOME
  const std::string probeUid = home + "/probe-uid";
  const std::string mozilla = home + "/.mozilla/native-messaging-hosts/" + std::string(kHost) + ".json";
  // Another account must reach the host, which may sit in a build under /root.
  const std::string host = tmp / "host/tab-bridge";
  const std::vector<std::string> reg = {"register", "--executable", host, "--name", kHost, "--chromium-id", kChromeId};
  auto withFirefox = [&](std::vector<std::string> args) {
    args.insert(args.end(), {"--firefox-id", "tab-bridge@example.org"});
    return args;
  };
  auto with = [](std::vector<std::string> args, const std::vector<std::string>& more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  auto allOwnedBy = [&](const std::string& root, const Account& account) {
    EXPECT_EQ(notOwnedBy(root, account.uid), std::vector<std::string>{}) << "not owned by uid " << account.uid;
  };
  const std::string working = "working as that account";

  const std::vector<RootRow> rows = {
      {"links to system folders planted in the home",
       nobody,
       [&] {
         installProgram("firefox");
         fs::create_directories(config);
         fs::create_directory_symlink(system, folder);
         fs::create_directory_symlink(rootOnly, home + "/.mozilla");
       },
       {{.args = withFirefox(reg), .status = 1, .err = "belongs to nobody (uid 65534): " + working,
         .notOut = "registered:"},
        {.args = withFirefox(with(reg, {"--replace"})), .status = 1, .err = "Permission denied",
         .notOut = "registered:"},
        {.args = {"register", "--executable", host, "--name", kHost, "--unregister"}, .status = 1,
         .err = "Permission denied", .notOut = "removed:"}}},
      {"a fresh home: what root makes there is the owner's, who can take it away again",
       nobody,
       [&] { installProgram("firefox"); },
       {{.args = withFirefox(reg), .err = working, .out = "Chromium: registered: " + manifest,
         .then = [&] {
           EXPECT_TRUE(fs::is_regular_file(manifest));
           EXPECT_TRUE(fs::is_regular_file(mozilla));
           allOwnedBy(home, *nobody);
         }},
        {.args = {"send", "chromium", "{\"n\":1}"}, .err = working, .out = "wrote 7 bytes",
         .then = [&] {
           EXPECT_TRUE(fs::is_regular_file(home + "/Library/Application Support/Orvex/browsers/chromium.cmd"));
           allOwnedBy(home, *nobody);
         }},
        {.args = {"register", "--executable", host, "--name", kHost, "--unregister"}, .asOwner = true,
         .notErr = working, .out = "Chromium: removed: " + manifest,
         .then = [&] {
           EXPECT_FALSE(fs::exists(manifest));
           EXPECT_FALSE(fs::exists(mozilla));
         }}}},
      {"doctor probes the owner's manifest's program as the owner",
       nobody,
       [&] {
         const std::string script = home + "/probe";
         writeFile(script, "#!/bin/sh\n/usr/bin/id -u >'" + probeUid + "'\necho 'tab-bridge 0'\n");
         fs::permissions(script, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
         fs::create_directories(folder);
         writeFile(manifest, "{\"name\": \"" + std::string(kHost) + "\", \"description\": \"d\", \"path\": \"" +
                                 script + "\", \"type\": \"stdio\", \"allowed_origins\": [\"chrome-extension://" +
                                 kChromeId + "/\"]}");
       },
       {{.args = {"doctor", "--browser", "chromium"}, .err = working}},
       [&] { EXPECT_EQ(readFile(probeUid).value_or("(no file)"), std::to_string(nobody->uid) + "\n"); }},
      {"an owner without a user name",
       unnamed,
       [] {},
       {{.args = reg, .err = "belongs to uid 4242 (no user name, group 4242, no other groups): " + working,
         .out = "Chromium: registered: " + manifest}},
       [&] { allOwnedBy(home, unnamed); }},
      {"an owner without a user name, with root's group",
       Account{unnamed.uid, 0},
       [] {},
       {{.args = reg, .status = 2, .err = "cannot tell which group to work as", .notOut = "registered:",
         .then = [&] { EXPECT_EQ(listDir(home), std::vector<std::string>{}) << "something was done"; }}}},
      {"HOME and --user-data-dir of two accounts",
       nobody,
       [&] {
         fs::create_directories(profiles);
         giveTo(profiles, unnamed);
       },
       {{.args = with(reg, {"--browser", "chromium", "--user-data-dir", profiles + "/profile"}), .status = 2,
         .err = "and --user-data-dir " + profiles + "/profile to uid 4242", .notOut = "registered:",
         .then = [&] {
           EXPECT_EQ(listDir(home), std::vector<std::string>{});
           EXPECT_EQ(listDir(profiles), std::vector<std::string>{});
         }}}},
      {"--user-data-dir not there yet, in a folder of the owner's",
       std::nullopt,
       [&] {
         fs::create_directories(profiles);
         giveTo(profiles, *nobody);
       },
       {{.args = with(reg, {"--browser", "chromium", "--user-data-dir", profiles + "/new/profile"}),
         .err = "running as root in " + profiles + "/new/profile, which belongs to nobody",
         .out = "Chromium: registered: " + profiles + "/new/profile/NativeMessagingHosts/" + kHost + ".json"}},
       [&] { allOwnedBy(profiles, *nobody); }},
      {"--user-data-dir a link the owner planted, to a folder of root's",
       std::nullopt,
       [&] {
         fs::create_directories(profiles);
         fs::create_directory_symlink(rootOnly, profiles + "/profile");
         giveTo(profiles, *nobody);
       },
       {{.args = with(reg, {"--browser", "chromium", "--user-data-dir", profiles + "/profile"}), .status = 1,
         .err = "which belongs to nobody", .notOut = "registered:"}}},
      {"root in a home of its own works as root, saying nothing of it",
       std::nullopt,
       [] {},
       {{.args = reg, .notErr = working, .out = "Chromium: registered: " + manifest}},
       [&] { allOwnedBy(home, Account{0, 0}); }},
  };

  openToOthersAndInstall(host);
  for (const RootRow& row : rows) {
    SCOPED_TRACE(row.name);
    freshHome();
    fs::remove_all(outside);
    fs::remove_all(profiles);
    makeStandIns(system, systemManifest, rootOnly);
    row.setUp();
    chmod(bin.c_str(), 0755);
    for (const auto& entry : fs::directory_iterator(bin)) chmod(entry.path().c_str(), 0755);
    if (row.owner) giveTo(home, *row.owner);
    const std::map<std::string, std::string> before = snapshot(outside);
    for (const RootStep& step : row.steps) {
      SCOPED_TRACE(step.args.front() + (step.asOwner ? " as the owner" : " as root"));
      Outcome o = ctl(step.args, step.asOwner ? row.owner : std::nullopt);
      EXPECT_EQ(o.status, step.status) << o.out << o.err;
      EXPECT_NE(o.err.find(step.err), std::string::npos) << "stderr: " << o.err;
      if (!step.notErr.empty()) {
        EXPECT_EQ(o.err.find(step.notErr), std::string::npos) << "stderr: " << o.err;
      }
      EXPECT_NE(o.out.find(step.out), std::string::npos) << "stdout: " << o.out;
      if (!step.notOut.empty()) {
        EXPECT_EQ(o.out.find(step.notOut), std::string::npos) << "stdout: " << o.out;
      }
      step.then();
    }
    row.check();
    EXPECT_EQ(snapshot(outside), before) << "a folder outside the home changed";
    sentinelKept();
  }
}

// The owner swaps the manifest folder with a link to a system folder over and over
// (renameat2 RENAME_EXCHANGE) while root registers again and again: whichever a run
// meets, nothing outside the home changes.
TEST_F(RegisterSafetyTest, RootRegisteringWhileTheOwnerSwapsInALinkChangesNothingOutside) {
  const std::optional<Account> nobody = ordinaryAccountForRoot();
  if (!nobody) GTEST_SKIP() << "needs root: root registers in a home another account owns";
  const std::string outside = tmp / "outside";
  const std::string system = outside + "/chromium-hosts";
  const std::string host = tmp / "host/tab-bridge";
  const std::string swap = config + "/swap";
  openToOthersAndInstall(host);
  freshHome();
  chmod(bin.c_str(), 0755);
  chmod((bin + "/chromium").c_str(), 0755);
  makeStandIns(system, system + "/" + kHost + ".json", outside + "/root");
  fs::create_directories(folder);
  fs::create_directory_symlink(system, swap);
  giveTo(home, *nobody);
  const std::map<std::string, std::string> before = snapshot(outside);

  std::atomic<bool> stop = false;
  std::atomic<long> swaps = 0;
  std::thread swapper([&] {
    for (long i = 0; i < 100'000'000 && !stop; ++i) {
      if (renameat2(AT_FDCWD, folder.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
    }
  });
  int registered = 0;
  constexpr int kRuns = 100;
  for (int run = 0; run < kRuns; ++run) {
    Outcome o = ctl({"register", "--executable", host, "--name", kHost, "--chromium-id", kChromeId}, std::nullopt);
    // Which of the two a run meets is up to the race; either way it says so.
    EXPECT_TRUE(o.status == 0 || o.status == 1) << o.out << o.err;
    if (o.status == 0) ++registered;
    if (o.status != 0) {
      EXPECT_EQ(o.out.find("registered:"), std::string::npos) << o.out;
    }
  }
  stop = true;
  swapper.join();
  if (fs::is_symlink(fs::symlink_status(folder))) {
    ASSERT_EQ(renameat2(AT_FDCWD, folder.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE), 0);
  }
  std::printf("%d of %d runs registered, beside %ld swaps\n", registered, kRuns, swaps.load());
  EXPECT_GT(swaps.load(), 0);
  EXPECT_EQ(snapshot(outside), before) << "a folder outside the home changed";
  EXPECT_EQ(notOwnedBy(home, nobody->uid), std::vector<std::string>{});
  sentinelKept();
}

}  // namespace
}  // namespace tabbridge::testing
