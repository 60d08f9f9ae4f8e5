/*
 * Answers the two informational options from fixed text: main writes the returned string to
 * descriptor 1 and exits with 0 before any other start-up step, while an absent result lets it go
 * on to serve the browser.
 */
#include "host/command_line.h"

#include <string_view>

namespace tabbridge {

namespace {

constexpr std::string_view kHelp =
    "usage: tab-bridge [--version | --help]\n"
    "\n"
    "A native-messaging host: a browser starts it for its extension and talks to it in\n"
    "length-prefixed frames on stdin and stdout. It is not meant to be run by hand.\n"
    "\n"
    "Exchange directory: ~/Library/Application Support/Orvex/browsers (Orvex-<suffix>\n"
    "for another bundle identifier, from ZT_BRIDGE_ID or the enclosing application\n"
    "bundle). Each message from the extension is stored in <browser>-<pid>.json; each\n"
    "new content of <browser>.cmd is forwarded to the extension, with \"maxByPid\"\n"
    "replaced by this process's \"max\".\n"
    "\n"
    "Environment:\n"
    "  ZT_BRIDGE_ID       bundle identifier that selects the exchange directory\n"
    "  ZT_TAB_IDLE_MIN    idle threshold, sent as {\"type\":\"config\",\"idleMin\":N}\n"
    "  TAB_BRIDGE_LOG     a file to append a trace of the session to (never the\n"
    "                     content of a message or command)\n"
    "\n"
    "When an extension cannot reach the host: tab-bridge-ctl doctor\n";

}  // namespace

std::optional<std::string> commandLineAnswer(int argc, char** argv) {
  // With no arguments argc is 1, or even 0, and there is nothing to compare; the null test keeps
  // the string_view below from being built on a null pointer.
  if (argc < 2 || argv[1] == nullptr) return std::nullopt;
  const std::string_view first = argv[1];
  // Later arguments play no part.
  if (first == "--version") return std::string("tab-bridge " TAB_BRIDGE_VERSION "\n");
  if (first == "--help") return std::string(kHelp);
  return std::nullopt;
}

}  // namespace tabbridge
