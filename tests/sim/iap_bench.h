// A small bench that calls the simulated IAP ROM the way a flash driver does:
// command block and return stub in RAM, cpsr (ARM7) before SP and LR, R0, R1,
// a breakpoint on the stub, the run, the result words.
#pragma once

#include <array>
#include <string>

#include "sim_target.h"

namespace sim_test {

struct IapResult {
  bool ran = false;       // the run stopped at the stub
  std::string error;      // the run's error when it did not
  std::array<uint32_t, 3> words{};
};

class IapBench {
 public:
  explicit IapBench(const char* part, const sim::TargetOptions& options = {});

  // The RAM base of the work area the driver uses for this family.
  uint32_t work() const { return work_; }
  IapResult call(std::array<uint32_t, 5> command);
  // Loads bytes into RAM as a host download does.
  void load(uint32_t address, const std::vector<uint8_t>& bytes) { target.load_ram(address, bytes.data(), static_cast<uint32_t>(bytes.size())); }
  uint32_t flash_word(uint32_t address) const;
  uint32_t clock_khz() const { return target.cclk_hz() / 1000; }

  sim::VirtualClock clock;
  sim::Target target;

 private:
  uint32_t work_;
};

}  // namespace sim_test
