/*
 * Joins the flash host double to a target core and puts a test server in place of the module's
 * current one. SeamHost is both the double and the target it answers from: array, register and run
 * requests go on to a TargetCore, while single reads and writes use the separate io map.
 * ScriptedCore is a core that executes nothing: its run only sets registers.
 */
#include "support/flash_host/flash_seam_host.h"

#include "services/flash/flashdriver_flat.h"
#include "services/flash/flashdriver_server.h"

namespace {

class TestServer : public FlashDriver_Server {
 public:
  explicit TestServer(SeamHost* host) : FlashDriver_Server(nullptr, 0, 0), host_(host) {}
  uint64_t lpc2k_block_crc_hook(uint64_t bi, int32_t) override {
    ++host_->block_crc_hook_calls;
    return bi;
  }

 private:
  SeamHost* host_;
};

}  // namespace

void ScriptedCore::write(uint64_t address, const uint8_t* data, size_t size) {
  for (size_t i = 0; i < size; ++i) memory_[address + i] = data[i];
}

void ScriptedCore::read(uint64_t address, uint8_t* data, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    // Looking up with find() keeps a read from adding an entry to the map.
    auto it = memory_.find(address + i);
    data[i] = it != memory_.end() ? it->second : 0;
  }
}

bool ScriptedCore::reg_write(const std::string& name, uint64_t value) {
  regs[name] = value;
  return true;
}

bool ScriptedCore::reg_read(const std::string& name, uint64_t* value) {
  auto it = regs.find(name);
  *value = it != regs.end() ? it->second : 0;
  return true;
}

void ScriptedCore::run(uint64_t, const std::vector<uint64_t>& bps, uint32_t) {
  for (const auto& reg : regs_after_run) regs[reg.first] = reg.second;
  // pc is settled last, so pc_after_run or the first breakpoint overrides a "pc" entry in
  // regs_after_run.
  if (has_pc_after_run) {
    regs["pc"] = pc_after_run;
  } else if (!bps.empty()) {
    regs["pc"] = bps.front();
  }
}

SeamHost::SeamHost(TargetCore* target)
    : FlashHostDouble(this), core(target), server_(new TestServer(this)) {
  ti = 0x7100;
  device_bits = 16;
  block_address = 0x10000;
  block_size = 0x4000;
  otherwise = &FlashHostDouble::error_record_only;
  // Saved before it is replaced so that the destructor can restore it; nested hosts must therefore
  // be destroyed in reverse order.
  saved_server_ = currentFlashServer;
  currentFlashServer = server_;
}

SeamHost::~SeamHost() {
  // Restored before the release, so the global never names a released server.
  currentFlashServer = static_cast<FlashDriver_server_Impl*>(saved_server_);
  server_->release();
}

bool SeamHost::big_endian() const { return core->big_endian(); }

flash_host::HostError SeamHost::read(uint64_t address, uint32_t, uint64_t* value) {
  auto it = io.find(address);
  *value = it != io.end() ? it->second : 0;
  return {};
}

flash_host::HostError SeamHost::write(uint64_t address, uint32_t, uint64_t value) {
  io[address] = value;
  return {};
}

flash_host::HostError SeamHost::write_units(uint64_t address, const std::vector<uint64_t>& units, int bytes) {
  for (uint64_t unit : units) {
    uint8_t raw[4];
    for (int i = 0; i < bytes; ++i) {
      // Puts the bytes in the core's order: 0x1234 as two bytes is stored 34 12 on a little-endian
      // core and 12 34 on a big-endian one.
      raw[i] = static_cast<uint8_t>(unit >> (8 * (core->big_endian() ? bytes - 1 - i : i)));
    }
    core->write(address, raw, static_cast<size_t>(bytes));
    address += static_cast<uint64_t>(bytes);
  }
  return {};
}

flash_host::HostError SeamHost::read_bytes(uint64_t address, uint8_t* data, size_t size) {
  core->read(address, data, size);
  return {};
}

flash_host::HostError SeamHost::reg_read(const std::string& name, uint64_t* value) {
  if (core->reg_read(name, value)) return {};
  return {-1, "no register " + name};
}

flash_host::HostError SeamHost::reg_write(const std::string& name, uint64_t value) {
  if (core->reg_write(name, value)) return {};
  return {-1, "no register " + name};
}

void SeamHost::run(const flash_host::AgentRun& agent, const std::vector<uint64_t>& breakpoints) {
  core->run(agent.start, breakpoints, agent.timeout_ms);
}
