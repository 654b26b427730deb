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

}  // namespace

void run_agent(uint64_t ti, const void* image, AgentRunDescriptor* descriptor,
               uint8_t instruction_bits, const AgentRegister* registers,
               const char* flash_address_register, FlashDriverEinfoBuf* error) {
  const uint64_t start = descriptor->use_given_start ? descriptor->start_addr
                                                     : fd_get_agent_start_addr(ti);
  int32_t cpu_class = kCpuClassUnknown;
  int32_t variant = kCpuVariantNone;
  flash_classify_cpu(ti, &cpu_class, &variant);
  if (instruction_bits == 0) {
    if (error != nullptr) {
      set_error(error, 4, "Assertion failure: instruction_bits == 0 in run_agent");
    }
    return;
  }
  FirstError first(error);

  // The image goes as instruction units, which the host stores in the
  // target's byte order.
  const uint32_t size = descriptor->agent_size;
  if (instruction_bits == 16) {
    std::vector<uint16_t> units(size / 2);
    std::memcpy(units.data(), image, units.size() * sizeof(uint16_t));
    fd_target_writearray16(ti, start, units.data(), static_cast<int32_t>(units.size()), true, true,
                           first.next());
  } else {
    std::vector<uint32_t> units(size / 4);
    std::memcpy(units.data(), image, units.size() * sizeof(uint32_t));
    fd_target_writearray32(ti, start, units.data(), static_cast<int32_t>(units.size()), true, true,
                           first.next());
  }
  if (first.failed()) return;

  const uint64_t finish = start + size - instruction_bits / 8;
  const int32_t bp = fd_target_set_bp(ti, finish, instruction_bits, first.next());
  if (first.failed()) return;

  // Supervisor mode in Thumb state for the run; the old CPSR comes back after.
  const bool adjust_cpsr = arm_keeps_cpsr(cpu_class, variant);
  bool cpsr_changed = false;
  uint64_t saved_cpsr = 0;
  auto restore_cpsr = [&] {
    if (cpsr_changed) fd_target_regwrite(ti, "CPSR", saved_cpsr, false, nullptr);
  };
  bool ready = true;
  if (adjust_cpsr) {
    saved_cpsr = fd_target_regread(ti, "CPSR", first.next());
    if (first.failed()) {
      ready = false;
    } else {
      cpsr_changed = true;
      const uint64_t thumb_svc = (static_cast<uint32_t>(saved_cpsr) & ~0x1Fu) | 0x33u;
      fd_target_regwrite(ti, "CPSR", thumb_svc, false, first.next());
      ready = !first.failed();
    }
  }
  for (int32_t i = 0; ready && registers != nullptr && i < AGENT_REGISTER_MAX; ++i) {
    const AgentRegister& reg = registers[i];
    if (reg.name[0] == '\0') break;
    char name[sizeof reg.name + 1];
    std::memcpy(name, reg.name, sizeof reg.name);
    name[sizeof reg.name] = '\0';
    fd_target_regwrite(ti, name, reg.value, reg.is_addr != 0, first.next());
    ready = !first.failed();
  }

  if (ready) {
    if (!descriptor->use_given_start) {
      descriptor->start_addr = start;
      descriptor->finish_addr = finish;
    }
    if (descriptor->timeout_ms == 0) descriptor->timeout_ms = kDefaultTimeoutMs;
    if (cpu_class == kCpuClassBlackfin) {
      fd_target_regwrite(ti, "P5", descriptor->start_addr, true, first.next());
      ready = !first.failed();
    }
    if (ready && sets_epsr(variant)) {
      fd_target_regwrite(ti, "EPSR", 0x1000000, false, first.next());
      ready = !first.failed();
    }
  }
  if (!ready) {
    fd_target_clear_bp(ti, bp);
    restore_cpsr();
    return;
  }

  // On a Cortex-M core the agent runs from RAM, but the application's
  // exceptions would still take the core into its handlers.
  const bool may_be_cortex_m =
      cpu_class == kCpuClassArm && (sets_epsr(variant) || variant == kCpuVariantArmNoCpsr ||
                                    variant == kCpuVariantNone);
  flash_run_exceptions_held(ti, may_be_cortex_m ? flash_nvic_enable_words(ti) : 0, descriptor,
                            first.next());
  const bool run_failed = first.failed();
  restore_cpsr();
  fd_target_clear_bp(ti, bp);
  if (run_failed) return;

  const uint64_t pc = fd_target_regread(ti, "pc", first.next());
  const bool pc_failed = first.failed();
  const uint32_t pc32 = static_cast<uint32_t>(pc);
  const uint32_t finish32 = static_cast<uint32_t>(finish);
  bool finished = pc32 == finish32;
  // These cores may stop a few bytes past the breakpoint.
  if (variant == kCpuVariantCortexM3 && pc32 >= 0x20000000u && pc32 >= finish32 &&
      pc32 - finish32 < 16) {
    finished = true;
  }
  if (error != nullptr && !pc_failed && !first.any() && !finished) {
    if (pc32 < static_cast<uint32_t>(descriptor->start_addr) || pc32 >= finish32) {
      set_error(error, -1, "The target agent encountered a hardware exception");
    } else if (flash_address_register != nullptr) {
      const uint64_t address = fd_target_regread(ti, flash_address_register, nullptr);
      error->id = -1;
      std::snprintf(error->str, sizeof error->str, "The target agent stalled at flash address 0x%.8x",
                    static_cast<unsigned>(static_cast<uint32_t>(address)));
    } else {
      set_error(error, -1, "The target agent stalled");
    }
  }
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
