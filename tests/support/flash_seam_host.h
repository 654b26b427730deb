// A debug host for tests of flash-driver code: it answers every host
// function over the host-exchange seam, written from what the host side of
// the protocol promises (not from the module's tables), keeps each request it
// got, and reaches target memory and registers through a TargetCore: the
// scripted one below, or an emulator. While a SeamHost lives it is the
// module's host and a test server of its own is currentFlashServer.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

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

class SeamHost {
 public:
  // One request as received: the host function's name, every field by its
  // path ("agent.timeout_ms", "address", "regname"; texts unquoted) and the
  // elements of a sent array.
  struct Request {
    std::string name;
    std::map<std::string, std::string> fields;
    std::vector<uint64_t> data;
    uint64_t number(const std::string& field) const;
    const std::string& text(const std::string& field) const;
  };

  explicit SeamHost(TargetCore* core);
  ~SeamHost();
  SeamHost(const SeamHost&) = delete;
  SeamHost& operator=(const SeamHost&) = delete;

  // The target and bank the host describes.
  std::string cpu_string = "ARM7TDMI-S";
  uint64_t ti = 0x7100;
  uint64_t agent_start = 0x40000200;
  int32_t ram_bytes = 0x2000;
  int32_t device_bits = 16;
  uint64_t block_address = 0x10000;
  uint32_t block_size = 0x4000;

  // A failure the host reports for a host function ("target_run"), for a
  // register access ("target_regread CPSR", "target_regwrite r3") or for a
  // single access at an address ("target_write 0xe000e100").
  void fail(const std::string& what, int32_t id, const std::string& text);
  // The host's reply body to every call of the host function, in place of
  // the one the host would give.
  void reply(const std::string& name, const std::string& body);
  // After this many more requests the link is gone: every later request
  // fails in the transport (and is still logged). -1: never.
  int32_t link_lasts = -1;
  // Requests whose name is name, in order; all of them for an empty name.
  std::vector<const Request*> requests(const std::string& name = "") const;
  // "name", "name regname" or "name address" of every request, in order.
  std::vector<std::string> calls() const;
  std::vector<Request> log;
  // Memory-mapped registers, which target_read and target_write reach: a map
  // of their own beside the core's memory (unwritten addresses read 0).
  std::map<uint64_t, uint64_t> io;
  std::map<int32_t, uint64_t> breakpoints;  // set and not cleared: id -> address
  int32_t block_crc_hook_calls = 0;
  TargetCore* core;

 private:
  static bool exchange(void* context, const std::string& request, std::string* reply);
  std::string answer(const Request& request);

  std::map<std::string, std::pair<int32_t, std::string>> failures_;
  std::map<std::string, std::string> replies_;
  int32_t next_bp_ = 1;
  FlashDriver_Server* server_;
  void* saved_server_;
};
