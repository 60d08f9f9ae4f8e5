#include "bridge/exchange_names.h"
#include "bridge/path_text.h"
#include "tools/ctl/exchange_view.h"
#include "tools/ctl/output.h"
#include "tools/ctl/verbs.h"

namespace tabbridge::ctl {

namespace {

std::string noStateFile(const std::string& path) {
  return "no state file " + path + " (the process has stored no message yet, or it has ended)";
}

int showMessage(const std::string& path, bool json) {
  HostMessageRead read = readHostMessage(path);
  if (!read.error.empty()) return fail(read.error);
  if (!read.found) return fail(noStateFile(path));
  if (read.found->host.tooLarge) {
    return fail(path + " holds more than " + std::to_string(kInboundLengthLimit - 1) +
                " bytes, more than any host stores: it is no message of a host, and is not shown");
  }
  if (json) {
    // With --json the message is nested under "message" beside the host's own fields; otherwise
    // its text is printed alone.
    print(hostJson(read.found->host).raw("message", jsonMessage(read.found->message)).text());
    print("\n");
  } else {
    print(read.found->message);
    print("\n");
  }
  return 0;
}

}  // namespace

Verb showVerb(const Args& all) {
  Args args;
  bool json = false;
  for (const std::string& arg : all) {
    if (arg == "--json") {
      json = true;
    } else {
      args.push_back(arg);
    }
  }
  const std::string dir = exchangeDirectory();
  std::string path;
  if (args.size() == 2) {
    std::optional<int> pid = parseProcessId(args[1]);
    if (!pid) return usageError("not a process id (digits, no leading zero, not 0): \"" + args[1] + "\"");
    path = appendingPathComponent(dir, stateFileName(args[0], *pid));
  } else if (args.size() == 1) {
    const std::string& given = args[0];
    std::optional<StateFileName> name = parseStateFileName(lastPathComponent(given));
    if (!name) return usageError("not a state file name (<browser>-<pid>.json): \"" + given + "\"");
    path = given.find('/') == std::string::npos ? appendingPathComponent(dir, given) : given;
  } else {
    return usageError("show takes BROWSER PID or STATEFILE, and --json");
  }
  return Verb([path, json] { return showMessage(path, json); }, Touches{.paths = {path}, .exchange = true});
}

}  // namespace tabbridge::ctl
