// The frame decoder, fed from memory so that only its own work is timed.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "channel/frame.h"

namespace {

// The reserve is the exact total of all frames, length fields included, so appending never has to
// reallocate the stream.
std::string makeStream(std::size_t body, std::size_t frames) {
  std::string stream;
  stream.reserve(frames * (body + tabbridge::kLengthFieldSize));
  const std::string payload(body, 'x');
  for (std::size_t i = 0; i < frames; ++i) {
    const auto field = tabbridge::encodeFrameLength(static_cast<std::uint32_t>(body));
    stream.append(field.data(), field.size());
    stream += payload;
  }
  return stream;
}

void BM_PumpFrames(benchmark::State& state) {
  const std::size_t body = static_cast<std::size_t>(state.range(0));
  // Each pass decodes about 64 MiB whatever the body size: 16 bytes give 67108864 / 20 = 3355443
  // frames, 1048575 bytes give 63. The lower bound of 1 keeps a body larger than that from leaving
  // an empty stream.
  const std::size_t frames = std::max<std::size_t>(1, (64u << 20) / (body + 4));
  const std::string stream = makeStream(body, frames);
  std::size_t stored = 0;
  for (auto _ : state) {
    std::size_t at = 0;
    // Once the stream is used up, n becomes 0 and the reader returns 0, which stands for the end
    // of the input.
    auto read = [&](char* dst, std::size_t n) {
      n = std::min(n, stream.size() - at);
      std::memcpy(dst, stream.data() + at, n);
      at += n;
      return n;
    };
    tabbridge::pumpFrames(read, [&](std::string_view b) {
      benchmark::DoNotOptimize(b.data());
      ++stored;
    });
  }
  // The count runs on across iterations, so it is compared with the frames of all passes together.
  if (stored != frames * state.iterations()) state.SkipWithError("frames lost");
  state.SetItemsProcessed(static_cast<std::int64_t>(stored));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_PumpFrames)->Arg(16)->Arg(1024)->Arg(1048575)->Unit(benchmark::kMillisecond);

}  // namespace
