// flash_crc32 against zlib's crc32 over 64 MiB, in one run; prints the time
// ratio (the goal: within 2x of zlib).
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "services/flash/flash_crc.h"

namespace {

// 64 << 20 is 67,108,864 bytes, which fits the signed 32-bit type.
constexpr int32_t kBytes = 64 << 20;

// Built on the first call and kept until exit. The fixed seed gives the same bytes in each run,
// and main calls this before the benchmarks start, so filling the buffer is never timed.
const std::vector<uint8_t>& data() {
  static const std::vector<uint8_t> bytes = [] {
    std::vector<uint8_t> b(kBytes);
    std::mt19937 rng(64);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    return b;
  }();
  return bytes;
}

void BM_flash_crc32(benchmark::State& state) {
  const auto& d = data();
  for (auto _ : state) benchmark::DoNotOptimize(flash_crc32(d.data(), kBytes));
  state.SetBytesProcessed(state.iterations() * int64_t{kBytes});
}
BENCHMARK(BM_flash_crc32)->Unit(benchmark::kMillisecond);

void BM_zlib_crc32(benchmark::State& state) {
  const auto& d = data();
  for (auto _ : state) benchmark::DoNotOptimize(crc32(0, d.data(), kBytes));
  state.SetBytesProcessed(state.iterations() * int64_t{kBytes});
}
BENCHMARK(BM_zlib_crc32)->Unit(benchmark::kMillisecond);

// Keeps each benchmark's time per iteration beside the usual console output.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // Both benchmarks report in milliseconds, so the unit cancels out in the ratio. A later run of
    // the same name replaces the earlier figure.
    for (const Run& run : runs) seconds[run.benchmark_name()] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> seconds;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // A ratio means something only when both functions compute the same checksum, so a mismatch ends
  // the program before anything is timed.
  if (flash_crc32(data().data(), kBytes) != crc32(0, data().data(), kBytes)) {
    std::fprintf(stderr, "flash_crc32 and zlib disagree\n");
    return 1;
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // A benchmark left out by a command-line filter reads as 0 here, and the test on zlib then
  // avoids dividing by it. Times of 30 ms and 20 ms print 1.50.
  const double ours = reporter.seconds["BM_flash_crc32"];
  const double zlib = reporter.seconds["BM_zlib_crc32"];
  if (zlib > 0) std::printf("flash_crc32 / zlib crc32 time: %.2f (goal: at most 2)\n", ours / zlib);
  benchmark::Shutdown();
  return 0;
}
