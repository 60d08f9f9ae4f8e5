#include <set>

#include "bridge/extension_ids.h"
#include "tools/ctl/manifest_reading.h"
#include "tools/ctl/output.h"

// How Firefox reads a manifest: its schema (native_manifest.json and manifest.json in
// omni.ja), modules/NativeManifests.sys.mjs, and rows of
// tests/browser/firefox_doctor_test.cpp measured here.
namespace tabbridge::ctl {

namespace {

// Firefox's schema lists the properties of a stdio manifest and refuses any other
// ("Unexpected property"). The Chromium family's allowed list is reported with the
// allowed list.
void unknownProperties(ManifestReading& r, const std::vector<std::string>& names) {
  static const std::set<std::string, std::less<>> known = {"name", "description", "path", "type",
                                                           "allowed_extensions", "allowed_origins"};
  std::vector<std::string> unknown;
  for (const std::string& name : names) {
    if (!known.count(name)) unknown.push_back(name);
  }
  if (unknown.empty()) return;
  r.add(Level::Error, "manifest.property",
        "Firefox's schema refuses the unknown " + std::string(unknown.size() == 1 ? "property " : "properties ") +
            joined(unknown),
        "remove " + joined(unknown));
}

// Firefox's schema: allowed_extensions is required, with at least one item, and each
// item an ExtensionID.
void allowedExtensions(ManifestReading& r) {
  const std::string fix = "list the add-on's ID (name@example.org or {GUID}) in \"allowed_extensions\" (" +
                          r.registerHint() + " does this)";
  std::optional<std::vector<std::string>> ids = r.allowedList(", so no extension may start the host", fix);
  if (!ids) return;
  if (r.member("allowed_origins")) {
    r.add(Level::Error, "manifest.allowed",
          "\"allowed_origins\" is the Chromium family's key: Firefox's schema refuses the manifest with it",
          "remove \"allowed_origins\"");
  }
  if (ids->empty()) {
    r.add(Level::Error, "manifest.allowed", "\"allowed_extensions\" is empty, which Firefox's schema refuses", fix);
    return;
  }
  bool good = true;
  for (const std::string& id : *ids) {
    if (isFirefoxAddonId(id)) continue;
    good = false;
    r.add(Level::Error, "manifest.allowed",
          jsonString(id) + " is not a Firefox add-on ID (name@example.org, or a GUID in braces): Firefox's schema "
                           "refuses the manifest",
          fix);
  }
  r.judgement.allowed = *ids;
  if (good && !r.member("allowed_origins")) r.add(Level::Ok, "manifest.allowed", "allowed_extensions: " + joined(*ids));
}

void judge(ManifestReading& r) {
  unknownProperties(r, r.memberNames());
  r.description(false);
  r.name();
  r.type();
  allowedExtensions(r);
}

bool allows(const std::string& entry, std::string_view extensionId) { return entry == extensionId; }

bool isExtensionId(std::string_view id) { return isFirefoxAddonId(id); }

}  // namespace

// NativeManifests.sys.mjs (_tryPaths) tries the per-user folder, then the system-wide
// one, and takes the first manifest that passes every check for the add-on (measured
// here as well). Firefox ESR 153 answers both failures alike and appends the host name.
const ManifestFamily& firefoxManifests() {
  static const ManifestFamily family{judge, allows, isExtensionId, true, "No such native application",
                                     "No such native application"};
  return family;
}

}  // namespace tabbridge::ctl
