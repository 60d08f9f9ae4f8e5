#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/ctl/browser_table.h"
#include "tools/ctl/doctor_report.h"

// How each browser family judges one native-messaging host manifest, rule by rule. Each
// rule names what the browser does and where that was learnt: measured here (a row of
// tests/browser/chromium_doctor_test.cpp or firefox_doctor_test.cpp) or the browser's
// source. The rules of each family are in its own file (chromium_manifest_rules.cpp,
// firefox_manifest_rules.cpp); what they share is in manifest_reading.h.
namespace tabbridge::ctl {

// One manifest as the browser of its family reads it.
struct ManifestJudgement {
  // One finding per rule, in the order the browser applies them; errors are what the
  // browser refuses. The caller decides what a fault in an unread manifest weighs.
  Findings findings;
  // The browser takes the file as a manifest: its JSON, name, type, description and
  // allowed list (Firefox: its whole schema) pass. Otherwise Chromium reports the host
  // as not found, and Firefox moves on to the next folder.
  bool accepted = false;
  // "path" is absolute and leads to this tab-bridge, which the browser can start.
  bool startable = false;
  // The allowed list as written: Chromium's origin patterns, Firefox's add-on ids.
  std::vector<std::string> allowed;
  // "path" as written, when it is an absolute path.
  std::optional<std::string> executable;
};

// The manifest at path, judged the way b's family does, for the host name it is named
// after (the file's stem is the name the extension asks for).
ManifestJudgement judgeManifest(const Browser& b, const std::string& path);

// The same for a manifest's bytes, without starting the program its "path" names.
ManifestJudgement judgeManifestText(const Browser& b, const std::string& path, const std::string& text);

// Whether the manifest lets the extension with this id start the host, as b matches
// it: Chromium matches the origin chrome-extension://<id>/ against each pattern,
// Firefox looks the add-on id up in allowed_extensions.
bool allowsExtension(const Browser& b, const ManifestJudgement& m, std::string_view extensionId);

// Whether the browser moves past a manifest it refuses to the next folder (Firefox),
// rather than stopping at the first manifest that exists (Chromium).
bool readsPastRefusedManifest(const Browser& b);

// The message the extension gets when no manifest can be used, and when the manifest
// does not allow it.
std::string notFoundMessage(const Browser& b);
std::string forbiddenMessage(const Browser& b);

// Whether the id has the form of an extension id of b's family.
bool isExtensionIdOf(const Browser& b, std::string_view id);

}  // namespace tabbridge::ctl
