// The flash host double (flash_host_double.h) for tests of the generic
// flash-driver code (agents, block CRC, exception hold): it reaches target
// memory and registers through a TargetCore, the scripted one below or an
// emulator. While a SeamHost lives it is the module's host and a test server
// of its own is currentFlashServer.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/flash_host/flash_host_double.h"

class FlashDriver_Server;

// The target behind the host.
class TargetCore {
 public:
  virtual ~TargetCore() = default;
  virtual bool big_endian() const = 0;
  virtual void write(uint64_t address, const uint8_t* data, size_t size) = 0;
  virtual void read(uint64_t address, uint8_t* data, size_t size) = 0;
  // false: no such register.
  virtual bool reg_write(const std::string& name, uint64_t value) = 0;
  virtual bool reg_read(const std::string& name, uint64_t* value) = 0;
  // Runs from start until a breakpoint of bps, the time-out or a fault; the
  // core's "pc" tells where it stopped.
  virtual void run(uint64_t start, const std::vector<uint64_t>& bps, uint32_t timeout_ms) = 0;
};

// Memory as sparse bytes (unwritten bytes read 0), registers as a map, and a
// run that sets regs_after_run and leaves "pc" at pc_after_run (or, when
// unset, at the first breakpoint).
class ScriptedCore : public TargetCore {
 public:
  explicit ScriptedCore(bool big_endian = false) : big_endian_(big_endian) {}
  bool big_endian() const override { return big_endian_; }
  void write(uint64_t address, const uint8_t* data, size_t size) override;
  void read(uint64_t address, uint8_t* data, size_t size) override;
  bool reg_write(const std::string& name, uint64_t value) override;
  bool reg_read(const std::string& name, uint64_t* value) override;
  void run(uint64_t start, const std::vector<uint64_t>& bps, uint32_t timeout_ms) override;

  std::map<std::string, uint64_t> regs;  // names as sent
  std::map<std::string, uint64_t> regs_after_run;  // set by each run
  bool has_pc_after_run = false;
  uint64_t pc_after_run = 0;

 private:
  bool big_endian_;
  std::map<uint64_t, uint8_t> memory_;
};

// The double over a TargetCore: single accesses (target_read, target_write)
// reach memory-mapped registers of their own (io), arrays, registers and runs
// reach the core. A host function the table does not know is answered with
// an error record alone.
class SeamHost : private flash_host::HostTarget, public flash_host::FlashHostDouble {
 public:
  explicit SeamHost(TargetCore* core);
  ~SeamHost();

  // Memory-mapped registers, which target_read and target_write reach: a map
  // of their own beside the core's memory (unwritten addresses read 0).
  std::map<uint64_t, uint64_t> io;
  int32_t block_crc_hook_calls = 0;
  TargetCore* core;

 private:
  bool big_endian() const override;
  flash_host::HostError read(uint64_t address, uint32_t bits, uint64_t* value) override;
  flash_host::HostError write(uint64_t address, uint32_t bits, uint64_t value) override;
  flash_host::HostError write_units(uint64_t address, const std::vector<uint64_t>& units, int bytes) override;
  flash_host::HostError read_bytes(uint64_t address, uint8_t* data, size_t size) override;
  flash_host::HostError reg_read(const std::string& name, uint64_t* value) override;
  flash_host::HostError reg_write(const std::string& name, uint64_t value) override;
  void run(const flash_host::AgentRun& agent, const std::vector<uint64_t>& breakpoints) override;

  FlashDriver_Server* server_;
  void* saved_server_;
};
