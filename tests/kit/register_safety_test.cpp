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
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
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

// Drives tab-bridge-ctl as a child process through tables of rows, each a set-up, a list of steps
// and a final check. The fixture first empties HOME and rewrites the sentinel, the row's setUp
// plants its trap, the steps run in order on what earlier steps left, and the sentinel is compared
// after the row. Snapshots of a folder tree, taken before and compared after, turn "nothing
// changed" into a map comparison. Two further tests need root: one runs a table in homes of other
// owners, the other races root's runs against a thread that swaps a folder for a link.
constexpr char kHost[] = "com.orvex.tab_bridge";
// Chromium extension IDs are 32 letters from a to p, so both constants have a form register can
// accept. They differ so that a test can tell which of the two a manifest allows.
constexpr char kChromeId[] = "abcdefghijklmnopabcdefghijklmnop";
constexpr char kOtherId[] = "pppppppppppppppppppppppppppppppp";
constexpr char kSentinelText[] = "the user's own file\n";
// No group or other bits, so a stray chmod to the manifest's 0644 would show in sentinelKept.
constexpr mode_t kSentinelMode = 0600;

gid_t groupOf(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0 ? info.st_gid : 0;
}

// Permission bits of the path itself, with the setuid, setgid and sticky bits: lstat does not
// follow a link. A path that cannot be examined gives 0, which differs from each mode expected in
// this file.
mode_t modeOf(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// Every path under root with what it is: a link's target, a file's mode and content,
// a folder's mode. Links are listed, never followed.
std::map<std::string, std::string> snapshot(const std::string& root) {
  // Keyed by the path relative to root and sorted, so two snapshots compare with == whatever order
  // the folder lists its entries in. The root folder itself has no entry.
  std::map<std::string, std::string> items;
  std::error_code ec;
  // The iterator does not enter folders behind links unless told to, so a link to itself ends here
  // as one entry. With the error code it reports trouble through ec rather than by an exception,
  // and the loop stops.
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string path = it->path().native();
    const fs::file_status status = fs::symlink_status(path);
    std::string what = std::to_string(modeOf(path)) + " ";
    if (fs::is_symlink(status)) {
      what += "link to " + fs::read_symlink(path).native();
    } else if (fs::is_regular_file(status)) {
      // The content goes into the value, so an overwrite that keeps the length and the mode still
      // makes two snapshots differ.
      what += "file " + readFile(path).value_or("(unreadable)");
    } else {
      what += "folder";
    }
    // Cuts root and the slash after it: with root "/a/home", "/a/home/.config" becomes ".config".
    // Root must therefore come without a trailing slash.
    items[path.substr(root.size() + 1)] = what;
  }
  return items;
}

// One run of register and what is expected of it. The defaults describe a success about which
// nothing more is claimed: status 0, and empty texts that match any output.
struct Step {
  std::vector<std::string> args{};  // after "register --executable HOST --name kHost"
  int status = 0;
  std::string err{};     // stderr holds this ("" for nothing in particular)
  std::string out{};     // stdout holds this
  std::string notOut{};  // stdout never holds this
  // Compared with a snapshot taken just before this step, not with the row's set-up, so it also
  // holds for a step that follows a successful registration.
  bool unchanged = false;  // HOME is as it was before
  // Run by the very shell that then becomes register, so "$$" is register's pid.
  std::string shellBefore{};
  // Without root the step runs as the account of the test itself, which the folder modes already
  // bind.
  bool asOtherUser = false;  // as root: as the user nobody, for whom modes count
  bool plain = false;        // the args alone, no --executable or --name added
  // Only adds variables: run() inserts these into the environment, and insert keeps the value of a
  // key that is already there.
  std::map<std::string, std::string> env{};  // beside HOME and PATH
};

struct RootStep {
  std::vector<std::string> args;  // after tab-bridge-ctl
  bool asOwner = false;           // run by the home's owner itself, not by root
  int status = 0;
  std::string err{};     // stderr holds this
  std::string notErr{};  // stderr never holds this
  std::string out{};     // stdout holds this
  std::string notOut{};  // stdout never holds this
  std::function<void()> then = [] {};
  std::map<std::string, std::string> env{};  // beside HOME and PATH, or in their place
  std::vector<std::string> prefix{};         // a command that runs tab-bridge-ctl (see ctl)
};

struct RootRow {
  std::string name;
  std::optional<Account> owner;  // of HOME; absent: root's own
  std::function<void()> setUp;
  std::vector<RootStep> steps;
  std::function<void()> check = [] {};
  std::vector<std::string> unchanged{};  // folders besides the stand-ins that must stay as they were
};

class RegisterSafetyTest : public ::testing::Test, protected TempHome {
 protected:
  const std::string sentinel = tmp / "sentinel";
  const std::string config = home + "/.config/chromium";
  const std::string folder = config + "/NativeMessagingHosts";
  const std::string manifest = folder + "/" + kHost + ".json";
  // Stand-ins for system folders, owned by root (makeStandIns): a browser's system-wide
  // manifest folder holding a manifest that names this very host (so that --unregister
  // would take it) but allows another extension, and a folder like /root that only root
  // may enter.
  const std::string outside = tmp / "outside";
  const std::string system = outside + "/chromium-hosts";
  const std::string systemManifest = system + "/" + kHost + ".json";
  const std::string rootOnly = outside + "/root";

  // HOME with Chromium installed and nothing else; the sentinel as the user left it.
  void freshHome() {
    emptyFolders();
    installProgram("chromium");
    writeFile(sentinel, kSentinelText);
    // Set explicitly, so the comparison does not depend on the umask or on the mode with which the
    // file was created.
    chmod(sentinel.c_str(), kSentinelMode);
  }

  // Status -1 until the run has finished, which none of the tests accepts as a result.
  struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
  };

  // tab-bridge-ctl with these arguments in HOME, as root or as account; env beside (or
  // in place of) HOME and PATH; through the command prefix when one is given (which
  // then runs tab-bridge-ctl with the arguments after its own).
  Outcome ctl(const std::vector<std::string>& args, const std::optional<Account>& account,
              const std::map<std::string, std::string>& env = {}, const std::vector<std::string>& prefix = {}) {
    std::map<std::string, std::string> all = environment();
    for (const auto& [name, value] : env) all[name] = value;
    std::vector<std::string> argv(prefix.empty() ? prefix.begin() : prefix.begin() + 1, prefix.end());
    if (!prefix.empty()) argv.push_back(TAB_BRIDGE_CTL_BINARY);
    argv.insert(argv.end(), args.begin(), args.end());
    PeerRun ctl(prefix.empty() ? TAB_BRIDGE_CTL_BINARY : prefix.front(), argv, all, "", account);
    Outcome o;
    o.status = ctl.finish();
    for (const std::string& line : ctl.lines()) o.out += line + "\n";
    o.err = ctl.errors();
    return o;
  }

  // The temporary folder open to other accounts, and a copy of the host in it that
  // they can run.
  void openToOthersAndInstall(const std::string& host) {
    // Another account needs search permission on each folder above the host. Without it here, the
    // host's own mode would not matter.
    chmod(tmp.path().c_str(), 0755);
    fs::create_directories(fs::path(host).parent_path());
    // Overwriting lets the copy succeed when a host is already there; by default copy_file would
    // throw.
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
    // The path must be the one the root tests pass as --executable. With another path --unregister
    // could refuse because the manifest is foreign, and the row would no longer show that the
    // owner's permissions stop the removal.
    writeFile(systemManifest, "{\"name\": \"" + std::string(kHost) + "\", \"path\": \"" + tmp / "host/tab-bridge" +
                                  "\", \"type\": \"stdio\", \"allowed_origins\": [\"chrome-extension://" + kOtherId +
                                  "/\"]}");
    // Gives the snapshot a file with content to compare inside the folder only root may enter.
    writeFile(rootOnly + "/.profile", "root's own\n");
  }

  // Content and mode are checked apart because a chmod through a link would leave the content as
  // it was.
  void sentinelKept() {
    EXPECT_EQ(readFile(sentinel), kSentinelText);
    EXPECT_EQ(modeOf(sentinel), kSentinelMode);
  }

  // Each row from a fresh home, fresh stand-ins and without the folders in cleared; the
  // row's steps run as root (or as the home's owner); after each row, nothing outside
  // the home, nor any folder the row names unchanged, has changed.
  void runRootRows(const std::vector<RootRow>& rows, const std::vector<std::string>& cleared) {
    for (const RootRow& row : rows) {
      SCOPED_TRACE(row.name);
      freshHome();
      fs::remove_all(outside);
      for (const std::string& folder : cleared) fs::remove_all(folder);
      makeStandIns(system, systemManifest, rootOnly);
      row.setUp();
      chmod(bin.c_str(), 0755);
      for (const auto& entry : fs::directory_iterator(bin)) chmod(entry.path().c_str(), 0755);
      if (row.owner) giveTo(home, *row.owner);
      const std::map<std::string, std::string> before = snapshot(outside);
      std::vector<std::map<std::string, std::string>> kept;
      for (const std::string& folder : row.unchanged) kept.push_back(snapshot(folder));
      for (const RootStep& step : row.steps) {
        SCOPED_TRACE(step.args.front() + (step.asOwner ? " as the owner" : " as root"));
        Outcome o = ctl(step.args, step.asOwner ? row.owner : std::nullopt, step.env, step.prefix);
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
      for (std::size_t i = 0; i < row.unchanged.size(); ++i) {
        EXPECT_EQ(snapshot(row.unchanged[i]), kept[i]) << row.unchanged[i] << " changed";
      }
      sentinelKept();
    }
  }

  // Starts register through /bin/sh, collects its status and output, and compares them with the
  // step. The checks are EXPECTs, so after a failed one the remaining checks and steps still run.
  void run(const Step& step) {
    const std::string described = "register " + [&] {
      std::string text;
      // Arguments are cut to 80 characters in the trace, since some rows pass names of up to
      // 100,000 characters.
      for (const std::string& a : step.args) text += (a.size() > 80 ? a.substr(0, 80) + "..." : a) + " ";
      return text;
    }();
    SCOPED_TRACE(described + (step.asOtherUser ? "(as another user)" : ""));
    // After -c and the script, "sh" becomes $0 and whatever is appended to argv becomes "$@". The
    // exec replaces the shell, so the process keeps its pid and its status reaches finish()
    // unaltered.
    std::vector<std::string> argv = {"-c", step.shellBefore + "\nexec \"$@\"", "sh"};
    if (step.asOtherUser && geteuid() == 0) {
      // Goes in front of the program, so setpriv drops the ids and then executes register in the
      // same process. Clearing the groups matters too: root's supplementary groups could otherwise
      // still open a folder.
      argv.insert(argv.end(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    }
    argv.insert(argv.end(), {TAB_BRIDGE_CTL_BINARY, "register"});
    // True when the step brings the option itself, or when it is plain and nothing may be added.
    // Each default is thus passed at most once, and a row that names another executable or host is
    // not contradicted.
    auto given = [&](const char* option) {
      return step.plain || std::find(step.args.begin(), step.args.end(), option) != step.args.end();
    };
    if (!given("--executable")) argv.insert(argv.end(), {"--executable", hostBinary()});
    if (!given("--name")) argv.insert(argv.end(), {"--name", kHost});
    argv.insert(argv.end(), step.args.begin(), step.args.end());
    // Taken by the test process before the child starts. Where the test is root, it can read
    // folders that the other user cannot.
    const std::map<std::string, std::string> before = snapshot(home);
    std::map<std::string, std::string> env = environment();
    env.insert(step.env.begin(), step.env.end());
    PeerRun ctl("/bin/sh", argv, env);
    const int status = ctl.finish();
    std::string out;
    for (const std::string& line : ctl.lines()) out += line + "\n";
    const std::string err = ctl.errors();
    EXPECT_EQ(status, step.status) << out << err;
    // Finding "" succeeds at position 0, so an empty expectation passes with any output.
    EXPECT_NE(err.find(step.err), std::string::npos) << "stderr: " << err;
    // Applies to every failing step, even one whose row names no text to look for.
    if (step.status != 0) {
      EXPECT_FALSE(err.empty()) << "failed without a reason";
    }
    EXPECT_NE(out.find(step.out), std::string::npos) << "stdout: " << out;
    // The guard is needed because "" is found in every string, so a step without a forbidden text
    // would otherwise always fail.
    if (!step.notOut.empty()) {
      EXPECT_EQ(out.find(step.notOut), std::string::npos) << "stdout: " << out;
    }
    if (step.unchanged) {
      EXPECT_EQ(snapshot(home), before) << "HOME changed";
    }
  }
};

// The functions capture the test's locals by reference, so rows must not outlive the test that
// builds them. An absent check does nothing.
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
  // Another program's manifest, its program installed (one whose program is gone is a
  // moved host's, which register replaces).
  auto foreignManifest = [&] {
    fs::create_directories(fs::path(other).parent_path());
    writeFile(other, "#!/bin/sh\n");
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
  // Where the host was before it moved: nothing there now.
  const std::string movedFrom = tmp / "old-place/tab-bridge";
  const std::string mozillaManifest = home + "/.mozilla/native-messaging-hosts/" + kHost + ".json";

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
      {"the host moved: the manifest names a program that no longer exists",
       [&] {
         fs::create_directories(folder);
         writeFile(manifest, "{\"name\": \"" + std::string(kHost) + "\", \"path\": \"" + movedFrom +
                                 "\", \"type\": \"stdio\", \"allowed_origins\": [\"chrome-extension://" + kOtherId +
                                 "/\"]}");
       },
       {{.args = withIds({"--dry-run"}),
         .out = "would register: " + manifest + " (replacing a manifest that named " + movedFrom +
                ", which no longer exists)",
         .unchanged = true},
        {.args = withIds({}), .err = std::string("no longer allows chrome-extension://") + kOtherId + "/",
         .out = "Chromium: registered: " + manifest + " (replacing a manifest that named " + movedFrom +
                ", which no longer exists)"}},
       manifestWritten},
      {"the host moved into a folder this user may not search: it may be there, so it stays",
       [&] {
         openToOthers();
         fs::create_directories(tmp / "locked");
         chmod((tmp / "locked").c_str(), 0700);
         fs::create_directories(folder);
         writeFile(manifest, "{\"name\": \"" + std::string(kHost) + "\", \"path\": \"" + tmp / "locked/tab-bridge" +
                                 "\", \"type\": \"stdio\", \"allowed_origins\": []}");
       },
       {{.args = withIds({}), .status = 1, .err = "give --replace", .notOut = "registered", .unchanged = true,
         .asOtherUser = true}}},
      {"the per-user manifest a link that leads nowhere",
       [&] {
         fs::create_directories(folder);
         fs::create_symlink(tmp / "gone/manifest.json", manifest);
       },
       {{.args = withIds({"--dry-run"}),
         .out = "would register: " + manifest + " (replacing a link to " + tmp / "gone/manifest.json" +
                ", which leads nowhere)",
         .unchanged = true},
        {.args = withIds({}),
         .out = "Chromium: registered: " + manifest + " (replacing a link to " + tmp / "gone/manifest.json" +
                ", which leads nowhere)"}},
       [&] {
         manifestWritten();
         EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "gone"))) << "the link was followed";
       }},
      {"our manifest with a trailing comma",
       [&] {
         fs::create_directories(folder);
         writeFile(manifest, "{\n  \"name\": \"" + std::string(kHost) + "\",\n  \"path\": \"" + exe +
                                 "\",\n  \"type\": \"stdio\",\n  \"allowed_origins\": [\n    \"chrome-extension://" +
                                 kOtherId + "/\",\n  ]\n}\n");
       },
       {{.args = withIds({}),
         .err = std::string("no longer allows chrome-extension://") + kOtherId + "/, which the one it replaced did " +
                "(register with --chromium-id " + kOtherId + " as well",
         .out = "Chromium: registered: " + manifest + " (replacing a file that was not valid JSON)",
         .notOut = "named no executable"}},
       manifestWritten},
      {"our manifest with a trailing comma, removed",
       [&] {
         fs::create_directories(folder);
         writeFile(manifest, "{\"name\": \"" + std::string(kHost) + "\", \"path\": \"" + exe +
                                 "\", \"allowed_origins\": [],}");
       },
       {{.args = {"--unregister"}, .out = "Chromium: removed: " + manifest}},
       [&] { EXPECT_FALSE(fs::exists(fs::symlink_status(manifest))); }},
      {"our Firefox manifest with a trailing comma",
       [&] {
         installProgram("firefox");
         fs::create_directories(home + "/.mozilla/native-messaging-hosts");
         writeFile(mozillaManifest, "{\"name\": \"" + std::string(kHost) + "\", \"path\": \"" + exe +
                                        "\", \"type\": \"stdio\", \"allowed_extensions\": [\"old@example.org\",],}");
       },
       {{.args = {"--browser", "firefox", "--firefox-id", "new@example.org"},
         .err = "no longer allows old@example.org, which the one it replaced did (register with --firefox-id "
                "old@example.org as well",
         .out = "Firefox: registered: " + mozillaManifest + " (replacing a file that was not valid JSON)"}},
       [&] { EXPECT_NE(readFile(mozillaManifest).value_or("").find("new@example.org"), std::string::npos); }},
      {"Firefox: the host moved, and the manifest a link that leads nowhere",
       [&] {
         installProgram("firefox");
         fs::create_directories(home + "/.mozilla/native-messaging-hosts");
         writeFile(mozillaManifest, "{\"name\": \"" + std::string(kHost) + "\", \"path\": \"" + movedFrom +
                                        "\", \"type\": \"stdio\", \"allowed_extensions\": [\"old@example.org\"]}");
       },
       {{.args = {"--browser", "firefox", "--firefox-id", "old@example.org"},
         .out = "Firefox: registered: " + mozillaManifest + " (replacing a manifest that named " + movedFrom +
                ", which no longer exists)"},
        {.args = {"--browser", "firefox", "--firefox-id", "old@example.org"},
         .out = "Firefox: registered: " + mozillaManifest + " (replacing a link to " + tmp / "gone/firefox.json" +
                ", which leads nowhere)",
         .shellBefore = "/bin/rm '" + mozillaManifest + "' && /bin/ln -s '" + tmp / "gone/firefox.json" + "' '" +
                        mozillaManifest + "'"}},
       [&] {
         EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(mozillaManifest)));
         EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "gone"))) << "the link was followed";
       }},
      {"the executable in a folder this user may not search",
       [&] {
         openToOthers();
         fs::create_directories(tmp / "locked");
         fs::copy_file(exe, tmp / "locked/tab-bridge");
         chmod((tmp / "locked/tab-bridge").c_str(), 0755);
         chmod((tmp / "locked").c_str(), 0600);
       },
       {{.args = withIds({"--executable", tmp / "locked/tab-bridge"}), .status = 1,
         .err = "cannot be reached: this user may not search the folder \"" + tmp / "locked" + "\"",
         .notOut = "registered", .unchanged = true, .asOtherUser = true}},
       [&] { chmod((tmp / "locked").c_str(), 0700); }},
      {"a file at our name that is not valid JSON and no manifest of ours",
       [&] {
         fs::create_directories(folder);
         writeFile(manifest, "{\"name\": \"" + std::string(kHost) + "\", \"path\": \"/bin/true\",}");
       },
       {{.args = withIds({}), .status = 1, .err = "it is not valid JSON", .notOut = "registered", .unchanged = true},
        {.args = {"--unregister"}, .status = 1, .err = "it is not valid JSON", .notOut = "removed",
         .unchanged = true},
        {.args = withIds({"--replace"}),
         .out = "Chromium: registered: " + manifest + " (replacing a file that was not valid JSON)",
         .notOut = "named no executable"}},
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
    for (const char* made : {"other", "locked", "gone"}) fs::remove_all(tmp / made);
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

// Root registering in a home of its own (a root shell, sudo -H) writes manifests that
// only a browser run as root reads: register says so, as the user expects the browser
// of their own account to find the host. In another account's home it works as that
// account, and the note has no place.
TEST_F(RegisterSafetyTest, RootInItsOwnHomeHearsThatNoOtherAccountsBrowserReadsIt) {
  if (geteuid() != 0) GTEST_SKIP() << "only root's own home is the case";
  freshHome();
  const std::vector<std::string> args = {"register", "--executable", hostBinary(), "--name", kHost, "--chromium-id",
                                         kChromeId};
  Outcome own = ctl(args, std::nullopt);
  EXPECT_EQ(own.status, 0) << own.out << own.err;
  EXPECT_NE(own.out.find("is root's own folder: only browsers run as root read these manifests, and no other "
                         "account's browser does"),
            std::string::npos)
      << own.out;

  const std::optional<Account> nobody = ordinaryAccountForRoot();
  ASSERT_TRUE(nobody);
  freshHome();
  chmod(tmp.path().c_str(), 0755);
  fs::create_directories(config);  // Chromium found by its folder: PATH's stand-in is root's alone
  giveTo(home, *nobody);
  openToOthersAndInstall(tmp / "host/tab-bridge");
  Outcome theirs = ctl({"register", "--executable", tmp / "host/tab-bridge", "--name", kHost, "--chromium-id", kChromeId},
                       std::nullopt);
  EXPECT_EQ(theirs.status, 0) << theirs.out << theirs.err;
  EXPECT_EQ(theirs.out.find("no other account"), std::string::npos) << theirs.out;
}

// A manifest of ours that is not valid JSON is judged by running the program it names
// (is it a tab-bridge?). Root must not run, as root, a program another account can
// change: that program is among the paths that choose the account register works as.
TEST_F(RegisterSafetyTest, RootDoesNotRunAsRootTheProgramABrokenManifestNames) {
  const std::optional<Account> nobody = ordinaryAccountForRoot();
  if (!nobody) GTEST_SKIP() << "needs root: root registering, the program another account's";
  freshHome();
  chmod(tmp.path().c_str(), 0755);
  const std::string theirs = tmp / "theirs";
  fs::create_directories(theirs);
  writeFile(theirs + "/tab-bridge", "#!/bin/sh\n/usr/bin/id -u > \"$(/usr/bin/dirname \"$0\")/ran-as\"\n"
                                    "echo 'tab-bridge 9.9'\n");
  chmod((theirs + "/tab-bridge").c_str(), 0755);
  giveTo(theirs, *nobody);
  fs::create_directories(folder);
  writeFile(manifest, "{\"name\": \"" + std::string(kHost) + "\", \"path\": \"" + theirs +
                          "/tab-bridge\", \"allowed_origins\": [],}");
  openToOthersAndInstall(tmp / "host/tab-bridge");
  Outcome o = ctl({"register", "--executable", tmp / "host/tab-bridge", "--name", kHost, "--chromium-id", kChromeId},
                  std::nullopt);
  EXPECT_NE(o.err.find("working as that account"), std::string::npos) << o.out << o.err;
  EXPECT_NE(readFile(theirs + "/ran-as").value_or("not run\n"), "0\n") << "root ran another account's program";
}

// The entries under root, root itself among them, that account does not own; links
// are looked at, never followed.
std::vector<std::string> notOwnedBy(const std::string& root, uid_t account) {
  std::vector<std::string> others;
  struct stat info {};
  // An entry that cannot be examined counts as not owned, so a failed lstat shows up as a
  // difference and does not pass unnoticed.
  if (lstat(root.c_str(), &info) != 0 || info.st_uid != account) others.push_back(root);
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (lstat(it->path().c_str(), &info) != 0 || info.st_uid != account) others.push_back(it->path().native());
  }
  return others;
}

// An administrator's script or "sudo" without -H: root runs the verbs with HOME set to a
// user's home, where that user may have planted links, and may move them while root
// works. Root does all of it as the home's owner.
TEST_F(RegisterSafetyTest, RootInAnotherAccountsHomeWorksAsItsOwner) {
  const std::optional<Account> nobody = ordinaryAccountForRoot();
  if (!nobody) GTEST_SKIP() << "needs root: the rows run tab-bridge-ctl as root in a home another account owns";
  const Account unnamed{4242, 4242};  // an id without an entry in the user database
  ASSERT_EQ(getpwuid(unnamed.uid), nullptr) << "uid 4242 has a user name here";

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
      // Its group is the system's for ids it does not know, never the folder's, which
      // says nothing of the account: neither its own group nor root's.
      {"an owner without a user name",
       unnamed,
       [] {},
       {{.args = reg, .err = "belongs to uid 4242 (no user name, group 65534, no other groups): " + working,
         .out = "Chromium: registered: " + manifest}},
       [&] {
         allOwnedBy(home, unnamed);
         EXPECT_EQ(groupOf(manifest), 65534u);
       }},
      {"an owner without a user name, with root's group",
       Account{unnamed.uid, 0},
       [] {},
       {{.args = reg, .err = "belongs to uid 4242 (no user name, group 65534, no other groups): " + working,
         .out = "Chromium: registered: " + manifest}},
       [&] { EXPECT_EQ(groupOf(manifest), 65534u); }},
      {"HOME and --user-data-dir of two accounts",
       nobody,
       [&] {
         fs::create_directories(profiles);
         giveTo(profiles, unnamed);
       },
       {{.args = with(reg, {"--browser", "chromium", "--user-data-dir", profiles + "/profile"}), .status = 2,
         .err = "can be changed by more than one account", .notOut = "registered:",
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
  runRootRows(rows, {profiles});
}

// Every path a verb touches decides as whom root works, not HOME alone: XDG_CONFIG_HOME
// and CHROME_CONFIG_HOME (plain "su" keeps them), a folder inside the home, a folder
// above it, --system-root, --build, links on the way. One account other than root that
// can change any of them: root works as it. Two, or a folder everyone can write: nothing
// is done. A program doctor runs gets no group of root's.
TEST_F(RegisterSafetyTest, RootWorksAsTheOneAccountThatCanChangeAPathItTouches) {
  const std::optional<Account> nobody = ordinaryAccountForRoot();
  if (!nobody) GTEST_SKIP() << "needs root: the rows run tab-bridge-ctl as root among paths of other accounts";
  const passwd* daemonEntry = getpwnam("daemon");
  if (daemonEntry == nullptr) GTEST_SKIP() << "needs a second account, daemon, beside nobody";
  const Account a = *nobody;
  const Account b{daemonEntry->pw_uid, daemonEntry->pw_gid};
  const Account unnamed{4242, 42};  // no user name, and the group of /etc/shadow on Debian
  ASSERT_EQ(getpwuid(unnamed.uid), nullptr) << "uid 4242 has a user name here";

  const std::string aHome = tmp / "a";     // a folder of A's
  const std::string aConfig = aHome + "/.config";
  const std::string bFolder = tmp / "b";   // a folder of B's
  const std::string records = tmp / "records";  // where a probed program says who it ran as
  const std::string ids = records + "/ids";
  const std::string host = tmp / "host/tab-bridge";
  const std::string chromiumHosts = "/chromium/NativeMessagingHosts";
  // A program doctor probes that writes down its user id, group id and groups.
  auto probe = [&](const std::string& path) {
    fs::create_directories(fs::path(path).parent_path());
    writeFile(path, "#!/bin/sh\n{ /usr/bin/id -u; /usr/bin/id -g; /usr/bin/id -G; } >'" + ids +
                        "'\necho 'tab-bridge 0'\n");
    chmod(path.c_str(), 0755);
  };
  auto manifestNaming = [&](const std::string& manifestFolder, const std::string& program) {
    fs::create_directories(manifestFolder);
    writeFile(manifestFolder + "/" + kHost + ".json",
              "{\"name\": \"" + std::string(kHost) + "\", \"description\": \"d\", \"path\": \"" + program +
                  "\", \"type\": \"stdio\", \"allowed_origins\": [\"chrome-extension://" + kChromeId + "/\"]}");
  };
  auto ranAs = [&](const Account& account, const std::string& groups) {
    EXPECT_EQ(readFile(ids).value_or("(not run)"),
              std::to_string(account.uid) + "\n" + std::to_string(account.gid) + "\n" + groups + "\n");
  };
  const std::vector<std::string> reg = {"register", "--executable", host, "--name", kHost, "--chromium-id", kChromeId};
  const std::vector<std::string> unreg = {"register", "--executable", host, "--name", kHost, "--unregister"};
  const std::vector<std::string> doctor = {"doctor", "--browser", "chromium", "--system-root", root};
  auto with = [](std::vector<std::string> args, const std::vector<std::string>& more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  auto allOwnedBy = [&](const std::string& folder, const Account& account) {
    EXPECT_EQ(notOwnedBy(folder, account.uid), std::vector<std::string>{}) << "not owned by uid " << account.uid;
  };
  const std::string working = "working as that account";
  const std::string named = "nobody (uid " + std::to_string(a.uid) + ")";
  const std::string refused = "nothing done";
  const std::vector<std::string> groups042 = {"/usr/bin/setpriv", "--groups=0,42"};
  pid_t standIn = -1;  // a stand-in browser process, for the rows that need one running

  const std::vector<RootRow> rows = {
      // What plain "su" gives: HOME root's, XDG_CONFIG_HOME and CHROME_CONFIG_HOME kept.
      {"XDG_CONFIG_HOME in A's home: doctor runs A's manifest's program as A",
       std::nullopt,
       [&] {
         probe(aHome + "/probe");
         manifestNaming(aConfig + chromiumHosts, aHome + "/probe");
         giveTo(aHome, a);
       },
       // Status 1: A cannot make the exchange folder in root's home, and doctor says so.
       {{.args = doctor, .status = 1, .err = "belongs to " + named + ": " + working,
         .then = [&] { ranAs(a, std::to_string(a.gid)); }, .env = {{"XDG_CONFIG_HOME", aConfig}}},
        {.args = doctor, .status = 1, .err = "belongs to " + named + ": " + working,
         .then = [&] { ranAs(a, std::to_string(a.gid)); }, .env = {{"CHROME_CONFIG_HOME", aConfig}}}}},
      // A browser of root's that runs with a profile folder of A's: doctor follows it there.
      {"a running Chromium of root's whose --user-data-dir is A's: doctor works as A, never runs A's program as root",
       std::nullopt,
       [&] {
         probe(aHome + "/probe");
         manifestNaming(aHome + "/profile/NativeMessagingHosts", aHome + "/probe");
         giveTo(aHome, a);
         standIn = fork();
         if (standIn == 0) {
           setpgid(0, 0);  // its sleep ends with it
           const std::string home = "HOME=" + this->home, dir = "--user-data-dir=" + aHome + "/profile";
           execle("/bin/bash", "chromium", "-c", "sleep 600; exit 0", dir.c_str(), static_cast<char*>(nullptr),
                  std::vector<const char*>{home.c_str(), nullptr}.data());
           _exit(127);
         }
         ASSERT_TRUE(eventually([&] {
           return readFile("/proc/" + std::to_string(standIn) + "/cmdline").value_or("").rfind("chromium", 0) == 0;
         }));
       },
       // As A, doctor sees A's processes only, so it may not probe that program at all; root never does.
       {{.args = doctor, .status = 1, .err = "belongs to " + named + ": " + working,
         .then = [&] { EXPECT_NE(readFile(ids).value_or("(not run)").rfind("0\n", 0), 0u) << "run as root"; }}},
       [&] {
         kill(-standIn, SIGKILL);
         waitpid(standIn, nullptr, 0);
       }},
      {"XDG_CONFIG_HOME in A's home, its manifest folder a link to a folder of root's",
       std::nullopt,
       [&] {
         installProgram("chromium");
         fs::create_directories(aConfig + "/chromium");
         fs::create_directory_symlink(system, aConfig + chromiumHosts);
         giveTo(aHome, a);
       },
       {{.args = with(reg, {"--replace"}), .status = 1, .err = "Permission denied", .notOut = "registered:",
         .env = {{"XDG_CONFIG_HOME", aConfig}}},
        {.args = unreg, .status = 1, .err = "Permission denied", .notOut = "removed:",
         .env = {{"XDG_CONFIG_HOME", aConfig}}},
        {.args = with(reg, {"--replace"}), .status = 1, .err = "Permission denied", .notOut = "registered:",
         .env = {{"CHROME_CONFIG_HOME", aConfig}}},
        {.args = unreg, .status = 1, .err = "Permission denied", .notOut = "removed:",
         .env = {{"CHROME_CONFIG_HOME", aConfig}}}}},
      {"XDG_CONFIG_HOME in A's home, its manifest naming a file of root's: --fix makes it no executable",
       std::nullopt,
       [&] {
         writeFile(outside + "/root-file", "root's\n");
         chmod((outside + "/root-file").c_str(), 0640);
         manifestNaming(aConfig + chromiumHosts, outside + "/root-file");
         giveTo(aHome, a);
       },
       {{.args = with(doctor, {"--fix"}), .status = 1, .err = working, .env = {{"XDG_CONFIG_HOME", aConfig}}}}},
      {"a home of root's whose .config and exchange folder's parent are A's, links to root's folders in them",
       std::nullopt,
       [&] {
         installProgram("chromium");
         fs::create_directories(config);
         fs::create_directory_symlink(system, folder);
         const std::string orvex = home + "/Library/Application Support/Orvex";
         fs::create_directories(orvex);
         fs::create_directory_symlink(rootOnly, orvex + "/browsers");
         giveTo(home + "/.config", a);
         giveTo(home + "/Library", a);
       },
       {{.args = with(reg, {"--replace"}), .status = 1, .err = "belongs to " + named + ": " + working,
         .notOut = "registered:"},
        {.args = unreg, .status = 1, .err = "Permission denied", .notOut = "removed:"},
        {.args = {"send", "chromium", "{\"n\":1}"}, .status = 1, .err = working, .notOut = "wrote"}}},
      {"a setgid home of root's that B's group may write to",
       std::nullopt,
       [&] {
         installProgram("chromium");
         fs::create_directories(config);
         fs::create_directory_symlink(system, folder);
         ASSERT_EQ(chown(home.c_str(), 0, b.gid), 0);
         ASSERT_EQ(chmod(home.c_str(), 02775), 0);
       },
       {{.args = with(reg, {"--replace"}), .status = 1,
         .err = "daemon (uid " + std::to_string(b.uid) + "): " + working, .notOut = "registered:"}}},
      {"--system-root in A's folder: doctor runs the program of A's \"system\" manifest as A",
       std::nullopt,
       [&] {
         probe(aHome + "/probe");
         manifestNaming(aHome + "/system/etc/chromium/native-messaging-hosts", aHome + "/probe");
         giveTo(aHome, a);
       },
       {{.args = {"doctor", "--browser", "chromium", "--system-root", aHome + "/system"}, .status = 1, .err = working,
         .then = [&] { ranAs(a, std::to_string(a.gid)); }}}},
      {"register --dry-run --build in A's folder runs the build's host as A",
       std::nullopt,
       [&] {
         probe(aHome + "/build/tab-bridge");
         giveTo(aHome, a);
       },
       {{.args = {"register", "--dry-run", "--build", aHome + "/build", "--chromium-id", kChromeId}, .status = 1,
         .err = working, .out = "host: " + aHome + "/build/tab-bridge",
         .then = [&] { ranAs(a, std::to_string(a.gid)); }}}},
      {"HOME a link of A's to a home of B's: nothing done, both named",
       std::nullopt,
       [&] {
         installProgram("chromium");
         manifestNaming(bFolder + "/home/.config" + chromiumHosts, host);
         fs::create_directories(bFolder + "/home/Library/Application Support/Orvex/browsers");
         fs::create_directories(aHome);
         fs::create_directory_symlink(bFolder + "/home", aHome + "/home");
         giveTo(aHome, a);
         giveTo(bFolder, b);
       },
       {{.args = unreg, .status = 2, .err = named + " owns " + aHome, .notOut = "removed:",
         .env = {{"HOME", aHome + "/home"}}},
        {.args = unreg, .status = 2, .err = "daemon (uid " + std::to_string(b.uid) + ") owns " + bFolder,
         .env = {{"HOME", aHome + "/home"}}},
        {.args = {"send", "chromium", "{\"n\":1}"}, .status = 2, .err = refused, .notOut = "wrote",
         .env = {{"HOME", aHome + "/home"}}}},
       [] {},
       {bFolder}},
      {"doctor --fix behind A's dangling ~/.mozilla into B's folder that every account may write to",
       std::nullopt,
       [&] {
         installProgram("firefox");
         fs::create_directories(bFolder + "/open");
         fs::create_directories(aHome);
         fs::create_directory_symlink(bFolder + "/open/mozilla", aHome + "/.mozilla");
         giveTo(aHome, a);
         giveTo(bFolder, b);
         chmod((bFolder + "/open").c_str(), 0777);
       },
       {{.args = {"doctor", "--fix", "--browser", "firefox", "--system-root", root}, .status = 2,
         .err = "every account can write to " + bFolder + "/open (mode 0777)", .env = {{"HOME", aHome}}}},
       [&] { EXPECT_EQ(listDir(bFolder + "/open"), std::vector<std::string>{}); },
       {bFolder}},
      // Root started with groups of its own (0 and 42, the group of /etc/shadow): the
      // program runs with the account's groups alone, whether it has a name or not.
      {"an owner without a user name, its home of the group shadow",
       unnamed,
       [&] {
         probe(home + "/probe");
         manifestNaming(folder, home + "/probe");
       },
       {{.args = doctor, .err = "uid 4242 (no user name, group 65534, no other groups): " + working,
         .then = [&] { ranAs(Account{unnamed.uid, 65534}, "65534"); }, .prefix = groups042}}},
      {"a named owner, root with the supplementary groups 0 and 42",
       a,
       [&] {
         probe(home + "/probe");
         manifestNaming(folder, home + "/probe");
       },
       {{.args = doctor, .err = working, .then = [&] { ranAs(a, std::to_string(a.gid)); }, .prefix = groups042}}},
      // Nothing below the home exists yet: only the link, followed, tells whose it is.
      {"HOME a link of root's to A's empty home: the account is where it leads",
       std::nullopt,
       [&] {
         installProgram("chromium");
         fs::create_directories(aHome);
         giveTo(aHome, a);
         fs::create_directory_symlink(aHome, tmp / "home-link");
       },
       {{.args = reg, .err = "belongs to " + named + ": " + working,
         .out = "Chromium: registered: " + tmp / "home-link" + "/.config" + chromiumHosts + "/" + kHost + ".json",
         .then = [&] { allOwnedBy(aHome, a); }, .env = {{"HOME", tmp / "home-link"}}}},
       [&] { fs::remove(tmp / "home-link"); }},
      {"HOME root's, in a folder of A's, who can move it away",
       std::nullopt,
       [&] {
         probe(aHome + "/inner/probe");
         manifestNaming(aHome + "/inner/.config" + chromiumHosts, aHome + "/inner/probe");
         giveTo(aHome, a);
         giveTo(aHome + "/inner", Account{0, 0});
       },
       {{.args = doctor, .status = 1, .err = working, .then = [&] { ranAs(a, std::to_string(a.gid)); },
         .env = {{"HOME", aHome + "/inner"}}}}},
  };

  openToOthersAndInstall(host);
  fs::create_directories(records);
  chmod(records.c_str(), 0777);
  runRootRows(rows, {aHome, bFolder, ids});
}

// Whoever runs doctor, the program it probes gets what "su -" gives: descriptors 0 to 2
// alone (not a file the caller holds open, "3</etc/shadow" as root) and a fresh
// environment (PATH, HOME and USER of the account, LANG), not a variable of the caller's.
TEST_F(RegisterSafetyTest, AProbedProgramGetsNoDescriptorAndNoVariableOfTheCallers) {
  const passwd* self = getpwuid(geteuid());
  ASSERT_NE(self, nullptr) << "this account has no user name";
  const std::string secret = geteuid() == 0 ? "/etc/shadow" : tmp / "secret";
  if (geteuid() != 0) writeFile(secret, "the caller's\n");
  const std::string record = tmp / "record";
  const std::string script = tmp / "probe";
  writeFile(script, "#!/bin/sh\n{ /bin/readlink /proc/$$/fd/3; /usr/bin/env; } >'" + record +
                        "'\necho 'tab-bridge 0'\n");
  chmod(script.c_str(), 0755);
  installProgram("chromium");
  fs::create_directories(folder);
  writeFile(manifest, "{\"name\": \"" + std::string(kHost) + "\", \"description\": \"d\", \"path\": \"" + script +
                          "\", \"type\": \"stdio\", \"allowed_origins\": [\"chrome-extension://" + kChromeId + "/\"]}");
  chmod(bin.c_str(), 0755);
  const Outcome o = ctl({"doctor", "--browser", "chromium", "--system-root", root}, std::nullopt,
                        {{"CALLERS_OWN", "a secret"}, {"LANG", "C.UTF-8"}},
                        {"/bin/sh", "-c", "exec 3<\"$0\"; exec \"$@\"", secret});
  const std::string seen = readFile(record).value_or("(not run)");
  EXPECT_NE(seen, "(not run)") << o.out << o.err;
  EXPECT_EQ(seen.find(secret), std::string::npos) << seen;
  EXPECT_EQ(seen.find("CALLERS_OWN"), std::string::npos) << seen;
  for (const std::string& kept : {std::string("\nPATH=/"), "\nHOME=" + std::string(self->pw_dir) + "\n",
                                  "\nUSER=" + std::string(self->pw_name) + "\n", std::string("\nLANG=C.UTF-8\n")}) {
    EXPECT_NE(("\n" + seen).find(kept), std::string::npos) << kept << " in " << seen;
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
  // In the same folder as the manifest folder, and so on the same filesystem, which a rename
  // requires.
  const std::string swap = config + "/swap";
  openToOthersAndInstall(host);
  freshHome();
  chmod(bin.c_str(), 0755);
  chmod((bin + "/chromium").c_str(), 0755);
  makeStandIns(system, system + "/" + kHost + ".json", outside + "/root");
  fs::create_directories(folder);
  // From here on one of the two names is a real folder and the other the link. Each exchange only
  // trades them.
  fs::create_directory_symlink(system, swap);
  giveTo(home, *nobody);
  // Taken before the thread starts, so it shows the outside as it was before any run of register.
  const std::map<std::string, std::string> before = snapshot(outside);

  // Written by one thread and read by the other, hence atomic, as is the counter below.
  std::atomic<bool> stop = false;
  std::atomic<long> swaps = 0;
  std::thread swapper([&] {
    // The bound ends the thread at some point even if stop were never set.
    for (long i = 0; i < 100'000'000 && !stop; ++i) {
      // The exchange is atomic, so the manifest folder's name exists at every moment, as a folder
      // or as a link. Two plain renames would leave gaps in which register finds nothing there.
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
    // A run that met the link and failed must not also claim a registration.
    if (o.status != 0) {
      EXPECT_EQ(o.out.find("registered:"), std::string::npos) << o.out;
    }
  }
  // The thread has to be joined before the folder is looked at, or another swap could come between
  // the look and the exchange below.
  stop = true;
  swapper.join();
  // An odd number of swaps leaves the link under the folder's name: after 3 swaps it is there, and
  // a fourth puts the real folder back.
  if (fs::is_symlink(fs::symlink_status(folder))) {
    ASSERT_EQ(renameat2(AT_FDCWD, folder.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE), 0);
  }
  // For the reader of the log only. How many runs succeed depends on timing, so the test sets no
  // expectation on it.
  std::printf("%d of %d runs registered, beside %ld swaps\n", registered, kRuns, swaps.load());
  // Without a single swap the runs would have met no race, and the checks below would prove
  // nothing.
  EXPECT_GT(swaps.load(), 0);
  EXPECT_EQ(snapshot(outside), before) << "a folder outside the home changed";
  // Manifests written by the successful runs lie in the home as well, so this also shows that root
  // wrote them as the owner.
  EXPECT_EQ(notOwnedBy(home, nobody->uid), std::vector<std::string>{});
  sentinelKept();
}

}  // namespace
}  // namespace tabbridge::testing
