#include "cpu_emulator_agent.h"

#include <vector>

namespace sim {

namespace {

const char* const kCoreRegisters[] = {"r0", "r1", "r2",  "r3",  "r4", "r5", "r6", "r7",
                                      "r8", "r9", "r10", "r11", "r12", "sp", "lr"};

}  // namespace

EmulatorAgentRunner::EmulatorAgentRunner(SimHost& host) : host_(host) {
  Target& target = host_.target();
  target.set_agent_runner(this);
  const RamBlock& ram = target.main_ram();
  // The host's agent start is 0x400 into the main RAM, its buffers from
  // 0x400 + kAgentAreaBytes where the block is large.
  if (ram.bytes >= 16 * 1024) host_.set_agent_area(ram.base + 0x400, kAgentAreaBytes);
}

EmulatorAgentRunner::~EmulatorAgentRunner() {
  host_.target().set_agent_runner(nullptr);
  host_.set_agent_area(host_.target().main_ram().base + 0x400, 0);
}

bool EmulatorAgentRunner::run(Target& target, const RunRequest& request, std::string* error) {
  const bool arm7 = target.part().family == Family::kArm7;
  auto cpu = CpuEmulator::create(arm7 ? CpuEmulatorArch::arm_thumb : CpuEmulatorArch::cortex_m,
                                 false, error);
  if (cpu == nullptr) return false;

  // Flash from address 0 and every RAM block whose clock runs.
  const std::vector<uint8_t>& flash = target.flash();
  if (!cpu->map(0, flash.size()) || !cpu->write(0, flash.data(), flash.size())) {
    *error = "the emulator cannot map the flash";
    return false;
  }
  struct Copy {
    uint32_t base;
    std::vector<uint8_t> bytes;
  };
  std::vector<Copy> ram;
  for (const RamBlock& block : target.part().ram) {
    Copy copy{block.base, {}};
    std::string unused;
    if (!target.read_bytes(block.base, block.bytes, &copy.bytes, &unused)) continue;
    if (!cpu->map(block.base, block.bytes) ||
        !cpu->write(block.base, copy.bytes.data(), copy.bytes.size())) {
      *error = "the emulator cannot map RAM";
      return false;
    }
    ram.push_back(std::move(copy));
  }

  for (const char* name : kCoreRegisters) {
    uint64_t value = 0;
    if (!target.reg_read(name, &value, error) || !cpu->reg_write(name, value)) return false;
  }
  // The execution state: CPSR on ARM7, EPSR on the Cortex-M parts.
  const char* state = arm7 ? "CPSR" : "EPSR";
  uint64_t state_value = 0;
  if (!target.reg_read(state, &state_value, error) || !cpu->reg_write(state, state_value)) return false;

  ++runs_;
  // The application's handlers are not simulated: an exception the core
  // takes as soon as it runs ends the run as a fault would.
  if (target.exception_due()) {
    last_ = {CpuEmulator::Stop::fault, CpuEmulator::kFaultPc, "the application's exception was taken"};
    target.set_pc(static_cast<uint32_t>(last_.pc));
    return true;
  }
  const std::vector<uint32_t> bps = target.breakpoint_addresses();
  last_ = cpu->run(request.start, std::vector<uint64_t>(bps.begin(), bps.end()),
                   uint64_t{request.timeoutMs} * kInstructionsPerMs);
  if (last_.stop == CpuEmulator::Stop::budget_spent) {
    target.clock().add_modelled(int64_t{request.timeoutMs} * 1'000'000);
  }

  // What the code changed: its registers and RAM (the host's own loading, not
  // a driver write).
  for (int i = 0; i <= 12; ++i) {
    uint64_t value = 0;
    cpu->reg_read(kCoreRegisters[i], &value);
    if (!target.reg_write(kCoreRegisters[i], value, error)) return false;
  }
  for (Copy& copy : ram) {
    std::vector<uint8_t> after(copy.bytes.size());
    if (cpu->read(copy.base, after.data(), after.size()) && after != copy.bytes) {
      target.load_ram(copy.base, after.data(), static_cast<uint32_t>(after.size()));
    }
  }
  target.set_pc(static_cast<uint32_t>(last_.pc));
  return true;
}

}  // namespace sim
