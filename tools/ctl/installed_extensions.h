#pragma once

#include <string>
#include <string_view>
#include <vector>

// The extensions that ask for native messaging in a browser's profiles, as the browser
// records them. Measured here: Chromium 156 keeps each profile's extensions in its
// Preferences under extensions.settings.<id>, the permissions it holds in
// "active_permissions": {"api": [...]}, and lists the profiles ("Default",
// "Profile 1", ...) in Local State under profile.info_cache; Firefox ESR 153 keeps a
// profile's add-ons in its extensions.json, "addons": [{"id", "type", "active",
// "userPermissions": {"permissions": [...]}}], and lists the profiles in profiles.ini.
// Every file is read up to a bound, and what cannot be read or understood counts as no
// extension.
namespace tabbridge::ctl {

struct ProfileExtensions {
  std::string profile;           // the profile's folder
  std::vector<std::string> ids;  // the extensions in it that ask for native messaging
};

// The profiles of the Chromium-family user data folder (its configuration folder, or
// the folder given with --user-data-dir) that have an extension asking for native
// messaging.
std::vector<ProfileExtensions> chromiumExtensions(const std::string& userDataDir);

// The same for a Firefox-family configuration folder: the profiles its profiles.ini
// lists (in it, or in its firefox folder).
std::vector<ProfileExtensions> firefoxExtensions(const std::string& configurationFolder);

// The parsers, on a file's bytes.
// Preferences (or Secure Preferences): the IDs of the extensions that hold the
// nativeMessaging permission, component extensions aside.
std::vector<std::string> chromiumPreferencesExtensions(std::string_view text);
// Local State: the profile folders' names in profile.info_cache.
std::vector<std::string> chromiumLocalStateProfiles(std::string_view text);
// extensions.json: the IDs of the active extensions that hold nativeMessaging.
std::vector<std::string> firefoxAddonsExtensions(std::string_view text);
// profiles.ini: the profiles' folders, those with IsRelative=1 under folder.
std::vector<std::string> firefoxIniProfiles(std::string_view text, const std::string& folder);

}  // namespace tabbridge::ctl
