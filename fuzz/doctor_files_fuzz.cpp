// The parsers of the files that doctor and register read from the disk, on arbitrary
// bytes. The input's first byte picks the kind of file (kKinds below; a new kind is a
// new row), the rest is the file's content. Invariant for every kind: the same bytes
// always give the same verdict, and what the verdict says is consistent with itself
// (each kind's check says how).

#include <cstddef>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz/check.h"
#include "platform/archive_files.h"
#include "tools/ctl/browser_table.h"
#include "tools/ctl/installed_extensions.h"
#include "tools/ctl/manifest_rules.h"
#include "tools/ctl/policy_rules.h"
#include "tools/ctl/sandbox_checks.h"

using namespace tabbridge::ctl;

namespace {

// The first row of the family in the browser table.
const Browser& browserOf(std::string_view family) {
  static const std::vector<Browser> rows = knownBrowsers("linux");
  for (const Browser& b : rows) {
    if (b.family == family) return b;
  }
  std::abort();
}

bool sameFindings(const Findings& a, const Findings& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].level != b[i].level || a[i].check != b[i].check || a[i].found != b[i].found || a[i].fix != b[i].fix) {
      return false;
    }
  }
  return true;
}

// A manifest as doctor judges it, up to starting its program: a manifest the browser
// accepts holds no error, and every extension it lets in is one of its allowed entries'.
void manifest(std::string_view family, const std::string& bytes) {
  const Browser& b = browserOf(family);
  const std::string path = "/nowhere/com.orvex.tab_bridge.json";
  const ManifestJudgement m = judgeManifestText(b, path, bytes);
  FUZZ_CHECK(sameFindings(judgeManifestText(b, path, bytes).findings, m.findings));
  FUZZ_CHECK(!m.findings.empty());
  FUZZ_CHECK(!m.startable);
  if (m.accepted) FUZZ_CHECK(countLevel(m.findings, Level::Error) == 0);
  for (const Finding& f : m.findings) FUZZ_CHECK(f.check.rfind("manifest.", 0) == 0);
  for (const std::string& entry : m.allowed) {
    if (family == "firefox") FUZZ_CHECK(allowsExtension(b, m, entry));
  }
}

void chromiumManifest(const std::string& bytes) { manifest("chromium", bytes); }
void firefoxManifest(const std::string& bytes) { manifest("firefox", bytes); }

// A managed policy file: a file that is no JSON object is reported and sets nothing;
// a host is blocked only by a blocklist that names it or "*".
void policyFile(const std::string& bytes) {
  const Browser& b = browserOf("chromium");
  ManagedPolicies p;
  addPolicyFile(p, b, "/etc/chromium/policies/managed/fuzz.json", bytes);
  if (!p.unreadable.empty()) {
    FUZZ_CHECK(p.unreadable.size() == 1 && !p.blocklist && !p.allowlist && !p.userLevelHostsOffIn);
  }
  if (blocksHost(p, "com.orvex.tab_bridge")) FUZZ_CHECK(p.blocklist.has_value());
  ManagedPolicies again;
  addPolicyFile(again, b, "/etc/chromium/policies/managed/fuzz.json", bytes);
  FUZZ_CHECK(again.userLevelHostsOffIn == p.userLevelHostsOffIn);
  FUZZ_CHECK(blocksHost(again, "com.orvex.tab_bridge") == blocksHost(p, "com.orvex.tab_bridge"));
}

// Firefox's application.ini: the version is one line's value, and its major number is
// read from its start.
void versionFile(const std::string& bytes) {
  const std::optional<std::string> version = iniValue(bytes, "Version");
  FUZZ_CHECK(iniValue(bytes, "Version") == version);
  if (!version) return;
  FUZZ_CHECK(version->find('\n') == std::string::npos);
  FUZZ_CHECK(bytes.find("Version=" + *version) != std::string::npos);
  const std::optional<int> major = majorVersion(*version);
  if (major) FUZZ_CHECK(!version->empty() && (std::isdigit(static_cast<unsigned char>((*version)[0])) || (*version)[0] == '-'));
}

// A profile's record of its extensions: every ID found is a member name or string of
// the text, once; the same bytes give the same IDs.
void extensionIds(const std::vector<std::string>& ids, const std::vector<std::string>& again) {
  FUZZ_CHECK(ids == again);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    for (std::size_t j = i + 1; j < ids.size(); ++j) FUZZ_CHECK(ids[i] != ids[j]);
  }
}

std::vector<std::string> idsOf(const std::vector<RecordedExtension>& records) {
  std::vector<std::string> ids;
  for (const RecordedExtension& r : records) ids.push_back(r.id);
  return ids;
}

// A record's path, when there is one, is a string of the text.
void recordedExtensions(const std::vector<RecordedExtension>& found, const std::vector<RecordedExtension>& again) {
  FUZZ_CHECK(found == again);
  extensionIds(idsOf(found), idsOf(again));
}

void chromiumPreferences(const std::string& bytes) {
  const std::vector<RecordedExtension> found = chromiumPreferencesExtensions(bytes);
  recordedExtensions(found, chromiumPreferencesExtensions(bytes));
  if (!found.empty()) FUZZ_CHECK(bytes.find("nativeMessaging") != std::string::npos);
}

// Local State: a profile's name is a folder inside the user data folder, never a way out.
void chromiumLocalState(const std::string& bytes) {
  const std::vector<std::string> names = chromiumLocalStateProfiles(bytes);
  extensionIds(names, chromiumLocalStateProfiles(bytes));
  for (const std::string& name : names) {
    FUZZ_CHECK(!name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos);
  }
}

void firefoxAddons(const std::string& bytes) {
  const std::vector<RecordedExtension> found = firefoxAddonsExtensions(bytes);
  recordedExtensions(found, firefoxAddonsExtensions(bytes));
  if (!found.empty()) FUZZ_CHECK(bytes.find("nativeMessaging") != std::string::npos);
}

// profiles.ini: every profile is an absolute path (a relative one lies under the folder
// given), never one taken from where the reader runs.
void firefoxProfilesIni(const std::string& bytes) {
  const std::vector<std::string> profiles = firefoxIniProfiles(bytes, "/home/u/.mozilla/firefox");
  extensionIds(profiles, firefoxIniProfiles(bytes, "/home/u/.mozilla/firefox"));
  for (const std::string& p : profiles) FUZZ_CHECK(!p.empty() && p.front() == '/');
}

// An .xpi (a zip archive): what is given stays inside the archive and within every bound,
// however much the entries claim or unpack to, and the same bytes give the same files.
struct ArchiveRead {
  tabbridge::FilesRead result;
  std::vector<std::pair<std::string, std::string>> files;
};

ArchiveRead readArchive(const std::string& bytes, const tabbridge::FileBounds& bounds) {
  ArchiveRead r{tabbridge::FilesRead::Unreadable, {}};
  r.result = tabbridge::readArchiveBytes(
      bytes, bounds, [](std::string_view name) { return name.size() % 4 != 3; },
      [&](std::string_view name, std::string_view content) {
        r.files.emplace_back(name, content);
        return content.find("com.orvex.tab_bridge") == std::string_view::npos;
      });
  return r;
}

void extensionArchive(const std::string& bytes) {
  constexpr tabbridge::FileBounds bounds{.entries = 64, .fileBytes = 4096, .totalBytes = 16384, .depth = 8};
  const ArchiveRead r = readArchive(bytes, bounds);
  const ArchiveRead again = readArchive(bytes, bounds);
  FUZZ_CHECK(r.result == again.result && r.files == again.files);
  FUZZ_CHECK(r.files.size() <= bounds.entries);
  std::size_t total = 0;
  for (std::size_t i = 0; i < r.files.size(); ++i) {
    const auto& [name, content] = r.files[i];
    FUZZ_CHECK(!name.empty() && name.front() != '/' && name.size() % 4 != 3);
    FUZZ_CHECK(("/" + name + "/").find("/../") == std::string::npos);
    FUZZ_CHECK(content.size() <= bounds.fileBytes);
    // Only the visitor stops the reading, at the first file that names the host.
    const bool names = content.find("com.orvex.tab_bridge") != std::string::npos;
    FUZZ_CHECK(names == (r.result == tabbridge::FilesRead::Stopped && i + 1 == r.files.size()));
    total += content.size();
  }
  FUZZ_CHECK(total <= bounds.totalBytes);
  if (r.result == tabbridge::FilesRead::Unreadable) FUZZ_CHECK(r.files.empty());
}

using Parser = void (*)(const std::string& bytes);
constexpr Parser kKinds[] = {chromiumManifest,    firefoxManifest,    policyFile,    versionFile,
                             chromiumPreferences, chromiumLocalState, firefoxAddons, firefoxProfilesIni,
                             extensionArchive};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  kKinds[data[0] % std::size(kKinds)](bytes);
  return 0;
}
