// The formatting engine (gen_snprintf) against glibc's snprintf on the same
// formats, in one run: integers with widths and flags, texts with width and
// precision, 64-bit integers. Prints the time ratio of each family (the goal:
// at most 1, the engine no slower than glibc). On a shared machine the runs
// are repeated in random order and the best time of each is compared, which
// is what the load disturbs least.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "shared/gen_format.h"

namespace {

// gen_snprintf and snprintf share this signature.
using Printer = int (*)(char*, size_t, const char*, ...);

// One family of conversions: the format in the engine's dialect, the same in
// glibc's (they differ where the engine has its own spelling, such as I64),
// and the call that passes the family's arguments.
struct Family {
  const char* name;
  const char* ours;
  const char* glibc;
  int (*call)(Printer print, char* buffer, size_t size, const char* format);
};

// Several values per family, so that short and long digit strings both count.
const Family kFamilies[] = {
    {"int", "%d %u %x|%5d|%-6u|%08x|%+d|%#X|%.3d", "%d %u %x|%5d|%-6u|%08x|%+d|%#X|%.3d",
     [](Printer print, char* buffer, size_t size, const char* format) {
       return print(buffer, size, format, -1234567, 42u, 0xbeefu, 7, 65535u, 0x1a2bu, 99, 0xabcdefu, 5);
     }},
    {"text", "%s %s|%12s|%-10s|%.4s|%8.3s|%-6.2s", "%s %s|%12s|%-10s|%.4s|%8.3s|%-6.2s",
     [](Printer print, char* buffer, size_t size, const char* format) {
       return print(buffer, size, format, "flash", "sector 12 erased", "bank", "LPC2148", "programming",
                    "verify", "ok");
     }},
    {"int64", "%lld %I64d %llx|%20lld|%-18llu|%016I64x|%llX",
     "%lld %lld %llx|%20lld|%-18llu|%016llx|%llX",
     [](Printer print, char* buffer, size_t size, const char* format) {
       return print(buffer, size, format, INT64_C(-9000000000000000001), INT64_C(1311768467463790320),
                    UINT64_C(0xfedcba9876543210), INT64_C(-42), UINT64_C(18446744073709551615),
                    UINT64_C(0x7f0000001234), UINT64_C(0xABCDEF));
     }},
};

void run_family(benchmark::State& state, const Family* family, bool ours) {
  char buffer[256];
  const Printer print = ours ? static_cast<Printer>(gen_snprintf) : static_cast<Printer>(std::snprintf);
  const char* format = ours ? family->ours : family->glibc;
  for (auto _ : state) {
    benchmark::DoNotOptimize(family->call(print, buffer, sizeof buffer, format));
    benchmark::ClobberMemory();
  }
}

std::string bench_name(const Family& family, bool ours) {
  return std::string(ours ? "BM_gen_snprintf/" : "BM_glibc_snprintf/") + family.name;
}

// Short runs, many of them: the best of them is what is compared.
constexpr int kRepetitions = 15;
constexpr double kSecondsPerRun = 0.05;

double minimum(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

// Keeps each benchmark's best CPU time per iteration (time spent waiting for
// the processor does not count) beside the usual console output, without
// colour codes so that the output reads the same in a log.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(OO_None) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "min") {
        seconds[run.run_name.function_name] = run.GetAdjustedCPUTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> seconds;
};

// Both formatters must produce the same text before their times mean anything.
bool outputs_agree() {
  bool agree = true;
  for (const Family& family : kFamilies) {
    char ours[256];
    char glibc[256];
    const int n_ours = family.call(gen_snprintf, ours, sizeof ours, family.ours);
    const int n_glibc = family.call(std::snprintf, glibc, sizeof glibc, family.glibc);
    if (n_ours != n_glibc || std::strcmp(ours, glibc) != 0) {
      std::fprintf(stderr, "%s: engine [%s] (%d) and glibc [%s] (%d) disagree\n", family.name, ours,
                   n_ours, glibc, n_glibc);
      agree = false;
    }
  }
  return agree;
}

}  // namespace

int main(int argc, char** argv) {
  // Repetitions in random order, unless the command line says otherwise, so
  // that a burst of load falls on both formatters alike.
  std::vector<char*> arguments(argv, argv + argc);
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  arguments.insert(arguments.begin() + (argc > 0 ? 1 : 0), interleave);
  int count = static_cast<int>(arguments.size());
  benchmark::Initialize(&count, arguments.data());
  if (!outputs_agree()) return 1;
  for (const Family& family : kFamilies) {
    for (const bool ours : {true, false}) {
      benchmark::RegisterBenchmark(bench_name(family, ours).c_str(), run_family, &family, ours)
          ->Repetitions(kRepetitions)
          ->MinTime(kSecondsPerRun)
          ->ComputeStatistics("min", minimum)
          ->DisplayAggregatesOnly(true);
    }
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const Family& family : kFamilies) {
    const auto ours = reporter.seconds.find(bench_name(family, true));
    const auto glibc = reporter.seconds.find(bench_name(family, false));
    if (ours != reporter.seconds.end() && glibc != reporter.seconds.end() && glibc->second > 0) {
      std::printf("%-6s gen_snprintf / glibc snprintf best CPU time: %.2f (goal: at most 1)\n", family.name,
                  ours->second / glibc->second);
    }
  }
  benchmark::Shutdown();
  return 0;
}
