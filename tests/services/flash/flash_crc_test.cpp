// CRC-32 on the host: known values everywhere, zlib as the oracle where the
// build has it.
#include "services/flash/flash_crc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#if LPC2K_HAVE_ZLIB
#include <zlib.h>
#endif

namespace {

// Lets string literals be passed as bytes. A null pointer stays null.
const uint8_t* bytes(const char* text) { return reinterpret_cast<const uint8_t*>(text); }

TEST(FlashCrc32, KnownValuesAndTheSelfTest) {
  EXPECT_EQ(flash_crc32_selftest(), 1);
  EXPECT_EQ(flash_crc32_table[0], 0u);
  EXPECT_EQ(flash_crc32_table[12], 0x09B64C2Bu);
  EXPECT_EQ(flash_crc32_table[255], 0x2D02EF8Du);
  struct Case {
    const char* text;
    // A length of 0 or less gives 0 whatever the pointer is, null included.
    int32_t length;
    uint32_t crc;
  } cases[] = {
      {"test string\n", 12, 0x3472F499u},
      {"123456789", 9, 0xCBF43926u},
      {"The quick brown fox jumps over the lazy dog", 43, 0x414FA339u},
      {"a", 1, 0xE8B7BE43u},
      {"", 0, 0},
      {"ignored", 0, 0},
      {"ignored", -1, 0},
      {nullptr, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(null)");
    EXPECT_EQ(flash_crc32(bytes(c.text), c.length), c.crc);
  }
}

TEST(FlashCrc32, UpdateContinuesAcrossPiecesAndIgnoresNonPositiveLengths) {
  const char* text = "The quick brown fox jumps over the lazy dog";
  // Both ends are included, so an empty first piece and an empty second piece are covered too.
  for (int32_t split = 0; split <= 43; ++split) {
    SCOPED_TRACE(split);
    // The update works on the raw register: the caller starts it with all ones and inverts it at
    // the end.
    uint32_t crc = flash_crc32_update(0xFFFFFFFFu, bytes(text), split);
    crc = flash_crc32_update(crc, bytes(text) + split, 43 - split);
    EXPECT_EQ(~crc, 0x414FA339u);
  }
  EXPECT_EQ(flash_crc32_update(0x12345678u, bytes(text), -5), 0x12345678u);
}

TEST(FlashCrc32, FillIsTheCrcOfRepeatedBytesAndStartsConsistent) {
  // Before any other fill: count 0 is the CRC of nothing.
  EXPECT_EQ(flash_crc32_fill(0, 0), 0u);
  // Neighbouring cases change only the count (256, 257), repeat both values (70000 twice) or
  // change the byte, so a result wrongly carried over from the previous call would show.
  struct Case {
    int32_t count;
    uint8_t byte;
  } cases[] = {{1, 0xFF}, {7, 0x00}, {256, 0xA5}, {257, 0xA5}, {70000, 0xFF}, {70000, 0xFF},
               {0, 0xFF}, {-3, 0x12}, {1000, 0x12}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    // A negative count becomes an empty vector, so the expected CRC is that of no bytes.
    std::vector<uint8_t> data(c.count > 0 ? c.count : 0, c.byte);
    EXPECT_EQ(flash_crc32_fill(c.count, c.byte),
              flash_crc32(data.data(), static_cast<int32_t>(data.size())));
  }
}

#if LPC2K_HAVE_ZLIB
TEST(FlashCrc32, EqualsZlibOnRandomBlocks) {
  std::mt19937 rng(42);
  for (int round = 0; round < 200; ++round) {
    // The first 64 rounds take each length from 0 to 63 once; the later ones are random, below
    // 70000.
    const size_t size = round < 64 ? round : rng() % 70000;
    std::vector<uint8_t> data(size);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    // An odd start exercises the unaligned loads.
    const size_t skip = size > 0 ? rng() % 2 : 0;
    SCOPED_TRACE(size);
    EXPECT_EQ(flash_crc32(data.data() + skip, static_cast<int32_t>(size - skip)),
              crc32(0, data.data() + skip, static_cast<uInt>(size - skip)));
  }
  // Compares all 256 entries with zlib's own table and stops at the first mismatch.
  const z_crc_t* table = get_crc_table();
  for (int i = 0; i < 256; ++i) ASSERT_EQ(flash_crc32_table[i], table[i]) << i;
}
#else
// Keeps the test's name in builds without zlib, where it is reported as skipped and does not
// silently disappear.
TEST(FlashCrc32, EqualsZlibOnRandomBlocks) { GTEST_SKIP() << "zlib is not in this build"; }
#endif

}  // namespace
