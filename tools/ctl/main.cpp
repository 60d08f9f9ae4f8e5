// tab-bridge-ctl: the host application's side of the exchange directory, for developers
// and scripts. Usage and dispatch only; each verb lives in a file of its own.

#include <algorithm>
#include <cstdio>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "tools/ctl/home_owner.h"
#include "tools/ctl/output.h"
#include "tools/ctl/verbs.h"

namespace {

using namespace tabbridge::ctl;

int dispatch(int argc, char** argv) {
  Args args(argv + std::min(argc, 1), argv + argc);
  if (args.empty()) {
    // Nothing was asked, so there is no reason for the usage to bury.
    std::fputs(usage().c_str(), stderr);
    return 2;
  }
  const std::string verb = args.front();
  args.erase(args.begin());
  if (verb == "--version") {
    print("tab-bridge-ctl " TAB_BRIDGE_VERSION "\n");
    return 0;
  }
  // "VERB --help" too: no verb takes an argument that could be spelt so.
  const auto isHelp = [](const std::string& arg) { return arg == "-h" || arg == "--help"; };
  if (isHelp(verb) || verb == "help") {
    print(usage());
    return 0;
  }
  if (!args.empty() && isHelp(args.front())) {
    if (std::optional<std::string> text = verbUsage(verb)) {
      print(*text);
      return 0;
    }
  }
  if (verb == "dir") return runVerb(dirVerb(args));
  if (verb == "list") return runVerb(listVerb(args));
  if (verb == "show") return runVerb(showVerb(args));
  if (verb == "send") return runVerb(sendVerb(args));
  if (verb == "doctor") return runVerb(doctorVerb(args));
  if (verb == "watch") return runVerb(watchVerb(args));
  if (verb == "register") return runVerb(registerVerb(args));
  return usageError("unknown command \"" + verb + "\"");
}

}  // namespace

int main(int argc, char** argv) {
  keepStandardOutputClosed();
  int status = 1;
  // A verb that runs out of memory (a huge file under ulimit -v) ends with a message,
  // never with an abort that looks like a crash.
  try {
    status = dispatch(argc, argv);
  } catch (const std::bad_alloc&) {
    std::fputs("tab-bridge-ctl: out of memory (see ulimit -v)\n", stderr);
    status = 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tab-bridge-ctl: %s\n", e.what());
    status = 1;
  }
  return closeStandardOutput(status);
}
