/*
 * Turns each look at a file or process into events by comparing it with what earlier looks left in
 * two maps, hosts by browser and pid and commands by browser. State files pass through record,
 * which tells a new message from one already seen; processEnded takes a host out of the running
 * ones. Both kinds of command look meet in newCommand, which judges forwarding against the hosts
 * running at that moment, so hosts have to be told before commands, as rescan does. Events come
 * back in the order they are to be printed.
 */
#include "tools/ctl/watch_tracker.h"

#include <functional>
#include <string_view>

#include "bridge/exchange_names.h"
#include "bridge/tab_bridge.h"
#include "tools/ctl/output.h"

namespace tabbridge::ctl {

namespace {

WatchEvent hostEvent(WatchEvent::Kind kind, const StateFileName& name) {
  WatchEvent event;
  event.kind = kind;
  event.browser = name.browser;
  event.pid = name.pid;
  return event;
}

WatchEvent messageEvent(const HostMessage& found) {
  if (found.host.tooLarge) return hostEvent(WatchEvent::Kind::TooLarge, found.host.name);
  WatchEvent event = hostEvent(WatchEvent::Kind::Message, found.host.name);
  event.message = found.message;
  return event;
}

// Whether any of the hosts with these pids sends the command: each holds back a body
// that is over the browsers' limit after its own rewrite, which never lengthens it.
bool forwardedByAny(std::string_view command, const std::vector<int>& pids) {
  // Size alone decides here and no rewrite is tried. With the limit at 1 MiB, a command of 1048576
  // bytes returns at once and one of 1048577 goes on to the loop.
  if (command.size() <= kOutboundBodyLimit) return true;
  for (int pid : pids) {
    Rewrite rewrite = TabBridge::rewriteForProfile(command, pid);
    if (rewrite.outcome == Rewrite::Outcome::Rewritten && rewrite.text.size() <= kOutboundBodyLimit) return true;
  }
  return false;
}

WatchEvent goneEvent(const StateFileName& name, bool clean) {
  WatchEvent event = hostEvent(WatchEvent::Kind::Gone, name);
  event.clean = clean;
  return event;
}

}  // namespace

std::string eventJson(const WatchEvent& event) {
  auto host = [&](const char* name) {
    return JsonObject().string("event", name).string("browser", event.browser).number("pid", event.pid);
  };
  switch (event.kind) {
    case WatchEvent::Kind::Host:
      return host("host").text();
    case WatchEvent::Kind::Message:
      // Added raw because jsonMessage already gives JSON, a quoted string when the message is no
      // JSON text; string() would quote it a second time.
      return host("message").raw("message", jsonMessage(event.message)).text();
    case WatchEvent::Kind::TooLarge:
      return host("tooLarge").text();
    case WatchEvent::Kind::Gone:
      return host("gone").boolean("clean", event.clean).text();
    case WatchEvent::Kind::Command:
      return JsonObject().string("event", "command").string("browser", event.browser)
          .boolean("forwarded", event.forwarded).text();
  }
  return "";
}

WatchTracker::WatchTracker(std::optional<std::string> hostBrowser) : hostBrowser_(std::move(hostBrowser)) {}

bool WatchTracker::follows(const std::string& browser) const {
  return !hostBrowser_ || namesHostBrowser(*hostBrowser_, browser);
}

std::vector<WatchEvent> WatchTracker::stateFile(const HostMessage& found) {
  const StateFileName& name = found.host.name;
  if (!follows(name.browser)) return {};
  std::vector<WatchEvent> events;
  auto [it, isNew] = hosts_.try_emplace(Key{name.browser, name.pid});
  Host& host = it->second;
  // Recorded before any branch, so a look that gives no event is remembered too. After
  // processEnded has reported m2, the queued look at the same file finds nothing new.
  const bool newVersion = record(host, found);
  // A running host stays running even if this look found its process ended: only processEnded
  // reports that, so gone comes once.
  if (host.running) {
    if (newVersion) events.push_back(messageEvent(found));
  } else if (isNew && !found.host.running) {
    events.push_back(goneEvent(name, false));
  } else if (found.host.running && (isNew || newVersion)) {
    // New, or a new host under the pid of one that ended with its file left.
    host.running = true;
    events.push_back(hostEvent(WatchEvent::Kind::Host, name));
    events.push_back(messageEvent(found));
  }
  return events;
}

bool WatchTracker::record(Host& host, const HostMessage& found) {
  const std::size_t bytes = std::hash<std::string_view>{}(found.message);
  // An absent version differs from any found one, so a first file, or one that returns after
  // noStateFile, is new even with equal bytes. With inode, time and size all equal, m2 replaced by
  // m3 still shows in the hash.
  const bool isNew = host.version != found.version || host.bytes != bytes;
  host.version = found.version;
  host.bytes = bytes;
  host.lastMessage = found.host.modified;
  host.owner = found.host.owner;
  return isNew;
}

std::vector<WatchEvent> WatchTracker::noStateFile(const StateFileName& name) {
  auto it = hosts_.find(Key{name.browser, name.pid});
  if (it == hosts_.end()) return {};
  if (it->second.running) {
    it->second.version.reset();
  } else {
    hosts_.erase(it);
  }
  return {};
}

std::vector<WatchEvent> WatchTracker::processEnded(const StateFileName& name,
                                                   const std::optional<HostMessage>& file) {
  auto it = hosts_.find(Key{name.browser, name.pid});
  if (it == hosts_.end() || !it->second.running) return {};
  std::vector<WatchEvent> events;
  Host& host = it->second;
  if (!file) {
    // The reference host dies with this entry and must not be used after it.
    hosts_.erase(it);
    events.push_back(goneEvent(name, true));
    return events;
  }
  // The last message has to come before gone. The entry then stays, as ended, until its file is
  // removed.
  if (record(host, *file)) events.push_back(messageEvent(*file));
  host.running = false;
  events.push_back(goneEvent(name, false));
  return events;
}

std::vector<WatchEvent> WatchTracker::commandFile(const std::string& browser, std::string bytes, bool atStart) {
  return newCommand(browser, SeenCommand{std::move(bytes), std::nullopt}, atStart);
}

std::vector<WatchEvent> WatchTracker::largeCommandFile(const std::string& browser, const FileDigest& digest,
                                                       bool atStart) {
  return newCommand(browser, SeenCommand{{}, digest}, atStart);
}

std::vector<WatchEvent> WatchTracker::newCommand(const std::string& browser, SeenCommand seen, bool atStart) {
  if (!follows(browser)) return {};
  auto known = commands_.find(browser);
  if (known != commands_.end() && known->second.digest == seen.digest && known->second.bytes == seen.bytes) {
    return {};
  }
  // Needed because emplace leaves an existing entry as it is, and the old command would stay.
  if (known != commands_.end()) commands_.erase(known);
  const SeenCommand& command = commands_.emplace(browser, std::move(seen)).first->second;
  if (atStart) return {};
  std::vector<int> pids;
  for (const auto& [key, host] : hosts_) {
    if (host.running && key.first == browser) pids.push_back(key.second);
  }
  // For the hosts still to come: no host has pid 0.
  if (pids.empty()) pids.push_back(0);
  WatchEvent event;
  event.kind = WatchEvent::Kind::Command;
  event.browser = browser;
  // The digest is asked first: a large file has empty bytes here, and size 0 would pass as within
  // the limit.
  event.forwarded = !command.digest && forwardedByAny(command.bytes, pids);
  return {event};
}

// The pointer leads into the map and is good only until this browser's command is forgotten or
// replaced. An empty file gives a pointer to an empty string, not null.
const std::string* WatchTracker::lastCommand(const std::string& browser) const {
  auto known = commands_.find(browser);
  return known == commands_.end() || known->second.digest ? nullptr : &known->second.bytes;
}

// With nothing left to compare, the next read outside start-up gives an event even if the old
// bytes are back.
void WatchTracker::forgetCommand(const std::string& browser) { commands_.erase(browser); }

// A copy, so that the caller can call processEnded, which may erase hosts, while going through it.
std::vector<RunningHost> WatchTracker::runningHosts() const {
  std::vector<RunningHost> running;
  for (const auto& [key, host] : hosts_) {
    if (host.running) running.push_back(RunningHost{StateFileName{key.first, key.second}, host.lastMessage, host.owner});
  }
  return running;
}

std::vector<StateFileName> WatchTracker::knownHosts() const {
  std::vector<StateFileName> known;
  for (const auto& [key, host] : hosts_) known.push_back(StateFileName{key.first, key.second});
  return known;
}

}  // namespace tabbridge::ctl
