// TabBridge::forProfile on commands of the shape the host application writes: a
// "maxByPid" for a few hundred host processes and a body of nested members.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "bridge/tab_bridge.h"

namespace {

using tabbridge::TabBridge;

constexpr std::int32_t kFirstPid = 40000;
constexpr std::int32_t kOurPid = kFirstPid + 137;

// A command of about `size` bytes: as many pids as a quarter of it holds (at most
// 300), then windows of tabs with nested members until the size is reached.
std::string makeCommand(std::size_t size) {
  std::string out = R"({"type":"limits","sent":1734360000123.25,"max":99,"maxByPid":{)";
  const std::size_t pids = std::min<std::size_t>(300, size / 4 / 14 + 1);
  for (std::size_t i = 0; i < pids; ++i) {
    if (i > 0) out += ',';
    out += '"' + std::to_string(kFirstPid + static_cast<std::int32_t>(i)) + "\":" +
           std::to_string((i * 7) % 50);
  }
  out += R"(},"windows":[)";
  for (std::size_t w = 0; out.size() + 3 < size; ++w) {
    if (w > 0) out += ',';
    out += R"({"id":)" + std::to_string(w) + R"(,"focused":)" + (w == 0 ? "true" : "false") +
           R"(,"tabs":[)";
    for (std::size_t t = 0; t < 40 && out.size() + 3 < size; ++t) {
      if (t > 0) out += ',';
      const std::string id = std::to_string(w * 100 + t);
      out += R"({"id":)" + id + R"(,"url":"https://example.org/articles/)" + id +
             R"(?ref=feed\u0026lang=en","title":"Article \")" + id +
             R"(\" \u2014 Caf\u00e9 notes","pinned":false,"audible":null,"lastAccessed":1734359990.5,)"
             R"("group":{"id":-1,"color":"grey","collapsed":false,"path":["news","tech",)" + id +
             R"(]},"zoom":1.25})";
    }
    out += "]}";
  }
  out += "]}";
  return out;
}

void BM_ForProfile(benchmark::State& state) {
  const std::string command = makeCommand(static_cast<std::size_t>(state.range(0)));
  if (TabBridge::forProfile(command, kOurPid) == command) {
    state.SkipWithError("the command was not rewritten");
    return;
  }
  for (auto _ : state) {
    std::string rewritten = TabBridge::forProfile(command, kOurPid);
    benchmark::DoNotOptimize(rewritten.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(command.size()));
  state.counters["command_bytes"] = static_cast<double>(command.size());
}
BENCHMARK(BM_ForProfile)->Arg(1 << 10)->Arg(100 << 10)->Arg(20 << 20)->Unit(benchmark::kMicrosecond);

// The path that most commands take in practice is the rewrite; this one is the
// pass-through, where the command is parsed and handed back as it came.
void BM_ForProfileUnchanged(benchmark::State& state) {
  std::string command = makeCommand(static_cast<std::size_t>(state.range(0)));
  command.replace(command.find("maxByPid"), 8, "maxByPiD");
  for (auto _ : state) {
    std::string same = TabBridge::forProfile(command, kOurPid);
    benchmark::DoNotOptimize(same.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(command.size()));
}
BENCHMARK(BM_ForProfileUnchanged)->Arg(1 << 10)->Arg(20 << 20)->Unit(benchmark::kMicrosecond);

}  // namespace
