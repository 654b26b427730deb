/*
 * Wraps one Unicorn engine as a target core whose memory and registers the caller sets up before
 * running code. An instance comes from create, which refuses byte orders the core lacks; then
 * memory is mapped before it is written or run, and registers are set by name. Names pass through
 * lower and register_of to reach a Unicorn register id, except the M-class epsr, which is held in
 * the object. A run reports its outcome and also leaves the fault state that later reads of the
 * program counter consult.
 */
#include "cpu_emulator.h"

#include <unicorn/unicorn.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string_view>

// Owns the Unicorn handle. The null check matters because create makes this object before opening
// the engine, so a failed open destroys it with no handle, while a failure after opening still
// closes it.
struct CpuEmulator::Engine {
  uc_engine* uc = nullptr;
  ~Engine() {
    if (uc != nullptr) uc_close(uc);
  }
};

namespace {

struct CoreChoice {
  uc_arch arch;
  int mode;
  int model;  // -1: Unicorn's default
  bool has_little;
  bool has_big;
};

CoreChoice core_of(CpuEmulatorArch arch) {
  switch (arch) {
    case CpuEmulatorArch::mips32:
      return {UC_ARCH_MIPS, UC_MODE_MIPS32, -1, true, true};
    case CpuEmulatorArch::powerpc:
      return {UC_ARCH_PPC, UC_MODE_PPC32, -1, false, true};
    case CpuEmulatorArch::coldfire:
      return {UC_ARCH_M68K, 0, UC_CPU_M68K_CFV4E, false, true};
    case CpuEmulatorArch::arm_thumb:
      // An ARMv5 core: big-endian there means code and data both big-endian.
      return {UC_ARCH_ARM, UC_MODE_ARM, UC_CPU_ARM_926, true, true};
    case CpuEmulatorArch::cortex_m:
      return {UC_ARCH_ARM, UC_MODE_THUMB | UC_MODE_MCLASS, UC_CPU_ARM_CORTEX_M3, true, false};
    case CpuEmulatorArch::a64:
      return {UC_ARCH_ARM64, UC_MODE_ARM, -1, true, false};
  }
  // Reached only for a value outside the enumeration. With both byte orders marked absent, create
  // turns it down whichever one is asked for.
  return {UC_ARCH_ARM, UC_MODE_ARM, -1, false, false};
}

std::string lower(const char* name) {
  std::string out;
  for (const char* p = name; *p != '\0'; ++p) {
    // The cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF, which a plain char can hold.
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
  }
  return out;
}

// "r12" with prefix "r": 12; -1 when name is not prefix and a number.
int numbered(std::string_view name, std::string_view prefix) {
  // A name that is just the prefix, such as "r", is refused here, so the loop below sees at least
  // one digit position.
  if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) return -1;
  int n = 0;
  for (char c : name.substr(prefix.size())) {
    // Testing n before it grows caps the result at 999 and rules out overflow: for "r1234" n is
    // 123 when the 4 arrives, and the name is refused.
    if (c < '0' || c > '9' || n > 99) return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

// The Unicorn register of a name, or -1. epsr is handled by the caller.
int register_of(CpuEmulatorArch arch, const std::string& name) {
  int n;
  switch (arch) {
    case CpuEmulatorArch::arm_thumb:
    case CpuEmulatorArch::cortex_m:
      if (name == "pc" || name == "r15") return UC_ARM_REG_PC;
      if (name == "sp" || name == "r13") return UC_ARM_REG_SP;
      if (name == "lr" || name == "r14") return UC_ARM_REG_LR;
      if (arch == CpuEmulatorArch::arm_thumb && name == "cpsr") return UC_ARM_REG_CPSR;
      if (arch == CpuEmulatorArch::cortex_m && name == "xpsr") return UC_ARM_REG_XPSR;
      n = numbered(name, "r");
      // r13 to r15 were matched by name above, so the numeric form ends at 12. Adding n relies on
      // Unicorn numbering these registers consecutively.
      return n >= 0 && n <= 12 ? UC_ARM_REG_R0 + n : -1;
    case CpuEmulatorArch::mips32:
      if (name == "pc") return UC_MIPS_REG_PC;
      n = numbered(name, "r");
      return n >= 0 && n <= 31 ? UC_MIPS_REG_0 + n : -1;
    case CpuEmulatorArch::powerpc:
      if (name == "pc") return UC_PPC_REG_PC;
      if (name == "msr") return UC_PPC_REG_MSR;
      n = numbered(name, "r");
      return n >= 0 && n <= 31 ? UC_PPC_REG_0 + n : -1;
    case CpuEmulatorArch::coldfire:
      if (name == "pc") return UC_M68K_REG_PC;
      if (name == "sr") return UC_M68K_REG_SR;
      if (name == "sp") return UC_M68K_REG_A7;
      if ((n = numbered(name, "d")) >= 0 && n <= 7) return UC_M68K_REG_D0 + n;
      n = numbered(name, "a");
      return n >= 0 && n <= 7 ? UC_M68K_REG_A0 + n : -1;
    case CpuEmulatorArch::a64:
      if (name == "pc") return UC_ARM64_REG_PC;
      if (name == "sp") return UC_ARM64_REG_SP;
      n = numbered(name, "r");
      if (n < 0) n = numbered(name, "x");
      // Unicorn's ids for X29 and X30 do not follow on from X28, so those two need their own cases
      // instead of the addition.
      if (n >= 0 && n <= 28) return UC_ARM64_REG_X0 + n;
      if (n == 29) return UC_ARM64_REG_X29;
      if (n == 30) return UC_ARM64_REG_X30;
      return -1;
  }
  return -1;
}

}  // namespace

CpuEmulator::CpuEmulator(CpuEmulatorArch arch, bool big_endian, std::unique_ptr<Engine> engine)
    : arch_(arch), big_endian_(big_endian), engine_(std::move(engine)) {}

// Defined here, where Engine is complete, because the unique_ptr must be able to delete it; in the
// header Engine is only declared.
CpuEmulator::~CpuEmulator() = default;

std::unique_ptr<CpuEmulator> CpuEmulator::create(CpuEmulatorArch arch, bool big_endian,
                                                 std::string* why) {
  const CoreChoice core = core_of(arch);
  if (big_endian ? !core.has_big : !core.has_little) {
    *why = big_endian ? "no big-endian form of this core" : "no little-endian form of this core";
    return nullptr;
  }
  auto engine = std::make_unique<Engine>();
  const int mode = core.mode | (big_endian ? UC_MODE_BIG_ENDIAN : 0);
  uc_err err = uc_open(core.arch, static_cast<uc_mode>(mode), &engine->uc);
  // The model has to be chosen straight after opening, before any call that makes Unicorn
  // initialise the core.
  if (err == UC_ERR_OK && core.model >= 0) err = uc_ctl_set_cpu_model(engine->uc, core.model);
  if (err != UC_ERR_OK) {
    *why = uc_strerror(err);
    return nullptr;
  }
  // The constructor is private, so make_unique cannot call it.
  return std::unique_ptr<CpuEmulator>(new CpuEmulator(arch, big_endian, std::move(engine)));
}

bool CpuEmulator::map(uint64_t address, uint64_t size) {
  const uint64_t begin = address & ~(kPageBytes - 1);
  // Rounds the end up, as the line above rounds the start down: address 0x1400 with size 0x800
  // gives 0x1000 to 0x2000, one page. Unicorn refuses to map a page twice, so a second block
  // sharing a page with an earlier one makes this return false.
  const uint64_t end = (address + size + kPageBytes - 1) & ~(kPageBytes - 1);
  return uc_mem_map(engine_->uc, begin, end - begin, UC_PROT_ALL) == UC_ERR_OK;
}

bool CpuEmulator::map_external(uint64_t address, uint64_t size, void* memory) {
  return uc_mem_map_ptr(engine_->uc, address, size, UC_PROT_ALL, memory) == UC_ERR_OK;
}

bool CpuEmulator::write(uint64_t address, const void* data, size_t size) {
  return uc_mem_write(engine_->uc, address, data, size) == UC_ERR_OK;
}

bool CpuEmulator::read(uint64_t address, void* data, size_t size) {
  return uc_mem_read(engine_->uc, address, data, size) == UC_ERR_OK;
}

bool CpuEmulator::write_unit(uint64_t address, uint64_t value, int bytes) {
  uint8_t raw[8];
  for (int i = 0; i < bytes; ++i) {
    const int shift = 8 * (big_endian_ ? bytes - 1 - i : i);
    raw[i] = static_cast<uint8_t>(value >> shift);
  }
  return bytes >= 1 && bytes <= 8 && write(address, raw, static_cast<size_t>(bytes));
}

bool CpuEmulator::read_unit(uint64_t address, int bytes, uint64_t* value) {
  uint8_t raw[8];
  if (bytes < 1 || bytes > 8 || !read(address, raw, static_cast<size_t>(bytes))) return false;
  *value = 0;
  for (int i = 0; i < bytes; ++i) {
    // The bytes 12 34 read as a two-byte unit use shifts 8 and 0 on a big-endian target, giving
    // 0x1234, and 0 and 8 on a little-endian one, giving 0x3412.
    const int shift = 8 * (big_endian_ ? bytes - 1 - i : i);
    *value |= uint64_t(raw[i]) << shift;
  }
  return true;
}

bool CpuEmulator::reg_write(const char* name, uint64_t value) {
  const std::string key = lower(name);
  if (arch_ == CpuEmulatorArch::cortex_m && key == "epsr") {
    epsr_ = static_cast<uint32_t>(value);
    return true;
  }
  const int reg = register_of(arch_, key);
  if (reg < 0) return false;
  if (arch_ == CpuEmulatorArch::a64) return uc_reg_write(engine_->uc, reg, &value) == UC_ERR_OK;
  // Registers of the 32-bit cores are exchanged through a 32-bit variable, so the upper half of
  // value is dropped.
  uint32_t narrow = static_cast<uint32_t>(value);
  return uc_reg_write(engine_->uc, reg, &narrow) == UC_ERR_OK;
}

bool CpuEmulator::reg_read(const char* name, uint64_t* value) {
  const std::string key = lower(name);
  if (arch_ == CpuEmulatorArch::cortex_m && key == "epsr") {
    *value = epsr_;
    return true;
  }
  const int reg = register_of(arch_, key);
  if (reg < 0) return false;
  // Comparing ids rather than names makes "r15" report the fault address too. The state lasts
  // until the next run starts.
  if (faulted_ && reg == register_of(arch_, "pc")) {
    *value = kFaultPc;
    return true;
  }
  if (arch_ == CpuEmulatorArch::a64) return uc_reg_read(engine_->uc, reg, value) == UC_ERR_OK;
  uint32_t narrow = 0;
  if (uc_reg_read(engine_->uc, reg, &narrow) != UC_ERR_OK) return false;
  *value = narrow;
  return true;
}

CpuEmulator::RunResult CpuEmulator::run(uint64_t start, uint64_t stop_at,
                                        uint64_t max_instructions) {
  return run(start, std::vector<uint64_t>{stop_at}, max_instructions);
}

CpuEmulator::RunResult CpuEmulator::run(uint64_t start, const std::vector<uint64_t>& stops,
                                        uint64_t max_instructions) {
  faulted_ = false;
  uint64_t begin = start;
  if (arch_ == CpuEmulatorArch::cortex_m) {
    // An M-class core has no ARM state: without the T bit it faults at once.
    if (!(epsr_ & 0x1000000)) {
      faulted_ = true;
      return {Stop::fault, kFaultPc, "execution state without the Thumb bit"};
    }
    begin |= 1;
  } else if (arch_ == CpuEmulatorArch::arm_thumb) {
    // Unicorn takes the Thumb state from bit 0 of the start address.
    uint64_t cpsr = 0;
    reg_read("cpsr", &cpsr);
    // With the T bit set, a start of 0x8000 is passed as 0x8001.
    if (cpsr & 0x20) begin |= 1;
  }
  std::vector<uint64_t> exits(stops);
  // With the exit list enabled Unicorn ignores the end address given to uc_emu_start, hence the 0
  // there. Setting the list replaces the stops of the previous run.
  uc_ctl_exits_enable(engine_->uc);
  uc_ctl_set_exits(engine_->uc, exits.data(), exits.size());
  const uc_err err = uc_emu_start(engine_->uc, begin, 0, 0, max_instructions);
  RunResult result;
  if (err != UC_ERR_OK) {
    faulted_ = true;
    result.stop = Stop::fault;
    result.pc = kFaultPc;
    result.what = uc_strerror(err);
    return result;
  }
  reg_read("pc", &result.pc);
  // Unicorn returns success both for a stop address and for a spent budget, so the final pc
  // decides. A budget that runs out exactly on a stop address counts as reached.
  result.stop = Stop::budget_spent;
  for (uint64_t stop : stops) {
    if (result.pc == stop) result.stop = Stop::reached;
  }
  return result;
}
