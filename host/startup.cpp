#include "host/startup.h"

#include <chrono>
#include <string>

#include "bridge/exchange_names.h"
#include "bridge/tab_bridge.h"
#include "bridge/text.h"
#include "channel/send.h"
#include "host/config_message.h"
#include "host/process_state.h"
#include "platform/bundle.h"
#include "platform/environment.h"
#include "platform/file_location.h"
#include "platform/files.h"
#include "platform/home.h"
#include "platform/main_queue.h"
#include "platform/parent_path.h"
#include "platform/process.h"
#include "relay/poll_command.h"

namespace tabbridge {

static std::string browserName() {
  if (parentExecutablePath(buf, kBufSize) <= 0) return "browser";
  const std::string path = decodeUtf8Lossy(buf);
  if (std::optional<std::string> name = TabBridge::appName(path)) return *name;
  return lastPathComponent(path);
}

void establishIdentity(int argc, char** argv) {
  browser = browserName();

  // With no arguments at all there is no path we were started by; our own executable
  // is the next best witness of the bundle we live in.
  const std::string self = argc > 0 && argv[0] != nullptr ? argv[0] : ownExecutablePath();
  app = resolvingSymlinksInPath(fileLocationWithPath(self));
  for (int i = 0; i < 3; ++i) app = deletingLastPathComponent(app);

  std::optional<std::string> id = environmentValue("ZT_BRIDGE_ID");
  if (!id) id = bundleIdentifier(app);

  dir = TabBridge::dir(id, homeDirectory());
  createDirectories(dir);

  state = appendingPathComponent(dir, stateFileName(browser, currentProcessId()));
  command = appendingPathComponent(dir, commandFileName(browser));
}

void sendConfigMessage() {
  std::optional<std::string> value = environmentValue("ZT_TAB_IDLE_MIN");
  if (!value) return;
  std::optional<double> idleMin = idleThreshold(*value);
  if (!idleMin) return;
  if (std::optional<std::string> body = configMessage(*idleMin)) send(*body);
}

void armTimer() {
  using namespace std::chrono_literals;
  setTimerSchedule(timer, monotonicNow() + 1s, 1s);
  setTimerHandler(timer, pollCommand);
  resumeTimer(timer);
}

}  // namespace tabbridge
