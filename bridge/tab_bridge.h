#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tabbridge {

// The host application's own bundle identifier, fixed at build time.
inline constexpr std::string_view defaultBundleId = TAB_BRIDGE_DEFAULT_BUNDLE_ID;

// What the rewrite made of a command.
struct Rewrite {
  enum class Outcome {
    Unchanged,    // the command passes byte for byte
    Rewritten,    // text holds the command written anew
    OutOfMemory,  // no memory to decide: nothing may be sent for it yet
  };
  Outcome outcome = Outcome::Unchanged;
  std::string text;
};

// The pure operations of the bridge. They read no file and no global and keep nothing
// between calls. Text tests compare user-perceived characters (extended grapheme
// clusters) under canonical equivalence, case-sensitively.
struct TabBridge {
  TabBridge() = delete;

  // The name of the outermost application bundle on an executable's path: the first
  // component, from the root side, that ends in ".app" or ".app.bundle", without that
  // suffix (possibly empty). Absent when no component does. Input bytes that are not
  // UTF-8 are read with U+FFFD for each ill-formed sequence.
  static std::optional<std::string> appName(std::string_view ofExecutable);

  // Whether an executable of this file name is a launcher: a program outside a browser's
  // sandbox that starts native-messaging hosts on the sandboxed browser's behalf.
  static bool isLauncher(std::string_view executableName);

  // The browser that a launcher started this host for, told by the arguments after the
  // program's own path, which the launcher passes as the browser itself would have:
  // "firefox" for the manifest's absolute path and an add-on id, "chromium" for an
  // extension's origin alone. Absent when parentName is no launcher's, or when the
  // arguments have neither shape: the parent then names the browser as any program does.
  static std::optional<std::string> launchedBrowser(std::string_view parentName,
                                                    std::span<const std::string_view> arguments);

  // The exchange directory for a bundle identifier under a home directory:
  // <home>/Library/Application Support/<folder>/browsers.
  static std::string dir(const std::optional<std::string>& forId, std::string_view home);

  // The command rewritten for one host process: "maxByPid" replaced by "max" holding
  // this pid's integer (0 when unlisted), written as compact JSON with sorted member
  // names. Whenever that cannot be done exactly, the command comes back unchanged.
  static std::string forProfile(std::string_view command, std::int32_t pid);

  // forProfile without the copy of a command that passes unchanged, and telling a lack
  // of memory apart, which forProfile would answer with the command unchanged.
  static Rewrite rewriteForProfile(std::string_view command, std::int32_t pid);
};

}  // namespace tabbridge
