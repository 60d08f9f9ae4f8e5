// The identity operations run once per start-up; these figures say what they add to it.
#include <benchmark/benchmark.h>

#include <optional>
#include <string>
#include <vector>

#include "bridge/tab_bridge.h"

namespace {

using tabbridge::TabBridge;

// The first path ends the search at its only bundle, the second has none and is scanned to its
// end, and the third has non-ASCII text and a nested bundle that is never reached.
const std::vector<std::string> kExecutables = {
    "/Applications/Orvex Browser.app/Contents/MacOS/Orvex Browser",
    "/usr/lib/chromium/chromium",
    "/Users/m\xc3\xa9lanie/Applications/Navigateur B\xc3\xaata.app/Contents/Frameworks/"
    "Helper.app/Contents/MacOS/Helper",
};

void BM_AppName(benchmark::State& state) {
  const std::string& path = kExecutables[static_cast<std::size_t>(state.range(0))];
  for (auto _ : state) {
    std::optional<std::string> name = TabBridge::appName(path);
    benchmark::DoNotOptimize(name);
  }
  state.SetLabel(path.substr(0, 40));
}
// The range indexes the list without a bounds check, so its upper end must stay below the number
// of paths.
BENCHMARK(BM_AppName)->DenseRange(0, 2);

void BM_Dir(benchmark::State& state) {
  // The absent id returns its folder name at once; the others are decoded, split into clusters and
  // compared with the default identifier.
  const std::vector<std::optional<std::string>> ids = {
      std::nullopt, std::string(tabbridge::defaultBundleId), "com.orvex.app.beta",
      "org.example.other"};
  const std::optional<std::string>& id = ids[static_cast<std::size_t>(state.range(0))];
  for (auto _ : state) {
    std::string dir = TabBridge::dir(id, "/Users/someone");
    benchmark::DoNotOptimize(dir.data());
  }
  state.SetLabel(id ? *id : "(absent)");
}
BENCHMARK(BM_Dir)->DenseRange(0, 3);

}  // namespace
