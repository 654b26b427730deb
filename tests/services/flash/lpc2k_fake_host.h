// The flash host double (support/flash_host/flash_host_double.h) for the
// LPC2000 driver's fast tests, over just enough of an LPC target: a word
// memory with refused ranges, named registers, and IAP runs whose statuses a
// test scripts. It also drives the driver's clock, on a time of its own that
// the poll pauses advance.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lpc2k_endpoint.h"
#include "services/flash/lpc2k_clock.h"
#include "services/flash/lpc2k_target_data.h"
#include "support/flash_host/flash_host_double.h"

namespace lpc2k_test {

using flash_host::Print;
using flash_host::Region;
using flash_host::Request;

struct Write {
  uint64_t address;
  uint32_t bits;
  uint64_t value;
};

// The part behind the host.
struct FakeLpcState {
  bool bigEndian = false;
  std::map<uint64_t, uint64_t> memory;            // by address, any width
  // Reads of an address answered in turn; the last value repeats.
  std::map<uint64_t, std::vector<uint32_t>> sequences;
  std::vector<std::pair<uint64_t, uint64_t>> refused;  // [begin, end) answered with an error
  std::map<std::string, uint64_t> registers;
  // Runs the IAP command words; returns the result words {status, r1, r2}.
  std::function<std::vector<uint32_t>(const std::vector<uint32_t>&)> iap =
      [](const std::vector<uint32_t>&) { return std::vector<uint32_t>{0, 0, 0}; };
  bool stopAtFinish = true;  // false: the run ends somewhere else
  std::vector<std::vector<uint32_t>> iapCommands;
  // TIMER0 count read at +8 of timerAt, and the time the poll pauses advance.
  uint64_t timerAt = 0xE0004000;
  uint32_t timerCount = 0;
  int64_t now = 1000;
  int32_t pauses = 0;
  std::vector<Write> writes;  // the single writes that reached memory
};

class FakeLpcHost : public FakeLpcState, private flash_host::HostTarget, public flash_host::FlashHostDouble {
 public:
  FakeLpcHost() : FlashHostDouble(this) {
    Lpc2kClockSource clock = {&FakeLpcHost::seconds, &FakeLpcHost::pause, this};
    lpc2k_set_clock_source(&clock);
  }
  ~FakeLpcHost() { lpc2k_set_clock_source(nullptr); }

  // Back to a fresh state; the seam and the clock stay installed.
  void reset() {
    reset_state();
    static_cast<FakeLpcState&>(*this) = FakeLpcState{};
  }

 private:
  static int64_t seconds(void* context) { return static_cast<FakeLpcHost*>(context)->now; }
  static void pause(void* context) {
    auto* host = static_cast<FakeLpcHost*>(context);
    ++host->pauses;
    if (host->pauses % 200 == 0) ++host->now;  // 5 ms per poll
  }

  bool is_refused(uint64_t address) const {
    for (const auto& [b, e] : refused) {
      if (address >= b && address < e) return true;
    }
    return false;
  }
  static flash_host::HostError refusal() { return {3, "Memory access refused"}; }

  uint32_t read_word(uint64_t address) const {
    auto it = memory.find(address);
    return it == memory.end() ? 0 : static_cast<uint32_t>(it->second);
  }

  bool big_endian() const override { return bigEndian; }
  flash_host::HostError read(uint64_t address, uint32_t, uint64_t* value) override {
    uint64_t v = address == timerAt + 8 ? timerCount : read_word(address);
    auto seq = sequences.find(address);
    if (seq != sequences.end() && !seq->second.empty()) {
      v = seq->second.front();
      if (seq->second.size() > 1) seq->second.erase(seq->second.begin());
    }
    *value = v;
    return is_refused(address) ? refusal() : flash_host::HostError{};
  }
  flash_host::HostError write(uint64_t address, uint32_t bits, uint64_t value) override {
    if (is_refused(address)) return refusal();
    writes.push_back({address, bits, value});
    memory[address] = value;
    return {};
  }
  flash_host::HostError write_units(uint64_t address, const std::vector<uint64_t>& units, int bytes) override {
    if (is_refused(address)) return refusal();
    for (size_t i = 0; i < units.size(); ++i) memory[address + static_cast<uint64_t>(bytes) * i] = units[i];
    return {};
  }
  // The bytes of the words kept at 4-byte aligned addresses.
  flash_host::HostError read_bytes(uint64_t address, uint8_t* data, size_t size) override {
    if (is_refused(address)) return refusal();
    for (size_t i = 0; i < size; ++i) {
      const uint64_t at = address + i;
      data[i] = static_cast<uint8_t>(read_word(at & ~uint64_t{3}) >> (8 * (at & 3)));
    }
    return {};
  }
  flash_host::HostError reg_read(const std::string& name, uint64_t* value) override {
    *value = registers[name];
    return {};
  }
  flash_host::HostError reg_write(const std::string& name, uint64_t value) override {
    registers[name] = value;
    return {};
  }
  // An IAP call: the command words at R0, the result words to R1, and a stop
  // at the agent's finish (or elsewhere).
  void run(const flash_host::AgentRun& agent, const std::vector<uint64_t>&) override {
    const uint64_t r0 = registers["R0"];
    const uint64_t r1 = registers["R1"];
    std::vector<uint32_t> command;
    for (int i = 0; i < 5; ++i) command.push_back(read_word(r0 + 4 * i));
    iapCommands.push_back(command);
    std::vector<uint32_t> result = iap(command);
    for (size_t i = 0; i < result.size(); ++i) memory[r1 + 4 * i] = result[i];
    registers["PC"] = stopAtFinish ? agent.finish : agent.finish + 0x40;
  }
};

// Family presets: a plausible IAP entry, the probe words and a part ID.
inline void make_arm7(FakeLpcHost& h, uint32_t partId = 0x0402FF25) {
  h.cpu_string = "ARM7TDMI-S";
  h.memory[0x7FFFFFFC] = 0xFFFFFFFF;
  h.memory[0x7FFFFFF0] = 0x4770;
  h.memory[0x7FFFFFF2] = 0x4770;
  h.registers["cpsr"] = 0x10;  // user mode
  h.memory[0xE01FC080] = 3;    // PLL enabled and connected
  h.iap = [partId](const std::vector<uint32_t>& c) {
    return c[0] == 54 ? std::vector<uint32_t>{0, partId, 0x13} : std::vector<uint32_t>{0, 0, 0};
  };
}

inline void make_cortex_m(FakeLpcHost& h, uint32_t partId = 0x26013F37, const char* cpu = "id1825") {
  h.cpu_string = cpu;
  h.memory[0x1FFF1FF0] = 0xB510;
  h.memory[0x1FFF1FF2] = 0x4C05;
  h.iap = [partId](const std::vector<uint32_t>& c) {
    return c[0] == 54 ? std::vector<uint32_t>{0, partId, 0} : std::vector<uint32_t>{0, 0, 0};
  };
}

inline void make_546xx(FakeLpcHost& h, uint32_t deviceId = 0xFFF54608) {
  h.cpu_string = "id1836";
  h.memory[0x40000FF8] = deviceId;
  h.memory[0x03000204] = 0xB510;
  h.memory[0x03000206] = 0x4C05;
  h.refused.push_back({0x10400000, 0x10500000});  // SPIFI window, unclocked
  h.iap = [deviceId](const std::vector<uint32_t>& c) {
    return c[0] == 54 ? std::vector<uint32_t>{0, deviceId, 0} : std::vector<uint32_t>{0, 0, 0};
  };
}

// The fake host behind the seam and a flash endpoint current for the flat
// functions while the test runs.
class DriverTest : public ::testing::Test {
 protected:
  LPC2KTargetData stored() const {
    LPC2KTargetData d;
    for (int i = 0; i < 32; ++i) d.words[i] = host.arch_info[i];
    return d;
  }
  void store(const LPC2KTargetData& d) {
    for (int i = 0; i < 32; ++i) host.arch_info[i] = d.words[i];
  }

  FakeLpcHost host;
  ScopedEndpoint<> endpoint;
};

}  // namespace lpc2k_test
