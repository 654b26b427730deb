/*
 * Checks how the LPC2KTargetData setters pack their values into the 32-bit words array, and how
 * the whole array travels to and from a host. The first two tests need no host and read the words
 * directly; the other two compare them with the fake host's arch_info.
 */
#include "services/flash/lpc2k_target_data.h"

#include <gtest/gtest.h>

#include "lpc2k_fake_host.h"

namespace lpc2k_test {
namespace {

TEST(Lpc2kTargetData, FieldsLieInTheirWordsLittleEndian) {
  LPC2KTargetData d;
  d.setModel(54608);
  d.setPartId(0x0402FF25);
  d.setIapEntry(0x123456787FFFFFF0ull);
  d.setRamBase(0x40000000);
  d.setPllFlag(true);
  d.setMeasuredClockKhz(60000);
  d.setMinClockKhz(10000);
  d.setTimerBase(0xE0004000);
  d.setChecksumOffset(20);
  d.setPartW1(0x13);
  d.setBankIndex(1);
  d.setRamSize(0x8000);
  EXPECT_EQ(d.words[0], 54608u);
  EXPECT_EQ(d.words[1], 0x0402FF25u);
  // A 64-bit entry fills two words, low half first.
  EXPECT_EQ(d.words[2], 0x7FFFFFF0u);
  EXPECT_EQ(d.words[3], 0x12345678u);
  EXPECT_EQ(d.words[4], 0x40000000u);
  EXPECT_EQ(d.words[6], 1u);
  EXPECT_EQ(d.words[7], 60000u);
  EXPECT_EQ(d.words[8], 10000u);
  EXPECT_EQ(d.words[10], 0xE0004000u);
  // Three byte fields share this word: offset 20 is 0x14 in the lowest byte, 0x13 follows, then
  // bank 1, giving 0x00011314.
  EXPECT_EQ(d.words[12], 0x00011314u);
  EXPECT_EQ(d.words[13], 0x8000u);
}

TEST(Lpc2kTargetData, SettersKeepTheBytesAroundThem) {
  LPC2KTargetData d;
  for (uint32_t& w : d.words) w = 0xA5A5A5A5;
  d.setModel(11);          // bytes 0-1; 2-3 stay
  d.setPllFlag(false);     // byte 24; 25-27 stay
  d.setPartW1(0x77);       // byte 49
  EXPECT_EQ(d.words[0], 0xA5A5000Bu);
  EXPECT_EQ(d.words[6], 0xA5A5A500u);
  EXPECT_EQ(d.words[12], 0xA5A577A5u);
}

class Lpc2kTargetDataHost : public DriverTest {};

TEST_F(Lpc2kTargetDataHost, AShortReplyLeavesZerosNotStaleBytes) {
  // Multipliers run from 1 to 15, so no product overflows or is zero.
  for (int i = 0; i < 32; ++i) host.arch_info[i] = 0x11111111u * (i % 15 + 1);
  host.arch_reply_words = 8;
  LPC2KTargetData d;
  for (uint32_t& w : d.words) w = 0xDEADBEEF;
  lpc2k_read_target_data(5, &d);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(d.words[i], host.arch_info[i]);
  for (int i = 8; i < 32; ++i) EXPECT_EQ(d.words[i], 0u) << i;
}

TEST_F(Lpc2kTargetDataHost, WrittenWhole) {
  LPC2KTargetData d;
  // The last word shows that the write covers all 32.
  d.words[31] = 0x31;
  d.setPartId(0x25);
  lpc2k_write_target_data(5, d);
  ASSERT_EQ(host.count("set_arch_info"), 1);
  EXPECT_EQ(host.arch_info[1], 0x25u);
  EXPECT_EQ(host.arch_info[31], 0x31u);
}

}  // namespace
}  // namespace lpc2k_test
