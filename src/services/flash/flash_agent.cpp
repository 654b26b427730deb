#include "services/flash/flash_agent.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "services/flash/flash_cpu.h"
#include "services/flash/flash_exception_hold.h"

namespace {

constexpr uint32_t kDefaultTimeoutMs = 20000;

// The ARM cores that take their Thumb state through EPSR.
bool sets_epsr(int32_t variant) {
  return variant == kCpuVariantCortexM3 || variant == kCpuVariantCortexM4;
}

// ARM cores whose CPSR the run adjusts: all but those taking EPSR and those
// with neither.
bool arm_keeps_cpsr(int32_t cpu_class, int32_t variant) {
  return cpu_class == kCpuClassArm && !sets_epsr(variant) && variant != kCpuVariantArmNoCpsr;
}

void set_error(FlashDriverEinfoBuf* error, int32_t id, const char* text) {
  error->id = id;
  std::snprintf(error->str, sizeof error->str, "%s", text);
}

// Every flat call rewrites the error record it is given, so each call gets
// a record of its own and the first failure is kept in the caller's.
class FirstError {
 public:
  explicit FirstError(FlashDriverEinfoBuf* error) : error_(error) {}
  // The record for the next call: null when the caller passed none.
  FlashDriverEinfoBuf* next() { return error_ != nullptr ? &step_ : nullptr; }
  // After the call: true when it failed; the first failure is kept.
  bool failed() {
    if (error_ == nullptr || step_.id == 0) return false;
    if (error_->id == 0) *error_ = step_;
    return true;
  }
  bool any() const { return error_ != nullptr && error_->id != 0; }

 private:
  FlashDriverEinfoBuf* error_;
  FlashDriverEinfoBuf step_{};
};

// One run's facts and what it changed, from step to step.
struct AgentRun {
  uint64_t ti = 0;
  int32_t cpu_class = kCpuClassUnknown;
  int32_t variant = kCpuVariantNone;
  uint32_t nvic_words = 0;  // of the exception hold, 0 for no hold
  uint64_t start = 0;
  uint64_t finish = 0;  // the agent's last instruction, where its breakpoint sits
  int32_t bp = 0;
  bool cpsr_changed = false;
  uint64_t saved_cpsr = 0;
};

// The image goes as instruction units, which the host stores in the
// target's byte order.
bool load_image(const AgentRun& run, const void* image, uint32_t size, uint8_t instruction_bits,
                FirstError* first) {
  if (instruction_bits == 16) {
    std::vector<uint16_t> units(size / 2);
    std::memcpy(units.data(), image, units.size() * sizeof(uint16_t));
    fd_target_writearray16(run.ti, run.start, units.data(), static_cast<int32_t>(units.size()),
                           true, true, first->next());
  } else {
    std::vector<uint32_t> units(size / 4);
    std::memcpy(units.data(), image, units.size() * sizeof(uint32_t));
    fd_target_writearray32(run.ti, run.start, units.data(), static_cast<int32_t>(units.size()),
                           true, true, first->next());
  }
  return !first->failed();
}

// Supervisor mode in Thumb state for the run, where the core has a CPSR to
// adjust; restore_cpsr puts the old one back.
bool enter_thumb_supervisor(AgentRun* run, FirstError* first) {
  if (!arm_keeps_cpsr(run->cpu_class, run->variant)) return true;
  run->saved_cpsr = fd_target_regread(run->ti, "CPSR", first->next());
  if (first->failed()) return false;
  run->cpsr_changed = true;
  const uint64_t thumb_svc = (static_cast<uint32_t>(run->saved_cpsr) & ~0x1Fu) | 0x33u;
  fd_target_regwrite(run->ti, "CPSR", thumb_svc, false, first->next());
  return !first->failed();
}

void restore_cpsr(const AgentRun& run) {
  if (run.cpsr_changed) fd_target_regwrite(run.ti, "CPSR", run.saved_cpsr, false, nullptr);
}

// The caller's registers, at most AGENT_REGISTER_MAX, up to the first empty
// name.
bool write_registers(uint64_t ti, const AgentRegister* registers, FirstError* first) {
  for (int32_t i = 0; registers != nullptr && i < AGENT_REGISTER_MAX; ++i) {
    const AgentRegister& reg = registers[i];
    if (reg.name[0] == '\0') break;
    char name[sizeof reg.name + 1];
    std::memcpy(name, reg.name, sizeof reg.name);
    name[sizeof reg.name] = '\0';
    fd_target_regwrite(ti, name, reg.value, reg.is_addr != 0, first->next());
    if (first->failed()) return false;
  }
  return true;
}

// The descriptor as the host runs it, and the registers the core needs to
// start in the agent.
bool set_up_start(const AgentRun& run, AgentRunDescriptor* descriptor, FirstError* first) {
  if (!descriptor->use_given_start) {
    descriptor->start_addr = run.start;
    descriptor->finish_addr = run.finish;
  }
  if (descriptor->timeout_ms == 0) descriptor->timeout_ms = kDefaultTimeoutMs;
  if (run.cpu_class == kCpuClassBlackfin) {
    fd_target_regwrite(run.ti, "P5", descriptor->start_addr, true, first->next());
    if (first->failed()) return false;
  }
  if (sets_epsr(run.variant)) {
    fd_target_regwrite(run.ti, "EPSR", 0x1000000, false, first->next());
    if (first->failed()) return false;
  }
  return true;
}

bool agent_finished(const AgentRun& run, uint32_t pc32) {
  const uint32_t finish32 = static_cast<uint32_t>(run.finish);
  if (pc32 == finish32) return true;
  // These cores may stop a few bytes past the breakpoint.
  return run.variant == kCpuVariantCortexM3 && pc32 >= 0x20000000u && pc32 >= finish32 &&
         pc32 - finish32 < 16;
}

// After the run: an agent that did not finish stalled inside itself or left
// it through an exception. Judged only with an error record that holds no
// failure yet.
void judge_stop(const AgentRun& run, const AgentRunDescriptor& descriptor,
                const char* flash_address_register, FlashDriverEinfoBuf* error,
                FirstError* first) {
  const uint64_t pc = fd_target_regread(run.ti, "pc", first->next());
  const bool pc_failed = first->failed();
  const uint32_t pc32 = static_cast<uint32_t>(pc);
  if (error == nullptr || pc_failed || first->any() || agent_finished(run, pc32)) return;
  if (pc32 < static_cast<uint32_t>(descriptor.start_addr) ||
      pc32 >= static_cast<uint32_t>(run.finish)) {
    set_error(error, -1, "The target agent encountered a hardware exception");
  } else if (flash_address_register != nullptr) {
    const uint64_t address = fd_target_regread(run.ti, flash_address_register, nullptr);
    error->id = -1;
    std::snprintf(error->str, sizeof error->str, "The target agent stalled at flash address 0x%.8x",
                  static_cast<unsigned>(static_cast<uint32_t>(address)));
  } else {
    set_error(error, -1, "The target agent stalled");
  }
}

}  // namespace

void run_agent(uint64_t ti, const void* image, AgentRunDescriptor* descriptor,
               uint8_t instruction_bits, const AgentRegister* registers,
               const char* flash_address_register, FlashDriverEinfoBuf* error) {
  AgentRun run;
  run.ti = ti;
  run.start = descriptor->use_given_start ? descriptor->start_addr : fd_get_agent_start_addr(ti);
  FlashCpuCore core;
  FlashDriverEinfoBuf classification = {};
  const bool classified = flash_classify_core(ti, &core, &classification);
  run.cpu_class = core.cpuClass;
  run.variant = core.cpuVariant;
  run.nvic_words = flash_nvic_enable_words(core);
  if (instruction_bits == 0) {
    if (error != nullptr) {
      set_error(error, 4, "Assertion failure: instruction_bits == 0 in run_agent");
    }
    return;
  }
  // The status handling and the exception hold depend on the core: without
  // it nothing may run, with an error record or without.
  if (!classified) {
    if (error != nullptr) *error = classification;
    return;
  }
  FirstError first(error);

  if (!load_image(run, image, descriptor->agent_size, instruction_bits, &first)) return;
  run.finish = run.start + descriptor->agent_size - instruction_bits / 8;
  run.bp = fd_target_set_bp(ti, run.finish, instruction_bits, first.next());
  if (first.failed()) return;

  if (!enter_thumb_supervisor(&run, &first) || !write_registers(ti, registers, &first) ||
      !set_up_start(run, descriptor, &first)) {
    fd_target_clear_bp(ti, run.bp);
    restore_cpsr(run);
    return;
  }

  // On a Cortex-M core the agent runs from RAM, but the application's
  // exceptions would still take the core into its handlers.
  flash_run_exceptions_held(ti, run.nvic_words, descriptor, first.next());
  const bool run_failed = first.failed();
  restore_cpsr(run);
  fd_target_clear_bp(ti, run.bp);
  if (run_failed) return;

  judge_stop(run, *descriptor, flash_address_register, error, &first);
  if (first.any()) flash_dump_fault_registers(ti);
}

void flash_dump_fault_registers(uint64_t ti) {
  static const char* const kPowerPc[] = {"msr",   "esr",  "srr0", "srr1", "csrr0", "csrr1",
                                         "ivpr",  "dear", "dbsr", "tsr",  "mcsr",  "mcar",
                                         nullptr};
  static const char* const kArm[] = {
      "sctlr", "cpsr", "spsr_fiq", "spsr_svc", "spsr_abt", "spsr_irq", "spsr_und", "dfsr",
      "dfar",  "ifsr", "ifar",     "dfsr",     "dfar",     "adfsr",    "aifsr",    "control",
      "ipsr",  "epsr", "cfsr",     "mmfsr",    "mmar",     "bfsr",     "bfar",     "ufsr",
      "hfsr",  "afsr", "vtor",     "rcm_srs0", "rcm_srs1", nullptr};
  int32_t cpu_class = kCpuClassUnknown;
  int32_t variant = kCpuVariantNone;
  flash_classify_cpu(ti, &cpu_class, &variant);
  const char* const* names = nullptr;
  if (cpu_class == kCpuClassPowerPc || cpu_class == kCpuClassPowerPcVle) names = kPowerPc;
  if (cpu_class == kCpuClassArm) names = kArm;
  for (; names != nullptr && *names != nullptr; ++names) fd_target_regread(ti, *names, nullptr);
}
