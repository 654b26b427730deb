// A small scripted host for the LPC2000 driver's fast tests: it answers the
// host functions the driver sends through the host-exchange seam, from the
// wire forms alone (the test host's own ascii parser and writer), and models
// just enough of an LPC target: a word memory with refused ranges, named
// registers, breakpoints, one bank's record and buffers, and IAP runs whose
// statuses a test scripts. Every request is recorded, and any host function
// can be made to fail on its n-th call.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "services/flash/flashdriver_flat.h"
#include "services/flash/flashdriver_host_seam.h"
#include "services/flash/lpc2k_clock.h"
#include "services/flash/flashdriver_server.h"
#include "lpc2k_endpoint.h"
#include "services/flash/lpc2k_target_data.h"
#include "shared/stp_transport/stp_transport.h"
#include "wire.h"

namespace lpc2k_test {

struct Call {
  std::string name;
  test_host::AsciiBody body;
};

struct Write {
  uint64_t address;
  uint32_t bits;
  uint64_t value;
};

struct Region {
  int32_t i, offset, firstBlock, count, size;
  bool valid;
  int32_t pageBytes;
  bool operator==(const Region&) const = default;
};

struct FakeLpcState {
  // ---- target
  std::string cpu = "ARM7TDMI-S";
  bool bigEndian = false;
  std::map<uint64_t, uint64_t> memory;            // by address, any width
  // Reads of an address answered in turn; the last value repeats.
  std::map<uint64_t, std::vector<uint32_t>> sequences;
  std::vector<std::pair<uint64_t, uint64_t>> refused;  // [begin, end) answered with an error
  std::map<std::string, uint64_t> registers;
  std::map<int32_t, uint64_t> breakpoints;
  int32_t nextBp = 1;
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

  // ---- bank
  std::vector<uint32_t> archInfo = std::vector<uint32_t>(32, 0);
  int32_t archReplyWords = 32;
  bool bankSetup = true;
  uint64_t baseAddress = 0;
  int32_t deviceBits = 8, chipBits = 8;
  int32_t devicePorts[2] = {0, 0};
  uint32_t blockSize0 = 4096;
  std::vector<uint8_t> blockBuffer0;
  int32_t blockBytesClaimed = -1;  // get_block_buffer's bytes_copied; -1: the bytes sent
  std::vector<Region> regions;
  struct Print {
    std::string text;
    bool error, verbose;
    bool operator==(const Print&) const = default;
  };
  std::vector<Print> prints;
  int32_t marks = 0;

  // ---- traffic
  std::vector<Call> calls;
  std::vector<Write> writes;
  // name -> {n, id, text}: the n-th call (1-based) of name fails with id/text.
  struct Fault {
    int32_t nth;
    int32_t id;
    std::string text;
  };
  std::map<std::string, Fault> faults;
  std::string dropOn;  // a host function whose call fails in the transport

  int32_t count(const std::string& name) const {
    int32_t n = 0;
    for (const Call& c : calls) n += c.name == name;
    return n;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const Call& c : calls) out.push_back(c.name);
    return out;
  }

};

class FakeLpcHost : public FakeLpcState {
 public:
  FakeLpcHost() {
    flash_set_host_exchange(&FakeLpcHost::exchange, this);
    Lpc2kClockSource clock = {&FakeLpcHost::seconds, &FakeLpcHost::pause, this};
    lpc2k_set_clock_source(&clock);
  }
  ~FakeLpcHost() {
    flash_set_host_exchange(nullptr, nullptr);
    lpc2k_set_clock_source(nullptr);
  }
  FakeLpcHost(const FakeLpcHost&) = delete;
  FakeLpcHost& operator=(const FakeLpcHost&) = delete;

  // Back to a fresh state; the seam and the clock stay installed.
  void reset() { static_cast<FakeLpcState&>(*this) = FakeLpcState{}; }

 private:
  static bool exchange(void* context, const std::string& request, std::string* reply) {
    return static_cast<FakeLpcHost*>(context)->answer(request, reply);
  }
  static int64_t seconds(void* context) { return static_cast<FakeLpcHost*>(context)->now; }
  static void pause(void* context) {
    auto* host = static_cast<FakeLpcHost*>(context);
    ++host->pauses;
    if (host->pauses % 200 == 0) ++host->now;  // 5 ms per poll
  }

  static uint64_t address_of(const test_host::AsciiBody& body, const char* name) {
    const test_host::AsciiValue* v = body.find(name);
    if (v == nullptr || v->items.empty()) return 0;
    return v->items[0].value.number().value_or(0);
  }
  static uint64_t struct_address(const test_host::AsciiValue* s, const char* name) {
    const test_host::AsciiValue* v = s != nullptr ? s->find(name) : nullptr;
    if (v == nullptr || v->items.empty()) return 0;
    return v->items[0].value.number().value_or(0);
  }
  static std::vector<uint64_t> array_of(const test_host::AsciiBody& body, const char* name) {
    std::vector<uint64_t> out;
    const test_host::AsciiValue* s = body.find(name);
    const test_host::AsciiValue* data = s != nullptr ? s->find("data") : nullptr;
    if (data == nullptr) return out;
    for (const auto& item : data->items) out.push_back(item.value.number().value_or(0));
    return out;
  }

  bool is_refused(uint64_t address) const {
    for (const auto& [b, e] : refused) {
      if (address >= b && address < e) return true;
    }
    return false;
  }

  uint32_t read_word(uint64_t address) const {
    auto it = memory.find(address);
    return it == memory.end() ? 0 : static_cast<uint32_t>(it->second);
  }

  bool answer(const std::string& request, std::string* reply) {
    auto parsed = test_host::parse_ascii(request, nullptr);
    if (!parsed) return false;
    const test_host::AsciiBody& body = *parsed;
    const std::string name = body.first_word();
    calls.push_back({name, body});
    if (name == dropOn) return false;

    int32_t errId = 0;
    std::string errText;
    auto fault = faults.find(name);
    if (fault != faults.end() && fault->second.nth == count(name)) {
      errId = fault->second.id;
      errText = fault->second.text;
    }
    test_host::AsciiWriter w;
    auto einfo = [&]() {
      w.begin_named_struct("einfo").named_u32("id", static_cast<uint32_t>(errId));
      w.named_string("str", errText.c_str()).end_struct();
    };
    auto refuse = [&](uint64_t address) {
      if (errId == 0 && is_refused(address)) {
        errId = 3;
        errText = "Memory access refused";
      }
    };

    if (name == "get_ti" || name == "get_bi") {
      w.named_u64(name == "get_ti" ? "ti" : "bi", 7);
    } else if (name == "get_cpu_string") {
      w.named_string("cpu_string", cpu.c_str());
    } else if (name == "target_read") {
      uint64_t a = address_of(body, "address");
      refuse(a);
      uint64_t v = a == timerAt + 8 ? timerCount : read_word(a);
      auto seq = sequences.find(a);
      if (seq != sequences.end() && !seq->second.empty()) {
        v = seq->second.front();
        if (seq->second.size() > 1) seq->second.erase(seq->second.begin());
      }
      einfo();
      w.named_u64("val", errId != 0 ? 0 : v);
    } else if (name == "target_write") {
      uint64_t a = address_of(body, "address");
      refuse(a);
      if (errId == 0) {
        writes.push_back({a, body.u32("bits"), body.u64("data")});
        memory[a] = body.u64("data");
      }
      einfo();
    } else if (name == "target_writearray32") {
      uint64_t a = address_of(body, "address");
      refuse(a);
      if (errId == 0) {
        std::vector<uint64_t> data = array_of(body, "data");
        for (size_t i = 0; i < data.size(); ++i) memory[a + 4 * i] = data[i];
      }
      einfo();
    } else if (name == "target_regread") {
      std::string reg = body.string("regname").value_or("");
      einfo();
      w.named_u64("val", registers[reg]);
    } else if (name == "target_regwrite") {
      std::string reg = body.string("regname").value_or("");
      if (errId == 0) registers[reg] = body.u64("data");
      einfo();
    } else if (name == "target_set_bp") {
      einfo();
      int32_t id = 0;
      if (errId == 0) {
        id = nextBp++;
        breakpoints[id] = address_of(body, "address");
      }
      w.named_u32("id", static_cast<uint32_t>(id));
    } else if (name == "target_clear_bp") {
      breakpoints.erase(static_cast<int32_t>(body.u32("bpid")));
    } else if (name == "target_run") {
      if (errId == 0) run(body);
      einfo();
    } else if (name == "get_arch_info") {
      w.begin_named_struct("arch_info").named_u32("count", static_cast<uint32_t>(archReplyWords));
      w.begin_named_array("data", archReplyWords);
      for (int32_t i = 0; i < archReplyWords; ++i) w.hex(archInfo[i]);
      w.end_array().end_struct();
    } else if (name == "set_arch_info") {
      std::vector<uint64_t> data = array_of(body, "arch_info");
      archInfo.assign(32, 0);
      for (size_t i = 0; i < data.size() && i < 32; ++i) archInfo[i] = static_cast<uint32_t>(data[i]);
    } else if (name == "set_device_ports") {
      devicePorts[0] = static_cast<int32_t>(body.u32("device_width"));
      devicePorts[1] = static_cast<int32_t>(body.u32("chip_width"));
    } else if (name == "get_base_address") {
      w.begin_named_struct("base_address").hex64(baseAddress).end_struct();
    } else if (name == "get_device_bits") {
      w.named_u32("device_bits", static_cast<uint32_t>(deviceBits));
    } else if (name == "get_chip_bits") {
      w.named_u32("chip_bits", static_cast<uint32_t>(chipBits));
    } else if (name == "is_bank_setup") {
      w.named_u32("setup", bankSetup ? 1 : 0);
    } else if (name == "mark_bank_setup") {
      ++marks;
      bankSetup = true;
    } else if (name == "is_big_endian") {
      w.named_u32("big_endian", bigEndian ? 1 : 0);
    } else if (name == "f2_block_size") {
      w.named_u32("size", blockSize0);
    } else if (name == "get_block_buffer") {
      int32_t n = static_cast<int32_t>(blockBuffer0.size());
      w.begin_named_struct("buffer").named_u32("count", static_cast<uint32_t>(n)).begin_named_array("data", n);
      for (uint8_t b : blockBuffer0) w.hex(b);
      const int32_t claimed = blockBytesClaimed >= 0 ? blockBytesClaimed : n;
      w.end_array().end_struct().named_u32("bytes_copied", static_cast<uint32_t>(claimed));
    } else if (name == "set_block_buffer") {
      std::vector<uint64_t> data = array_of(body, "buffer");
      blockBuffer0.assign(data.begin(), data.end());
      w.named_u32("bytes_copied", static_cast<uint32_t>(data.size()));
    } else if (name == "set_ebr") {
      auto n = [&](const char* f) { return static_cast<int32_t>(body.u32(f)); };
      regions.push_back({n("i"), n("offset"), n("first_block"), n("block_count"), n("block_size"),
                         n("valid") != 0, n("page_bytes")});
    } else if (name == "print_string") {
      prints.push_back({body.string("str").value_or(""), body.u32("error") != 0, body.u32("verbose_only") != 0});
    }
    *reply = w.str();
    return true;
  }

  void run(const test_host::AsciiBody& body) {
    const test_host::AsciiValue* agent = body.find("agent");
    uint64_t finish = struct_address(agent, "finish_addr");
    uint64_t r0 = registers["R0"];
    uint64_t r1 = registers["R1"];
    std::vector<uint32_t> command;
    for (int i = 0; i < 5; ++i) command.push_back(read_word(r0 + 4 * i));
    iapCommands.push_back(command);
    std::vector<uint32_t> result = iap(command);
    for (size_t i = 0; i < result.size(); ++i) memory[r1 + 4 * i] = result[i];
    registers["PC"] = stopAtFinish ? finish : finish + 0x40;
  }
};

// Family presets: a plausible IAP entry, the probe words and a part ID.
inline void make_arm7(FakeLpcHost& h, uint32_t partId = 0x0402FF25) {
  h.cpu = "ARM7TDMI-S";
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
  h.cpu = cpu;
  h.memory[0x1FFF1FF0] = 0xB510;
  h.memory[0x1FFF1FF2] = 0x4C05;
  h.iap = [partId](const std::vector<uint32_t>& c) {
    return c[0] == 54 ? std::vector<uint32_t>{0, partId, 0} : std::vector<uint32_t>{0, 0, 0};
  };
}

inline void make_546xx(FakeLpcHost& h, uint32_t deviceId = 0xFFF54608) {
  h.cpu = "id1836";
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
    for (int i = 0; i < 32; ++i) d.words[i] = host.archInfo[i];
    return d;
  }
  void store(const LPC2KTargetData& d) {
    for (int i = 0; i < 32; ++i) host.archInfo[i] = d.words[i];
  }

  FakeLpcHost host;
  ScopedEndpoint<> endpoint;
};

}  // namespace lpc2k_test
