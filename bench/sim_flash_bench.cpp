// Flashes the whole user flash of a simulated LPC2148 (500 KiB of its 512 KiB;
// the boot block takes the rest) through the loaded module and prints the
// module's CPU time over the modelled target time, and the messages exchanged
// per KiB programmed. The goal is a ratio below 0.01: the module must cost
// far less than the part itself takes.
#include <cstdio>

#include "sim_job.h"

int main(int argc, char** argv) {
  const char* part = argc > 1 ? argv[1] : "LPC2148";
  const sim::PartSpec* spec = sim::find_part(part);
  if (spec == nullptr) {
    std::fprintf(stderr, "unknown part %s\n", part);
    return 2;
  }
  sim::WallClock clock;
  sim::Target target(*spec, clock);
  sim::SimHost host(target);
  sim::JobOptions options;
  options.modulePath = LPC2K_SIM_MODULE;
  options.dbDir = LPC2K_SIM_DATA_DIR;
  options.image.resize(sim::flash_bytes(*spec));
  uint32_t x = 1;
  for (uint8_t& b : options.image) b = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 16);
  const sim::JobResult r = sim::run_flash_job(options, host, sim::JobEvents());
  if (!r.ok) {
    std::fprintf(stderr, "failed while %s: %s\n", r.failedStep.c_str(), r.message.c_str());
    return 1;
  }
  const double kib = static_cast<double>(r.bytesProgrammed) / 1024.0;
  std::printf("%s: %.0f KiB programmed in %.3f s of modelled target time\n", part, kib, r.targetSeconds);
  std::printf("module CPU time %.4f s, ratio %.5f (goal below 0.01)\n", r.moduleCpuSeconds,
              r.moduleCpuSeconds / r.targetSeconds);
  std::printf("%lld messages, %.1f per KiB programmed\n", static_cast<long long>(r.messages),
              static_cast<double>(r.messages) / kib);
  return 0;
}
