#pragma once

#include <string>
#include <vector>

namespace tabbridge::testing {

// The browsers' own rules for extension IDs, one row per ID: Chromium takes exactly 32
// letters a to p; Firefox takes its schema's two forms, name@domain or a GUID in braces.
// The rules themselves (bridge/extension_ids_test) and every tool that takes an ID
// (tab-bridge-ctl register) go through the same rows.
struct ExtensionIdRow {
  std::string family;  // "chromium" or "firefox"
  std::string id;
  bool accepted;
};

inline const std::vector<ExtensionIdRow>& extensionIdRows() {
  static const std::vector<ExtensionIdRow> rows = {
      {"chromium", "abcdefghijklmnopabcdefghijklmnop", true},
      {"chromium", "abcdefghijklmnopabcdefghijklmnoq", false},  // q is past p
      {"chromium", "ABCDEFGHIJKLMNOPABCDEFGHIJKLMNOP", false},
      {"chromium", "abcdefghijklmnopabcdefghijklmno", false},
      {"chromium", "abcdefghijklmnopabcdefghijklmnopa", false},
      {"chromium", "abcdefghijklmnop", false},
      {"chromium", "chrome-extension://abcdefghijklmnopabcdefghijklmnop/", false},
      {"chromium", "", false},
      {"firefox", "tab-bridge@example.org", true},
      {"firefox", "Tab_Bridge.Test@Example.ORG", true},
      {"firefox", "@example.org", true},
      {"firefox", "{12345678-9abc-def0-1234-56789abcdef0}", true},
      {"firefox", "{12345678-9ABC-DEF0-1234-56789ABCDEF0}", true},
      {"firefox", "{12345678-9ABC-def0-1234-56789abcdef0}", true},
      {"firefox", "a+b@example.org", false},
      {"firefox", "a@b@example.org", false},
      {"firefox", "name@", false},
      {"firefox", "tab-bridge", false},
      {"firefox", "example.org", false},
      {"firefox", "{1234}", false},
      {"firefox", "{12345678-9abc-def0-1234-56789abcdef0", false},
      {"firefox", "{12345678-9abc-def0-1234-56789abcdeg0}", false},
      {"firefox", "{12345678-9abc-def0-1234-56789abcdef}", false},
      {"firefox", "12345678-9abc-def0-1234-56789abcdef0", false},
      {"firefox", "", false},
  };
  return rows;
}

}  // namespace tabbridge::testing
