#include "services/flash/gadr.h"

void gadr_from_u64(gadr* address, uint64_t n) {
  address->low = static_cast<uint32_t>(n);
  address->high = static_cast<uint32_t>(n >> 32);
}

void gadr_set_invalid(gadr* address) {
  address->low = 0xFFFFFFFFu;
  address->high = 0xFFFFFFFFu;
}

uint64_t gadr_to_u64(const gadr* address) {
  return (static_cast<uint64_t>(address->high) << 32) | address->low;
}
