#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/json.h"
#include "tools/ctl/browser_table.h"
#include "tools/ctl/manifest_rules.h"

// What the manifest rules of both families share: one manifest read as a JSON object,
// the findings it collects, and the rules both browsers apply alike. Each family's own
// rules, and the order it applies them in, live in its file (chromium_manifest_rules.cpp,
// firefox_manifest_rules.cpp).
namespace tabbridge::ctl {

class ManifestReading {
 public:
  ManifestReading(const Browser& b, std::string manifestPath) : browser(b), manifestPath(std::move(manifestPath)) {}

  const Browser& browser;
  const std::string manifestPath;
  ManifestJudgement judgement;

  void add(Level level, std::string check, std::string found, std::string fix = "");

  // "tab-bridge-ctl register --chromium-id ID" or --firefox-id, as the family takes it.
  std::string registerHint() const;

  std::optional<std::uint32_t> member(std::string_view name) const;
  std::optional<std::string> stringMember(std::string_view name) const;
  // The object's member names, in the order written.
  std::vector<std::string> memberNames() const;

  // The family's allowed list, or absent after the error that says why the browser
  // refuses it; a manifest that has only the other family's key is told so. refusal ends
  // the error's text.
  std::optional<std::vector<std::string>> allowedList(std::string_view refusal, const std::string& fix);

  // The rules both families apply. readObject comes first, with the file's bytes (absent
  // when it could not be read), and ends the reading when it fails; the others add
  // their findings.
  bool readObject(const std::optional<std::string>& text);
  // In readObject's place, for a file of size bytes, more than doctor reads of a manifest.
  void tooLarge(std::int64_t size);
  // A required string; emptyRefused: the browser refuses an empty one as well.
  void description(bool emptyRefused);
  void name();
  void type();
  // True when "path" is an absolute path worth starting.
  bool path();
  // Whether the program at "path" starts and is this host.
  bool runsAsHost();

 private:
  json::Document doc_;
  std::string absolutePath_;

  std::string stem() const;
  std::optional<std::vector<std::string>> stringList(std::string_view key, std::string& why) const;
};

// One family's part of the rules: everything in which Chromium and Firefox differ.
struct ManifestFamily {
  // The family's rules between reading the object and "path", in the browser's order.
  void (*judge)(ManifestReading& r);
  // Whether an entry of the allowed list as written lets the extension with this id in.
  bool (*allows)(const std::string& entry, std::string_view extensionId);
  bool (*isExtensionId)(std::string_view id);
  bool readsPastRefusedManifest;
  const char* notFoundMessage;
  const char* forbiddenMessage;
};

const ManifestFamily& chromiumManifests();
const ManifestFamily& firefoxManifests();

// "a, b, c".
std::string joined(const std::vector<std::string>& items);

}  // namespace tabbridge::ctl
