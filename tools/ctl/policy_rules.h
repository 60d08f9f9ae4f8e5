#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/ctl/browser_table.h"
#include "tools/ctl/doctor_report.h"

// The administrator's managed policies that decide whether a Chromium-family browser
// starts native-messaging hosts at all, read as the browser reads them: every file in
// its managed policy folders, whatever its name, JSON with comments and trailing commas,
// merged, a later file (in name order) overriding an earlier one's policy
// (components/policy/core/common/config_dir_policy_loader.cc in Chromium's source).
// What each policy does was measured here with Chromium 156, the policies in a folder
// that only the browser's mount namespace sees (tests/browser/chromium_doctor_test.cpp).
namespace tabbridge::ctl {

struct PolicySetting {
  std::string file;  // where it was set
  std::vector<std::string> names;
};

struct ManagedPolicies {
  // NativeMessagingUserLevelHosts: false makes the browser skip per-user manifests
  // (the user sees "not found"); the file that set it.
  std::optional<std::string> userLevelHostsOffIn;
  std::optional<PolicySetting> blocklist;  // NativeMessagingBlocklist
  std::optional<PolicySetting> allowlist;  // NativeMessagingAllowlist
  Findings unreadable;                     // policy files the browser ignores, or too large to read
};

// One policy file's bytes (absent when it could not be read) merged into p, as the
// browser merges each file over those before it.
void addPolicyFile(ManagedPolicies& p, const Browser& b, const std::string& file,
                   const std::optional<std::string>& text);

// systemRoot is put before each of b's policy folders ("" for "/").
ManagedPolicies readManagedPolicies(const Browser& b, const std::string& systemRoot);

// Whether the blocklist holds "*" or hostName and the allowlist does not hold hostName:
// the browser then refuses the host with "Access to the native messaging host was
// disabled by the system administrator." before it looks for a manifest.
bool blocksHost(const ManagedPolicies& p, std::string_view hostName);

// The browser's message for a host that policies block.
inline constexpr char kPolicyBlockedMessage[] =
    "Access to the native messaging host was disabled by the system administrator.";

}  // namespace tabbridge::ctl
