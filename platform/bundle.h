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

// The CFBundleIdentifier string of an Info.plist given as bytes, XML or binary. Read
// with libplist, which is opened at the first call; absent when it cannot be.
std::optional<std::string> bundleIdentifierFromInfoPlist(std::string_view bytes);

// The name the reader opens libplist by, as the dynamic loader knows it.
const char* plistLibraryName();

// Why the reader cannot use libplist (the loader's message, or a function it lacks);
// absent when it can. Loads the library as the reader does.
std::optional<std::string> plistLibraryFailure();

}  // namespace tabbridge
