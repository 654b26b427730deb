// Code agents on the simulated target: an AgentRunner that runs the code the
// driver placed in target RAM on the CPU emulator, from a copy of the
// target's flash, RAM and core registers, and puts back what the code
// changed. The code runs from the request's start until it reaches one of
// the target's breakpoints; ARM7 parts run on a classic ARM core (Thumb
// state from CPSR), the Cortex-M parts on an M-class core. A run's time-out becomes a budget of
// 1000 instructions per millisecond of target time; a fault leaves the pc at
// CpuEmulator::kFaultPc, outside any agent, and so does an exception of the
// application that the core would take at once (its handler is not run).
//
//   sim::EmulatorAgentRunner runner(host);  // installs itself, offers agent RAM
#pragma once

#include <string>

#include "cpu_emulator.h"
#include "sim_host.h"
#include "sim_target.h"

namespace sim {

class EmulatorAgentRunner : public AgentRunner {
 public:
  static constexpr uint64_t kInstructionsPerMs = 1000;
  // Agent RAM offered on parts whose main RAM has room beside the buffers.
  static constexpr uint32_t kAgentAreaBytes = 0x800;

  // Installs itself as the host's target's runner and offers agents RAM
  // (get_target_ram_bytes) where the main RAM block has room for it.
  explicit EmulatorAgentRunner(SimHost& host);
  ~EmulatorAgentRunner() override;

  bool run(Target& target, const RunRequest& request, std::string* error) override;
  // How the last run ended, and how many runs there were.
  const CpuEmulator::RunResult& last_run() const { return last_; }
  int runs() const { return runs_; }

 private:
  SimHost& host_;
  CpuEmulator::RunResult last_{};
  int runs_ = 0;
};

}  // namespace sim
