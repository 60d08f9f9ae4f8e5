#include "tools/ctl/policy_rules.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>

#include "bridge/json.h"
#include "platform/file_reads.h"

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

bool holds(const std::optional<PolicySetting>& setting, std::string_view name) {
  return setting && std::find(setting->names.begin(), setting->names.end(), name) != setting->names.end();
}

}  // namespace

void addPolicyFile(ManagedPolicies& p, const Browser& b, const std::string& file,
                   const std::optional<std::string>& text) {
  std::optional<json::Document> doc = text ? json::parse(*text) : std::nullopt;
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
    for (fs::directory_iterator it(systemRoot + folder, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().extension() == ".json") files.push_back(it->path().native());
    }
    std::sort(files.begin(), files.end());
    for (const std::string& file : files) addPolicyFile(p, b, file, readWholeFile(file));
  }
  return p;
}

bool blocksHost(const ManagedPolicies& p, std::string_view hostName) {
  return (holds(p.blocklist, "*") || holds(p.blocklist, hostName)) && !holds(p.allowlist, hostName);
}

}  // namespace tabbridge::ctl
