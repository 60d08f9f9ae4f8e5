// tab-bridge-ctl: the host application's side of the exchange directory, for developers
// and scripts. It lists the host processes that have stored a message, prints the
// latest message of one, and writes a command for every host process of a browser.

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/json.h"
#include "bridge/tab_bridge.h"
#include "platform/environment.h"
#include "platform/file_location.h"
#include "platform/files.h"
#include "platform/home.h"
#include "bridge/exchange_names.h"

namespace {

using namespace tabbridge;
namespace fs = std::filesystem;

const char kUsage[] =
    "usage: tab-bridge-ctl COMMAND\n"
    "The host application's side of the exchange directory of tab-bridge.\n"
    "  dir                          print the exchange directory\n"
    "  list                         the host processes that have stored a message, with\n"
    "                               the age of each state file; \"not running\" marks a\n"
    "                               process id that no longer exists\n"
    "  show BROWSER PID             print the latest message of one host process\n"
    "  show STATEFILE               the same, by the state file's name or path\n"
    "  send BROWSER JSON [--max PID=N ...]\n"
    "                               write JSON (\"-\": read it from standard input) as\n"
    "                               the command for every host process of BROWSER, by\n"
    "                               rename; each --max adds PID's value to \"maxByPid\",\n"
    "                               which that process sends as \"max\"\n"
    "The exchange directory follows ZT_BRIDGE_ID, as the host's does.\n";

// Chromium and Firefox refuse a message of more than 1 MiB from a host and then close
// the connection, so a larger command would cut every host off.
constexpr std::size_t kBrowserMessageLimit = 1024 * 1024;

// Returns the exit status, so that a caller reports and leaves in one statement. Status 1 stands
// for a value or file that will not do, usageError's 2 for a command line of the wrong shape.
int fail(const std::string& message) {
  std::fprintf(stderr, "tab-bridge-ctl: %s\n", message.c_str());
  return 1;
}

int usageError(const std::string& message) {
  std::fprintf(stderr, "tab-bridge-ctl: %s\n%s", message.c_str(), kUsage);
  return 2;
}

// Writes by length, so a NUL inside a stored message does not end the output.
void print(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

// The exchange directory as the host forms it. The host falls back to the identifier
// of its application bundle when ZT_BRIDGE_ID is not set; the tool knows no bundle
// and takes the default identifier, which gives the same folder as an absent one.
std::string exchangeDirectory() {
  return TabBridge::dir(environmentValue("ZT_BRIDGE_ID"), homeDirectory());
}

// Signal 0 delivers nothing and only asks whether the pid can be signalled; EPERM means that the
// process exists but belongs to another user. The answer is that some process has this pid, not
// which program it is.
bool processAlive(int pid) { return kill(pid, 0) == 0 || errno == EPERM; }

struct StateFile {
  StateFileName name;
  // Stays 0 when the file's time cannot be read; list then shows "0s".
  std::chrono::seconds age{0};
  bool alive = false;
};

// The state files in dir, by browser and then pid; empty when dir cannot be read.
std::vector<StateFile> stateFiles(const std::string& dir) {
  std::vector<StateFile> found;
  std::error_code ec;
  // Each increment sets ec afresh, so an error on one file, such as its removal during the walk,
  // does not end the loop. A failure to open the directory or to step on does, and what was found
  // so far is returned.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::optional<StateFileName> name = parseStateFileName(it->path().filename().native());
    if (!name || !it->is_regular_file(ec)) continue;
    StateFile file{*name};
    auto written = fs::last_write_time(it->path(), ec);
    if (!ec) {
      file.age = std::chrono::duration_cast<std::chrono::seconds>(fs::file_time_type::clock::now() - written);
      // A file time ahead of the clock would give a negative age.
      file.age = std::max(file.age, std::chrono::seconds(0));
    }
    file.alive = processAlive(name->pid);
    found.push_back(std::move(file));
  }
  // Pids compare as numbers, so 950 comes before 1200, which sorting the file names as text would
  // not give.
  std::sort(found.begin(), found.end(), [](const StateFile& a, const StateFile& b) {
    return a.name.browser != b.name.browser ? a.name.browser < b.name.browser : a.name.pid < b.name.pid;
  });
  return found;
}

// "42s", "5m07s", "3h02m", "2d04h".
std::string ageText(std::chrono::seconds age) {
  // Each range from a minute up shows its two largest units, the rest cut off and not rounded:
  // 10979 s is 10979 / 3600 = 3 hours, and the 179 s left over are 179 / 60 = 2 minutes, so
  // "3h02m".
  long long s = age.count();
  char text[32];
  if (s < 60) {
    std::snprintf(text, sizeof text, "%llds", s);
  } else if (s < 3600) {
    std::snprintf(text, sizeof text, "%lldm%02llds", s / 60, s % 60);
  } else if (s < 86400) {
    std::snprintf(text, sizeof text, "%lldh%02lldm", s / 3600, s % 3600 / 60);
  } else {
    std::snprintf(text, sizeof text, "%lldd%02lldh", s / 86400, s % 86400 / 3600);
  }
  return text;
}

// The browser name as list shows it; the host leaves an empty one empty.
std::string shownBrowser(const std::string& browser) { return browser.empty() ? "\"\"" : browser; }

// A missing directory and one without state files are ordinary states before a host has stored
// anything, so both print a sentence and return 0.
int list(const std::vector<std::string>& args) {
  if (!args.empty()) return usageError("list takes no arguments");
  const std::string dir = exchangeDirectory();
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    print("no exchange directory yet (no host has started for this application): " + dir + "\n");
    return 0;
  }
  std::vector<StateFile> files = stateFiles(dir);
  if (files.empty()) {
    print("no host process has stored a message in " + dir + "\n");
    return 0;
  }
  // The width must cover the heading and each shown name, the two quotes of an empty one included:
  // row subtracts a name's size from it without a sign, and a wider name would wrap around to a
  // huge count of spaces.
  std::size_t width = std::string_view("BROWSER").size();
  for (const StateFile& f : files) width = std::max(width, shownBrowser(f.name.browser).size());
  auto row = [&](const std::string& browser, const std::string& pid, const std::string& age,
                 const std::string& mark) {
    std::string line = browser + std::string(width - browser.size() + 2, ' ') + pid;
    // A pid of 5 digits is followed by 10 - 5 = 5 spaces, one that fills the column by a single
    // space, so that the columns never touch.
    line += std::string(pid.size() < 10 ? 10 - pid.size() : 1, ' ') + age;
    if (!mark.empty()) line += std::string(age.size() < 8 ? 8 - age.size() : 1, ' ') + mark;
    print(line + "\n");
  };
  row("BROWSER", "PID", "AGE", "");
  for (const StateFile& f : files) {
    row(shownBrowser(f.name.browser), std::to_string(f.name.pid), ageText(f.age),
        f.alive ? "" : "not running");
  }
  return 0;
}

int show(const std::vector<std::string>& args) {
  const std::string dir = exchangeDirectory();
  std::string path;
  if (args.size() == 2) {
    std::optional<int> pid = parseProcessId(args[1]);
    if (!pid) return fail("not a process id: \"" + args[1] + "\"");
    path = appendingPathComponent(dir, stateFileName(args[0], *pid));
  } else if (args.size() == 1) {
    const std::string& given = args[0];
    // Only the last component has to be a state file name, so a path may point outside the
    // exchange directory.
    std::optional<StateFileName> name = parseStateFileName(lastPathComponent(given));
    if (!name) return fail("not a state file name (<browser>-<pid>.json): \"" + given + "\"");
    // A bare name is looked for in the exchange directory; a text with a "/" is used as given.
    path = given.find('/') == std::string::npos ? appendingPathComponent(dir, given) : given;
  } else {
    return usageError("show takes BROWSER PID or STATEFILE");
  }
  std::optional<std::string> message = readWholeFile(path);
  if (!message) {
    return fail("no state file " + path +
                " (the process has stored no message yet, or it has ended)");
  }
  // The stored bytes go out unparsed; the line break after them is the tool's and no part of the
  // message.
  print(*message);
  print("\n");
  return 0;
}

// A JSON integer of 64 bits, as "maxByPid" carries it.
std::optional<std::int64_t> parseInteger(std::string_view text) {
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character it cannot use, so the end has to be compared: "12x" is
  // refused, not read as 12. A number beyond 64 bits comes back as an error and never as a wrapped
  // value.
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The command with a "maxByPid" member that maps each pid to its value, written as
// compact JSON with sorted member names. Sets error when the command is no object or
// already has its own "maxByPid".
std::optional<std::string> withMaxByPid(std::string_view command,
                                        const std::map<std::string, std::int64_t>& maxByPid,
                                        std::string& error) {
  std::optional<json::Document> parsed = json::parse(command);
  if (!parsed) {
    error = "not a JSON text";
    return std::nullopt;
  }
  json::Document& doc = *parsed;
  const json::Node root = doc.nodes[doc.root];
  if (root.kind != json::Kind::Object) {
    error = "--max needs a command that is a JSON object";
    return std::nullopt;
  }
  // Done before the document is changed, so values the command already carries are neither merged
  // with those of --max nor replaced by them.
  for (std::uint32_t i = 0; i < root.count(); ++i) {
    if (doc.view(doc.members[root.first() + i].name) == "maxByPid") {
      error = "the command has a \"maxByPid\" member already; give the values there or with --max, not both";
      return std::nullopt;
    }
  }

  // An object's members are contiguous and sorted by name bytes; std::map gives that order.
  json::Node map = json::makeNode(json::Kind::Object);
  // The index of the first member still to be added, so it must be taken before the loop. With 6
  // members in the document and two pids, value is 6, size is 2 and the object's members are 6 and
  // 7. Nothing else may add to members until the loop is done.
  map.value = doc.members.size();
  map.size = static_cast<std::uint32_t>(maxByPid.size());
  // The keys are pids as text, so "1200" comes before "950": the byte order the members need, not
  // the numeric one.
  for (const auto& [pid, value] : maxByPid) {
    doc.nodes.push_back(json::makeNode(json::Kind::Integer, value));
    // The member refers to its value by index, so the value's node has to be pushed first.
    doc.members.push_back(json::Member{doc.store(pid), static_cast<std::uint32_t>(doc.nodes.size() - 1)});
  }
  doc.nodes.push_back(map);
  // Links the new object, the last node pushed, into the root; until then nothing in the document
  // refers to it.
  json::setMember(doc, doc.root, "maxByPid", static_cast<std::uint32_t>(doc.nodes.size() - 1));

  std::string out;
  json::write(doc, doc.root, out);
  return out;
}

// Arguments, JSON and size are all checked before the exchange directory is touched, so a refused
// command leaves the command file as it was. The notes printed after the write are advice and do
// not change the status 0.
int send(const std::vector<std::string>& args) {
  std::vector<std::string> positional;
  std::map<std::string, std::int64_t> maxByPid;
  // --max may stand before, between or after the two positional arguments. Any other argument
  // counts as positional, even one that begins with "--".
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] != "--max") {
      positional.push_back(args[i]);
      continue;
    }
    if (i + 1 == args.size()) return usageError("--max needs PID=N");
    const std::string& given = args[++i];
    std::size_t eq = given.find('=');
    // Without a "=", eq is npos and the whole text is tried as a pid. The test below must then
    // refuse it, since eq + 1 would wrap to 0 further down.
    std::optional<int> pid = parseProcessId(std::string_view(given).substr(0, eq));
    if (eq == std::string::npos || !pid) {
      return fail("--max takes PID=N with PID a process id (digits, no leading zero): \"" + given + "\"");
    }
    std::optional<std::int64_t> value = parseInteger(std::string_view(given).substr(eq + 1));
    if (!value) return fail("--max " + given + ": the value must be an integer of 64 bits");
    // emplace keeps the first value and reports false for a pid already there, so a repeated pid
    // is an error and the order of the options never decides.
    if (!maxByPid.emplace(std::to_string(*pid), *value).second) {
      return fail("--max gives pid " + std::to_string(*pid) + " twice");
    }
  }
  if (positional.size() != 2) return usageError("send takes BROWSER JSON [--max PID=N ...]");
  const std::string& browser = positional[0];
  if (browser.empty()) return fail("the browser name is empty");
  // The name becomes part of a file name, where a "/" would lead into another folder.
  if (browser.find('/') != std::string::npos) return fail("a browser name holds no \"/\": \"" + browser + "\"");

  std::string command = positional[1];
  // Standard input is read only after the arguments have passed, so a mistake in them is reported
  // without waiting for input. The bytes are taken as they come, a final line break included.
  if (command == "-") {
    command.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  }
  // Both branches parse the command. With --max it is written anew as compact JSON; without it the
  // user's own bytes are kept, spacing and all.
  if (!maxByPid.empty()) {
    std::string error;
    std::optional<std::string> built = withMaxByPid(command, maxByPid, error);
    if (!built) return fail(error);
    command = std::move(*built);
  } else if (!json::parse(command)) {
    // The host forwards any bytes, but the browsers expect JSON and drop the connection
    // on anything else.
    return fail("not a JSON text; the browsers accept only JSON messages");
  }
  // Measured after the --max values are in, since they count towards the size. A command of
  // exactly 1048576 bytes passes.
  if (command.size() > kBrowserMessageLimit) {
    return fail("the command is " + std::to_string(command.size()) +
                " bytes; browsers refuse a message of more than 1 MiB (1048576 bytes) from a "
                "host and close the connection");
  }

  const std::string dir = exchangeDirectory();
  const std::string path = appendingPathComponent(dir, commandFileName(browser));
  // Has to be read before the write, after which the two would always be equal. A file that cannot
  // be read gives no value, which equals no string and so counts as changed.
  const bool unchanged = readWholeFile(path) == command;
  // The result is not looked at here: without the folder the write below fails and is reported.
  createDirectories(dir);
  if (!writeFileAtomically(path, command)) return fail("cannot write " + path);
  print("wrote " + std::to_string(command.size()) + " bytes to " + path + "\n");

  if (unchanged) {
    print("note: the file held these very bytes already; a host that has seen them does not send them again\n");
  }
  // Known only from state files: a host that runs but has stored no message is missing here, which
  // is why the notes speak of hosts that have stored one.
  std::vector<int> running;
  for (const StateFile& f : stateFiles(dir)) {
    if (f.name.browser == browser && f.alive) running.push_back(f.name.pid);
  }
  if (running.empty()) {
    print("note: no running host of " + browser +
          " has stored a message; a host only forwards commands written while it runs\n");
  }
  for (const auto& [pid, value] : maxByPid) {
    // The keys were made from an int by std::to_string, so stoi cannot throw. With no running host
    // at all, the note above has already covered every pid.
    if (std::find(running.begin(), running.end(), std::stoi(pid)) == running.end() && !running.empty()) {
      print("note: no running host of " + browser + " with pid " + pid + " has stored a message\n");
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // argc can be 0, and then there is no program name to skip; min keeps the start of the range
  // from passing its end.
  std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  if (args.empty()) return usageError("no command given");
  // A copy, because erasing the first argument moves the others down over it.
  const std::string command = args.front();
  args.erase(args.begin());
  if (command == "-h" || command == "--help" || command == "help") {
    print(kUsage);
    return 0;
  }
  if (command == "dir") {
    if (!args.empty()) return usageError("dir takes no arguments");
    print(exchangeDirectory() + "\n");
    return 0;
  }
  if (command == "list") return list(args);
  if (command == "show") return show(args);
  if (command == "send") return send(args);
  return usageError("unknown command \"" + command + "\"");
}
