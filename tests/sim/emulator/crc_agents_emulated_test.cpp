// The CRC agents' machine code run on emulated cores, against zlib: each
// image is loaded as the host would store it, its argument registers are set
// as a debug host would, and the core runs to the agent's last instruction.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "services/flash/flash_crc_agents.h"
#include "cpu_emulator.h"

namespace {

constexpr uint64_t kRam = 0x10000000;
constexpr uint64_t kFlash = 0x00100000;
constexpr uint64_t kFlashBytes = 0x20000;

struct Core {
  const char* agent;  // flash_crc_agents() name
  CpuEmulatorArch arch;
  bool big_endian;
};

const Core kCores[] = {
    {"mips32", CpuEmulatorArch::mips32, false},
    {"mips32", CpuEmulatorArch::mips32, true},
    {"powerpc", CpuEmulatorArch::powerpc, true},
    {"coldfire", CpuEmulatorArch::coldfire, true},
    {"thumb_halfword", CpuEmulatorArch::arm_thumb, false},
    {"thumb_halfword", CpuEmulatorArch::arm_thumb, true},
    {"thumb_halfword", CpuEmulatorArch::cortex_m, false},
    {"thumb_byte", CpuEmulatorArch::arm_thumb, false},
    {"thumb_byte", CpuEmulatorArch::arm_thumb, true},
    {"thumb_byte", CpuEmulatorArch::cortex_m, false},
    {"a64", CpuEmulatorArch::a64, false},
};

const FlashCrcAgent* agent_named(const char* name) {
  int32_t count = 0;
  const FlashCrcAgent* agents = flash_crc_agents(&count);
  for (int32_t i = 0; i < count; ++i) {
    if (std::strcmp(agents[i].name, name) == 0) return &agents[i];
  }
  return nullptr;
}

uint32_t zlib_crc(const std::vector<uint8_t>& data) {
  return static_cast<uint32_t>(crc32(0, data.data(), static_cast<uInt>(data.size())));
}

struct Outcome {
  CpuEmulator::RunResult run;
  uint32_t crc;  // inverse of the result register
};

// Loads the image (patched for the core's byte order unless told not to),
// the table and the block; sets the registers a host would set for this
// instruction set, written here from the agents' register conventions, and runs.
Outcome run_agent_on(const Core& core, const FlashCrcAgent& agent, const std::vector<uint8_t>& block,
                     uint64_t block_addr, bool apply_patches = true) {
  std::string why;
  auto cpu = CpuEmulator::create(core.arch, core.big_endian, &why);
  EXPECT_NE(cpu, nullptr) << why;
  if (cpu == nullptr) return {};
  EXPECT_TRUE(cpu->map(kRam, 0x10000));
  EXPECT_TRUE(cpu->map(kFlash, kFlashBytes));
  FlashCrcImage image;
  flash_crc_agent_image(agent, core.big_endian && apply_patches, &image);
  const int unit = agent.instruction_bits / 8;
  for (uint32_t off = 0; off < agent.size; off += unit) {
    const uint64_t value = unit == 2 ? image.halfwords[off / 2] : image.words[off / 4];
    EXPECT_TRUE(cpu->write_unit(kRam + off, value, unit));
  }
  // zlib's own table, so that the agents are checked apart from the module's.
  const z_crc_t* crc_table = get_crc_table();
  const uint64_t table = kRam + ((agent.size + 3) & ~3u);
  for (int i = 0; i < 256; ++i) EXPECT_TRUE(cpu->write_unit(table + 4 * i, crc_table[i], 4));
  if (block_addr == kFlash) {
    EXPECT_TRUE(cpu->write(kFlash, block.data(), block.size()));
  }

  const uint64_t size = block.size();
  const char* result = "r3";
  switch (core.arch) {
    case CpuEmulatorArch::mips32:
    case CpuEmulatorArch::powerpc:
      cpu->reg_write("r1", table);
      cpu->reg_write("r3", 0xFFFFFFFF);
      cpu->reg_write("r4", block_addr);
      cpu->reg_write("r5", block_addr + size - 4);
      break;
    case CpuEmulatorArch::coldfire:
      cpu->reg_write("d0", 0xFFFFFFFF);
      cpu->reg_write("d3", 0xFF);
      cpu->reg_write("a0", table);
      cpu->reg_write("a1", block_addr);
      cpu->reg_write("a2", block_addr + size);
      result = "d0";
      break;
    case CpuEmulatorArch::arm_thumb:
    case CpuEmulatorArch::cortex_m:
      if (core.arch == CpuEmulatorArch::arm_thumb) {
        uint64_t cpsr = 0;
        cpu->reg_read("CPSR", &cpsr);
        cpu->reg_write("CPSR", (cpsr & ~0x1Full) | 0x33);
      } else {
        cpu->reg_write("EPSR", 0x1000000);
      }
      cpu->reg_write("r0", table);
      cpu->reg_write("r1", block_addr);
      cpu->reg_write("r2", block_addr + size);
      cpu->reg_write("r3", 0xFFFFFFFF);
      cpu->reg_write("r6", 0xFF);
      break;
    case CpuEmulatorArch::a64:
      cpu->reg_write("r0", block_addr);
      cpu->reg_write("r1", size);
      cpu->reg_write("r2", table);
      result = "r0";
      break;
  }
  Outcome out;
  const uint64_t finish = kRam + agent.size - unit;
  out.run = cpu->run(kRam, finish, 50'000'000);
  uint64_t value = 0;
  EXPECT_TRUE(cpu->reg_read(result, &value));
  out.crc = ~static_cast<uint32_t>(value);
  return out;
}

std::vector<uint8_t> random_block(std::mt19937& rng, size_t size) {
  std::vector<uint8_t> block(size);
  for (auto& b : block) b = static_cast<uint8_t>(rng());
  return block;
}

std::string core_name(const Core& core) {
  static const char* arch[] = {"mips32", "powerpc", "coldfire", "arm_thumb", "cortex_m", "a64"};
  return std::string(core.agent) + " on " + arch[static_cast<int>(core.arch)] +
         (core.big_endian ? " (big-endian)" : " (little-endian)");
}

TEST(CrcAgentsEmulated, EveryAgentGivesZlibsCrcOnRandomBlocks) {
  std::mt19937 rng(20261226);
  for (const Core& core : kCores) {
    SCOPED_TRACE(core_name(core));
    const FlashCrcAgent* agent = agent_named(core.agent);
    ASSERT_NE(agent, nullptr);
    std::vector<size_t> sizes = {2052, 4096, 65536};
    // A random size in the agents' range, a multiple of the load unit.
    sizes.push_back((2052 + rng() % (65536 - 2052)) / agent->load_unit * agent->load_unit);
    if (agent->load_unit == 1) sizes.push_back(2049 + 2 * (rng() % 1000));  // odd sizes too
    for (size_t size : sizes) {
      SCOPED_TRACE("block of " + std::to_string(size) + " bytes");
      const std::vector<uint8_t> block = random_block(rng, size);
      const Outcome out = run_agent_on(core, *agent, block, kFlash);
      EXPECT_EQ(out.run.stop, CpuEmulator::Stop::reached) << out.run.what;
      EXPECT_EQ(out.crc, zlib_crc(block));
    }
  }
}

// Without the replacements, an agent whose loop takes the bytes of a loaded
// word in little-endian order reads a big-endian target's block wrongly.
TEST(CrcAgentsEmulated, BigEndianCoresNeedTheReplacedUnits) {
  std::mt19937 rng(7);
  const std::vector<uint8_t> block = random_block(rng, 4096);
  for (const Core& core : kCores) {
    const FlashCrcAgent* agent = agent_named(core.agent);
    if (!core.big_endian || agent->patch_count == 0) continue;
    SCOPED_TRACE(core_name(core));
    const Outcome out = run_agent_on(core, *agent, block, kFlash, /*apply_patches=*/false);
    EXPECT_EQ(out.run.stop, CpuEmulator::Stop::reached) << out.run.what;
    EXPECT_NE(out.crc, zlib_crc(block));
  }
}

// Where the block size is no multiple of an agent's load unit, the agent
// misses the end of the block: its CRC is wrong or it runs past the block.
// This is why such blocks are computed on the host.
TEST(CrcAgentsEmulated, WordAndHalfwordLoopsMisreadOddSizes) {
  std::mt19937 rng(11);
  for (const Core& core : kCores) {
    const FlashCrcAgent* agent = agent_named(core.agent);
    if (agent->load_unit == 1) continue;
    SCOPED_TRACE(core_name(core));
    const std::vector<uint8_t> block = random_block(rng, 4096 + agent->load_unit - 1);
    const Outcome out = run_agent_on(core, *agent, block, kFlash);
    EXPECT_FALSE(out.run.stop == CpuEmulator::Stop::reached && out.crc == zlib_crc(block));
  }
}

TEST(CrcAgentsEmulated, UnmappedBlockFaultsWithThePcOutsideTheAgent) {
  const std::vector<uint8_t> block(4096, 0x5A);
  for (const Core& core : kCores) {
    SCOPED_TRACE(core_name(core));
    const Outcome out = run_agent_on(core, *agent_named(core.agent), block, 0x40000000);
    EXPECT_EQ(out.run.stop, CpuEmulator::Stop::fault);
    EXPECT_EQ(out.run.pc, CpuEmulator::kFaultPc);
  }
}

TEST(CpuEmulator, LoopingCodeSpendsItsBudgetInsideTheLoop) {
  std::string why;
  auto cpu = CpuEmulator::create(CpuEmulatorArch::cortex_m, false, &why);
  ASSERT_NE(cpu, nullptr) << why;
  ASSERT_TRUE(cpu->map(kRam, 0x1000));
  ASSERT_TRUE(cpu->write_unit(kRam, 0xE7FE, 2));  // b .
  ASSERT_TRUE(cpu->write_unit(kRam + 2, 0x0000, 2));
  const CpuEmulator::RunResult run = cpu->run(kRam, kRam + 2, 1000);
  EXPECT_EQ(run.stop, CpuEmulator::Stop::budget_spent);
  EXPECT_EQ(run.pc, kRam);
}

TEST(CpuEmulator, MClassCoreWithoutTheThumbBitFaults) {
  std::string why;
  auto cpu = CpuEmulator::create(CpuEmulatorArch::cortex_m, false, &why);
  ASSERT_NE(cpu, nullptr) << why;
  ASSERT_TRUE(cpu->map(kRam, 0x1000));
  ASSERT_TRUE(cpu->write_unit(kRam, 0x46C0, 2));  // nop
  ASSERT_TRUE(cpu->write_unit(kRam + 2, 0x46C0, 2));
  EXPECT_EQ(cpu->run(kRam, kRam + 2, 100).stop, CpuEmulator::Stop::reached);
  ASSERT_TRUE(cpu->reg_write("EPSR", 0));
  const CpuEmulator::RunResult run = cpu->run(kRam, kRam + 2, 100);
  EXPECT_EQ(run.stop, CpuEmulator::Stop::fault);
  uint64_t pc = 0;
  ASSERT_TRUE(cpu->reg_read("r15", &pc));
  EXPECT_EQ(pc, CpuEmulator::kFaultPc);
}

TEST(CpuEmulator, UnitsAndRegistersFollowTheCore) {
  struct Case {
    CpuEmulatorArch arch;
    bool big_endian;
    const char* reg;
    uint8_t first_byte;  // of the unit 0x11223344 in memory
  } cases[] = {
      {CpuEmulatorArch::mips32, false, "r31", 0x44}, {CpuEmulatorArch::mips32, true, "R5", 0x11},
      {CpuEmulatorArch::powerpc, true, "r1", 0x11},  {CpuEmulatorArch::coldfire, true, "a2", 0x11},
      {CpuEmulatorArch::arm_thumb, true, "r6", 0x11}, {CpuEmulatorArch::cortex_m, false, "r12", 0x44},
      {CpuEmulatorArch::a64, false, "x30", 0x44},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reg);
    std::string why;
    auto cpu = CpuEmulator::create(c.arch, c.big_endian, &why);
    ASSERT_NE(cpu, nullptr) << why;
    ASSERT_TRUE(cpu->map(kRam, 16));
    ASSERT_TRUE(cpu->write_unit(kRam, 0x11223344, 4));
    uint8_t first = 0;
    ASSERT_TRUE(cpu->read(kRam, &first, 1));
    EXPECT_EQ(first, c.first_byte);
    uint64_t unit = 0;
    ASSERT_TRUE(cpu->read_unit(kRam, 4, &unit));
    EXPECT_EQ(unit, 0x11223344u);
    ASSERT_TRUE(cpu->reg_write(c.reg, 0x12345678));
    uint64_t value = 0;
    ASSERT_TRUE(cpu->reg_read(c.reg, &value));
    EXPECT_EQ(value, 0x12345678u);
    EXPECT_FALSE(cpu->reg_write("no_such_reg", 1));
  }
  std::string why;
  EXPECT_EQ(CpuEmulator::create(CpuEmulatorArch::powerpc, false, &why), nullptr);
  EXPECT_FALSE(why.empty());
}

}  // namespace
