/*
 * Sets up a headless Firefox run whose proxy settings point at a local listening socket, so tests
 * can see what the browser tried to fetch. The trap's port is fixed when the fixture is
 * constructed and then written into the profile's preferences. Preparing comes first, since it
 * creates the run that the manifest paths and the command line depend on; hosts are registered
 * after that, and Firefox is started with the same profile folder.
 */
#include "tests/browser/firefox_run.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

namespace tabbridge::testing {

namespace fs = std::filesystem;
using nlohmann::json;

json firefoxManifest(const std::string& name, const std::string& executable) {
  return {{"name", name},
          {"description", "tab-bridge under test"},
          {"path", executable},
          {"type", "stdio"},
          {"allowed_extensions", {kAddonId}}};
}

// The port stays 0 for bind, so the kernel picks a free one and getsockname reads it back. The
// listener is non-blocking so that requests() stops once the queue is empty.
NetworkTrap::NetworkTrap() {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd_, 64) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // A constructor that throws gets no destructor call, so the socket has to be closed here.
    if (fd_ >= 0) close(fd_);
    throw std::runtime_error("cannot listen on a local port");
  }
  port_ = ntohs(address.sin_port);
}

NetworkTrap::~NetworkTrap() { close(fd_); }

// Drains the waiting connections and returns the list accumulated over all calls, not just the new
// entries.
std::vector<std::string> NetworkTrap::requests() {
  for (int connection; (connection = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
    pollfd readable{connection, POLLIN, 0};
    char bytes[512];
    // The accepted socket is blocking, so poll limits the wait for a silent client to 500 ms.
    ssize_t n = poll(&readable, 1, 500) == 1 ? recv(connection, bytes, sizeof bytes, 0) : 0;
    std::string request = n > 0 ? std::string(bytes, static_cast<std::size_t>(n)) : "(a connection, no request)";
    // "CONNECT a:443 HTTP/1.1\r\nHost: a" is kept as "CONNECT a:443 HTTP/1.1"; without a line end,
    // find gives npos and the whole text stays.
    requests_.push_back(request.substr(0, request.find("\r\n")));
    close(connection);
  }
  return requests_;
}

void FirefoxTest::prepareFirefox(std::function<void()> giveUp) {
  browser_.emplace("firefox", std::move(giveUp), runLimit_);
  const std::string profile = browser_->root() + "/profile";
  const std::string addon = browser_->root() + "/addon";
  // A copy, so that nothing the browser might keep beside the add-on lands in the sources.
  fs::copy(TAB_BRIDGE_FIREFOX_EXTENSION, addon, fs::copy_options::recursive);
  // A proxy file: named after the add-on's ID, it holds the folder of the unpacked add-on.
  fs::create_directories(profile + "/extensions");
  writeFile(profile + "/extensions/" + kAddonId, addon + "\n");
  std::string prefs = readFile(TAB_BRIDGE_FIREFOX_PREFS).value();
  // Appended after the shared preferences because the last user_pref for a name wins.
  for (const char* scheme : {"http", "ssl"}) {
    prefs += std::string("user_pref(\"network.proxy.") + scheme + "\", \"127.0.0.1\");\n";
    prefs += std::string("user_pref(\"network.proxy.") + scheme + "_port\", " + std::to_string(trap_.port()) + ");\n";
  }
  prefs += "user_pref(\"network.proxy.type\", 1);\n";
  writeFile(profile + "/user.js", prefs);
}

void FirefoxTest::registerHost(const std::string& name, const std::string& executable) {
  fs::create_directories(fs::path(manifestPath(name)).parent_path());
  writeFile(manifestPath(name), firefoxManifest(name, executable).dump(2));
}

void FirefoxTest::startFirefox(const std::vector<std::string>& wrapper) {
  // The wrapper's words come first, so it is the program executed and Firefox's command line
  // becomes its arguments.
  std::vector<std::string> argv = wrapper;
  for (const std::string& a : {program_, std::string("--headless"), std::string("--no-remote"),
                               std::string("--profile"), browser_->root() + "/profile", std::string("about:blank")}) {
    argv.push_back(a);
  }
  browser_->start(argv,
                  {{"ZT_TAB_IDLE_MIN", kTestIdleMin},
                   {"MOZ_DISABLE_NONLOCAL_CONNECTIONS", "1"},
                   {"MOZ_CRASHREPORTER_DISABLE", "1"}},
                  {"MOZ_", "DISPLAY=", "WAYLAND_DISPLAY="});
}

}  // namespace tabbridge::testing
