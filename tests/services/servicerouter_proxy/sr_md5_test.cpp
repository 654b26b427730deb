// MD5: the RFC 1321 test suite, messages around the padding boundaries and
// of 1 MiB against digests taken with md5sum, piecewise feeding, and the
// cleared context.
#include "services/servicerouter_proxy/sr_md5.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Takes the high nibble of each byte first, so 0xd4 becomes "d4". The digits are lower case
// because the expected digests are compared as plain strings.
std::string hex(const uint8_t digest[16]) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    out += kDigits[digest[i] >> 4];
    out += kDigits[digest[i] & 15];
  }
  return out;
}

// Feeds the pieces in order, then whatever is left in one last update, so an empty list means a
// single update. The pieces must not add up to more than the data: the unsigned subtraction for
// the remainder would wrap and the update would read past the end.
std::string digest_of(const std::vector<uint8_t>& data, const std::vector<uint32_t>& pieces = {}) {
  MD5Context context;
  MD5Init(&context);
  size_t at = 0;
  for (uint32_t piece : pieces) {
    MD5Update(&context, data.data() + at, piece);
    at += piece;
  }
  MD5Update(&context, data.data() + at, static_cast<uint32_t>(data.size() - at));
  uint8_t digest[16];
  MD5Final(digest, &context);
  return hex(digest);
}

// The terminating NUL is left out, so "" gives an empty vector.
std::vector<uint8_t> bytes_of(const char* text) {
  return std::vector<uint8_t>(text, text + std::strlen(text));
}

// The byte pattern the reference digests were taken of: (i * 31 + 7) mod 256.
std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> out(n);
  // The cast does the mod 256: i = 8 gives 255, and i = 9 gives 286, stored as 30.
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i * 31 + 7);
  return out;
}

TEST(Md5Test, Rfc1321TestSuite) {
  const struct {
    const char* text;
    const char* digest;
  } rows[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(digest_of(bytes_of(r.text)), r.digest);
  }
}

// Padding adds one byte and an 8-byte length, so 55 bytes just fill a 64-byte block (55 + 1 + 8),
// while 56 spill into a second.
TEST(Md5Test, PaddingBoundariesAndLongInputMatchMd5sum) {
  const struct {
    size_t length;
    const char* digest;
  } rows[] = {
      {0, "d41d8cd98f00b204e9800998ecf8427e"},       {55, "c9e512626618c9980ef21a96597af94c"},
      {56, "ecde7caa08e9f5657c863df107cac60a"},      {63, "2f0301069e1c40af7f6c8f843b1b13f2"},
      {64, "b6bf87c24b1bc334e2541387a92b981b"},      {65, "f168246f08b6134d66bd2a10343fa9f1"},
      {1 << 20, "3f2c8bd9cfde6550fdff4b36617c3261"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.length);
    EXPECT_EQ(digest_of(pattern(r.length)), r.digest);
  }
}

TEST(Md5Test, FeedingInPiecesEqualsFeedingAtOnce) {
  const std::vector<uint8_t> data = pattern(1000);
  const std::string whole = digest_of(data);
  // The splits cover empty updates, a block completed exactly (63 + 1), whole blocks, and a block
  // edge crossed mid-piece: 1 + 62 + 2 stops one byte into the second block, and 127 more end at
  // 192, three full blocks.
  const std::vector<std::vector<uint32_t>> splits = {{0, 0, 1},       {63, 1},      {64, 64, 64},
                                                     {1, 62, 2, 127}, {55, 9, 200}, {999}};
  for (const auto& pieces : splits) {
    SCOPED_TRACE(pieces.size());
    EXPECT_EQ(digest_of(data, pieces), whole);
  }
}

TEST(Md5Test, FinalClearsTheContext) {
  MD5Context context;
  MD5Init(&context);
  const std::vector<uint8_t> data = bytes_of("abc");
  MD5Update(&context, data.data(), 3);
  uint8_t digest[16];
  MD5Final(digest, &context);
  // Copies the object's whole storage, so any padding between members must be zero too.
  const std::vector<uint8_t> raw(reinterpret_cast<uint8_t*>(&context),
                                 reinterpret_cast<uint8_t*>(&context) + sizeof(context));
  EXPECT_EQ(raw, std::vector<uint8_t>(sizeof(context), 0));
  // A cleared context needs a new MD5Init before it can hash again.
  MD5Init(&context);
  MD5Update(&context, data.data(), 3);
  MD5Final(digest, &context);
  EXPECT_EQ(hex(digest), "900150983cd24fb0d6963f7d28e17f72");
}

}  // namespace
