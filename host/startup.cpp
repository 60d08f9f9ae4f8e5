/*
 * Sets up the process-wide state the host works with: the browser's name, the enclosing bundle,
 * the exchange directory with its two files, and the timer. main calls the four functions in the
 * order they stand here. establishIdentity has to come first, because seedLastCommand reads the
 * path it puts in command. seedLastCommand in turn runs before armTimer, so the content found at
 * start is recorded before pollCommand can run.
 */
#include "host/startup.h"

#include <cerrno>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/exchange_names.h"
#include "bridge/path_text.h"
#include "bridge/tab_bridge.h"
#include "bridge/text.h"
#include "channel/send.h"
#include "host/config_message.h"
#include "platform/bundle.h"
#include "platform/directories.h"
#include "platform/environment.h"
#include "platform/executable_path.h"
#include "platform/file_location.h"
#include "platform/file_reads.h"
#include "platform/home.h"
#include "platform/main_queue.h"
#include "platform/this_process.h"
#include "platform/trace.h"
#include "relay/poll_command.h"
#include "state/process_state.h"

namespace tabbridge {

// Without a parent path the name is the fixed "browser". A path such as /usr/lib/web/web-bin, with
// no .app component, gives its last component, web-bin.
static std::string browserName(const std::optional<std::string>& parentPath) {
  if (!parentPath) return "browser";
  if (std::optional<std::string> name = TabBridge::appName(*parentPath)) return *name;
  return lastPathComponent(*parentPath);
}

void establishIdentity(int argc, char** argv) {
  const bool haveParentPath = parentExecutablePath(buf, kBufSize) > 0;
  const std::optional<std::string> parentPath =
      haveParentPath ? std::optional<std::string>(decodeUtf8Lossy(buf)) : std::nullopt;
  // A launcher is no browser: it starts us for a sandboxed one, which its arguments tell.
  std::optional<std::string> launcher;
  std::optional<std::string> launched;
  if (parentPath) {
    std::string parentName = lastPathComponent(*parentPath);
    if (TabBridge::isLauncher(parentName)) {
      std::vector<std::string_view> arguments;
      for (int i = 1; i < argc && argv[i] != nullptr; ++i) arguments.emplace_back(argv[i]);
      launched = TabBridge::launchedBrowser(parentName, arguments);
      // The move comes last because launchedBrowser still reads parentName. A launcher whose
      // arguments tell nothing leaves launched absent, and browser is then derived from the
      // launcher's own path.
      launcher = std::move(parentName);
    }
  }
  browser = launched ? *launched : browserName(parentPath);

  // With no arguments at all there is no path we were started by; our own executable
  // is the next best witness of the bundle we live in.
  const std::string self = argc > 0 && argv[0] != nullptr ? argv[0] : ownExecutablePath();
  // Links are resolved before the path is shortened, so a host started through a link elsewhere
  // still finds the bundle that really holds it.
  app = resolvingSymlinksInPath(fileLocationWithPath(self));
  // Three steps up lead from X.app/Contents/MacOS/tab-bridge through MacOS and Contents to X.app.
  for (int i = 0; i < 3; ++i) app = deletingLastPathComponent(app);

  std::optional<std::string> id = environmentValue("ZT_BRIDGE_ID");
  const char* idSource = "ZT_BRIDGE_ID";
  BundleLookup bundle;
  // The environment wins outright: when it names an identifier, no bundle is looked up.
  if (!id) {
    bundle = lookUpBundleIdentifier(app);
    id = bundle.id;
    idSource = "the Info.plist of the bundle";
  }

  dir = TabBridge::dir(id, homeDirectory());
  const bool dirReady = createDirectories(dir);
  // Saved at once, since later calls may overwrite errno before the trace reports it; it has
  // meaning only when dirReady is false.
  const int dirError = errno;

  // The process id gives each running host a state file of its own, while hosts of the same
  // browser share one command file.
  state = appendingPathComponent(dir, stateFileName(browser, currentProcessId()));
  command = appendingPathComponent(dir, commandFileName(browser));

  if (tracing()) {
    trace("start: parent \"%s\"; browser \"%s\"; bundle \"%s\"; bundle identifier %s%s%s (%s)",
          haveParentPath ? buf : "(unreadable)", browser.c_str(), app.c_str(), id ? "\"" : "",
          id ? id->c_str() : "none", id ? "\"" : "", id ? idSource : "none found: the default folder");
    if (bundle.unreadInfoPlist) {
      trace("Info.plist \"%s\" not read: libplist (%s) cannot be loaded: %s", bundle.unreadInfoPlist->c_str(),
            plistLibraryName(), bundle.libraryFailure.c_str());
    }
    if (launcher) {
      trace("launcher \"%s\": browser \"%s\" %s", launcher->c_str(), browser.c_str(),
            launched ? "from its arguments" : "after the launcher: its arguments have neither browser's shape");
    }
    trace("exchange directory \"%s\": %s%s", dir.c_str(), dirReady ? "ready" : "cannot be created: ",
          dirReady ? "" : errnoName(dirError));
    trace("state file \"%s\"; command file \"%s\"", state.c_str(), command.c_str());
  }
}

void sendConfigMessage() {
  std::optional<std::string> value = environmentValue("ZT_TAB_IDLE_MIN");
  if (!value) {
    if (tracing()) trace("config: ZT_TAB_IDLE_MIN is not set; nothing sent");
    return;
  }
  std::optional<double> idleMin = idleThreshold(*value);
  // Two filters end in the same branch: "5min" is no number at all, while "inf" is one that
  // configMessage refuses.
  std::optional<std::string> body = idleMin ? configMessage(*idleMin) : std::nullopt;
  if (!body) {
    if (tracing()) trace("config: ZT_TAB_IDLE_MIN=\"%s\" is no number JSON can carry; nothing sent", value->c_str());
    return;
  }
  if (tracing()) trace("config: %s sent", body->c_str());
  send(*body);
}

void seedLastCommand() {
  lastCommand = readFileBytes(command);
  if (!tracing()) return;
  if (lastCommand) {
    trace("command file holds %zu bytes at start: recorded, not sent", lastCommand->size());
  } else {
    trace("command file absent or unreadable at start");
  }
}

void armTimer() {
  using namespace std::chrono_literals;
  // The first deadline lies a second ahead, so nothing is polled at once. Schedule and handler are
  // both set before the timer is resumed.
  setTimerSchedule(timer, monotonicNow() + 1s, 1s);
  setTimerHandler(timer, pollCommand);
  resumeTimer(timer);
}

}  // namespace tabbridge
