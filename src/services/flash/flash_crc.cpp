#include "services/flash/flash_crc.h"

#include <bit>
#include <cstring>

uint32_t flash_crc32_table[256];

namespace {

bool table_built = false;
// Fifteen further tables for sixteen bytes per step: entry n of table k is
// the CRC contribution of byte n followed by k + 1 zero bytes. Same values as
// the byte loop, several times faster.
uint32_t slice_tables[15][256];

// The last flash_crc32_fill; count 0 gives 0, so the zero state is consistent.
int32_t fill_count = 0;
uint8_t fill_byte = 0;
uint32_t fill_result = 0;

// Four bytes as a little-endian number, wherever they lie.
uint32_t load_le32(const uint8_t* p) {
  if constexpr (std::endian::native == std::endian::little) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
  } else {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
  }
}

}  // namespace

void flash_crc32_make_table() {
  if (table_built) return;
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    flash_crc32_table[n] = c;
  }
  const uint32_t* previous = flash_crc32_table;
  for (auto& table : slice_tables) {
    for (uint32_t n = 0; n < 256; ++n) {
      table[n] = (previous[n] >> 8) ^ flash_crc32_table[previous[n] & 0xFF];
    }
    previous = table;
  }
  table_built = true;
}

uint32_t flash_crc32_update(uint32_t crc, const uint8_t* data, int32_t length) {
  if (length <= 0) return crc;
  flash_crc32_make_table();
  const uint32_t* t0 = flash_crc32_table;
  const uint32_t (*t)[256] = slice_tables;
  for (; length >= 16; length -= 16, data += 16) {
    const uint32_t a = crc ^ load_le32(data);
    const uint32_t b = load_le32(data + 4);
    const uint32_t c = load_le32(data + 8);
    const uint32_t d = load_le32(data + 12);
    crc = t[14][a & 0xFF] ^ t[13][(a >> 8) & 0xFF] ^ t[12][(a >> 16) & 0xFF] ^ t[11][a >> 24] ^
          t[10][b & 0xFF] ^ t[9][(b >> 8) & 0xFF] ^ t[8][(b >> 16) & 0xFF] ^ t[7][b >> 24] ^
          t[6][c & 0xFF] ^ t[5][(c >> 8) & 0xFF] ^ t[4][(c >> 16) & 0xFF] ^ t[3][c >> 24] ^
          t[2][d & 0xFF] ^ t[1][(d >> 8) & 0xFF] ^ t[0][(d >> 16) & 0xFF] ^ t0[d >> 24];
  }
  for (; length > 0; --length) crc = (crc >> 8) ^ t0[(crc ^ *data++) & 0xFF];
  return crc;
}

uint32_t flash_crc32(const uint8_t* data, int32_t length) {
  return ~flash_crc32_update(0xFFFFFFFFu, data, length);
}

uint32_t flash_crc32_fill(int32_t count, uint8_t byte) {
  if (count == fill_count && byte == fill_byte) return fill_result;
  uint8_t chunk[256];
  for (uint8_t& b : chunk) b = byte;
  uint32_t crc = 0xFFFFFFFFu;
  for (int32_t left = count; left > 0; left -= static_cast<int32_t>(sizeof chunk)) {
    crc = flash_crc32_update(crc, chunk, left < 256 ? left : 256);
  }
  fill_count = count;
  fill_byte = byte;
  fill_result = ~crc;
  return fill_result;
}

int32_t flash_crc32_selftest() {
  flash_crc32_make_table();
  static const uint8_t kText[] = "test string\n";
  const bool good = flash_crc32_table[0] == 0 && flash_crc32_table[12] == 0x09B64C2Bu &&
                    flash_crc32(kText, 12) == 0x3472F499u &&
                    // No bytes are read for these: each is the CRC of nothing.
                    flash_crc32(reinterpret_cast<const uint8_t*>(""), 0) == 0 &&
                    flash_crc32(reinterpret_cast<const uint8_t*>(""), -1) == 0 &&
                    flash_crc32(nullptr, 0) == 0;
  return good ? 1 : 0;
}
