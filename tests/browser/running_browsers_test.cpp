// The browsers running now, as doctor learns them from /proc, against real ones: a
// headless Chromium on a profile folder of its own and a headless Firefox ESR on its
// own profile are each found once, with that folder, although each runs several
// processes of the same program (Chromium's zygote and renderers with --type=,
// Firefox's content processes with -contentproc).

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/browser/chromium_run.h"
#include "tests/browser/firefox_run.h"
#include "tests/support/harness.h"
#include "tools/ctl/running_browsers.h"

namespace tabbridge::testing {
namespace {

using ctl::RunningBrowser;

// The browser's process and every process below it, by their parents: Chromium's
// helpers lose their environment (and so the run's HOME) when they rename themselves.
std::set<int> processTree(int top) {
  std::map<int, std::vector<int>> children;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().native();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::vector<std::string> fields = statFields(std::stoi(name));
    if (fields.size() > 1) children[std::stoi(fields[1])].push_back(std::stoi(name));
  }
  std::set<int> tree = {top};
  for (std::vector<int> next = {top}; !next.empty();) {
    const int at = next.back();
    next.pop_back();
    for (int child : children[at]) {
      if (tree.insert(child).second) next.push_back(child);
    }
  }
  return tree;
}

// The processes of the tree whose arguments hold marker: the browser's helpers.
int helpersWith(const std::set<int>& tree, const std::string& marker) {
  int count = 0;
  for (int pid : tree) {
    if (readFile("/proc/" + std::to_string(pid) + "/cmdline").value_or("").find(marker) != std::string::npos) ++count;
  }
  return count;
}

// The browsers found among the tree's processes, whatever HOME they have.
std::vector<RunningBrowser> foundIn(const std::set<int>& tree) {
  std::vector<RunningBrowser> found;
  for (const RunningBrowser& r : ctl::runningBrowsers(ctl::knownBrowsers())) {
    if (tree.count(r.pid)) found.push_back(r);
  }
  return found;
}

class RunningChromiumTest : public ChromiumTest {};

TEST_F(RunningChromiumTest, TheBrowserIsFoundOnceWithItsProfileFolder) {
  prepareChromium();
  const std::string profileFolder = browser_->root() + "/chosen-profile";
  startChromium({}, profileFolder);
  std::vector<RunningBrowser> found;
  ASSERT_TRUE(eventually([&] {
    const std::set<int> tree = processTree(browser_->pid());
    found = foundIn(tree);
    return helpersWith(tree, "--type=renderer") > 0 && !found.empty();
  })) << "no renderer, or no browser found";
  ASSERT_EQ(found.size(), 1u) << "a helper process counted as a browser";
  EXPECT_EQ(found[0].pid, browser_->pid());
  EXPECT_EQ(found[0].browser, "Chromium");
  EXPECT_EQ(found[0].userDataDir, profileFolder);
  EXPECT_TRUE(found[0].headless);
  EXPECT_EQ(found[0].env.home, browser_->home());
  const std::vector<RunningBrowser> ofHome = ctl::runningBrowsers(ctl::knownBrowsers(), browser_->home());
  ASSERT_EQ(ofHome.size(), 1u);
  EXPECT_EQ(ofHome[0].pid, browser_->pid());
}

class RunningFirefoxTest : public FirefoxTest {};

TEST_F(RunningFirefoxTest, TheBrowserIsFoundOnceWithItsProfile) {
  prepareFirefox();
  startFirefox();
  std::vector<RunningBrowser> found;
  ASSERT_TRUE(eventually([&] {
    const std::set<int> tree = processTree(browser_->pid());
    found = foundIn(tree);
    return helpersWith(tree, "-contentproc") > 0 && !found.empty();
  })) << "no content process, or no browser found";
  ASSERT_EQ(found.size(), 1u) << "a content process counted as a browser: " << [&] {
    std::string text;
    for (const RunningBrowser& r : found) {
      std::string cmdline = readFile("/proc/" + std::to_string(r.pid) + "/cmdline").value_or("(gone)");
      std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
      text += "\n" + std::to_string(r.pid) + " " + r.executable + ": " + cmdline;
    }
    return text;
  }();
  EXPECT_EQ(found[0].pid, browser_->pid());
  EXPECT_EQ(found[0].browser, "Firefox");
  EXPECT_EQ(found[0].firefoxProfile, browser_->root() + "/profile");
  EXPECT_TRUE(found[0].headless);
}

}  // namespace
}  // namespace tabbridge::testing
