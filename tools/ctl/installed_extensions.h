#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The extensions that ask for native messaging in a browser's profiles, as the browser
// records them, and which of them name this host in their own files. Measured here:
// Chromium 156 keeps each profile's extensions in its Preferences (or Secure
// Preferences) under extensions.settings.<id>, the permissions it holds in
// "active_permissions": {"api": [...]}, and lists the profiles ("Default",
// "Profile 1", ...) in Local State under profile.info_cache; Firefox ESR 153 keeps a
// profile's add-ons in its extensions.json, "addons": [{"id", "type", "active", "path",
// "userPermissions": {"permissions": [...]}}], and lists the profiles in profiles.ini.
// Every file is read up to a bound, and what cannot be read or understood counts as no
// extension.
namespace tabbridge::ctl {

struct InstalledExtension {
  std::string id;
  // Whether a script or the manifest that the extension ships names the host: the
  // extension asks for native messaging and its own files hold the host's name.
  bool namesHost = false;
  // The folder or .xpi whose files were read; empty when none was found to read.
  std::string source;
};

struct ProfileExtensions {
  std::string profile;                        // the profile's folder
  std::vector<InstalledExtension> extensions;  // those in it that ask for native messaging
};

// The profiles of the Chromium-family user data folder (its configuration folder, or
// the folder given with --user-data-dir) that have an extension asking for native
// messaging: "Default" and the profiles Local State lists, each a folder inside
// userDataDir.
std::vector<ProfileExtensions> chromiumExtensions(const std::string& userDataDir, std::string_view hostName);

// The same for a Firefox-family configuration folder: the profiles its profiles.ini
// lists (in it, or in its firefox folder).
std::vector<ProfileExtensions> firefoxExtensions(const std::string& configurationFolder, std::string_view hostName);

// One profile folder, which no list needs to name (a running browser's profile). Each
// extension's files are read up to bounds (entries, bytes of a file, bytes in all), and
// those of all the profile's extensions together up to a bound of their own; what is
// past a bound does not count as naming the host.
std::vector<InstalledExtension> chromiumProfileExtensions(const std::string& profileFolder, std::string_view hostName);
std::vector<InstalledExtension> firefoxProfileExtensions(const std::string& profileFolder, std::string_view hostName);

// The parsers, on a file's bytes. Each gives every item once: in the order of their
// names for a JSON object (the JSON reader keeps an object's members sorted, the last of
// a name twice), in the file's order otherwise.
// An extension as a profile's file records it: its ID and, when recorded, where its
// files are ("path" as written).
struct RecordedExtension {
  std::string id;
  std::optional<std::string> path;
  bool operator==(const RecordedExtension&) const = default;
};
// Preferences (or Secure Preferences): the extensions that hold the nativeMessaging
// permission, component extensions aside.
std::vector<RecordedExtension> chromiumPreferencesExtensions(std::string_view text);
// Local State: the profile folders' names in profile.info_cache, each a name for a
// folder inside the user data folder (never "." or "..", no "/").
std::vector<std::string> chromiumLocalStateProfiles(std::string_view text);
// extensions.json: the active extensions that hold nativeMessaging.
std::vector<RecordedExtension> firefoxAddonsExtensions(std::string_view text);
// profiles.ini: the profiles' folders, those with IsRelative=1 under folder, the others
// as written (absolute).
std::vector<std::string> firefoxIniProfiles(std::string_view text, const std::string& folder);

// Whether the files of an extension (its scripts and its manifest) that a folder or an
// .xpi holds name hostName, read up to bounds of file count and bytes, no link followed.
bool extensionFolderNames(const std::string& folder, std::string_view hostName);
bool extensionArchiveNames(const std::string& xpi, std::string_view hostName);

}  // namespace tabbridge::ctl
