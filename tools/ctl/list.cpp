/*
 * Builds the verb that shows the host files of the exchange directory, as one JSON object or as a
 * table with a line for each file. The arguments are checked first, and the directory is read only
 * when the returned Verb's function runs. The table takes two passes over the same files: one
 * measures the browser column, the next prints rows padded to that width.
 */
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <limits>

#include "tools/ctl/exchange_view.h"
#include "tools/ctl/output.h"
#include "tools/ctl/verbs.h"

namespace tabbridge::ctl {

namespace {

// The browser name as list shows it; the host leaves an empty one empty.
// Escaped: a file name can hold a terminal's control sequences.
std::string shownBrowser(const std::string& browser) { return browser.empty() ? "\"\"" : lineText(browser, 200); }

// Whole seconds since a file time given in nanoseconds since the epoch; a time in the future
// counts as 0.
std::chrono::seconds ageOf(std::int64_t modified) {
  auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                 std::chrono::system_clock::now().time_since_epoch()).count();
  // A file time held at the earliest there is (before 1677) is further from now than a
  // difference in nanoseconds can tell.
  constexpr std::int64_t kLongest = std::numeric_limits<std::int64_t>::max();
  // Compared this way round because now - modified could overflow; now lies after the epoch, so
  // now - kLongest cannot. Such a file gets the cap, 9223372036 seconds.
  if (modified < now - kLongest) return std::chrono::seconds(kLongest / 1'000'000'000);
  return std::chrono::seconds(std::max<std::int64_t>(0, (now - modified) / 1'000'000'000));
}

int listHosts(bool json) {
  const std::string dir = exchangeDirectory();
  if (json) {
    std::vector<std::string> hosts;
    for (const HostFile& f : hostFiles(dir)) hosts.push_back(hostJson(f).text());
    print(JsonObject().string("directory", dir).raw("hosts", jsonArray(hosts)).text() + "\n");
    return 0;
  }
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) {
    print("no exchange directory yet (no host has started for this application): " + lineText(dir, 4096) + "\n");
    return 0;
  }
  std::vector<HostFile> files = hostFiles(dir);
  if (files.empty()) {
    print("no host process has stored a message in " + lineText(dir, 4096) + "\n");
    return 0;
  }
  std::size_t width = std::string_view("BROWSER").size();
  for (const HostFile& f : files) width = std::max(width, shownBrowser(f.name.browser).size());
  auto row = [&](const std::string& browser, const std::string& pid, const std::string& age,
                 const std::string& mark) {
    // The subtraction is unsigned, so browser must be no longer than width; the pass above
    // measured the same shownBrowser text.
    std::string line = browser + std::string(width - browser.size() + 2, ' ') + pid;
    line += std::string(pid.size() < 10 ? 10 - pid.size() : 1, ' ') + age;
    if (!mark.empty()) line += std::string(age.size() < 8 ? 8 - age.size() : 1, ' ') + mark;
    print(line + "\n");
  };
  row("BROWSER", "PID", "AGE", "");
  for (const HostFile& f : files) {
    // cannotTell is asked first, so running counts only when it is false. A stopped host with too
    // large a file reads "not running, too large".
    std::string mark = f.cannotTell ? "cannot tell whether it runs (out of file descriptors or memory)"
                       : f.running  ? ""
                                    : "not running";
    if (f.tooLarge) mark += mark.empty() ? "too large" : ", too large";
    row(shownBrowser(f.name.browser), std::to_string(f.name.pid), ageText(ageOf(f.modified)), mark);
  }
  return 0;
}

}  // namespace

Verb listVerb(const Args& args) {
  const bool json = args == Args{"--json"};
  if (!args.empty() && !json) return usageError("list takes no arguments but --json");
  return Verb([json] { return listHosts(json); }, Touches{.exchange = true});
}

}  // namespace tabbridge::ctl
