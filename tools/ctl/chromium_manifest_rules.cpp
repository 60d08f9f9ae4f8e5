#include <optional>

#include "bridge/extension_ids.h"
#include "tools/ctl/manifest_reading.h"
#include "tools/ctl/output.h"

// How the Chromium family reads a manifest: native_messaging_host_manifest.cc in
// Chromium's source, and rows of tests/browser/chromium_doctor_test.cpp measured here.
namespace tabbridge::ctl {

namespace {

constexpr char kForbidden[] = "Access to the specified native messaging host is forbidden.";

// An entry of Chromium's allowed_origins read as its URLPattern with the extension scheme
// only (extensions/common/url_pattern.cc; the manifest reader refuses the whole file for
// an entry that does not parse or that has a wildcard host, native_messaging_host_manifest.cc).
// Measured here: "chrome-extension://<id>/", "chrome-extension://<id>/*" and even
// "chrome-extension://<id>/background.js" connect (the browser compares the origin only:
// scheme and host); no path ("chrome-extension://<id>"), a bare id, a wildcard host or
// a web page's origin makes the whole manifest unreadable.
struct OriginPattern {
  std::string host;
};

// The pattern, or why Chromium refuses it.
std::optional<OriginPattern> parseOriginPattern(std::string_view entry, std::string& why) {
  constexpr std::string_view scheme = "chrome-extension://";
  if (entry == "<all_urls>") {
    why = "matches every extension, which Chromium does not allow";
    return std::nullopt;
  }
  std::size_t separator = entry.find("://");
  if (separator == std::string_view::npos) {
    why = "is no URL pattern (no \"://\")";
    return std::nullopt;
  }
  if (entry.substr(0, scheme.size()) != scheme) {
    why = "has a scheme other than chrome-extension";
    return std::nullopt;
  }
  std::string_view rest = entry.substr(scheme.size());
  std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) {
    why = "has no path: it lacks the trailing slash";
    return std::nullopt;
  }
  std::string_view host = rest.substr(0, slash);
  if (host.empty()) {
    why = "has no extension id";
    return std::nullopt;
  }
  if (host.find('*') != std::string_view::npos) {
    why = "has a wildcard for the extension, which Chromium does not allow";
    return std::nullopt;
  }
  return OriginPattern{std::string(host)};
}

void allowedOrigins(ManifestReading& r) {
  const std::string fix = "list the extension as \"chrome-extension://<its 32-letter ID>/\" in \"allowed_origins\" (" +
                          r.registerHint() + " does this)";
  // Chromium requires the list (measured here: a manifest with Firefox's key alone is
  // "not found").
  std::optional<std::vector<std::string>> origins = r.allowedList(": Chromium refuses the manifest", fix);
  if (!origins) return;
  if (r.member("allowed_extensions")) {
    r.add(Level::Warning, "manifest.allowed",
          "\"allowed_extensions\" is Firefox's key; " + r.browser.name + " ignores it and reads \"allowed_origins\"",
          "remove \"allowed_extensions\"");
  }
  bool readable = true, any = false;
  std::string why;
  for (const std::string& entry : *origins) {
    std::optional<OriginPattern> p = parseOriginPattern(entry, why);
    if (!p) {
      readable = false;
      r.add(Level::Error, "manifest.allowed", jsonString(entry) + " " + why + ": Chromium refuses the whole manifest",
            why.find("trailing slash") != std::string::npos ? "write it as " + jsonString(entry + "/") : fix);
      continue;
    }
    if (isChromiumExtensionId(p->host)) {
      any = true;
    } else {
      r.add(Level::Warning, "manifest.allowed",
            jsonString(entry) + " matches no extension (" + jsonString(p->host) +
                " is no extension ID: 32 letters a-p); Chromium accepts it but ignores it",
            "remove it, or write \"chrome-extension://<ID>/\"");
    }
    r.judgement.allowed.push_back(entry);
  }
  if (!readable) return;
  if (!any) {
    // The manifest loads, and every extension is then refused (measured here).
    r.add(Level::Error, "manifest.allowed",
          (origins->empty() ? std::string("\"allowed_origins\" is empty") : "no entry matches an extension") +
              ": no extension may start the host (\"" + kForbidden + "\")",
          fix);
    return;
  }
  r.add(Level::Ok, "manifest.allowed", "allowed_origins: " + joined(*origins));
}

void judge(ManifestReading& r) {
  r.name();
  r.description(true);
  r.type();
  allowedOrigins(r);
}

bool allows(const std::string& entry, std::string_view extensionId) {
  std::string why;
  std::optional<OriginPattern> p = parseOriginPattern(entry, why);
  return p && p->host == extensionId;
}

bool isExtensionId(std::string_view id) { return isChromiumExtensionId(id); }

}  // namespace

// Chromium: the first manifest that exists, per-user before system-wide, is the one it
// loads, and a fault in it is final (measured here: a broken per-user manifest beside a
// sound system-wide one is "not found"). Both messages measured here (Chromium 156).
const ManifestFamily& chromiumManifests() {
  static const ManifestFamily family{judge, allows, isExtensionId, false,
                                     "Specified native messaging host not found.", kForbidden};
  return family;
}

}  // namespace tabbridge::ctl
