// A CPU emulator for the simulated target: runs code that the module places
// in target RAM (its code agents) on an emulated processor, on Unicorn.
// Memory is raw bytes in the target's byte order; registers are reached by
// the names a debug host knows them by (case is ignored). A run goes from a
// start address until the stop address is reached, an instruction budget is
// spent, or the code faults; after a fault "pc" reads as kFaultPc, an
// address outside any agent, as a core that took an exception would show.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

enum class CpuEmulatorArch {
  mips32,     // both byte orders
  powerpc,    // big-endian only
  coldfire,   // big-endian only
  arm_thumb,  // a classic ARM core whose CPSR T bit selects Thumb; both orders
  cortex_m,   // M-class, always Thumb; little-endian only
  a64,        // 64-bit ARM; little-endian only
};

class CpuEmulator {
 public:
  static constexpr uint64_t kFaultPc = 0xFFFFFFF0u;
  // Unicorn maps memory in pages of this size.
  static constexpr uint64_t kPageBytes = 0x1000;

  enum class Stop { reached, budget_spent, fault };
  struct RunResult {
    Stop stop;
    uint64_t pc;       // where the core stopped (kFaultPc after a fault)
    std::string what;  // the emulator's text for a fault
  };

  // Null with *why set when the core is not available in that byte order.
  static std::unique_ptr<CpuEmulator> create(CpuEmulatorArch arch, bool big_endian,
                                             std::string* why);
  ~CpuEmulator();
  CpuEmulator(const CpuEmulator&) = delete;
  CpuEmulator& operator=(const CpuEmulator&) = delete;

  CpuEmulatorArch arch() const { return arch_; }
  bool big_endian() const { return big_endian_; }

  // Zero-filled memory owned by the emulator; address and size are rounded
  // out to whole pages.
  bool map(uint64_t address, uint64_t size);
  // The caller's bytes as target memory, shared while the emulator lives;
  // address, size and memory must be page-aligned.
  bool map_external(uint64_t address, uint64_t size, void* memory);

  bool write(uint64_t address, const void* data, size_t size);
  bool read(uint64_t address, void* data, size_t size);
  // One unit of 1, 2, 4 or 8 bytes in the target's byte order.
  bool write_unit(uint64_t address, uint64_t value, int bytes);
  bool read_unit(uint64_t address, int bytes, uint64_t* value);

  // false for a name the core does not have.
  bool reg_write(const char* name, uint64_t value);
  bool reg_read(const char* name, uint64_t* value);

  // Runs from start until the core reaches stop_at, has executed
  // max_instructions (0: no limit) or faults.
  RunResult run(uint64_t start, uint64_t stop_at, uint64_t max_instructions);
  // The same with any number of stop addresses (breakpoints).
  RunResult run(uint64_t start, const std::vector<uint64_t>& stops, uint64_t max_instructions);

 private:
  struct Engine;
  CpuEmulator(CpuEmulatorArch arch, bool big_endian, std::unique_ptr<Engine> engine);

  CpuEmulatorArch arch_;
  bool big_endian_;
  std::unique_ptr<Engine> engine_;
  bool faulted_ = false;
  uint32_t epsr_ = 0x1000000;  // M-class: the execution state; a run needs its Thumb bit
};
