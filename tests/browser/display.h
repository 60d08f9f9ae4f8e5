#pragma once

// An X server of the test's own (Xvfb) for a browser that must run with a display:
// a headless Chromium keeps no profile of its own, so what follows from its profile
// folder is measured with a browser that shows windows, on a screen nobody sees.

#include <sys/types.h>

#include <optional>
#include <string>

namespace tabbridge::testing {

// Why no display can be had here (Xvfb is not installed); absent when it can.
std::optional<std::string> whyNoDisplay();

class XvfbDisplay {
 public:
  // Starts Xvfb on a display number it picks itself (-displayfd) and waits until it
  // takes clients; a failure is reported as a test failure and name() stays empty.
  XvfbDisplay();
  // Ends the server. It also ends with the test process, however that ends.
  ~XvfbDisplay();
  XvfbDisplay(const XvfbDisplay&) = delete;
  XvfbDisplay& operator=(const XvfbDisplay&) = delete;

  // ":N", as DISPLAY takes it.
  const std::string& name() const { return name_; }

 private:
  pid_t pid_ = -1;
  std::string name_;
};

}  // namespace tabbridge::testing
