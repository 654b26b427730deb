/*
 * Supplies the CRC-32 machine code for a target's CPU class and prepares it for that target's byte
 * order. flash_crc_agent_for picks one descriptor out of kAgents, which ties the code to its load
 * size, its argument registers and its result register. flash_crc_agent_image then copies the code
 * into the caller's buffer and, for a big-endian target, exchanges a few instruction units in that
 * copy. The tables are constant, so calls share no changing state and returned pointers stay valid
 * for the whole program.
 */
#include "services/flash/flash_crc_agents.h"

#include <cstring>

#include "services/flash/flash_cpu.h"

namespace {

// MIPS32: one word per pass, four table steps; r4 walks to r5, the last word.
const uint32_t kMips32[36] = {
    0x8C870000, 0x00071002, 0x00621026, 0x304200FF, 0x00021080, 0x00221021, 0x8C460000,
    0x00031202, 0x00C21826, 0x00071202, 0x00621026, 0x304200FF, 0x00021080, 0x00221021,
    0x8C460000, 0x00031202, 0x00C21826, 0x00071402, 0x00621026, 0x304200FF, 0x00021080,
    0x00221021, 0x8C460000, 0x00031202, 0x00C21826, 0x00071602, 0x00621026, 0x304200FF,
    0x00021080, 0x00221021, 0x8C460000, 0x00031202, 0x00C21826, 0x1485FFDE, 0x24840004,
    0x00000000};
// These put the four byte-selecting words in reverse order. Offset 4 is word 1, where 0x00071602
// replaces 0x00071002, and offset 100 is word 25, where the opposite happens; offsets 36 and 68
// trade the middle pair. An instruction added or removed above shifts these offsets.
const FlashCrcPatch kMips32Patches[] = {
    {4, 0x00071602}, {36, 0x00071402}, {68, 0x00071202}, {100, 0x00071002}};

// Works on one word per pass and takes its arguments in the same registers as the MIPS agent, so
// both share kWordLoopRegisters.
const uint32_t kPowerPc[30] = {
    0x7CE0202E, 0x54E2003E, 0x7C621278, 0x544215BA, 0x7CC2082E, 0x5462C23E,
    0x7CC31278, 0x54E2C23E, 0x7C621278, 0x544215BA, 0x7CC2082E, 0x5462C23E,
    0x7CC31278, 0x54E2843E, 0x7C621278, 0x544215BA, 0x7CC2082E, 0x5462C23E,
    0x7CC31278, 0x54E2463E, 0x7C621278, 0x544215BA, 0x7CC2082E, 0x5462C23E,
    0x7CC31278, 0x7C042840, 0x38840004, 0x41820008, 0x4082FF90, 0x60000000};
// The same reversal as for MIPS: words 1 and 19 trade their values, and so do words 7 and 13.
const FlashCrcPatch kPowerPcPatches[] = {
    {4, 0x54E2463E}, {28, 0x54E2843E}, {52, 0x54E2C23E}, {76, 0x54E2003E}};

// ColdFire: one halfword per pass, taken high byte first (the core is big-endian).
const uint16_t kColdFire[22] = {0x3219, 0x2401, 0xE08A, 0xB182, 0xC483, 0xE58A, 0x2648, 0xD7C2,
                                0x2813, 0xE088, 0xB980, 0xB181, 0xC283, 0xE589, 0x2648, 0xD7C1,
                                0x2813, 0xE088, 0xB980, 0xB5C9, 0x6ED6, 0x4E71};

// Thumb, one halfword per pass.
const uint16_t kThumbHalfword[19] = {0x880C, 0x1C89, 0x1C25, 0x405D, 0x4035, 0x00AD, 0x5947,
                                     0x0A1B, 0x407B, 0x0A25, 0x405D, 0x4035, 0x00AD, 0x5947,
                                     0x0A1B, 0x407B, 0x4291, 0xDBED, 0xE7FE};
// Halfwords 2 and 9 trade places, so the two bytes of a loaded halfword enter the CRC in the
// opposite order.
const FlashCrcPatch kThumbHalfwordPatches[] = {{4, 0x0A25}, {18, 0x1C25}};

// Thumb, one byte per pass (for 8-bit devices).
const uint16_t kThumbByte[11] = {0x780D, 0x1C49, 0x405D, 0x4035, 0x00AD, 0x5947,
                                 0x0A1B, 0x407B, 0x4291, 0xDBF5, 0x0000};

const uint16_t kBlackfin[26] = {0x44C9, 0x6C65, 0x3C4D, 0x6D25, 0x3C55, 0x3C43, 0x9404,
                                0x300C, 0x0000, 0x5859, 0x4349, 0x3211, 0x45CA, 0x9112,
                                0x4E43, 0x58D3, 0x300C, 0x4E41, 0x5859, 0x4349, 0x3211,
                                0x45CA, 0x9112, 0x4E43, 0x58D3, 0x0000};
// Halfwords 8 and 17 trade places: the 0x4E41 moves from the second byte's step to the first's.
const FlashCrcPatch kBlackfinPatches[] = {{16, 0x4E41}, {34, 0x0000}};

// A64: one byte per pass; sets up its own running CRC.
const uint32_t kA64[15] = {0x2A0103E1, 0x12800008, 0x2A1F03E9, 0x14000008, 0x3869C80A,
                           0x4A0A010A, 0x12001D4A, 0xB86A584A, 0x4A482148, 0x2A0803E8,
                           0x11000529, 0x6B01013F, 0x54FFFF0B, 0x2A0803E0, 0x14000000};

using V = FlashCrcValue;
// The end register holds the last word itself, not the address after it: a block of 0x100 bytes at
// 0x1000 gives r5 = 0x10FC.
const FlashCrcRegister kWordLoopRegisters[] = {{"r1", V::table, true},
                                               {"r3", V::crc_init, false},
                                               {"r4", V::block, true},
                                               {"r5", V::block_last_word, true}};
const FlashCrcRegister kColdFireRegisters[] = {{"d0", V::crc_init, false},
                                               {"d3", V::byte_mask, false},
                                               {"a0", V::table, true},
                                               {"a1", V::block, true},
                                               {"a2", V::block_end, true}};
const FlashCrcRegister kThumbRegisters[] = {{"r0", V::table, true},
                                            {"r1", V::block, true},
                                            {"r2", V::block_end, true},
                                            {"r3", V::crc_init, false},
                                            {"r6", V::byte_mask, false}};
// The only set that passes a count of load units: a block of 256 bytes gives P3 = 128.
const FlashCrcRegister kBlackfinRegisters[] = {{"P1", V::table, true},
                                               {"P0", V::block, true},
                                               {"P3", V::block_halfwords, false},
                                               {"R3", V::crc_init, false}};
const FlashCrcRegister kA64Registers[] = {
    {"r0", V::block, true}, {"r1", V::block_size, true}, {"r2", V::table, true}};

// Takes the array by reference, so a plain pointer does not compile and the counts below follow
// their tables.
template <typename T, int32_t N>
constexpr int32_t count_of(const T (&)[N]) {
  return N;
}

// Indexes kAgents, so the order here and the order of its entries must change together.
enum AgentIndex { kMips, kPpc, kCf, kThumb38, kThumb22, kBfin, kA64Index, kAgentCount };

// Sizes are in bytes, up to FLASH_CRC_AGENT_MAX_BYTES; the MIPS agent fills that exactly with 36
// words of 4 bytes. Agents without replacements have a null table and a count of 0.
const FlashCrcAgent kAgents[kAgentCount] = {
    {"mips32", kMips32, sizeof(kMips32), 32, 4, kMips32Patches, count_of(kMips32Patches),
     kWordLoopRegisters, count_of(kWordLoopRegisters), "r3"},
    {"powerpc", kPowerPc, sizeof(kPowerPc), 32, 4, kPowerPcPatches, count_of(kPowerPcPatches),
     kWordLoopRegisters, count_of(kWordLoopRegisters), "r3"},
    {"coldfire", kColdFire, sizeof(kColdFire), 16, 2, nullptr, 0, kColdFireRegisters,
     count_of(kColdFireRegisters), "d0"},
    {"thumb_halfword", kThumbHalfword, sizeof(kThumbHalfword), 16, 2, kThumbHalfwordPatches,
     count_of(kThumbHalfwordPatches), kThumbRegisters, count_of(kThumbRegisters), "r3"},
    {"thumb_byte", kThumbByte, sizeof(kThumbByte), 16, 1, nullptr, 0, kThumbRegisters,
     count_of(kThumbRegisters), "r3"},
    {"blackfin", kBlackfin, sizeof(kBlackfin), 16, 2, kBlackfinPatches,
     count_of(kBlackfinPatches), kBlackfinRegisters, count_of(kBlackfinRegisters), "R3"},
    {"a64", kA64, sizeof(kA64), 32, 1, nullptr, 0, kA64Registers, count_of(kA64Registers),
     "r0"},
};

}  // namespace

// The variant counts only together with the ARM class; the same number on another class gives
// false.
bool flash_crc_agent_byte_loop_variant(int32_t cpu_class, int32_t cpu_variant) {
  return cpu_class == kCpuClassArm &&
         (cpu_variant == kCpuVariantArmByteLoop || cpu_variant == kCpuVariantArmMinor21);
}

// The device width matters only for the two byte-loop ARM variants; other ARM variants get the
// halfword agent whatever the width.
const FlashCrcAgent* flash_crc_agent_for(int32_t cpu_class, int32_t cpu_variant,
                                         bool byte_wide_device) {
  switch (cpu_class) {
    case kCpuClassMips:
    case kCpuClassMips2:
      return &kAgents[kMips];
    case kCpuClassPowerPc:
      return &kAgents[kPpc];
    case kCpuClassColdFire:
      return &kAgents[kCf];
    case kCpuClassArm:
      if (flash_crc_agent_byte_loop_variant(cpu_class, cpu_variant) && byte_wide_device) {
        return &kAgents[kThumb22];
      }
      return &kAgents[kThumb38];
    case kCpuClassBlackfin:
      return &kAgents[kBfin];
    case kCpuClassArm64:
      return &kAgents[kA64Index];
    default:
      return nullptr;
  }
}

// Writes agent.size bytes and leaves the rest of out as it was, so the caller must send only that
// many.
void flash_crc_agent_image(const FlashCrcAgent& agent, bool big_endian, FlashCrcImage* out) {
  std::memcpy(out, agent.units, agent.size);
  if (!big_endian) return;
  for (int32_t i = 0; i < agent.patch_count; ++i) {
    const FlashCrcPatch& patch = agent.big_endian_patches[i];
    // Offsets are in bytes, so the unit size turns them into an index: offset 18 is halfword 9 in
    // a 16-bit agent, offset 36 is word 9 in a 32-bit one.
    if (agent.instruction_bits == 16) {
      out->halfwords[patch.offset / 2] = static_cast<uint16_t>(patch.value);
    } else {
      out->words[patch.offset / 4] = patch.value;
    }
  }
}

const FlashCrcAgent* flash_crc_agents(int32_t* count) {
  *count = kAgentCount;
  return kAgents;
}
