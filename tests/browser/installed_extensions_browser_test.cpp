// Where the real browsers record an installed extension's files, read back by
// tab-bridge-ctl's reader of installed extensions: Chromium 156 with one loaded unpacked
// and one packed, Firefox ESR 153 with the add-on unpacked and as an .xpi.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/browser/chromium_run.h"
#include "tests/browser/firefox_run.h"
#include "tests/support/zip_writer.h"
#include "tools/ctl/installed_extensions.h"

namespace tabbridge::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using ctl::InstalledExtension;

// What a command prints, or empty when it fails.
std::string outputOf(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buffer[256];
  for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, p)) > 0;) out.append(buffer, n);
  return pclose(p) == 0 ? out : std::string();
}

std::string shellWord(const std::string& s) {
  std::string quoted = "'";
  for (char c : s) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// The extensions read, once the browser has recorded every one of ids; what was last
// read when the time is up.
std::vector<InstalledExtension> waitForRecords(const std::function<std::vector<InstalledExtension>()>& read,
                                               const std::vector<std::string>& ids) {
  std::vector<InstalledExtension> found;
  for (const auto deadline = Clock::now() + kPatience; Clock::now() < deadline;) {
    found = read();
    const bool all = std::all_of(ids.begin(), ids.end(), [&](const std::string& id) {
      return std::any_of(found.begin(), found.end(), [&](const InstalledExtension& e) { return e.id == id; });
    });
    if (all) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return found;
}

const InstalledExtension* find(const std::vector<InstalledExtension>& found, const std::string& id) {
  for (const InstalledExtension& e : found) {
    if (e.id == id) return &e;
  }
  return nullptr;
}

std::string canonical(const std::string& path) { return fs::weakly_canonical(path).string(); }

// Chromium records an extension loaded unpacked (--load-extension) by its folder's
// absolute path, and a packed one, installed from an external .crx, by "<id>/<version>"
// under the profile's Extensions folder, where it unpacks it. Both are found, and their
// scripts name the host.
TEST_F(ChromiumTest, RecordsOfUnpackedAndPackedExtensionsLeadToTheirFiles) {
  prepareChromium();
  // The packed one: the same extension without its key, so that it gets an ID of its own.
  const std::string packed = browser_->root() + "/packed";
  fs::copy(browser_->root() + "/extension", packed, fs::copy_options::recursive);
  json manifest = json::parse(readFile(packed + "/manifest.json").value());
  manifest.erase("key");
  writeFile(packed + "/manifest.json", manifest.dump(2));
  const std::string packHome = browser_->root() + "/pack-home";
  fs::create_directories(packHome);
  ASSERT_EQ(std::system(("HOME=" + shellWord(packHome) + " timeout 120 " + shellWord(program_) +
                         " --headless=new --no-sandbox --pack-extension=" + shellWord(packed) + " >/dev/null 2>&1")
                            .c_str()),
            0);
  ASSERT_TRUE(fs::exists(packed + ".crx") && fs::exists(packed + ".pem"));
  // Chromium's ID: the first 32 hex digits of the key's SHA-256, written with a-p.
  std::string id = outputOf("openssl pkey -in " + shellWord(packed + ".pem") +
                            " -pubout -outform DER 2>/dev/null | sha256sum | cut -c1-32 | tr 0-9a-f a-p");
  if (!id.empty() && id.back() == '\n') id.pop_back();
  ASSERT_EQ(id.size(), 32u);
  fs::create_directories(profile() + "/External Extensions");
  writeFile(profile() + "/External Extensions/" + id + ".json",
            json{{"external_crx", packed + ".crx"}, {"external_version", manifest["version"]}}.dump());

  startChromium();
  const std::vector<InstalledExtension> found = waitForRecords(
      [&] { return ctl::chromiumProfileExtensions(profile() + "/Default", kTestHostName); }, {kTestExtensionId, id});
  const InstalledExtension* unpacked = find(found, kTestExtensionId);
  const InstalledExtension* fromCrx = find(found, id);
  ASSERT_TRUE(unpacked && fromCrx) << "Preferences:\n" << readFile(profile() + "/Default/Preferences").value_or("");
  EXPECT_TRUE(unpacked->namesHost);
  EXPECT_EQ(canonical(unpacked->source), canonical(browser_->root() + "/extension"));
  EXPECT_TRUE(fromCrx->namesHost);
  EXPECT_EQ(fs::path(fromCrx->source).parent_path(), fs::path(profile() + "/Default/Extensions/" + id));
  EXPECT_TRUE(fs::exists(fromCrx->source + "/background.js")) << fromCrx->source;
  // Through the user data folder as well, as doctor asks.
  const std::vector<ctl::ProfileExtensions> profiles = ctl::chromiumExtensions(profile(), kTestHostName);
  ASSERT_EQ(profiles.size(), 1u);
  EXPECT_EQ(profiles[0].profile, profile() + "/Default");
  ASSERT_TRUE(browser_->terminate(kPatience));
}

// Firefox records an add-on's absolute "path" in extensions.json: the folder a proxy file
// names, or the .xpi in the profile's extensions folder. Both are read, the .xpi as the
// zip it is.
TEST_F(FirefoxTest, RecordsOfUnpackedAndXpiAddonsLeadToTheirFiles) {
  for (const bool xpi : {false, true}) {
    SCOPED_TRACE(xpi ? "an .xpi" : "unpacked, through a proxy file");
    prepareFirefox();
    const std::string profile = browser_->root() + "/profile";
    const std::string addon = browser_->root() + "/addon";
    std::string expected = addon;
    if (xpi) {
      expected = profile + "/extensions/" + kAddonId + ".xpi";
      fs::remove(profile + "/extensions/" + kAddonId);
      std::vector<ZipEntry> entries;
      for (const char* name : {"manifest.json", "background.js"}) {
        entries.push_back({name, readFile(addon + "/" + name).value()});
      }
      writeZip(expected, entries);
      fs::remove_all(addon);
    }
    startFirefox();
    const std::vector<InstalledExtension> found =
        waitForRecords([&] { return ctl::firefoxProfileExtensions(profile, kTestHostName); }, {kAddonId});
    const InstalledExtension* e = find(found, kAddonId);
    ASSERT_TRUE(e) << "extensions.json:\n" << readFile(profile + "/extensions.json").value_or("");
    EXPECT_TRUE(e->namesHost);
    EXPECT_EQ(canonical(e->source), canonical(expected));
    ASSERT_TRUE(browser_->terminate(kPatience));
  }
}

}  // namespace
}  // namespace tabbridge::testing
