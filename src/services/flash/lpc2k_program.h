// Sector erase (prepare, erase, blank check) and programming from a buffer
// the host has placed in target RAM (prepare and copy per chunk), with the IAP
// statuses turned into texts, the ARM7 PLL disconnected around the IAP work
// and the vector checksum fixed when sector 0 is programmed from its start.
// Both refuse, before they write anything, a bank that detection and the
// chip match did not both establish; programming also refuses a buffer in
// the RAM each IAP call rewrites and a length the part's copy sizes cannot
// make.
#pragma once

#include <cstdint>

#include "services/flash/flashdriver_flat.h"

enum class Lpc2kIapStep { kPrepare, kErase, kBlankCheck, kCopy };

// Sets error from an IAP status of a step (nothing for status 0). source,
// destination and count describe the chunk of a copy.
void lpc2k_map_iap_status(Lpc2kIapStep step, uint32_t status, uint32_t source, uint32_t destination,
                          uint32_t count, FlashDriverEinfoBuf* error);

// The byte count of the next copy with bytesLeft still to program on a part
// of that model: the largest count the part's ROM takes for Copy RAM to
// Flash that fits (at most 4096), or 0 when none does.
uint32_t lpc2k_chunk_size(uint32_t model, uint32_t bytesLeft);

void lpc2k_erase_sector(uint64_t bi, int32_t sector, FlashDriverEinfoBuf* error);
void lpc2k_program(uint64_t bi, int32_t sector, uint64_t bufferStart, uint64_t bufferEnd,
                   uint64_t flashStart, FlashDriverEinfoBuf* error);
// Puts the vector checksum into block 0's host buffer and into target RAM at
// bufferStart + checksumOffset.
void lpc2k_fix_vector_checksum(uint64_t bi, uint8_t checksumOffset, uint64_t bufferStart,
                               FlashDriverEinfoBuf* error);
