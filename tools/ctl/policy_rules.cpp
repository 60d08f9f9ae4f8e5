#include "tools/ctl/policy_rules.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>

#include "bridge/json.h"
#include "platform/file_reads.h"
#include "tools/ctl/read_limits.h"

namespace tabbridge::ctl {

namespace {

namespace fs = std::filesystem;

// A list of strings; absent when the policy is not set or is no such list (the
// browser then ignores it).
std::optional<std::vector<std::string>> names(const json::Document& doc, std::string_view policy) {
  std::optional<std::uint32_t> at = json::findMember(doc, doc.root, policy);
  if (!at || doc.nodes[*at].kind != json::Kind::Array) return std::nullopt;
  const json::Node& list = doc.nodes[*at];
  std::vector<std::string> items;
  for (std::uint32_t i = 0; i < list.count(); ++i) {
    const json::Node& item = doc.nodes[doc.items[list.first() + i]];
    if (item.kind != json::Kind::String) return std::nullopt;
    items.emplace_back(doc.view(item.text()));
  }
  return items;
}

// The text with what Chromium's JSON reader takes beyond strict JSON removed: comments
// ("//" to the end of the line, and "/* ... */") and a comma before "}" or "]" (measured
// here: a policy file with either is read). Strings are kept as they are.
std::string strictJson(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pendingComma = std::string::npos;  // where in out a comma waits for what follows it
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      std::size_t end = i + 1;
      while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
      out.append(text.substr(i, end + 1 - i));
      pendingComma = std::string::npos;
      i = end;
      continue;
    }
    if (c == '/' && i + 1 < text.size() && (text[i + 1] == '/' || text[i + 1] == '*')) {
      const bool line = text[i + 1] == '/';
      std::size_t end = text.find(line ? "\n" : "*/", i + 2);
      if (end == std::string_view::npos) break;
      out.push_back(' ');
      i = line ? end - 1 : end + 1;
      continue;
    }
    if ((c == '}' || c == ']') && pendingComma != std::string::npos) out[pendingComma] = ' ';
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') pendingComma = c == ',' ? out.size() : std::string::npos;
    out.push_back(c);
  }
  return out;
}

bool holds(const std::optional<PolicySetting>& setting, std::string_view name) {
  return setting && std::find(setting->names.begin(), setting->names.end(), name) != setting->names.end();
}

}  // namespace

void addPolicyFile(ManagedPolicies& p, const Browser& b, const std::string& file,
                   const std::optional<std::string>& text) {
  std::optional<json::Document> doc = text ? json::parse(strictJson(*text)) : std::nullopt;
  if (!doc || doc->nodes[doc->root].kind != json::Kind::Object) {
    p.unreadable.push_back(Finding{Level::Warning, "policy.json", b.name, file,
                                   "not a JSON object: " + b.name + " ignores this policy file",
                                   "ask the administrator to correct it"});
    return;
  }
  if (std::optional<std::uint32_t> at = json::findMember(*doc, doc->root, "NativeMessagingUserLevelHosts")) {
    const json::Kind kind = doc->nodes[*at].kind;
    if (kind == json::Kind::False) p.userLevelHostsOffIn = file;
    if (kind == json::Kind::True) p.userLevelHostsOffIn.reset();
  }
  if (auto list = names(*doc, "NativeMessagingBlocklist")) p.blocklist = PolicySetting{file, *list};
  if (auto list = names(*doc, "NativeMessagingAllowlist")) p.allowlist = PolicySetting{file, *list};
}

ManagedPolicies readManagedPolicies(const Browser& b, const std::string& systemRoot) {
  ManagedPolicies p;
  for (const std::string& folder : b.policyFolders) {
    std::vector<std::string> files;
    std::error_code ec;
    // Every file, whatever its name: measured here, one without an extension and a hidden
    // one are read as well.
    for (fs::directory_iterator it(systemRoot + folder, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code typeError;
      if (fs::is_regular_file(it->path(), typeError)) files.push_back(it->path().native());
    }
    std::sort(files.begin(), files.end());
    for (const std::string& file : files) {
      FileSnapshot read = readFileSnapshot(file, kPolicyReadLimit);
      if (read.outcome == FileSnapshot::Outcome::TooLarge) {
        p.unreadable.push_back(Finding{Level::Warning, "policy.json", b.name, file,
                                       overReadLimit(read.version.size, kPolicyReadLimit, "a policy file") +
                                           ": doctor cannot tell what it sets",
                                       "ask the administrator to check it"});
        continue;
      }
      std::optional<std::string> text;
      if (read.outcome == FileSnapshot::Outcome::Read) text = std::move(read.bytes);
      addPolicyFile(p, b, file, text);
    }
  }
  return p;
}

bool blocksHost(const ManagedPolicies& p, std::string_view hostName) {
  return (holds(p.blocklist, "*") || holds(p.blocklist, hostName)) && !holds(p.allowlist, hostName);
}

}  // namespace tabbridge::ctl
