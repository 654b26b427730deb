// Binary bodies: the bytes the writers put down, in-order and out-of-order
// field searches with and without the taken-field marking, nested levels,
// every value kind, and bodies from a hostile peer.
#include "shared/stp_transport/stp_binary.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shared/gen_switch.h"
#include "shared/indgen_alloc.h"
#include "support/lib_blocks.h"
#include "support/message_capture.h"

namespace {

using Writer = std::function<void(STPMessage*)>;

// An outgoing binary packet filled by the writer and stamped as a transport
// stamps it.
std::unique_ptr<STPMessage> outgoing(const Writer& write, int32_t flags = 0) {
  auto msg = std::make_unique<STPMessage>(1, 2, STP_TYPE_BINARY, 7, 0, flags, 0, 0);
  write(msg.get());
  // Stamping pads the body, appends the zero word and fills in the header, so it must come after
  // the writer; before it, bodyLength() does not yet cover what was written.
  msg->setSerial(1);
  return msg;
}

// The same packet as the peer receives it.
std::unique_ptr<STPMessage> received(const Writer& write, int32_t flags = 0) {
  auto out = outgoing(write, flags);
  // The received message has to hold its own copy of the bytes, because out is destroyed on
  // return.
  return std::make_unique<STPMessage>(out->packetBytes(), out->headerLength(), out->bodyLength());
}

// A received packet whose body is exactly these words (the zero word ends it).
std::unique_ptr<STPMessage> receivedWords(const std::vector<uint32_t>& words) {
  return received([&](STPMessage* m) {
    for (uint32_t w : words) m->buffer().putU32(w);
  });
}

std::vector<uint8_t> bodyBytes(const Writer& write) {
  auto out = outgoing(write);
  const uint8_t* p = out->packetBytes() + STP_HEADER_BYTES;
  return std::vector<uint8_t>(p, p + out->bodyLength());
}

// Spells words as the bytes they have in a packet, low byte first: 0x310 becomes 10 03 00 00.
// Expected bodies made of whole words can then be written as words.
std::vector<uint8_t> le(const std::vector<uint32_t>& words) {
  std::vector<uint8_t> bytes;
  for (uint32_t w : words) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(w >> (8 * i)));
  }
  return bytes;
}

// Sets the process-wide switch for one scope and puts the earlier value back, even when a failed
// ASSERT leaves the test early. Without that, the tests that follow would run with whatever
// setting came last.
class SwitchGuard {
 public:
  explicit SwitchGuard(bool on) : saved_(GSwitch_Get(&FixOutOfOrderSTPTagFinding)) {
    GSwitch_Set(&FixOutOfOrderSTPTagFinding, on);
  }
  ~SwitchGuard() { GSwitch_Set(&FixOutOfOrderSTPTagFinding, saved_); }

 private:
  bool saved_;
};

TEST(StpBinaryTest, WritersPutDownTagsLengthsValuesAndAlignment) {
  struct Row {
    const char* what;
    Writer write;
    std::vector<uint8_t> expected;  // the body, the packet's zero word included
  };
  // Tag 0x321, the byte 0xAB with three pad bytes, tag 0x424, the value 9, then the zero word.
  std::vector<uint8_t> byteThenWord = {0x21, 0x03, 0, 0, 0xAB, 0, 0, 0, 0x24, 0x04, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0};
  // In the tags below the index stands above the low byte, the kind in the next four bits and, for
  // plain values, the width in the lowest four: 0x424 is index 4, kind 2, 4 bytes. A length leaves
  // out its own tag, its length word and the padding behind the data.
  const Row rows[] = {
      {"null string: tag and a zero word", [](STPMessage* m) { binPutString(m, 3, nullptr); },
       le({0x310, 0, 0})},
      {"string with its NUL", [](STPMessage* m) { binPutString(m, 1, "ab"); },
       {0x10, 1, 0, 0, 3, 0, 0, 0, 'a', 'b', 0, 0, 0, 0, 0, 0}},
      {"struct of one 4-byte field has length 8",
       [](STPMessage* m) {
         int32_t mark = 0;
         binBeginStruct(m, 2, &mark);
         binPutU4(m, 4, 0x11223344);
         binEndStruct(m, mark);
       },
       le({0x240, 8, 0x424, 0x11223344, 0})},
      {"three pad bytes between a byte and the next tag",
       [](STPMessage* m) {
         binPutU1(m, 3, 0xAB);
         binPutU4(m, 4, 9);
       },
       byteThenWord},
      {"8-byte value high half first", [](STPMessage* m) { binPutU8(m, 1, 0x0102030405060708ull); },
       le({0x128, 0x01020304, 0x05060708, 0})},
      {"unindexed array of 2-byte elements",
       [](STPMessage* m) {
         // The length is 6 for three elements; the two zero bytes after them are padding up to the
         // next word and are not counted.
         const uint16_t v[3] = {1, 2, 3};
         binPutArray(m, 0, v, 3, 2);
       },
       {0x50, 0, 0, 0, 6, 0, 0, 0, 1, 0, 2, 0, 3, 0, 0, 0, 0, 0, 0, 0}},
      {"counted array: count then elements",
       [](STPMessage* m) {
         // The length of 12 covers the count word as well as the elements: 4 + 2 * 4.
         const uint32_t v[2] = {5, 6};
         binPutCountedArray(m, 6, v, 2, 4);
       },
       le({0x650, 12, 2, 5, 6, 0})},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(bodyBytes(row.write), row.expected);
  }
}

// The body holds fields 5, 9 and 2 in that order. Reading 2 first passes over the others, so
// finding 5 afterwards needs a search that starts again from the front. The second read of 5 shows
// the marking: with the switch on the field is used up and gives 0, with it off it gives 7 again.
TEST(StpBinaryTest, OutOfOrderReadsFindEveryFieldAndTakenFieldsVanishOnlyWithTheSwitch) {
  for (bool on : {true, false}) {
    SCOPED_TRACE(on ? "switch on" : "switch off");
    SwitchGuard guard(on);
    auto msg = received([](STPMessage* m) {
      binPutU4(m, 5, 7);
      binPutString(m, 9, "ab");
      binPutU1(m, 2, 1);
    });
    EXPECT_EQ(binGetU1(msg.get(), 2), 1);
    EXPECT_EQ(binGetU4(msg.get(), 5), 7u);
    EXPECT_EQ(test_support::take(binGetString(msg.get(), 9)), "ab");
    EXPECT_EQ(binGetU4(msg.get(), 5), on ? 0u : 7u);
    EXPECT_EQ(binGetU4(msg.get(), 77), 0u);
    EXPECT_EQ(findTag(msg.get(), -1), 0u);
  }
}

TEST(StpBinaryTest, RepeatedStructIndexYieldsOneOccurrenceAfterTheOther) {
  // Needed for the repeated index: a struct already taken must be passed over for the search to
  // reach the next one.
  SwitchGuard guard(true);
  auto msg = received([](STPMessage* m) {
    for (uint32_t v : {10u, 20u, 30u}) {
      int32_t mark = 0;
      binBeginStruct(m, 23, &mark);
      binPutU4(m, 4, v);
      binEndStruct(m, mark);
    }
    binPutU4(m, 8, 99);
  });
  for (uint32_t v : {10u, 20u, 30u}) {
    STPBinWindow saved;
    EXPECT_NE(binGetStruct(msg.get(), 23, &saved), 0u);
    EXPECT_EQ(binGetU4(msg.get(), 4), v);
    EXPECT_EQ(binGetU4(msg.get(), 8), 0u) << "the outer field is not inside the struct";
    // Restores the outer window; until then, field 8 and the next struct 23 stay out of reach.
    binEndGetStruct(msg.get(), saved);
  }
  STPBinWindow saved;
  EXPECT_EQ(binGetStruct(msg.get(), 23, &saved), 0u);
  // A failed open is paired with its end as well, so that the read of field 8 runs on the outer
  // level again.
  binEndGetStruct(msg.get(), saved);
  EXPECT_EQ(binGetU4(msg.get(), 8), 99u);
}

TEST(StpBinaryTest, EveryKindRoundTripsInBothHalfOrdersWithNestedLevels) {
  for (int32_t flags : {0, STP_FLAG_BODY_ORDER}) {
    SCOPED_TRACE(flags ? "low half first" : "high half first");
    const uint16_t shorts[3] = {0x1234, 0xFFFF, 7};
    const uint64_t longs[2] = {0x1122334455667788ull, 42};
    auto msg = received(
        [&](STPMessage* m) {
          binPutU2(m, 1, 0xBEEF);
          binPutU8(m, 2, 0x8000000000000001ull);
          binPutFloat(m, 3, 1.5f);
          binPutDouble(m, 4, -2.25);
          int32_t outer = 0, inner = 0, array = 0;
          binBeginStruct(m, &outer);
          binPutString(m, 1, "deep");
          binBeginArray(m, 2, &array);
          binBeginStruct(m, 1, &inner);
          binPutU1(m, 1, 0x5A);
          binEndStruct(m, inner);
          binEndArray(m, array);
          binEndStruct(m, outer);
          binPutArray(m, 5, shorts, 3, 2);
          binPutCountedArray(m, 6, longs, 2, 8);
          binPutString(m, 7, "block");
        },
        flags);
    STPMessage* r = msg.get();
    // Read back to front, so every search restarts.
    EXPECT_STREQ(binGetBlock(r, 7), "block");
    // Preset to a value no reader should return, so a count left untouched fails the check. That
    // check is an ASSERT because the memcmp after it needs both elements to be there.
    int32_t count = -1;
    void* counted = binGetCountedArray(r, 6, &count, 8);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(std::memcmp(counted, longs, sizeof longs), 0);
    gen_free_hook(counted);
    // Only a body with width bytes says how wide its elements were stored,
    // so only there can the reader widen them.
    const int32_t width = flags ? 4 : 2;
    uint8_t raw[16];
    // A non-zero fill makes the fourth element meaningful: it is past the three stored ones, and
    // reads as 0 only if the reader cleared it.
    std::memset(raw, 0x99, sizeof raw);
    binGetArrayInto(r, 5, raw, 4, width);
    for (int i = 0; i < 4; ++i) {
      uint32_t v = 0;
      // Copies into the low bytes of v, which holds for both widths on a little-endian host.
      std::memcpy(&v, raw + i * width, static_cast<size_t>(width));
      EXPECT_EQ(v, i < 3 ? shorts[i] : 0u) << "element " << i << " (beyond the field: zero)";
    }
    // One saved window for each open level. They are handed back innermost first, since each holds
    // the state of the level just outside it.
    STPBinWindow outerSaved, arraySaved, innerSaved;
    EXPECT_NE(binGetStruct(r, &outerSaved), 0u);
    EXPECT_NE(binGetArray(r, 2, &arraySaved), 0u);
    EXPECT_NE(binGetStruct(r, 1, &innerSaved), 0u);
    EXPECT_EQ(binGetU1(r, 1), 0x5A);
    binEndGetStruct(r, innerSaved);
    binEndGetArray(r, arraySaved);
    EXPECT_EQ(test_support::take(binGetString(r, 1)), "deep");
    binEndGetStruct(r, outerSaved);
    EXPECT_EQ(binGetDouble(r, 4), -2.25);
    EXPECT_EQ(binGetFloat(r, 3), 1.5f);
    EXPECT_EQ(binGetU8(r, 2), 0x8000000000000001ull);
    EXPECT_EQ(binGetU2(r, 1), 0xBEEF);
    EXPECT_EQ(test_support::take(binGetString(r, 99)), std::nullopt);
    EXPECT_EQ(binGetCountedArray(r, 99, &count, 4), nullptr);
    EXPECT_EQ(count, 0);
  }
}

// Allocation hooks that remember the largest request.
struct LargestRequest {
  static inline uint64_t largest = 0;
  static inline gen_calloc_fn savedCalloc = nullptr;
  static void* calloc(uint64_t n, uint64_t size) {
    if (n * size > largest) largest = n * size;
    return savedCalloc(n, size);
  }
  LargestRequest() {
    // The static value outlives each instance and would otherwise carry over from an earlier one.
    largest = 0;
    savedCalloc = gen_calloc_hook;
    gen_calloc_hook = calloc;
  }
  ~LargestRequest() { gen_calloc_hook = savedCalloc; }
};

TEST(StpBinaryTest, HostileLengthsAndCountsNeitherLoopNorReadOutsideNorAllocate) {
  MessageSinkCapture sink;
  {
    SCOPED_TRACE("counted array claiming 2^30 elements of 4 bytes in 8 bytes");
    // The field length of 12 leaves 8 bytes after the count word. 2^30 elements of 4 bytes make
    // 2^32, which is 0 in 32 bits, so a size worked out in 32 bits would seem to fit.
    auto msg = receivedWords({0x150, 12, 0x40000000, 1, 2});
    int32_t count = -1;
    // The first lookup of a switch in the process registers the compiled-in
    // switches, which allocates; read once before watching, so that only the
    // read itself is measured whatever ran before this test.
    EXPECT_EQ(binGetCountedArray(msg.get(), 1, &count, 4), nullptr);
    LargestRequest hooks;
    count = -1;
    EXPECT_EQ(binGetCountedArray(msg.get(), 1, &count, 4), nullptr);
    EXPECT_EQ(count, 0);
    EXPECT_LE(LargestRequest::largest, 16u);
  }
  {
    SCOPED_TRACE("counted array longer than its field but within the packet");
    // The length of 8 leaves 4 bytes for elements, while a count of 3 needs 12. Those 12 bytes do
    // exist in the packet, so a check against the packet's end alone would take field 2's tag and
    // value as elements. Field 2 must still be readable after the refusal.
    auto msg = receivedWords({0x150, 8, 3, 1, 0x224, 2, 3});
    int32_t count = -1;
    EXPECT_EQ(binGetCountedArray(msg.get(), 1, &count, 4), nullptr);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(binGetU4(msg.get(), 2), 2u);
  }
  {
    SCOPED_TRACE("negative length while skipping ends the search");
    // The length is -8, and tag and length word take 8 bytes, so adding it would lead back to the
    // same tag and the search would never end. The read is repeated to show that the ended search
    // stays harmless to later ones.
    auto msg = receivedWords({0x140, 0xFFFFFFF8u, 0x224, 5});
    EXPECT_EQ(binGetU4(msg.get(), 2), 0u);
    EXPECT_EQ(binGetU4(msg.get(), 2), 0u);
  }
  {
    SCOPED_TRACE("skip length beyond the packet");
    // Added to a read offset that already counts the 44 header bytes, this length passes
    // INT32_MAX, so a signed sum would overflow.
    auto msg = receivedWords({0x140, 0x7FFFFFF0u, 0x224, 5});
    EXPECT_EQ(binGetU4(msg.get(), 2), 0u);
  }
  // As signed values these are -1, -4, the largest, the smallest and a plain 100. Only 16 bytes
  // follow the length word, so even 100 is too long. Some also go wrong in rounding up to four: -1
  // would become 0, and 0x7FFFFFFF would overflow.
  for (uint32_t length : {0xFFFFFFFFu, 0xFFFFFFFCu, 0x7FFFFFFFu, 0x80000000u, 100u}) {
    SCOPED_TRACE("string length " + std::to_string(length));
    auto msg = receivedWords({0x110, length, 0x61616161, 0x224, 5});
    EXPECT_EQ(test_support::take(binGetString(msg.get(), 1)), std::nullopt);
  }
  {
    SCOPED_TRACE("struct of length 0 warns and reads empty");
    // The sink is shared by all blocks of this test, so earlier messages must go before exactly
    // one is expected.
    sink.clear();
    auto msg = receivedWords({0x140, 0, 0x224, 5});
    STPBinWindow saved;
    binGetStruct(msg.get(), 1, &saved);
    EXPECT_EQ(binGetU4(msg.get(), 2), 0u);
    // Ending the empty level brings back the outer window, and field 2, hidden a moment ago, gives
    // 5.
    binEndGetStruct(msg.get(), saved);
    ASSERT_EQ(sink.messages().size(), 1u);
    EXPECT_EQ(sink.messages()[0].code, 4);
    EXPECT_EQ(sink.messages()[0].text, "findTag: Length is 0\n");
    EXPECT_EQ(binGetU4(msg.get(), 2), 5u);
  }
  {
    SCOPED_TRACE("a value cut short by the end of its struct ends the level");
    // The 6 bytes hold the tag 0x124 and half of its 4-byte value. Skipping the full value would
    // land on tag 0x224, outside the struct, and return 2; the search has to stop at the struct's
    // end and give 0.
    auto msg = receivedWords({0x140, 6, 0x124, 1, 0x224, 2});
    STPBinWindow saved;
    binGetStruct(msg.get(), 1, &saved);
    EXPECT_EQ(binGetU4(msg.get(), 2), 0u);
    binEndGetStruct(msg.get(), saved);
  }
}

}  // namespace
