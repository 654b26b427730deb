// CRC-32 (IEEE 802.3, as zlib computes it) on the host, and the block CRC of
// a flash bank: computed by a small agent in target RAM where the target's
// processor has one and the block is large enough, else read through the
// host in chunks and computed here. Both give the same value.
// One thread: the table and the fill cache are module-wide and unlocked.
#pragma once

#include <cstdint>

struct FlashDriverEinfoBuf;

// Reflected polynomial 0xEDB88320; built on first use, then constant. The
// agents take the same 256 words into target RAM.
extern uint32_t flash_crc32_table[256];
void flash_crc32_make_table();  // builds the table when it is not built yet

// The running CRC over length bytes (none when length < 1), no inversion.
uint32_t flash_crc32_update(uint32_t crc, const uint8_t* data, int32_t length);
// CRC-32 of length bytes: ~flash_crc32_update(0xFFFFFFFF, ...).
uint32_t flash_crc32(const uint8_t* data, int32_t length);
// CRC-32 of count copies of byte; the last call's result is cached.
uint32_t flash_crc32_fill(int32_t count, uint8_t byte);
// 1 when the table and two known values check out, else 0.
int32_t flash_crc32_selftest();

// CRC-32 of the bank's block read through the host in chunks of 8192 bytes.
// The reads use a record of their own: the first failed host call, or a
// read that delivers fewer bytes than asked for, ends the CRC with 0 and its
// failure in error (when given).
uint32_t flash_block_crc_host(uint64_t bi, int32_t block, FlashDriverEinfoBuf* error);
// CRC-32 of the bank's block, by a target agent where possible. A host or
// agent failure lands in error (when given) and gives 0; the host values the
// choice and the agent's registers depend on end it like the host CRC's
// reads.
uint32_t flash_agent_block_crc(uint64_t bi, int32_t block, FlashDriverEinfoBuf* error);
