// The block CRC and the agent runner end to end on emulated cores: the
// module's code talks to a scripted debug host whose target is the emulator,
// so the agents are loaded, set up and judged exactly as on a real target.
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "services/flash/flash_agent.h"
#include "services/flash/flash_crc.h"
#include "cpu_emulator.h"
#include "support/flash_host/flash_seam_host.h"

namespace {

// Code and the block under test sit in two separate mapped regions; an access outside both, such
// as to 0x60000000, faults.
constexpr uint64_t kRam = 0x10000000;
constexpr uint64_t kFlash = 0x00080000;
// 64 KiB, exactly the largest block the CRC test writes (65536 bytes), so a bigger test size would
// need a bigger mapping here.
constexpr uint64_t kFlashBytes = 0x10000;

// The emulator as the host's target; a run's time-out becomes an
// instruction budget of 1000 instructions per millisecond.
class EmulatorCore : public TargetCore {
 public:
  explicit EmulatorCore(std::unique_ptr<CpuEmulator> cpu) : cpu_(std::move(cpu)) {
    EXPECT_TRUE(cpu_->map(kRam, 0x10000));
    EXPECT_TRUE(cpu_->map(kFlash, kFlashBytes));
  }
  bool big_endian() const override { return cpu_->big_endian(); }
  void write(uint64_t address, const uint8_t* data, size_t size) override {
    EXPECT_TRUE(cpu_->write(address, data, size)) << std::hex << address;
  }
  void read(uint64_t address, uint8_t* data, size_t size) override {
    EXPECT_TRUE(cpu_->read(address, data, size)) << std::hex << address;
  }
  // Register names go straight to the emulator, which returns false for one its core does not
  // have, so the code under test sees that failure.
  bool reg_write(const std::string& name, uint64_t value) override {
    return cpu_->reg_write(name.c_str(), value);
  }
  bool reg_read(const std::string& name, uint64_t* value) override {
    return cpu_->reg_read(name.c_str(), value);
  }
  // Exactly one breakpoint is expected, since the emulator takes a single finish address. The
  // time-out is widened to 64 bits before the multiplication so that a long one cannot wrap; 20 ms
  // gives 20000 instructions, whatever the speed of the machine running the test.
  void run(uint64_t start, const std::vector<uint64_t>& bps, uint32_t timeout_ms) override {
    ASSERT_EQ(bps.size(), 1u);
    last = cpu_->run(start, bps[0], uint64_t{timeout_ms} * 1000);
  }
  // Result of the latest run. The tests read it to tell why the core stopped, which the module's
  // error text alone does not show.
  CpuEmulator::RunResult last{};

 private:
  std::unique_ptr<CpuEmulator> cpu_;
};

struct Target {
  const char* cpu;
  int32_t device_bits;
  CpuEmulatorArch arch;
  bool big_endian;
};

// Cores that can run in both byte orders appear twice, because the agent's image and the way it
// takes bytes from a loaded unit depend on the order.
const Target kTargets[] = {
    {"mips32", 32, CpuEmulatorArch::mips32, false},
    {"mips32", 32, CpuEmulatorArch::mips32, true},
    {"PowerPC", 32, CpuEmulatorArch::powerpc, true},
    {"coldfire", 16, CpuEmulatorArch::coldfire, true},
    {"ARM7TDMI-S", 16, CpuEmulatorArch::arm_thumb, false},
    {"ARM7TDMI-S", 16, CpuEmulatorArch::arm_thumb, true},
    {"id1821", 8, CpuEmulatorArch::arm_thumb, false},   // byte agent
    {"id1821", 8, CpuEmulatorArch::arm_thumb, true},
    {"id1825", 16, CpuEmulatorArch::cortex_m, false},  // EPSR, no CPSR
    {"id1836", 16, CpuEmulatorArch::cortex_m, false},
    {"id3200", 32, CpuEmulatorArch::a64, false},
};

std::string target_name(const Target& t) {
  return std::string(t.cpu) + (t.big_endian ? " big-endian" : " little-endian") + " arch " +
         std::to_string(static_cast<int>(t.arch));
}

struct EmulatedTarget {
  explicit EmulatedTarget(const Target& t) {
    std::string why;
    auto cpu = CpuEmulator::create(t.arch, t.big_endian, &why);
    EXPECT_NE(cpu, nullptr) << why;
    core = std::make_unique<EmulatorCore>(std::move(cpu));
    host = std::make_unique<SeamHost>(core.get());
    host->cpu_string = t.cpu;
    host->device_bits = t.device_bits;
    host->agent_start = kRam;
    host->ram_bytes = 0x2000;
    host->block_address = kFlash;
  }
  // Declared before the host, which is given a raw pointer to it: members are destroyed in reverse
  // order, so the core outlives the host.
  std::unique_ptr<EmulatorCore> core;
  std::unique_ptr<SeamHost> host;
};

TEST(BlockCrcEmulated, AgentsComputeZlibsCrcOfRandomBlocks) {
  std::mt19937 rng(1226);
  for (const Target& t : kTargets) {
    SCOPED_TRACE(target_name(t));
    EmulatedTarget s(t);
    // Every size is over 2048 bytes, so that the agent is used, and a multiple of 4, since
    // word-loading agents would misread an odd tail. The random size is at most 2052 + 4 * 14999 =
    // 62048, which still fits the mapped flash.
    for (uint32_t size : {2052u, 65536u, 2052u + 4 * static_cast<uint32_t>(rng() % 15000)}) {
      SCOPED_TRACE(size);
      std::vector<uint8_t> block(size);
      for (auto& b : block) b = static_cast<uint8_t>(rng());
      s.core->write(kFlash, block.data(), block.size());
      s.host->block_size = size;
      // Without this, the request count checked below would include those of the previous sizes.
      s.host->log.clear();
      FlashDriverEinfoBuf error{};
      const uint32_t crc = flash_agent_block_crc(1, 0, &error);
      EXPECT_EQ(error.id, 0) << error.str;
      EXPECT_EQ(s.core->last.stop, CpuEmulator::Stop::reached) << s.core->last.what;
      EXPECT_EQ(crc, static_cast<uint32_t>(crc32(0, block.data(), size)));
      EXPECT_EQ(s.host->requests("target_readarray8").size(), 0u);  // the agent did it
    }
  }
}

TEST(BlockCrcEmulated, UnmappedBlockIsAHardwareException) {
  for (const Target& t : kTargets) {
    SCOPED_TRACE(target_name(t));
    EmulatedTarget s(t);
    // Outside both mapped regions, so the agent's first load from the block faults; 4096 bytes is
    // large enough for the agent to be chosen.
    s.host->block_address = 0x60000000;
    s.host->block_size = 4096;
    FlashDriverEinfoBuf error{};
    EXPECT_EQ(flash_agent_block_crc(1, 0, &error), 0u);
    EXPECT_EQ(error.id, -1);
    EXPECT_STREQ(error.str, "The target agent encountered a hardware exception");
  }
}

TEST(BlockCrcEmulated, LoopingAgentStalls) {
  struct Case {
    Target target;
    // MIPS has three units because the instruction after a branch is its delay slot and runs on
    // each pass, so the finish address must lie beyond it.
    std::vector<uint32_t> units;  // a branch to itself, then the last instruction
    uint8_t bits;
  } cases[] = {
      {{"ARM7TDMI-S", 16, CpuEmulatorArch::arm_thumb, false}, {0xE7FE, 0x46C0}, 16},
      {{"id1825", 16, CpuEmulatorArch::cortex_m, false}, {0xE7FE, 0x46C0}, 16},
      {{"mips32", 32, CpuEmulatorArch::mips32, true}, {0x1000FFFF, 0x00000000, 0x00000000}, 32},
      {{"id3200", 32, CpuEmulatorArch::a64, false}, {0x14000000, 0xD503201F}, 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(target_name(c.target));
    EmulatedTarget s(c.target);
    // The runner reads the image as packed units of the given width, so 16-bit code is narrowed
    // first; passing the 32-bit vector would put a zero halfword after each instruction. For
    // 32-bit cases this copy goes unused.
    std::vector<uint16_t> halfwords(c.units.begin(), c.units.end());
    const void* image = c.bits == 16 ? static_cast<const void*>(halfwords.data()) : c.units.data();
    AgentRunDescriptor d{};
    // Size in bytes: two 16-bit units give 4, three 32-bit units give 12.
    d.agent_size = static_cast<uint32_t>(c.units.size() * c.bits / 8);
    d.timeout_ms = 20;
    AgentRegister none[AGENT_REGISTER_MAX] = {};
    FlashDriverEinfoBuf error{};
    run_agent(s.host->ti, image, &d, c.bits, none, nullptr, &error);
    // Checked apart from the error text, to show that the stall came from the spent budget and not
    // from a fault.
    EXPECT_EQ(s.core->last.stop, CpuEmulator::Stop::budget_spent);
    EXPECT_EQ(error.id, -1);
    EXPECT_STREQ(error.str, "The target agent stalled");
  }
}

}  // namespace
