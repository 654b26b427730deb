// The CRC agents: short routines that run the CRC-32 loop over a block in
// target RAM with the 256-word table placed after them, one per CPU class.
// Each is stored in its form for little-endian targets; a big-endian target
// gets a few units replaced so that the agent takes the bytes of each loaded
// word in memory order. Every agent ends on the instruction where the
// runner's breakpoint sits and leaves the running CRC (not inverted) in its
// result register.
#pragma once

#include <cstdint>

// What an argument register of an agent is set to.
enum class FlashCrcValue : uint8_t {
  table,            // address of the CRC table
  crc_init,         // 0xFFFFFFFF
  byte_mask,        // 0xFF
  block,            // block address
  block_end,        // block address + size
  block_last_word,  // block address + size - 4
  block_size,       // size in bytes
  block_halfwords,  // size / 2
};

struct FlashCrcRegister {
  const char* name;
  FlashCrcValue value;
  bool is_addr;
};

// One replaced instruction unit: byte offset in the image, new value.
struct FlashCrcPatch {
  uint32_t offset;
  uint32_t value;
};

constexpr uint32_t FLASH_CRC_AGENT_MAX_BYTES = 144;

struct FlashCrcAgent {
  const char* name;
  const void* units;  // instruction units (16 or 32 bits) in memory order
  uint32_t size;      // bytes
  uint8_t instruction_bits;
  // The agent steps through the block in loads of this many bytes; a block
  // size that is no multiple of it would be misread (or overrun).
  uint8_t load_unit;
  const FlashCrcPatch* big_endian_patches;
  int32_t patch_count;
  const FlashCrcRegister* registers;
  int32_t register_count;
  const char* result_register;
};

// Whether the agent of a CPU class and variant depends on the bank's device
// width: the ARM variants 3 and 9 take the byte-loop Thumb agent on 8-bit
// devices.
bool flash_crc_agent_byte_loop_variant(int32_t cpu_class, int32_t cpu_variant);

// The agent of a CPU class (and variant), or null when the class has none.
// byte_wide_device: the bank's device width is 8 bits.
const FlashCrcAgent* flash_crc_agent_for(int32_t cpu_class, int32_t cpu_variant,
                                         bool byte_wide_device);

// The image as sent to a target of the given byte order: the agent's units
// copied into out (room for FLASH_CRC_AGENT_MAX_BYTES), the replacements
// applied for a big-endian target. The stored agent never changes.
union FlashCrcImage {
  uint16_t halfwords[FLASH_CRC_AGENT_MAX_BYTES / 2];
  uint32_t words[FLASH_CRC_AGENT_MAX_BYTES / 4];
};
void flash_crc_agent_image(const FlashCrcAgent& agent, bool big_endian, FlashCrcImage* out);

// Every agent, for tests that run them all.
const FlashCrcAgent* flash_crc_agents(int32_t* count);
