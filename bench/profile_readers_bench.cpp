// The readers of the browsers' profile lists and extension records, at the sizes a
// review fed them (Local State with 250,000 profiles, profiles.ini with 100,000,
// Preferences with 60,000 nativeMessaging IDs): each must grow linearly with its input,
// which the fitted complexity (BigO, RMS) of each family shows.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tools/ctl/installed_extensions.h"

namespace {

using namespace tabbridge::ctl;

std::string localState(std::int64_t profiles) {
  std::string text = R"({"profile": {"info_cache": {)";
  for (std::int64_t i = 0; i < profiles; ++i) {
    text += (i ? ", " : "") + std::string("\"Profile ") + std::to_string(i) + R"(": {"name": "Person"})";
  }
  return text + "}}}";
}

std::string profilesIni(std::int64_t profiles) {
  std::string text = "[General]\nStartWithLastProfile=1\n\n";
  for (std::int64_t i = 0; i < profiles; ++i) {
    const std::string n = std::to_string(i);
    text += "[Profile" + n + "]\nName=p" + n + "\nIsRelative=1\nPath=Profiles/p" + n + ".default\n\n";
  }
  return text;
}

std::string preferences(std::int64_t ids) {
  std::string text = R"({"extensions": {"settings": {)";
  for (std::int64_t i = 0; i < ids; ++i) {
    // 32 letters a-p, as Chromium's IDs are.
    std::string id(32, 'a');
    for (std::int64_t v = i, k = 31; v > 0 && k >= 0; v /= 16, --k) id[static_cast<std::size_t>(k)] = 'a' + v % 16;
    text += (i ? ", " : "") + ("\"" + id) +
            R"(": {"location": 1, "path": ")" + id + R"(/1.0_0", "active_permissions": {"api": ["nativeMessaging"]}})";
  }
  return text + "}}}";
}

void BM_LocalStateProfiles(benchmark::State& state) {
  const std::string text = localState(state.range(0));
  for (auto _ : state) {
    std::vector<std::string> names = chromiumLocalStateProfiles(text);
    benchmark::DoNotOptimize(names.data());
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_LocalStateProfiles)->RangeMultiplier(4)->Range(1 << 10, 1 << 18)->Complexity()->Unit(benchmark::kMillisecond);

void BM_ProfilesIni(benchmark::State& state) {
  const std::string text = profilesIni(state.range(0));
  for (auto _ : state) {
    std::vector<std::string> profiles = firefoxIniProfiles(text, "/home/u/.mozilla/firefox");
    benchmark::DoNotOptimize(profiles.data());
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ProfilesIni)->RangeMultiplier(4)->Range(1 << 10, 1 << 17)->Complexity()->Unit(benchmark::kMillisecond);

void BM_PreferencesExtensions(benchmark::State& state) {
  const std::string text = preferences(state.range(0));
  for (auto _ : state) {
    std::vector<RecordedExtension> found = chromiumPreferencesExtensions(text);
    benchmark::DoNotOptimize(found.data());
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_PreferencesExtensions)->RangeMultiplier(4)->Range(1 << 10, 1 << 16)->Complexity()->Unit(benchmark::kMillisecond);

// The whole walk over a user data folder whose Local State lists that many profiles, of
// which none has a folder: each profile costs the look for its two files.
void BM_ChromiumExtensionsOverLocalState(benchmark::State& state) {
  char folder[] = "/tmp/tab-bridge-bench.XXXXXX";
  if (!mkdtemp(folder)) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  std::ofstream(std::string(folder) + "/Local State") << localState(state.range(0));
  for (auto _ : state) {
    std::vector<ProfileExtensions> found = chromiumExtensions(folder, "com.orvex.tab_bridge");
    benchmark::DoNotOptimize(found.data());
  }
  std::filesystem::remove_all(folder);
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ChromiumExtensionsOverLocalState)
    ->RangeMultiplier(4)
    ->Range(1 << 10, 1 << 18)
    ->Complexity()
    ->Unit(benchmark::kMillisecond);

}  // namespace
