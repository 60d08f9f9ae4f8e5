#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tabbridge {

// The bundle identifier of the application bundle at app: the string value of
// CFBundleIdentifier in <app>/Contents/Info.plist. Absent when app is no directory
// (no bundle), or the bundle has no readable Info.plist or no such string.
std::optional<std::string> bundleIdentifier(const std::string& app);

// bundleIdentifier, and, when the identifier is absent because libplist could not be
// loaded to read an Info.plist that is there, the file and the loader's reason.
struct BundleLookup {
  std::optional<std::string> id;
  std::optional<std::string> unreadInfoPlist;  // set only when libplist could not be loaded
  std::string libraryFailure;                  // the loader's reason, with unreadInfoPlist
};
BundleLookup lookUpBundleIdentifier(const std::string& app);

// The library file name by which libplist is loaded ("libplist-2.0.so.3"), and, when it
// cannot be loaded or lacks a function the reader needs, the reason; absent when it can.
const char* plistLibraryName();
std::optional<std::string> plistLibraryFailure();

// The CFBundleIdentifier string of an Info.plist given as bytes, XML or binary. Read
// with libplist, which is opened at the first call; absent when it cannot be.
std::optional<std::string> bundleIdentifierFromInfoPlist(std::string_view bytes);

}  // namespace tabbridge
