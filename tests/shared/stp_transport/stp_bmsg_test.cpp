// STP packets: framing of received bytes, stamping of outgoing packets, the
// header words on the wire, received headers of other lengths, serials.
#include "shared/stp_transport/stp_bmsg.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <vector>

namespace {

// Bytes of a packet whose first two words are the given lengths; the rest is
// filled with 'x' so that nothing reads as a terminator by chance.
std::vector<uint8_t> packetBytes(int32_t headerLength, int32_t bodyLength, size_t total) {
  std::vector<uint8_t> bytes(total, 'x');
  if (total >= 8) {
    stpStoreWord(bytes.data(), static_cast<uint32_t>(headerLength));
    stpStoreWord(bytes.data() + 4, static_cast<uint32_t>(bodyLength));
  }
  return bytes;
}

const char* statusName(STPFrameStatus s) {
  switch (s) {
    case STPFrameStatus::Partial:
      return "partial";
    case STPFrameStatus::Complete:
      return "complete";
    case STPFrameStatus::Invalid:
      return "invalid";
  }
  return "?";
}

TEST(StpFrameTest, HeaderAndBodyLengthsGiveInvalidCompleteOrPartialAndTheBytesConsumed) {
  constexpr size_t kPlenty = 512;  // more than any packet of the table
  struct Row {
    int32_t headerLength, bodyLength;
    size_t available;
    STPFrameStatus expected;
    int32_t consumed;  // checked for complete packets
  };
  const STPFrameStatus I = STPFrameStatus::Invalid, C = STPFrameStatus::Complete,
                       P = STPFrameStatus::Partial;
  const Row rows[] = {
      {28, 0, kPlenty, I, 0},    {28, 5, kPlenty, I, 0},    {28, -1, kPlenty, I, 0},
      {32, 0, kPlenty, C, 32},   {32, 5, kPlenty, C, 40},   {32, -1, kPlenty, I, 0},
      {44, 0, kPlenty, C, 44},   {44, 5, kPlenty, C, 52},   {44, -1, kPlenty, I, 0},
      {46, 0, kPlenty, I, 0},    {46, 5, kPlenty, I, 0},    {46, -1, kPlenty, I, 0},
      {48, 0, kPlenty, C, 48},   {48, 5, kPlenty, C, 56},   {48, -1, kPlenty, I, 0},
      {128, 0, kPlenty, C, 128}, {128, 5, kPlenty, C, 136}, {128, -1, kPlenty, I, 0},
      {132, 0, kPlenty, I, 0},   {132, 5, kPlenty, I, 0},   {132, -1, kPlenty, I, 0},
      // Fewer than 8 bytes: nothing can be judged yet, even a bad header.
      {28, 0, 7, P, 0},          {44, 5, 0, P, 0},
      // The whole packet must be there, and with it its pad bytes.
      {44, 5, 48, P, 0},         {44, 5, 49, P, 0},         {44, 5, 51, P, 0},
      {44, 5, 52, C, 52},        {44, 0, 43, P, 0},         {32, 7, 39, P, 0},
      {32, 7, 40, C, 40},
      // Sizes near the cap and near 2^31 are refused without wrapping.
      {44, STP_MAX_PACKET_BYTES - 44, 64, P, 0},
      {44, STP_MAX_PACKET_BYTES - 43, 64, I, 0},
      {128, INT32_MAX, 256, I, 0},
      {44, INT32_MAX - 44, 256, I, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "header " << row.headerLength << " body " << row.bodyLength
                                    << " available " << row.available);
    const std::vector<uint8_t> bytes = packetBytes(row.headerLength, row.bodyLength, row.available);
    STPFrame frame;
    const STPFrameStatus status =
        stpCheckFrame(bytes.data(), static_cast<int32_t>(bytes.size()), &frame);
    EXPECT_STREQ(statusName(status), statusName(row.expected));
    if (row.expected == STPFrameStatus::Complete) {
      EXPECT_EQ(frame.consumed, row.consumed);
      EXPECT_EQ(frame.packetLength, row.headerLength + row.bodyLength);
      EXPECT_EQ(frame.headerLength, row.headerLength);
      EXPECT_EQ(frame.bodyLength, row.bodyLength);
    }
  }
}

TEST(StpFrameTest, ABackToBackStreamIsCutIntoItsPackets) {
  // 44+5 (three pad bytes on the link), then 32+0, then an invalid header.
  std::vector<uint8_t> stream = packetBytes(44, 5, 52);
  const std::vector<uint8_t> second = packetBytes(32, 0, 32);
  const std::vector<uint8_t> third = packetBytes(46, 0, 46);
  stream.insert(stream.end(), second.begin(), second.end());
  stream.insert(stream.end(), third.begin(), third.end());

  const STPFrameStatus expected[] = {STPFrameStatus::Complete, STPFrameStatus::Complete,
                                     STPFrameStatus::Invalid};
  const int32_t offsets[] = {0, 52, 84};
  int32_t offset = 0;
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(offset, offsets[i]);
    STPFrame frame;
    const STPFrameStatus status = stpCheckFrame(stream.data() + offset,
                                                static_cast<int32_t>(stream.size()) - offset, &frame);
    ASSERT_STREQ(statusName(status), statusName(expected[i]));
    offset += frame.consumed;
  }
}

TEST(StpSerialTest, CounterStartsTheConnectionAtTwoAndSkipsZeroWhenItWraps) {
  int32_t counter = 1;  // a fresh or reset connection
  EXPECT_EQ(stpNextSerial(&counter), 2);
  EXPECT_EQ(stpNextSerial(&counter), 3);
  EXPECT_EQ(counter, 3);

  counter = -2;
  EXPECT_EQ(stpNextSerial(&counter), -1);
  EXPECT_EQ(stpNextSerial(&counter), 1);
  EXPECT_EQ(stpNextSerial(&counter), 2);

  // Runs in unsigned arithmetic: no signed overflow at the top.
  counter = INT32_MAX;
  EXPECT_EQ(stpNextSerial(&counter), INT32_MIN);
}

// Bytes of a whole stamped packet.
std::vector<uint8_t> wire(const STPMessage& m) {
  return {m.packetBytes(), m.packetBytes() + m.headerLength() + m.bodyLength()};
}

uint32_t wordAt(const std::vector<uint8_t>& bytes, size_t index) {
  const uint8_t* p = bytes.data() + 4 * index;
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

TEST(StpMessageTest, AnEmptyBodyIsStampedAsFortyEightBytesEndingInAZeroWord) {
  STPMessage m(1, 2, STP_TYPE_ASCII, 7, 0, 0x41, 0x00030004, 1);
  EXPECT_EQ(m.headerLength(), 44);
  EXPECT_EQ(m.bodyLength(), 0);
  EXPECT_EQ(m.serial(), 0);
  EXPECT_FALSE(m.delayed());

  m.setSerial(2);
  EXPECT_EQ(m.headerLength(), 44);
  EXPECT_EQ(m.bodyLength(), 4);
  EXPECT_EQ(m.buffer().dataLength(), 48);
  const std::vector<uint8_t> bytes = wire(m);
  ASSERT_EQ(bytes.size(), 48u);
  const uint32_t expected[] = {44, 4, 1, 2, 2, 0, 14, 7, 0x41, 0x00030004, 1, 0};
  for (size_t i = 0; i < 12; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(wordAt(bytes, i), expected[i]);
  }
}

TEST(StpMessageTest, HeaderWordsAreLittleEndianBytesAndThePadBeforeTheZeroWordIsZero) {
  STPMessage m(0x01020304, -2, STP_TYPE_BINARY, 0x11223344, 0x55667788, 0x200, 0x0A0B0C0D, 0x7F);
  // Five body bytes, then the write position moved back to three: the two
  // bytes behind it are still in the storage and must not become padding.
  for (char c : std::string("abcde")) m.buffer().putU8(static_cast<uint8_t>(c));
  m.buffer().seekWrite(44 + 3);
  m.setSerial(0x10203040);

  const std::vector<uint8_t> bytes = wire(m);
  ASSERT_EQ(bytes.size(), 52u);  // 44 + "abc" + one pad byte + zero word
  EXPECT_EQ(m.bodyLength(), 8);
  const uint8_t localRN[] = {0x04, 0x03, 0x02, 0x01};
  EXPECT_EQ(std::memcmp(bytes.data() + 8, localRN, 4), 0);
  const uint8_t remoteRN[] = {0xFE, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(std::memcmp(bytes.data() + 12, remoteRN, 4), 0);
  const uint8_t serial[] = {0x40, 0x30, 0x20, 0x10};
  EXPECT_EQ(std::memcmp(bytes.data() + 16, serial, 4), 0);
  const uint8_t body[] = {'a', 'b', 'c', 0, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(bytes.data() + 44, body, 8), 0);
  // The header is plain words even though the body order flag is set.
  EXPECT_TRUE(m.buffer().orderFlag);
  EXPECT_EQ(wordAt(bytes, 8), 0x200u);
}

TEST(StpMessageTest, AStampedPacketReadsBackWithEveryHeaderWord) {
  const int32_t flagSets[] = {0x41, 0x200 | 0x2};
  for (int32_t flags : flagSets) {
    SCOPED_TRACE(flags);
    STPMessage out(2, 1, STP_TYPE_REPLY, -1, 9, flags, 0x00010002, 3);
    out.buffer().putU32(0xCAFEF00D);
    out.setSerial(-1);
    const std::vector<uint8_t> bytes = wire(out);

    STPMessage in(bytes.data(), out.headerLength(), out.bodyLength());
    EXPECT_EQ(in.headerLength(), 44);
    EXPECT_EQ(in.bodyLength(), 8);
    EXPECT_EQ(in.localRN(), 2);
    EXPECT_EQ(in.remoteRN(), 1);
    EXPECT_EQ(in.serial(), -1);
    EXPECT_EQ(in.replyTo(), 9);
    EXPECT_EQ(in.type(), STP_TYPE_REPLY);
    EXPECT_EQ(in.messageId(), -1);
    EXPECT_EQ(in.flags(), flags);
    EXPECT_EQ(in.tag(), 0x00010002);
    EXPECT_EQ(in.depth(), 3);
    EXPECT_EQ(in.buffer().orderFlag, (flags & STP_FLAG_BODY_ORDER) != 0);
    EXPECT_EQ(in.receivedHeaderLength(), 44);
    EXPECT_EQ(in.packetLength(), 52);
    EXPECT_EQ(in.buffer().readOffset(), 44);
    EXPECT_EQ(in.textCursor(), 44);
    EXPECT_EQ(in.buffer().getU32(), 0xCAFEF00Du);
  }
}

TEST(StpMessageTest, ReceivedHeadersShorterOrLongerThanElevenWords) {
  // Words 0..31 of a 128-byte area, each holding 100 + its index.
  std::vector<uint8_t> bytes(128 + 8, 0);
  for (uint32_t i = 0; i < 32; ++i) stpStoreWord(bytes.data() + 4 * i, 100 + i);
  std::memcpy(bytes.data() + 48, "BODY", 4);

  {
    SCOPED_TRACE("32-byte header: flags, tag and depth read as 0");
    stpStoreWord(bytes.data(), 32);
    STPMessage in(bytes.data(), 32, 8);
    EXPECT_EQ(in.headerLength(), 32);
    EXPECT_EQ(in.messageId(), 107);
    EXPECT_EQ(in.flags(), 0);
    EXPECT_EQ(in.tag(), 0);
    EXPECT_EQ(in.depth(), 0);
    EXPECT_EQ(in.buffer().readOffset(), 32);
  }
  {
    SCOPED_TRACE("48-byte header: words 0 to 10, the body at byte 48");
    stpStoreWord(bytes.data(), 48);
    STPMessage in(bytes.data(), 48, 4);
    EXPECT_EQ(in.depth(), 110);
    EXPECT_EQ(in.buffer().readOffset(), 48);
    EXPECT_EQ(in.textCursor(), 48);
    EXPECT_EQ(std::memcmp(in.buffer().read, "BODY", 4), 0);
  }
}

TEST(StpMessageTest, AReceivedCopyKeepsZeroBytesBehindABodyWithoutItsZeroWord) {
  // A peer's packet whose body is five letters and nothing else, in a block of
  // exactly that size: text readers of the copy must find a terminator.
  std::vector<uint8_t> bytes = packetBytes(44, 5, 49);
  std::memcpy(bytes.data() + 44, "hello", 5);
  STPMessage in(bytes.data(), 44, 5);

  const MarshalBuffer& b = in.buffer();
  EXPECT_EQ(b.dataLength(), 49);
  ASSERT_GE(b.capacity(), 53);
  for (int i = 49; i < 53; ++i) EXPECT_EQ(b.begin[i], 0) << i;
  EXPECT_STREQ(reinterpret_cast<const char*>(b.begin + 44), "hello");
}

TEST(StpMessageTest, RewriteHeaderAndSetFlagsKeepTheOrderFlagAndTheDataAsTheyAre) {
  STPMessage m(1, 2, STP_TYPE_ASCII, 3, 0, 0, 0, 1);
  m.buffer().putU32(5);
  m.rewriteHeader();
  EXPECT_EQ(m.bodyLength(), 4);  // no zero word appended
  EXPECT_EQ(m.buffer().dataLength(), 48);
  EXPECT_EQ(stpLoadWord(m.packetBytes() + 4), 4u);
  EXPECT_EQ(m.serial(), 0);

  EXPECT_FALSE(m.buffer().orderFlag);
  m.setFlags(STP_FLAG_BODY_ORDER | STP_FLAG_REPLY_WANTED);
  EXPECT_TRUE(m.buffer().orderFlag);
  m.setFlags(STP_FLAG_DEFER_NESTED);
  EXPECT_FALSE(m.buffer().orderFlag);
}

}  // namespace
