#include "tools/ctl/manifest_rules.h"

#include "platform/file_reads.h"
#include "tools/ctl/manifest_reading.h"
#include "tools/ctl/read_limits.h"

namespace tabbridge::ctl {

namespace {

const ManifestFamily& familyOf(const Browser& b) {
  return b.family == "firefox" ? firefoxManifests() : chromiumManifests();
}

ManifestJudgement judged(const Browser& b, const std::string& path, const std::optional<std::string>& text,
                         bool startProgram) {
  ManifestReading r(b, path);
  if (!r.readObject(text)) return std::move(r.judgement);
  const std::size_t before = countLevel(r.judgement.findings, Level::Error);
  familyOf(b).judge(r);
  const bool pathWritten = r.path();
  r.judgement.accepted = countLevel(r.judgement.findings, Level::Error) == before;
  // Chromium reads "path" after the allowed list, and refuses a relative or missing
  // one with "not found" as well; Firefox refuses a relative one in the same step
  // as the name. Whether the program runs shows only when the browser starts it.
  if (pathWritten && startProgram) r.judgement.startable = r.runsAsHost();
  return std::move(r.judgement);
}

}  // namespace

ManifestJudgement judgeManifest(const Browser& b, const std::string& path) {
  FileSnapshot read = readFileSnapshot(path, kManifestReadLimit);
  if (read.outcome == FileSnapshot::Outcome::TooLarge) {
    ManifestReading r(b, path);
    r.tooLarge(read.version.size);
    return std::move(r.judgement);
  }
  std::optional<std::string> text;
  if (read.outcome == FileSnapshot::Outcome::Read) text = std::move(read.bytes);
  return judged(b, path, text, true);
}

ManifestJudgement judgeManifestText(const Browser& b, const std::string& path, const std::string& text) {
  return judged(b, path, text, false);
}

bool allowsExtension(const Browser& b, const ManifestJudgement& m, std::string_view extensionId) {
  for (const std::string& entry : m.allowed) {
    if (familyOf(b).allows(entry, extensionId)) return true;
  }
  return false;
}

bool readsPastRefusedManifest(const Browser& b) { return familyOf(b).readsPastRefusedManifest; }

std::string notFoundMessage(const Browser& b) { return familyOf(b).notFoundMessage; }

std::string forbiddenMessage(const Browser& b) { return familyOf(b).forbiddenMessage; }

bool isExtensionIdOf(const Browser& b, std::string_view id) { return familyOf(b).isExtensionId(id); }

}  // namespace tabbridge::ctl
