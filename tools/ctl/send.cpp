/*
 * Turns the arguments of the send verb into a command file in the exchange folder, from which the
 * hosts of one browser take it. sendVerb checks the arguments and returns a Verb that runs
 * sendCommand later, so a usage error touches no file. sendCommand settles the final text first,
 * with any --max values worked in, then checks its size and that it differs from the file's
 * content, and only then writes. Last it looks for running hosts and prints notes, which do not
 * change the result.
 */
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/exchange_names.h"
#include "bridge/json.h"
#include "bridge/path_text.h"
#include "platform/atomic_write.h"
#include "platform/directories.h"
#include "platform/file_reads.h"
#include "tools/ctl/exchange_view.h"
#include "tools/ctl/output.h"
#include "tools/ctl/verbs.h"

namespace tabbridge::ctl {

namespace {

// A JSON integer of 64 bits, as "maxByPid" carries it.
std::optional<std::int64_t> parseInteger(std::string_view text) {
  // The whole text must be the number: "12x", " 12" and "+12" are refused, and so is
  // 9223372036854775808, one past the largest value.
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Why command, which the reader refused, is refused.
std::string notJsonReason(std::string_view command) {
  if (json::nestsTooDeep(command)) {
    return "the JSON is nested too deep: more than " + std::to_string(json::kMaxDepth) +
           " levels of objects and arrays, which tab-bridge-ctl does not read";
  }
  return "not a JSON text";
}

// The command with a "maxByPid" member that maps each pid to its value, written as
// compact JSON with sorted member names. Sets error when the command is no object or
// already has its own "maxByPid".
std::optional<std::string> withMaxByPid(std::string_view command,
                                        const std::map<std::string, std::int64_t>& maxByPid,
                                        std::string& error) {
  std::optional<json::Document> parsed = json::parse(command);
  if (!parsed) {
    error = notJsonReason(command);
    return std::nullopt;
  }
  json::Document& doc = *parsed;
  const json::Node root = doc.nodes[doc.root];
  if (root.kind != json::Kind::Object) {
    error = "--max needs a command that is a JSON object";
    return std::nullopt;
  }
  if (json::findMember(doc, doc.root, "maxByPid")) {
    error = "the command has a \"maxByPid\" member already; give the values there or with --max, not both";
    return std::nullopt;
  }

  // An object's members are contiguous and sorted by name bytes; std::map gives that order.
  json::Node map = json::makeNode(json::Kind::Object);
  // value is the index where this object's members begin, so it is read before the loop appends
  // them. Pids sort as text: "1000" comes before "900".
  map.value = doc.members.size();
  map.size = static_cast<std::uint32_t>(maxByPid.size());
  for (const auto& [pid, value] : maxByPid) {
    doc.nodes.push_back(json::makeNode(json::Kind::Integer, value));
    doc.members.push_back(json::Member{doc.store(pid), static_cast<std::uint32_t>(doc.nodes.size() - 1)});
  }
  // Added after its values, so its index is the last one when setMember hangs it on the command.
  doc.nodes.push_back(map);
  json::setMember(doc, doc.root, "maxByPid", static_cast<std::uint32_t>(doc.nodes.size() - 1));

  std::string out;
  json::write(doc, doc.root, out);
  return out;
}

// Writes command (its text, or "-" for standard input) for the hosts of browser.
int sendCommand(const std::string& browser, std::string command, const std::map<std::string, std::int64_t>& maxByPid) {
  // Read to the end of input, byte for byte. Without --max a trailing newline stays, and counts in
  // the size and in the comparison with the file.
  if (command == "-") {
    command.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  }
  if (!maxByPid.empty()) {
    std::string error;
    std::optional<std::string> built = withMaxByPid(command, maxByPid, error);
    if (!built) return fail(error);
    command = std::move(*built);
  } else if (!json::parse(command)) {
    // The host forwards any bytes, but the browsers expect JSON and drop the connection
    // on anything else.
    return fail(notJsonReason(command) + "; the browsers accept only JSON messages");
  }
  // The hosts hold back a larger command, since the browsers would close the connection.
  if (command.size() > kOutboundBodyLimit) {
    return fail("the command is " + std::to_string(command.size()) +
                " bytes; browsers refuse a message of more than " + limitText(kOutboundBodyLimit) +
                " from a host, so no host sends it");
  }

  const std::string dir = exchangeDirectory();
  const std::string path = appendingPathComponent(dir, commandFileName(browser));
  // Must come before the write, which would make the two equal.
  if (readWholeFile(path) == command) {
    return fail(path + " holds these very bytes already, and a host sends a command only when "
                "the file's content changes; make the command differ, e.g. with a sequence member");
  }
  // Made only now, so that a refused command leaves no new folder behind.
  createDirectories(dir);
  if (!writeFileAtomically(path, command, 0600)) return fail("cannot write " + path + ": " + std::strerror(errno));
  print("wrote " + std::to_string(command.size()) + " bytes to " + path + "\n");

  // Serves the notes below; the file is written by now, and the verb succeeds even if no host
  // runs.
  std::vector<int> running;
  for (const HostFile& f : hostFiles(dir)) {
    if (namesHostBrowser(browser, f.name.browser) && f.running) running.push_back(f.name.pid);
  }
  if (running.empty()) {
    print("note: no running host of " + browser +
          " has stored a message; a host only forwards commands written while it runs\n");
  }
  for (const auto& [pid, value] : maxByPid) {
    // The keys come from std::to_string of an int, so stoi can read them. With no host running,
    // the note above has already said it for all pids.
    if (std::find(running.begin(), running.end(), std::stoi(pid)) == running.end() && !running.empty()) {
      print("note: no running host of " + browser + " with pid " + pid + " has stored a message\n");
    }
  }
  return 0;
}

}  // namespace

Verb sendVerb(const Args& args) {
  std::vector<std::string> positional;
  std::map<std::string, std::int64_t> maxByPid;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] != "--max") {
      positional.push_back(args[i]);
      continue;
    }
    // Checked before ++i steps onto the value, so args is not read past its end.
    if (i + 1 == args.size()) return usageError("--max needs PID=N");
    const std::string& given = args[++i];
    std::size_t eq = given.find('=');
    // Without "=", substr(0, npos) is the whole text, so a bare "123" parses as a pid; the test on
    // eq refuses it, and eq + 1 further down is then a real position.
    std::optional<int> pid = parseProcessId(std::string_view(given).substr(0, eq));
    if (eq == std::string::npos || !pid) {
      return usageError("--max takes PID=N with PID a process id (digits, no leading zero): \"" + given + "\"");
    }
    std::optional<std::int64_t> value = parseInteger(std::string_view(given).substr(eq + 1));
    if (!value) return usageError("--max " + given + ": the value must be an integer of 64 bits");
    // emplace leaves an existing entry alone and reports that, so a repeated pid is an error
    // instead of one value silently winning.
    if (!maxByPid.emplace(std::to_string(*pid), *value).second) {
      return usageError("--max gives pid " + std::to_string(*pid) + " twice");
    }
  }
  if (positional.size() != 2) return usageError("send takes BROWSER JSON [--max PID=N ...]");
  const std::string& browser = positional[0];
  if (browser.empty()) return usageError("the browser name is empty");
  // The name goes into a file name, where a "/" would lead into another folder.
  if (browser.find('/') != std::string::npos) return usageError("a browser name holds no \"/\": \"" + browser + "\"");
  // The lambda can run after this function has returned, so it holds copies of the name, the
  // command and the map.
  return Verb([browser, command = positional[1], maxByPid] { return sendCommand(browser, command, maxByPid); },
              Touches{.exchange = true});
}

}  // namespace tabbridge::ctl
