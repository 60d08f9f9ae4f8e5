#include "bridge/extension_ids.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tabbridge {
namespace {

TEST(ExtensionIds, ChromiumTakesExactlyThirtyTwoLettersAToP) {
  struct Case {
    std::string id;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"abcdefghijklmnopabcdefghijklmnop", true},
      {"abcdefghijklmnopabcdefghijklmnoq", false},  // q is past p
      {"ABCDEFGHIJKLMNOPABCDEFGHIJKLMNOP", false},
      {"abcdefghijklmnopabcdefghijklmno", false},
      {"abcdefghijklmnopabcdefghijklmnopa", false},
      {"chrome-extension://abcdefghijklmnopabcdefghijklmnop/", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isChromiumExtensionId(c.id), c.accepted) << c.id;
}

TEST(ExtensionIds, FirefoxTakesItsSchemasTwoForms) {
  struct Case {
    std::string id;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"tab-bridge@example.org", true},
      {"Tab_Bridge.Test@Example.ORG", true},
      {"@example.org", true},
      {"{12345678-9abc-def0-1234-56789abcdef0}", true},
      {"{12345678-9ABC-DEF0-1234-56789ABCDEF0}", true},
      {"a+b@example.org", false},
      {"a@b@example.org", false},
      {"name@", false},
      {"example.org", false},
      {"{1234}", false},
      {"{12345678-9abc-def0-1234-56789abcdef0", false},
      {"{12345678-9abc-def0-1234-56789abcdeg0}", false},
      {"12345678-9abc-def0-1234-56789abcdef0", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isFirefoxAddonId(c.id), c.accepted) << c.id;
}

}  // namespace
}  // namespace tabbridge
