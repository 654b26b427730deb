// The framework's target address: two 32-bit words whose 64-bit value is
// high * 2^32 + low. Both words all ones is the invalid address. The protocol
// records pack and unpack it; the text forms, arithmetic and address modes
// live beside it in this unit.
#pragma once

#include <cstdint>

struct gadr {
  uint32_t low = 0;
  uint32_t high = 0;
};

// low = the low 32 bits of n, high = the high 32 bits.
void gadr_from_u64(gadr* address, uint64_t n);
// Both words all ones.
void gadr_set_invalid(gadr* address);
// high * 2^32 + low.
uint64_t gadr_to_u64(const gadr* address);
