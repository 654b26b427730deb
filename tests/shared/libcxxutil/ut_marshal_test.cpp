// MarshalBuffer: the wire form of every writer, readers running out of data,
// hostile lengths and counts from a peer, growth, and the CR/LF conversions.
#include "shared/libcxxutil/ut_marshal.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <algorithm>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "shared/indgen_alloc.h"
#include "support/exit_trap.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Copies only up to end, so spare capacity behind the data never enters a comparison.
Bytes dataOf(const MarshalBuffer& b) { return Bytes(b.begin, b.end); }

std::string textOf(const MarshalBuffer& b) { return std::string(b.begin, b.end); }

void fill(MarshalBuffer& b, const Bytes& bytes) {
  b.initForRead(bytes.data(), static_cast<int32_t>(bytes.size()));
}

// Releases a block the buffer handed out.
struct Freed {
  // Blocks handed out by the buffer go back through the same hook family that allocated them, not
  // through delete. unique_ptr skips the call for null, so a reader's null result can be wrapped
  // as well.
  void operator()(void* p) const { gen_free_hook(p); }
};
using Owned = std::unique_ptr<char, Freed>;

// ---- wire form ---------------------------------------------------------------

struct WireCase {
  const char* name;
  // Set before write runs, because it decides both the order of the 64-bit halves and whether an
  // array is preceded by its width byte.
  bool orderFlag;
  std::function<void(MarshalBuffer&)> write;
  // The complete data, alignment padding included.
  Bytes expected;
};

TEST(MarshalBufferWire, WritersProduceTheWireForm) {
  // The high half is 1 and the low half is 2, so swapped halves show up at once in the expected
  // bytes.
  const uint64_t twoPow32Plus2 = (uint64_t{1} << 32) + 2;
  const uint16_t shorts[] = {1, 2, 3};
  const uint8_t smalls[] = {7, 8};
  const WireCase cases[] = {
      {"u64 high half first", false, [&](MarshalBuffer& b) { b.putU64(twoPow32Plus2); }, {1, 0, 0, 0, 2, 0, 0, 0}},
      {"u64 low half first", true, [&](MarshalBuffer& b) { b.putU64(twoPow32Plus2); }, {2, 0, 0, 0, 1, 0, 0, 0}},
      {"string then an aligned u32", false,
       [](MarshalBuffer& b) {
         // The length 3 counts the terminator. Length and text take 4 + 3 = 7 bytes, so one zero
         // byte of padding brings the u32 to offset 8.
         b.putString("ab");
         b.putU32(0x11223344);
       },
       {3, 0, 0, 0, 'a', 'b', 0, 0, 0x44, 0x33, 0x22, 0x11}},
      {"null string", false, [](MarshalBuffer& b) { b.putString(nullptr); }, {0, 0, 0, 0}},
      {"empty string", false, [](MarshalBuffer& b) { b.putString(""); }, {1, 0, 0, 0, 0}},
      {"u16 after a byte", false,
       [](MarshalBuffer& b) {
         b.putU8(0xAA);
         b.putU16(0x0102);
       },
       {0xAA, 0, 2, 1}},
      {"u32 after a byte", false,
       [](MarshalBuffer& b) {
         b.putU8(0xAA);
         b.putU32(0x01020304);
       },
       {0xAA, 0, 0, 0, 4, 3, 2, 1}},
      {"u16 array with its width byte", true, [&](MarshalBuffer& b) { b.putArray(shorts, 3, 2); },
       {2, 0, 1, 0, 2, 0, 3, 0}},
      {"u16 array without a width byte", false, [&](MarshalBuffer& b) { b.putArray(shorts, 3, 2); },
       {1, 0, 2, 0, 3, 0}},
      {"u64 array element high half first, aligned to 4", false,
       [&](MarshalBuffer& b) {
         // A 64-bit element is aligned to 4, not 8: after the single byte at offset 0, three zeros
         // follow and the element starts at offset 4.
         b.putU8(0xAA);
         b.putArray(&twoPow32Plus2, 1, 8);
       },
       {0xAA, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0}},
      {"u64 array element low half first", true, [&](MarshalBuffer& b) { b.putArray(&twoPow32Plus2, 1, 8); },
       {8, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0}},
      {"empty array still aligns the end", false,
       [](MarshalBuffer& b) {
         // With no elements the padding is still written: the end moves from 1 to 4, which is
         // where 0xBB lands.
         b.putU8(0xAA);
         b.putArray(nullptr, 0, 4);
         b.putU8(0xBB);
       },
       {0xAA, 0, 0, 0, 0xBB}},
      {"odd width writes zero bytes", true, [](MarshalBuffer& b) { b.putArray("xyz", 1, 3); }, {3, 0, 0, 0}},
      {"counted array", true, [&](MarshalBuffer& b) { b.putCountedArray(smalls, 2, 1); },
       {2, 0, 0, 0, 1, 7, 8}},
      {"float bit pattern", false, [](MarshalBuffer& b) { b.putFloat(1.0f); }, {0, 0, 0x80, 0x3F}},
      {"double as two halves", false, [](MarshalBuffer& b) { b.putDouble(1.0); },
       {0, 0, 0xF0, 0x3F, 0, 0, 0, 0}},
      {"raw bytes have no length and no terminator", false,
       [](MarshalBuffer& b) {
         uint8_t* e = b.putBytes("hi");
         EXPECT_EQ(e, b.end);
       },
       {'h', 'i'}},
      {"patchU32 rounds the offset up and keeps the end", false,
       [](MarshalBuffer& b) {
         b.putU32(0);
         b.putU32(0);
         // Offset 1 rounds up to 4, the value fills bytes 4 to 7, and off moves on to 8. The data
         // still ends at 8 because patching overwrites what is there.
         int32_t off = 1;
         EXPECT_EQ(b.patchU32(off, 0x55), 8);
         EXPECT_EQ(off, 8);
       },
       {0, 0, 0, 0, 0x55, 0, 0, 0}},
      {"patchU64 in the order flag's order", true,
       [&](MarshalBuffer& b) {
         // Moving the end first creates eight zero bytes for the patch to overwrite.
         b.seekWrite(8);
         int32_t off = 0;
         EXPECT_EQ(b.patchU64(off, twoPow32Plus2), 8);
       },
       {2, 0, 0, 0, 1, 0, 0, 0}},
      {"patchArray fills a reserved region", false,
       [](MarshalBuffer& b) {
         b.seekWrite(12);
         const uint32_t words[] = {9, 10};
         // With the order flag clear there is no width byte, so the two words occupy offsets 4 to
         // 11 exactly and off ends at 12.
         int32_t off = 4;
         EXPECT_EQ(b.patchArray(off, words, 2, 4), 12);
         EXPECT_EQ(off, 12);
       },
       {0, 0, 0, 0, 9, 0, 0, 0, 10, 0, 0, 0}},
  };
  for (const WireCase& c : cases) {
    SCOPED_TRACE(c.name);
    MarshalBuffer b;
    b.orderFlag = c.orderFlag;
    c.write(b);
    EXPECT_EQ(dataOf(b), c.expected);
  }
}

// Everything a writer writes comes back from its reader, cursor and
// explicit-offset form alike, in both orders.
TEST(MarshalBufferWire, ReadersGiveBackWhatWasWritten) {
  const uint16_t shorts[] = {0x1234, 0xFFFF, 7};
  const uint64_t longs[] = {(uint64_t{1} << 32) + 2, 0xFEDCBA9876543210u};
  for (bool order : {false, true}) {
    SCOPED_TRACE(order ? "order flag set" : "order flag clear");
    MarshalBuffer b;
    // One flag serves writers and readers alike. The peer's setting has to match, since the data
    // does not record it.
    b.orderFlag = order;
    b.putU8(0x81);
    b.putU16(0xBEEF);
    b.putU32(0xDEADBEEF);
    b.putU64((uint64_t{1} << 32) + 2);
    b.putFloat(-2.5f);
    b.putDouble(1.0 / 3.0);
    b.putString("ab");
    b.putString(nullptr);
    b.putString("");
    b.putArray(shorts, 3, 2);
    b.putArray(longs, 2, 8);
    b.putCountedArray(nullptr, 0, 4);
    b.putCountedArray(longs, 2, 8);
    b.putU32(0xC0FFEE);

    // Apart from an array's width byte the data carries no type marks, so these reads must follow
    // the order of the writes. One skipped or swapped read would shift everything behind it.
    EXPECT_EQ(b.getU8(), 0x81);
    EXPECT_EQ(b.getU16(), 0xBEEF);
    EXPECT_EQ(b.getU32(), 0xDEADBEEFu);
    EXPECT_EQ(b.getU64(), (uint64_t{1} << 32) + 2);
    EXPECT_EQ(b.getFloat(), -2.5f);
    EXPECT_EQ(b.getDouble(), 1.0 / 3.0);
    Owned ab(b.getString());
    ASSERT_NE(ab, nullptr);
    EXPECT_STREQ(ab.get(), "ab");
    // A null string has length 0 and an empty one has length 1 for its terminator, which is how
    // the reader tells them apart.
    EXPECT_EQ(b.getString(), nullptr);
    Owned empty(b.getString());
    ASSERT_NE(empty, nullptr);
    EXPECT_STREQ(empty.get(), "");
    uint16_t shortsBack[3] = {};
    b.getArray(shortsBack, 3, 2);
    EXPECT_EQ(std::memcmp(shortsBack, shorts, sizeof shorts), 0);
    uint64_t longsBack[2] = {};
    b.getArray(longsBack, 2, 8);
    EXPECT_EQ(longsBack[0], longs[0]);
    EXPECT_EQ(longsBack[1], longs[1]);
    // Starting at -1 shows that the reader itself stores the 0 for an empty array.
    int32_t count = -1;
    EXPECT_EQ(b.getCountedArray(count, 4), nullptr);
    EXPECT_EQ(count, 0);
    Owned counted(static_cast<char*>(b.getCountedArray(count, 8)));
    ASSERT_EQ(count, 2);
    EXPECT_EQ(std::memcmp(counted.get(), longs, sizeof longs), 0);
    EXPECT_EQ(b.getU32(), 0xC0FFEEu);
    // Ending exactly at the data end proves that readers and writers agree on padding as well as
    // on values.
    EXPECT_EQ(b.read, b.end);

    // The explicit-offset twins read the same values and leave read alone.
    b.seekRead(0);
    // Each offset read advances off past what it consumed, padding included, so the calls chain
    // just like cursor reads.
    int32_t off = 0;
    EXPECT_EQ(b.getU8At(off), 0x81);
    EXPECT_EQ(b.getU16At(off), 0xBEEF);
    EXPECT_EQ(b.getU32At(off), 0xDEADBEEFu);
    EXPECT_EQ(b.getU64At(off), (uint64_t{1} << 32) + 2);
    EXPECT_EQ(b.getFloatAt(off), -2.5f);
    EXPECT_EQ(b.getDoubleAt(off), 1.0 / 3.0);
    Owned abAt(b.getStringAt(off));
    ASSERT_NE(abAt, nullptr);
    EXPECT_STREQ(abAt.get(), "ab");
    // This reads the null string as a block: length 0 gives null, while the empty string that
    // follows gives a one-byte block holding its terminator.
    EXPECT_EQ(b.getBlockAt(off), nullptr);
    const char* emptyBlock = b.getBlockAt(off);
    ASSERT_NE(emptyBlock, nullptr);
    EXPECT_EQ(*emptyBlock, '\0');
    uint16_t shortsAt[3] = {};
    b.getArrayAt(off, shortsAt, 3, 2);
    EXPECT_EQ(std::memcmp(shortsAt, shorts, sizeof shorts), 0);
    uint64_t longsAt[2] = {};
    b.getArrayAt(off, longsAt, 2, 8);
    EXPECT_EQ(longsAt[1], longs[1]);
    EXPECT_EQ(b.getCountedArrayAt(off, count, 4), nullptr);
    Owned countedAt(static_cast<char*>(b.getCountedArrayAt(off, count, 8)));
    ASSERT_EQ(count, 2);
    EXPECT_EQ(std::memcmp(countedAt.get(), longs, sizeof longs), 0);
    EXPECT_EQ(b.getU32At(off), 0xC0FFEEu);
    EXPECT_EQ(off, b.dataLength());
    // The cursor is still where seekRead(0) put it, although off has passed over all the data.
    EXPECT_EQ(b.readOffset(), 0);
  }
}

// A peer may send an array in another width (the width byte says which):
// widening zero-extends, narrowing keeps the low-order part.
TEST(MarshalBufferWire, ArraysConvertBetweenWidths) {
  MarshalBuffer b;
  b.orderFlag = true;
  const uint16_t shorts[] = {0xFFFF, 2, 0x8000};
  b.putArray(shorts, 3, 2);
  // One width byte, one byte of padding and three 2-byte elements make 8.
  EXPECT_EQ(b.dataLength(), 8);
  uint32_t wide[3] = {};
  b.getArray(wide, 3, 4);
  EXPECT_EQ(wide[0], 0xFFFFu);  // zero extension, not sign extension
  EXPECT_EQ(wide[1], 2u);
  EXPECT_EQ(wide[2], 0x8000u);
  EXPECT_EQ(b.read, b.end);

  const uint64_t longs[] = {0x1122334455667788u, 0xFFFFFFFF00000001u};
  b.initForWrite(0);
  // Set again so that this half does not depend on what initForWrite does to the flag.
  b.orderFlag = true;
  b.putArray(longs, 2, 8);
  uint32_t low[2] = {};
  // The stored width is 8 and the requested width 4, so 0x1122334455667788 is cut to 0x55667788.
  // The cursor still has to advance by the stored width.
  b.getArray(low, 2, 4);
  EXPECT_EQ(low[0], 0x55667788u);
  EXPECT_EQ(low[1], 1u);
  // Rewinding lets the same stored elements be read once more, now as single bytes.
  b.seekRead(0);
  uint8_t bytes[2] = {};
  b.getArray(bytes, 2, 1);
  EXPECT_EQ(bytes[0], 0x88);
  EXPECT_EQ(bytes[1], 0x01);
  EXPECT_EQ(b.read, b.end);
}

TEST(MarshalBufferWire, ConvertArrayDirectly) {
  const uint8_t source[] = {1, 2, 3, 4, 5, 6, 7, 8};
  // Starting with all bits set shows that widening clears the upper half and does not merely leave
  // it alone.
  uint64_t widened[2] = {~0ull, ~0ull};
  marshal_convert_array(widened, 8, source, 4, 2, true);
  EXPECT_EQ(widened[0], 0x04030201u);
  EXPECT_EQ(widened[1], 0x08070605u);
  uint64_t sameHighFirst = 0;
  marshal_convert_array(&sameHighFirst, 8, source, 8, 1, false);
  // With the high half first, source bytes 1 to 4 form the upper word 0x04030201 and bytes 5 to 8
  // the lower word 0x08070605.
  EXPECT_EQ(sameHighFirst, 0x0403020108070605u);
  uint32_t odd[2] = {~0u, ~0u};
  marshal_convert_array(odd, 4, source, 3, 2, true);  // no defined meaning: zeros
  EXPECT_EQ(odd[0], 0u);
  EXPECT_EQ(odd[1], 0u);
}

// ---- reads that run out of data ------------------------------------------------

struct ShortReadCase {
  const char* name;
  Bytes data;
  int32_t start;  // read offset before the read
  // Results are widened to 64 bits so that one table can hold reads of different sizes.
  std::function<uint64_t(MarshalBuffer&)> read;
  uint64_t expected;
};

TEST(MarshalBufferShortReads, PartialValuesThenNothing) {
  auto u32 = [](MarshalBuffer& b) -> uint64_t { return b.getU32(); };
  auto u16 = [](MarshalBuffer& b) -> uint64_t { return b.getU16(); };
  auto u64 = [](MarshalBuffer& b) -> uint64_t { return b.getU64(); };
  // A short u32 falls back to smaller reads: two bytes left give a 16-bit value and one gives a
  // byte, but three give 0. Alignment comes first: from offset 1 in five bytes, the read moves to
  // offset 4 and finds only 0xEE. In the last case the high half is 1 and the low half is made
  // from the single byte 2.
  const ShortReadCase cases[] = {
      {"u32 with 3 left", {0x11, 0x22, 0x33}, 0, u32, 0},
      {"u32 with 2 left", {0x11, 0x22}, 0, u32, 0x2211},
      {"u32 with 1 left", {0x11}, 0, u32, 0x11},
      {"u32 with none left", {}, 0, u32, 0},
      {"u32 aligned onto the last byte", {1, 2, 3, 4, 0xEE}, 1, u32, 0xEE},
      {"u32 aligned past the end", {1, 2, 3}, 1, u32, 0},
      {"u16 with 1 left", {0x11}, 0, u16, 0x11},
      {"u16 aligned past the end", {1}, 1, u16, 0},
      {"u64 with only the first half", {1, 0, 0, 0, 2}, 0, u64, (uint64_t{1} << 32) | 2},
  };
  for (const ShortReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    MarshalBuffer b;
    fill(b, c.data);
    b.seekRead(c.start);
    EXPECT_EQ(c.read(b), c.expected);
    // Even a partial read uses up the data. The next read then yields 0 and leaves the cursor at
    // the end, so repeated reads cannot run past it.
    EXPECT_EQ(b.read, b.end);
    EXPECT_EQ(b.getU8(), 0);
    EXPECT_EQ(b.read, b.end);
  }
}

TEST(MarshalBufferShortReads, StringsAndBlocksLongerThanTheData) {
  // The length claims 9 bytes but only 3 follow. The readers return null instead of a shortened
  // string, and still move to the end at 7.
  const Bytes data = {9, 0, 0, 0, 'a', 'b', 'c'};
  MarshalBuffer b;
  fill(b, data);
  EXPECT_EQ(b.getString(), nullptr);
  EXPECT_EQ(b.read, b.end);
  b.seekRead(0);
  EXPECT_EQ(b.getBlock(), nullptr);
  EXPECT_EQ(b.read, b.end);
  int32_t off = 0;
  EXPECT_EQ(b.getStringAt(off), nullptr);
  EXPECT_EQ(off, 7);
  // The cursor is at 7 from the getBlock call above; the offset read did not move it.
  EXPECT_EQ(b.readOffset(), 7);
}

// A length that does not count a terminator the peer forgot: the copy is
// still a terminated string with exactly the sent bytes.
TEST(MarshalBufferShortReads, StringCopiesAreTerminated) {
  const Bytes data = {3, 0, 0, 0, 'a', 'b', 'c'};
  MarshalBuffer b;
  fill(b, data);
  // The offset form runs first because it leaves the cursor at 0, so getString afterwards sees the
  // same bytes.
  int32_t off = 0;
  Owned at(b.getStringAt(off));
  ASSERT_NE(at, nullptr);
  EXPECT_STREQ(at.get(), "abc");
  EXPECT_EQ(off, 7);
  Owned cursor(b.getString());
  ASSERT_NE(cursor, nullptr);
  EXPECT_STREQ(cursor.get(), "abc");
}

TEST(MarshalBufferShortReads, ArrayFillsWhatIsThereAndClearsTheRest) {
  // Two whole elements and one stray byte. Unlike getU32, which would return 3 for that last byte,
  // the array reader drops an incomplete element and stores 0.
  const Bytes data = {1, 0, 0, 0, 2, 0, 0, 0, 3};
  MarshalBuffer b;
  fill(b, data);
  // The filler pattern makes an element that was left unwritten differ from one that was cleared.
  uint32_t out[4] = {0xAAAAAAAA, 0xAAAAAAAA, 0xAAAAAAAA, 0xAAAAAAAA};
  b.getArray(out, 4, 4);
  EXPECT_EQ(out[0], 1u);
  EXPECT_EQ(out[1], 2u);
  EXPECT_EQ(out[2], 0u);
  EXPECT_EQ(out[3], 0u);
  EXPECT_EQ(b.read, b.end);
}

// A width byte without a defined meaning: the reader consumes whole stored
// elements as far as count and data allow, and zero-fills the rest.
TEST(MarshalBufferShortReads, UndefinedWidthBytes) {
  struct Case {
    uint8_t width;
    int32_t dataBytes;    // bytes behind the width byte
    int32_t readAfter;    // read offset afterwards
    uint32_t expected[3];
  };
  // Width 3 consumes three elements: 1 + 3 * 3 = 10. Width 16 has room for two whole elements in
  // 40 bytes; each gives its first four bytes, and the cursor goes to the end at 41 because the
  // third does not fit. Width 0 consumes only the width byte, and with width 255 not even one
  // element fits, so the cursor goes to the end at 5.
  const Case cases[] = {
      {0, 12, 1, {0, 0, 0}},
      {3, 12, 10, {0, 0, 0}},
      {16, 40, 41, {0x04030201, 0x14131211, 0}},
      {255, 4, 5, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "width byte " << int{c.width});
    Bytes data{c.width};
    // Every byte behind the width byte holds its own offset, so 0x14131211 shows that the second
    // 16-byte element was read from offset 17.
    for (int32_t i = 0; i < c.dataBytes; ++i) data.push_back(static_cast<uint8_t>(i + 1));
    MarshalBuffer b;
    fill(b, data);
    // Without the flag the first byte would be taken as element data instead of a width byte.
    b.orderFlag = true;
    uint32_t out[3] = {0xAAAAAAAA, 0xAAAAAAAA, 0xAAAAAAAA};
    b.getArray(out, 3, 4);
    EXPECT_EQ(out[0], c.expected[0]);
    EXPECT_EQ(out[1], c.expected[1]);
    EXPECT_EQ(out[2], c.expected[2]);
    EXPECT_EQ(b.readOffset(), c.readAfter);
    uint32_t outAt[3] = {0xAAAAAAAA, 0xAAAAAAAA, 0xAAAAAAAA};
    int32_t off = 0;
    b.getArrayAt(off, outAt, 3, 4);
    EXPECT_EQ(std::memcmp(out, outAt, sizeof out), 0);
    EXPECT_EQ(off, c.readAfter);
  }
}

// seekRead may leave the cursor between the data end and the capacity end;
// every reader then finds nothing and returns the cursor to the data end.
TEST(MarshalBufferShortReads, CursorPastTheDataEnd) {
  MarshalBuffer b;
  // The reserve gives the cursor room to stand behind the four data bytes yet inside the storage.
  b.initForWrite(32);
  b.putU32(0x01020304);
  // Seeks return the previous offset. 100 lies beyond the capacity, so the cursor stops at the
  // data end; 13 lies within it and is accepted as it is.
  EXPECT_EQ(b.seekRead(100), 0);
  EXPECT_EQ(b.read, b.end);
  EXPECT_EQ(b.seekRead(13), 4);
  EXPECT_EQ(b.readOffset(), 13);
  // The result is 0 and not 4 - 13 = -9; a negative remainder would upset size checks built on it.
  EXPECT_EQ(b.remaining(), 0);

  const std::function<void(MarshalBuffer&)> readers[] = {
      [](MarshalBuffer& m) { EXPECT_EQ(m.getU8(), 0); },
      [](MarshalBuffer& m) { EXPECT_EQ(m.getU16(), 0); },
      [](MarshalBuffer& m) { EXPECT_EQ(m.getU32(), 0u); },
      [](MarshalBuffer& m) { EXPECT_EQ(m.getString(), nullptr); },
      [](MarshalBuffer& m) { EXPECT_EQ(m.getBlock(), nullptr); },
      [](MarshalBuffer& m) { EXPECT_EQ(m.getLine(true), nullptr); },
      [](MarshalBuffer& m) {
        uint8_t out[4] = {1, 1, 1, 1};
        m.getArray(out, 4, 1);
        EXPECT_EQ(out[3], 0);
      },
  };
  for (size_t i = 0; i < std::size(readers); ++i) {
    SCOPED_TRACE(testing::Message() << "reader " << i);
    // A reader normally pulls the cursor back to the data end, so it has to be parked again before
    // the next one.
    b.seekRead(13);
    readers[i](b);
    // Index 5 is the getLine entry above; inserting or reordering readers means adjusting this
    // number.
    if (i != 5) {
      EXPECT_EQ(b.read, b.end);
    } else {
      EXPECT_EQ(b.readOffset(), 13);  // getLine leaves the cursor when it finds nothing
    }
  }
}

// ---- numbers from a peer ----------------------------------------------------------

// Counts every allocation request while a test runs; a request beyond the
// limit is refused (null) instead of being tried.
class AllocationWatch : public testing::Test {
 protected:
  static constexpr uint64_t kLimit = 1024;
  // Static because the hooks are plain function pointers and have no fixture object to reach.
  static inline uint64_t largest = 0;
  static inline gen_calloc_fn savedCalloc = nullptr;
  static inline gen_realloc_fn savedRealloc = nullptr;

  static void* countingCalloc(uint64_t count, uint64_t size) {
    // The division catches a product that would wrap, and reports it as the largest possible
    // request instead of a small one. Testing size first avoids dividing by zero.
    const uint64_t bytes = size != 0 && count > UINT64_MAX / size ? UINT64_MAX : count * size;
    // Recorded before the limit is applied, so refused requests count too.
    if (bytes > largest) largest = bytes;
    return bytes > kLimit ? nullptr : savedCalloc(count, size);
  }
  static void* countingRealloc(void* block, int64_t size) {
    if (size > 0 && static_cast<uint64_t>(size) > largest) largest = static_cast<uint64_t>(size);
    return size > static_cast<int64_t>(kLimit) ? nullptr : savedRealloc(block, size);
  }

  void SetUp() override {
    largest = 0;
    // The hooks are global. The old ones serve requests within the limit and must be put back in
    // TearDown, or later tests would run under this limit as well.
    savedCalloc = gen_calloc_hook;
    savedRealloc = gen_realloc_hook;
    gen_calloc_hook = countingCalloc;
    gen_realloc_hook = countingRealloc;
  }
  void TearDown() override {
    gen_calloc_hook = savedCalloc;
    gen_realloc_hook = savedRealloc;
  }
};

using MarshalBufferHostile = AllocationWatch;

TEST_F(MarshalBufferHostile, LengthsAndCountsNeverDriveAllocation) {
  struct Case {
    const char* name;
    bool orderFlag;
    Bytes data;
  };
  // The bytes are little-endian: 00 CA 9A 3B is 0x3B9ACA00, or 10^9. In the wrapping case
  // 0x40000001 * 4 is 0x100000004, which keeps only 4 in 32 bits and would seem to match the four
  // bytes left. The same data is read as a string, as a block and as arrays of several widths.
  const Case cases[] = {
      {"length 0xFFFFFFFF", false, {0xFF, 0xFF, 0xFF, 0xFF, 'a', 'b', 'c', 0}},
      {"count 10^9 with 4 bytes left", false, {0x00, 0xCA, 0x9A, 0x3B, 1, 2, 3, 4}},
      {"count whose 32-bit product with 4 wraps to 4", false, {0x01, 0x00, 0x00, 0x40, 1, 2, 3, 4}},
      {"count with the sign bit", false, {0x00, 0x00, 0x00, 0x80, 1, 2, 3, 4}},
      {"count 10^9, width byte 0", true, {0x00, 0xCA, 0x9A, 0x3B, 0, 2, 3, 4}},
      {"count 10^9, width byte 1", true, {0x00, 0xCA, 0x9A, 0x3B, 1, 2, 3, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MarshalBuffer b;
    fill(b, c.data);
    b.orderFlag = c.orderFlag;
    // Reset after the buffer is filled, so that only requests made by the readers are measured.
    largest = 0;

    EXPECT_EQ(b.getString(), nullptr);
    EXPECT_EQ(b.read, b.end);
    b.seekRead(0);
    EXPECT_EQ(b.getBlock(), nullptr);
    EXPECT_EQ(b.read, b.end);
    int32_t off = 0;
    EXPECT_EQ(b.getStringAt(off), nullptr);
    EXPECT_EQ(off, 8);
    for (int32_t width : {1, 4, 8}) {
      SCOPED_TRACE(testing::Message() << "width " << width);
      b.seekRead(0);
      int32_t count = -1;
      EXPECT_EQ(b.getCountedArray(count, width), nullptr);
      EXPECT_EQ(count, 0);
      // A rejected count also uses up the data, so nothing behind it is interpreted as further
      // values.
      EXPECT_EQ(b.read, b.end);
      off = 0;
      count = -1;
      EXPECT_EQ(b.getCountedArrayAt(off, count, width), nullptr);
      EXPECT_EQ(count, 0);
      EXPECT_EQ(off, 8);
    }
    // The claimed sizes are far above this bound, so a request derived from one of them would
    // exceed it.
    EXPECT_LE(largest, 16u);
  }
}

// The same readers still allocate for counts the data can fill.
TEST_F(MarshalBufferHostile, FittingCountsStillAllocate) {
  MarshalBuffer b;
  b.orderFlag = true;
  const uint8_t bytes[] = {5, 6, 7};
  b.putCountedArray(bytes, 3, 1);
  int32_t count = 0;
  // The elements are stored one byte wide but requested as 8, so the block has to be sized by the
  // requested width: 3 * 8 = 24.
  Owned block(static_cast<char*>(b.getCountedArray(count, 8)));
  ASSERT_EQ(count, 3);
  uint64_t values[3];
  std::memcpy(values, block.get(), sizeof values);
  EXPECT_EQ(values[0], 5u);
  EXPECT_EQ(values[2], 7u);
  EXPECT_EQ(largest, 24u);
}

// ---- growth ------------------------------------------------------------------------

TEST(MarshalBufferGrowth, CapacityRuleAndClearedBytes) {
  MarshalBuffer b;
  b.initForWrite(0);
  EXPECT_EQ(b.begin, nullptr);
  EXPECT_EQ(b.capacity(), 0);
  b.putU8(0x11);
  EXPECT_EQ(b.capacity(), 15);
  b.putU32(1);
  b.putU32(2);
  EXPECT_EQ(b.capacity(), 15);  // end 8 plus the worst case 7 fits exactly
  // The end is 12 after padding and two values. A u32 may need 3 bytes of padding plus 4 of data,
  // and 12 + 7 = 19 exceeds 15, so the storage grows.
  b.putU32(3);
  EXPECT_EQ(b.capacity(), 37);  // 2 * 15 + 7
  EXPECT_EQ(dataOf(b), (Bytes{0x11, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0}));
  // From end 16 to 40 the capacity of 37 lacks 3 bytes, giving 2 * 37 + 3 = 77.
  EXPECT_EQ(b.seekWrite(40), 16);  // asks for exactly the missing 3
  EXPECT_EQ(b.capacity(), 77);
  // seekWrite turned bytes 16 to 39 into data that no writer has filled, so growth has to clear
  // new storage or old heap contents would be sent.
  for (int32_t i = 16; i < b.capacity(); ++i) ASSERT_EQ(b.begin[i], 0) << "offset " << i;
}

// A buffer over zero received bytes still has a (zero-sized) block; growing it
// must clear the new bytes like any other growth.
TEST(MarshalBufferGrowth, GrowingAnEmptyReceivedBuffer) {
  const char none[1] = {0};
  MarshalBuffer b;
  b.initForRead(none, 0);
  b.putU8(1);
  ASSERT_EQ(b.capacity(), 15);
  // Moves the end to the full capacity without growing again, which makes the bytes from the first
  // growth part of the data.
  b.seekWrite(15);
  for (int32_t i = 1; i < 15; ++i) ASSERT_EQ(b.begin[i], 0) << "offset " << i;
}

// Sizes beyond what 32-bit offsets hold end in the out-of-memory exit without
// a wrapped (small) allocation being tried.
using MarshalBufferHugeSizes = AllocationWatch;

TEST_F(MarshalBufferHugeSizes, EndInTheOutOfMemoryExit) {
  // The offset INT32_MAX - 2 rounds up to 2^31, one more than int32_t holds. Both array requests
  // come to 2^32 bytes, which is 0 in 32 bits. Their null source is never read because the size is
  // rejected first.
  const std::function<void(MarshalBuffer&)> requests[] = {
      [](MarshalBuffer& b) {
        int32_t off = INT32_MAX - 2;
        b.patchU32(off, 1);
      },
      [](MarshalBuffer& b) { b.putArray(nullptr, 0x40000000, 4); },
      [](MarshalBuffer& b) { b.putArray(nullptr, 0x20000000, 8); },
  };
  for (size_t i = 0; i < std::size(requests); ++i) {
    SCOPED_TRACE(testing::Message() << "request " << i);
    MarshalBuffer b;
    // One byte of real data lets the last check show that the failed request left the contents as
    // they were.
    b.putU8(1);
    largest = 0;
    // run_trapped turns the exit into a value, so the test goes on and can inspect the status and
    // the buffer.
    std::optional<ExitTrapped> ended = run_trapped([&] { requests[i](b); });
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(ended->status, 3);
    // Zero means that the size was refused before the allocator was asked, not that the allocator
    // declined.
    EXPECT_EQ(largest, 0u);
    EXPECT_EQ(b.dataLength(), 1);
  }
}

// ---- positioning ---------------------------------------------------------------------

TEST(MarshalBufferPositioning, CursorAndEndStayInsideTheStorage) {
  MarshalBuffer b;
  b.initForWrite(16);
  b.seekWrite(8);
  b.seekRead(2);
  // The returned value is the offset before the move, while the cursor itself is held at 0.
  EXPECT_EQ(b.skipRead(-100), 2);
  EXPECT_EQ(b.readOffset(), 0);
  // Skipping stops at the data end 8, not at the capacity 16, unlike seekRead.
  EXPECT_EQ(b.skipRead(100), 0);
  EXPECT_EQ(b.readOffset(), 8);
  b.seekRead(2);
  // The limit counts from the cursor at 2 and can extend the data as well as cut it: 100 is held
  // to the capacity 16, 3 gives 2 + 3 = 5, and -10 is held to 0.
  b.limitData(100);
  EXPECT_EQ(b.dataLength(), 16);
  b.limitData(3);
  EXPECT_EQ(b.dataLength(), 5);
  b.limitData(-10);
  EXPECT_EQ(b.dataLength(), 0);
  b.seekWrite(8);
  b.seekReadFromEnd(3);
  EXPECT_EQ(b.readOffset(), 5);
  b.seekReadFromEnd(100);
  EXPECT_EQ(b.readOffset(), 0);
  // Returns the old end 8 and moves the end to 0, the lowest position allowed.
  EXPECT_EQ(b.seekWrite(-4), 8);
  EXPECT_EQ(b.dataLength(), 0);
}

TEST(MarshalBufferPositioning, DiscardConsumedMovesTheRestToTheStart) {
  MarshalBuffer b;
  b.appendText("line1\nrest", 10);
  Owned line(b.getLine(false));
  EXPECT_STREQ(line.get(), "line1");
  // getLine has consumed six bytes including the line feed, so the remaining four move to offset 0
  // and the cursor moves with them.
  b.discardConsumed();
  EXPECT_EQ(b.readOffset(), 0);
  EXPECT_EQ(textOf(b), "rest");

  // A cursor parked past the data end: the end stops at the start.
  b.seekRead(b.capacity() - 1);
  b.discardConsumed();
  EXPECT_EQ(b.begin, b.read);
  EXPECT_EQ(b.begin, b.end);
}

// ---- storage ownership ------------------------------------------------------------------

TEST(MarshalBufferOwnership, MovesHandTheStorageOver) {
  // A copy would leave two buffers owning, and later releasing, the same storage.
  static_assert(!std::is_copy_constructible_v<MarshalBuffer>);
  static_assert(!std::is_copy_assignable_v<MarshalBuffer>);
  MarshalBuffer a;
  a.putString("keep");
  a.initForWrite(8);  // releases the first storage (the leak checker sees a leak otherwise)
  a.putString("moved");
  a.orderFlag = true;
  MarshalBuffer b(std::move(a));
  EXPECT_EQ(a.begin, nullptr);
  EXPECT_TRUE(b.orderFlag);
  MarshalBuffer c;
  // Gives the target storage of its own, which the move assignment must release before taking over
  // the other block.
  c.putU32(1);
  c = std::move(b);
  EXPECT_EQ(b.begin, nullptr);
  // The cursor travels with the storage, so reading continues in the new owner.
  Owned s(c.getString());
  EXPECT_STREQ(s.get(), "moved");
}

// ---- text conversion ---------------------------------------------------------------------

TEST(MarshalBufferText, CarriageReturnsAcrossChunks) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::string expected;
    // True when the data ends in a CR whose fate depends on the first byte of the next chunk.
    bool pending;
  };
  // A CR at the end of a chunk is stored and remembered. If the next chunk starts with LF, the LF
  // takes its place: "a\r" plus "\nb" gives "a\nb". Only the CR directly before the LF goes, so CR
  // CR LF keeps its first one. An empty chunk decides nothing and leaves the flag set.
  const Case cases[] = {
      {"CR LF split between chunks", {"a\r", "\nb"}, "a\nb", false},
      {"first chunk alone keeps its CR", {"a\r"}, "a\r", true},
      {"CR CR LF", {"a\r\r\n"}, "a\r\n", false},
      {"lone CR before a letter", {"a\r", "b"}, "a\rb", false},
      {"CR then CR across chunks", {"\r", "\r", "\n"}, "\r\n", false},
      {"empty chunk keeps the pending CR", {"x\r", "", "\n"}, "x\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MarshalBuffer b;
    int32_t length = 0;
    // appendText returns the total data length, not the size added by this chunk.
    for (const std::string& chunk : c.chunks) length = b.appendText(chunk.data(), static_cast<int32_t>(chunk.size()));
    EXPECT_EQ(textOf(b), c.expected);
    EXPECT_EQ(length, b.dataLength());
    EXPECT_EQ(b.pendingCR, c.pending);
  }
}

// However the input is cut into chunks, the data equals the whole input with
// every CR LF replaced by LF.
TEST(MarshalBufferText, AnyChunkingMatchesWholeInputReplacement) {
  // The fixed seed makes a failing round repeatable.
  std::mt19937 rng(20240601);
  // Four symbols make CR LF pairs and CR runs frequent. The NUL checks that the given length, not
  // a terminator, bounds the chunk.
  const char alphabet[] = {'\r', '\n', 'a', '\0'};
  for (int round = 0; round < 2000; ++round) {
    std::string input(rng() % 40, ' ');
    for (char& ch : input) ch = alphabet[rng() % 4];
    std::string expected;
    for (size_t i = 0; i < input.size(); ++i) {
      // Drops a CR only when LF follows directly; one at the very end of the input stays.
      if (input[i] == '\r' && i + 1 < input.size() && input[i + 1] == '\n') continue;
      expected += input[i];
    }
    MarshalBuffer b;
    std::string chunks;
    for (size_t at = 0; at < input.size();) {
      // Sizes run from 0 to 4, so empty chunks also fall between a CR and its LF.
      const size_t n = std::min<size_t>(rng() % 5, input.size() - at);
      b.appendText(input.data() + at, static_cast<int32_t>(n));
      chunks += std::to_string(n) + " ";
      at += n;
    }
    ASSERT_EQ(textOf(b), expected) << "round " << round << ", chunks " << chunks;
  }
}

// A reader may take the held CR with a partial line and discard it; the next
// chunk must not write in front of the storage.
TEST(MarshalBufferText, PendingCarriageReturnAlreadyConsumed) {
  MarshalBuffer b;
  b.appendText("a\r", 2);
  Owned partial(b.getLine(true));
  EXPECT_STREQ(partial.get(), "a\r");
  b.discardConsumed();
  EXPECT_EQ(b.dataLength(), 0);
  // The remembered CR is no longer in the buffer, so there is nothing for the LF to replace. It is
  // stored as ordinary data and the flag is cleared.
  b.appendText("\nb", 2);
  EXPECT_EQ(textOf(b), "\nb");
  EXPECT_FALSE(b.pendingCR);
}

TEST(MarshalBufferText, LineFeedsGainCarriageReturns) {
  MarshalBuffer b;
  b.appendText("x\n", 2);
  // Marks where conversion starts, so the LF of "x\n" in front of it gains no CR.
  const int32_t from = b.dataLength();
  b.putBytes("a\nb\r\n\n");
  // Three line feeds add three bytes to the six appended, giving 2 + 9 = 11. An LF that already
  // follows a CR gets another, hence CR CR LF.
  EXPECT_EQ(b.lfToCrlf(from), 11);
  EXPECT_EQ(textOf(b), "x\na\r\nb\r\r\n\r\n");
  // Starting at the data end leaves nothing to convert, and the length comes back unchanged.
  EXPECT_EQ(b.lfToCrlf(b.dataLength()), 11);
}

TEST(MarshalBufferText, GetLine) {
  struct Step {
    // Decides whether text without a line end is handed out or left for a later chunk to complete.
    bool keepPartial;
    const char* expected;  // null: no line
    int32_t readAfter;
  };
  struct Case {
    const char* name;
    std::string data;
    std::vector<Step> steps;
  };
  // In "x\ny" the first call returns "x" and moves to 2 past the line feed. Without keepPartial
  // the "y" yields null and the cursor stays, so more text can still arrive; with it, "y" is
  // returned and the cursor reaches 3. An empty line is "" and not null, which is reserved for no
  // line.
  const Case cases[] = {
      {"no line feed", "abc", {{false, nullptr, 0}, {true, "abc", 3}, {true, nullptr, 3}}},
      {"line then partial", "x\ny", {{true, "x", 2}, {false, nullptr, 2}, {true, "y", 3}}},
      {"NUL ends a line too", std::string("a\0b\n", 4), {{false, "a", 2}, {false, "b", 4}}},
      {"empty lines", "\n\n", {{false, "", 1}, {false, "", 2}, {true, nullptr, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MarshalBuffer b;
    b.appendText(c.data.data(), static_cast<int32_t>(c.data.size()));
    for (const Step& s : c.steps) {
      Owned line(b.getLine(s.keepPartial));
      if (s.expected == nullptr) {
        EXPECT_EQ(line, nullptr);
      } else {
        ASSERT_NE(line, nullptr);
        EXPECT_STREQ(line.get(), s.expected);
      }
      EXPECT_EQ(b.readOffset(), s.readAfter);
    }
  }
}

}  // namespace
