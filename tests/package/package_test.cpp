// The Debian package as a user gets it: installed with dpkg, found by a real Chromium
// through its system-wide manifest alone (the profile has no manifest at all), serving
// the test extension from /usr/lib/tab-bridge, its guides where tab-bridge-ctl --help
// says, and gone without a trace after a purge.
// It installs into the real system, so it runs only as root (CI) and never touches a
// tab-bridge package that was there before it.

#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/browser/chromium_run.h"

namespace tabbridge::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr char kPackage[] = "tab-bridge";
constexpr char kInstalledHost[] = "/usr/lib/tab-bridge/tab-bridge";

struct Outcome {
  int status = -1;
  std::string output;  // stdout and stderr together
};

// Runs a shell command to its end and returns its exit status and everything it printed.
Outcome runCommand(const std::string& command) {
  Outcome outcome;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return outcome;
  std::array<char, 4096> chunk{};
  std::size_t n;
  while ((n = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0) outcome.output.append(chunk.data(), n);
  int status = pclose(pipe);
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return outcome;
}

std::string shellQuoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// What dpkg knows of the package: empty when it has never heard of it.
std::string packageStatus() {
  Outcome query = runCommand(std::string("dpkg-query -W -f='${Status}' ") + kPackage);
  return query.status == 0 ? query.output : "";
}

// Purges the package if this test installed it. Runs from the guard's destructor when
// the test ends, however it ends, and from the browser's watchdog when time is up.
void purgeIfInstalledHere() {
  static bool purged = false;
  if (purged || packageStatus().empty()) return;
  purged = true;
  Outcome purge = runCommand(std::string("dpkg --purge ") + kPackage);
  if (purge.status != 0) std::cerr << "dpkg --purge failed:\n" << purge.output << std::endl;
}

struct InstalledHere {
  InstalledHere() = default;
  InstalledHere(const InstalledHere&) = delete;
  InstalledHere& operator=(const InstalledHere&) = delete;
  ~InstalledHere() { purgeIfInstalledHere(); }
};

class PackageTest : public ChromiumTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0) {
      GTEST_SKIP() << "not root: this test installs the package into the system with dpkg -i (CI runs it as root)";
    }
    if (std::string status = packageStatus(); !status.empty()) {
      GTEST_SKIP() << "a package named " << kPackage << " was on this system before the test (" << status
                   << "): refusing to install over it or purge it";
    }
    ChromiumTest::SetUp();
    if (IsSkipped() || HasFailure()) return;
    for (const auto& name : listDir(TAB_BRIDGE_PACKAGE_DIR)) {
      if (name.size() > 4 && name.compare(name.size() - 4, 4, ".deb") == 0) {
        debs_.push_back(std::string(TAB_BRIDGE_PACKAGE_DIR) + "/" + name);
      }
    }
    ASSERT_EQ(debs_.size(), 1u) << "expected one .deb in " << TAB_BRIDGE_PACKAGE_DIR
                                << " (the package.build test makes it)";
  }

  // The absolute paths that the package holds, folders included.
  std::vector<std::string> packagePaths() {
    Outcome listing = runCommand("dpkg-deb --contents " + shellQuoted(debs_[0]) + " | awk '{print $6}'");
    EXPECT_EQ(listing.status, 0) << listing.output;
    std::vector<std::string> paths;
    std::istringstream lines(listing.output);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("./", 0) != 0 || line == "./") continue;
      std::string path = line.substr(1);
      if (path.size() > 1 && path.back() == '/') path.pop_back();
      paths.push_back(path);
    }
    return paths;
  }

  std::vector<std::string> debs_;
};

TEST_F(PackageTest, ChromiumRunsTheInstalledHostThroughTheSystemManifestAndPurgeLeavesNothing) {
  const std::vector<std::string> paths = packagePaths();
  ASSERT_FALSE(paths.empty());
  std::set<std::string> existedBefore;
  for (const auto& path : paths) {
    if (fs::exists(fs::symlink_status(path))) existedBefore.insert(path);
  }

  InstalledHere guard;
  Outcome install = runCommand("dpkg -i " + shellQuoted(debs_[0]));
  ASSERT_EQ(install.status, 0) << "dpkg -i failed:\n" << install.output;

  // The usage of the installed tool sends a user to the guides: they are where it says.
  Outcome help = runCommand("/usr/bin/tab-bridge-ctl --help");
  EXPECT_EQ(help.status, 0) << help.output;
  std::smatch docDir;
  ASSERT_TRUE(std::regex_search(help.output, docDir, std::regex(R"(\nin (/\S+)/[ .])"))) << help.output;
  EXPECT_EQ(docDir[1], "/usr/share/doc/tab-bridge");
  for (const char* doc : {"troubleshooting.md", "integration.md", "examples/host_application.py"}) {
    EXPECT_TRUE(fs::is_regular_file(docDir[1].str() + "/" + doc)) << doc << " is not in " << docDir[1];
  }

  const std::string manifestPath = std::string("/etc/chromium/native-messaging-hosts/") + kTestHostName + ".json";
  auto manifestText = readFile(manifestPath);
  ASSERT_TRUE(manifestText) << "the package installed no " << manifestPath;
  json manifest = json::parse(*manifestText, nullptr, false);
  EXPECT_EQ(manifest.value("path", ""), kInstalledHost) << *manifestText;

  prepareChromium(purgeIfInstalledHere);
  startChromium();
  ASSERT_FALSE(fs::exists(profile() + "/NativeMessagingHosts"));
  const json config = {{"type", "config"}, {"idleMin", std::stod(kTestIdleMin)}};

  const int host = newHost({}, 30s);
  ASSERT_GT(host, 0) << "no state file appeared in " << browser_->exchangeDir()
                     << ": Chromium did not start the installed host";
  EXPECT_EQ(parentOf(host), browser_->pid());
  EXPECT_EQ(executableOf(host), kInstalledHost);
  EXPECT_EQ(received(host, 1), json::array({config}));

  command({{"type", "probe"}, {"text", "from the package"}, {"maxByPid", {{std::to_string(host), 4}}}});
  EXPECT_EQ(received(host, 2),
            json::array({config, {{"type", "probe"}, {"text", "from the package"}, {"max", 4}}}));

  ASSERT_TRUE(browser_->terminate(15s)) << "chromium did not end after SIGTERM";
  EXPECT_TRUE(eventually([&] { return !running(host); }, 5s)) << "the host outlived the browser";
  browser_.reset();

  Outcome purge = runCommand(std::string("dpkg --purge ") + kPackage);
  ASSERT_EQ(purge.status, 0) << "dpkg --purge failed:\n" << purge.output;
  EXPECT_EQ(packageStatus(), "") << "dpkg still knows the package after the purge";
  for (const auto& path : paths) {
    if (existedBefore.count(path)) continue;
    EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << path << " is left after dpkg --purge";
  }
}

// What the package holds without installing it: for each family it was built with IDs
// for (package.build gives both), the manifest in every system-wide folder a browser of
// the family reads on Linux, each once, and those under /etc as conffiles, each once.
TEST(PackageContents, SystemWideManifestsForEveryBrowserOfItsFamiliesEachOnce) {
  std::vector<std::string> debs;
  for (const auto& name : listDir(TAB_BRIDGE_PACKAGE_DIR)) {
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".deb") == 0) {
      debs.push_back(std::string(TAB_BRIDGE_PACKAGE_DIR) + "/" + name);
    }
  }
  ASSERT_EQ(debs.size(), 1u) << "expected one .deb in " << TAB_BRIDGE_PACKAGE_DIR;
  Outcome contents = runCommand("dpkg-deb --contents " + shellQuoted(debs[0]) + " | awk '{print $6}'");
  ASSERT_EQ(contents.status, 0) << contents.output;
  Outcome conffiles = runCommand("dpkg-deb --info " + shellQuoted(debs[0]) + " conffiles");
  ASSERT_EQ(conffiles.status, 0) << conffiles.output;

  std::multiset<std::string> manifests, conffileSet;
  std::istringstream lines(contents.output);
  for (std::string line; std::getline(lines, line);) {
    const bool manifest = line.size() > 5 && line.compare(line.size() - 5, 5, ".json") == 0;
    if (manifest && line.find("/native-messaging-hosts/") != std::string::npos) manifests.insert(line.substr(1));
  }
  std::istringstream conffileLines(conffiles.output);
  for (std::string line; std::getline(conffileLines, line);) {
    if (!line.empty()) conffileSet.insert(line);
  }
  const std::string file = std::string("/") + kTestHostName + ".json";
  // Chrome's channels, Brave, Vivaldi and Opera read /etc/opt/chrome; Edge's channels
  // /etc/opt/edge. LibreWolf reads Mozilla's folders after its own; a Firefox-family
  // browser built for /usr/lib64 reads only that one.
  const std::multiset<std::string> etc = {"/etc/chromium/native-messaging-hosts" + file,
                                          "/etc/opt/chrome/native-messaging-hosts" + file,
                                          "/etc/opt/chrome_for_testing/native-messaging-hosts" + file,
                                          "/etc/opt/edge/native-messaging-hosts" + file,
                                          "/etc/thorium/native-messaging-hosts" + file};
  std::multiset<std::string> all = etc;
  for (const char* fork : {"mozilla", "librewolf", "waterfox"}) {
    for (const char* lib : {"/usr/lib/", "/usr/lib64/"}) all.insert(lib + std::string(fork) + "/native-messaging-hosts" + file);
  }
  EXPECT_EQ(manifests, all);
  EXPECT_EQ(conffileSet, etc);

  // scripts/package's header comment names every folder that holds a file of the package.
  std::optional<std::string> script = readFile(std::string(TAB_BRIDGE_SOURCE_DIR) + "/scripts/package");
  ASSERT_TRUE(script);
  std::string header;
  std::istringstream scriptLines(*script);
  for (std::string line; std::getline(scriptLines, line) && line.rfind("#", 0) == 0;) header += line + "\n";
  std::set<std::string> folders;
  std::istringstream entries(contents.output);
  for (std::string entry; std::getline(entries, entry);) {
    if (entry.empty() || entry.back() == '/') continue;
    folders.insert(entry.substr(1, entry.rfind('/') - 1));  // "./usr/bin/x" -> "/usr/bin"
  }
  ASSERT_FALSE(folders.empty());
  for (const std::string& folder : folders) {
    // Named as a whole: followed by white space, a comma, a semicolon, a full stop or a line's end.
    bool named = false;
    for (std::size_t at = header.find(folder); at != std::string::npos && !named; at = header.find(folder, at + 1)) {
      const char after = at + folder.size() < header.size() ? header[at + folder.size()] : '\n';
      named = after == ' ' || after == ',' || after == ';' || after == '.' || after == '\n';
    }
    EXPECT_TRUE(named) << folder << " is not named in the header comment of scripts/package";
  }
}

}  // namespace
}  // namespace tabbridge::testing
