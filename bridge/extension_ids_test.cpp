/*
 * Runs each row of a shared table through the id check of its family and compares the verdict with
 * the one the row expects.
 */
#include "bridge/extension_ids.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/extension_id_rows.h"

namespace tabbridge {
namespace {

TEST(ExtensionIds, EachFamilyTakesItsOwnForms) {
  for (const testing::ExtensionIdRow& row : testing::extensionIdRows()) {
    const bool accepted = row.family == "chromium" ? isChromiumExtensionId(row.id) : isFirefoxAddonId(row.id);
    EXPECT_EQ(accepted, row.accepted) << row.family << " \"" << row.id << '"';
  }
}

}  // namespace
}  // namespace tabbridge
