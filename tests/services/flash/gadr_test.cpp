// Target addresses: modes and encodings, the text forms (parse, scan,
// format), arithmetic, comparisons, serial order, range tests, alignment and
// the format check, each table run under the mode it names.
#include "services/flash/gadr.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shared/indgen_alloc.h"
#include "support/message_capture.h"

namespace {

// Exercises address functions whose meaning depends on one global mode. An address is two 32-bit
// words: the 16-bit modes keep an offset in the lower half of low and a segment in the upper half,
// 32bit works mainly on low, and 64bit joins both words. Many tests walk a table in which a row
// sets the mode, the function runs on the row's inputs, and expect_addr and texts check the
// resulting words and the reported messages. The fixture puts the earlier mode back after a test.
// A takes the high word first, so A(1, 0x10) is 0x100000010.
gadr A(uint32_t high, uint32_t low) {
  gadr a;
  a.low = low;
  a.high = high;
  return a;
}

// Sets a mode for a test and restores the one before; captures messages.
class GadrTest : public ::testing::Test {
 protected:
  // The mode is global, so without this a test that ends in 64bit mode would change the results of
  // the next one, and the test that expects to start in 32bit mode would depend on the order of
  // the tests.
  void TearDown() override { gadr_set_mode(saved_); }
  void mode(int32_t m) { gadr_set_mode(m); }
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const CapturedMessage& m : capture_.messages()) out.push_back(m.text);
    return out;
  }
  // Gives 0 when nothing was captured, so a test that expects a nonzero code fails cleanly instead
  // of indexing an empty list.
  int first_code() const { return capture_.messages().empty() ? 0 : capture_.messages()[0].code; }
  void clear() { capture_.clear(); }

  MessageSinkCapture capture_;

 private:
  // Read while the fixture is constructed, which GoogleTest does anew for each test and before its
  // body can call mode.
  int32_t saved_ = gadr_get_mode();
};

// Compares the raw words instead of calling gadr_equal, which ignores high in 32bit mode and the
// segment in 16bit mode and so would hide a wrong value there. A failure in one word prints the
// other word too.
void expect_addr(const gadr& got, uint32_t high, uint32_t low) {
  EXPECT_EQ(got.high, high) << std::hex << "low 0x" << got.low;
  EXPECT_EQ(got.low, low) << std::hex << "high 0x" << got.high;
}

TEST_F(GadrTest, StartsIn32BitModeAndTheModeTablesRoundTrip) {
  EXPECT_EQ(gadr_mode, GADR_MODE_32BIT);
  EXPECT_TRUE(gadr_is_32bit());
  struct Row {
    int32_t mode;
    const char* name;
    int32_t encoding;
    // The pair is the key for finding a mode by sizes: 2 with 0 is 16bit, and 2 with 2 is
    // 16bit-16seg.
    int32_t addressBytes, segmentBytes;
  };
  const Row rows[] = {{0, "16bit", 2, 2, 0},
                      {1, "16bit-16seg", 66, 2, 2},
                      {2, "32bit", 4, 4, 0},
                      {3, "64bit", 8, 8, 0}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_STREQ(adr_name_from_mode(r.mode), r.name);
    EXPECT_EQ(gadr_encoding_from_mode(r.mode), r.encoding);
    EXPECT_EQ(gadr_mode_from_encoding(r.encoding), r.mode);
    EXPECT_EQ(gadr_mode_from_encoding(r.encoding | 0x300), r.mode);  // only the low byte counts
    EXPECT_EQ(gadr_get_mode_for_adr_byte_size(r.addressBytes, r.segmentBytes), r.mode);
  }
  EXPECT_TRUE(texts().empty());
  // The setter returns the mode that was in force before the call, so the first call yields 32bit
  // and the repeated one 64bit.
  EXPECT_EQ(gadr_set_mode(GADR_MODE_64BIT), GADR_MODE_32BIT);
  EXPECT_TRUE(gadr_is_64bit());
  EXPECT_EQ(gadr_set_mode(GADR_MODE_64BIT), GADR_MODE_64BIT);
}

TEST_F(GadrTest, UnknownModesAndEncodingsReportAndFallBack) {
  EXPECT_STREQ(adr_name_from_mode(7), "unknown");
  // The fallback is the 32bit mode throughout: encoding 4 here is that mode's encoding in the
  // table of the test above.
  EXPECT_EQ(gadr_encoding_from_mode(-1), 4);
  EXPECT_EQ(gadr_mode_from_encoding(3), GADR_MODE_32BIT);
  EXPECT_EQ(gadr_get_mode_for_adr_byte_size(4, 2), GADR_MODE_32BIT);
  // One message per call, in the order of the four calls above.
  EXPECT_EQ(texts(),
            (std::vector<std::string>{"[adr_name_from_mode]: unknown mode!",
                                      "[gadr_encoding_from_mode]: unknown mode!",
                                      "[gadr_mode_from_encoding]: unknown mode!",
                                      "[gadr_get_mode_for_adr_byte_size]: bad adr parameters"}));
  EXPECT_EQ(first_code(), 3);
}

TEST_F(GadrTest, ConversionsAndSignExtension) {
  gadr a;
  gadr_from_u64(&a, 0x123456789ull);
  expect_addr(a, 1, 0x23456789);
  EXPECT_EQ(gadr_to_u64(&a), 0x123456789ull);
  gadr_set_invalid(&a);
  expect_addr(a, 0xFFFFFFFF, 0xFFFFFFFF);
  // Besides setting low, this must clear high, which was all ones after gadr_set_invalid.
  gadr_from_u32(&a, 0x80000000u);
  gadr_sign_extend(&a);  // only in 64bit mode
  expect_addr(a, 0, 0x80000000u);
  mode(GADR_MODE_64BIT);
  gadr_sign_extend(&a);
  expect_addr(a, 0xFFFFFFFF, 0x80000000u);
  a = A(2, 0x80000000u);
  gadr_sign_extend(&a);  // high already set: unchanged
  expect_addr(a, 2, 0x80000000u);
}

TEST_F(GadrTest, FormatByWidthAndSeparator) {
  struct Row {
    uint32_t high, low;
    // Width counts bytes, two digits each, and cuts or pads: 0x51234 at width 2 gives 0x1234 and
    // at 4 gives 0x00051234. Width 5 keeps one byte of high, so 0x1234 there becomes 34. Widths
    // above 8 act as 8, and 0 writes the shortest form.
    int32_t width;
    char sep;
    const char* text;
  };
  const Row rows[] = {
      {0, 4096, 0, 0, "0x1000"},
      {0, 0, 0, 0, "0"},
      {0, 0x51234, 2, 0, "0x1234"},
      {0, 0x51234, 4, 0, "0x00051234"},
      {0, 0x5, 1, 0, "0x05"},
      {1, 0x2345, 0, '_', "0x1_00002345"},
      {1, 0x2345, 0, 0, "0x100002345"},
      {1, 0x2345, 8, 0, "0x0000000100002345"},
      {1, 0x2345, 8, ':', "0x00000001:00002345"},
      {1, 0x2345, 2, '_', "0x1_00002345"},  // high set: width 2 becomes 0
      {0x1234, 0xABCDEF01, 5, 0, "0x34abcdef01"},
      {0xFFFFFFFF, 0xFFFFFFFF, 9, '_', "0xffffffff_ffffffff"},  // the longest form
      {0, 7, 12, 0, "0x0000000000000007"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    const gadr a = A(r.high, r.low);
    // The longest form just fits: 2 for 0x, 8 digits, the separator, 8 digits and the closing zero
    // make 20.
    char buffer[20];
    gadr_format(&a, buffer, r.width, r.sep);
    EXPECT_STREQ(buffer, r.text);
    EXPECT_STREQ(gadr_format_scratch(&a, r.width, r.sep), r.text);
  }
  const gadr zero = A(0, 0);
  // Differs from gadr_format only in the shortest form of zero, which is a bare 0 there and 0x0
  // here.
  EXPECT_STREQ(gadr_format_or_zero(&zero, 0, 0), "0x0");
  EXPECT_STREQ(gadr_format_or_zero(&zero, 2, 0), "0x0000");
  char* heap = gadr_format_new(&zero, 4);
  EXPECT_STREQ(heap, "0x00000000");
  // The text from gadr_format_new belongs to the caller and goes back through the allocator's own
  // free hook.
  gen_free_hook(heap);
  const gadr big = A(1, 0x2345);
  heap = gadr_format_new(&big, 0);  // never a separator
  EXPECT_STREQ(heap, "0x100002345");
  gen_free_hook(heap);
}

TEST_F(GadrTest, ModeTextsPerMode) {
  struct Row {
    int32_t mode;
    uint32_t high, low;
    // The full text has a fixed width per mode, except that 16bit-16seg drops to four digits when
    // the segment is 0: 0x00120034 against 0x0034.
    const char* full;
    // The short text drops leading zeros, but once high is written the low word keeps its eight
    // digits, as in 0x1_000000ab; otherwise digits would be lost from its value.
    const char* shortText;
  };
  const Row rows[] = {
      {0, 0, 0x12345, "0x2345", "0x2345"},
      {0, 0, 0x1, "0x0001", "0x1"},
      {1, 0, 0x00120034, "0x00120034", "0x120034"},
      {1, 0, 0x00000034, "0x0034", "0x34"},
      {2, 0, 0xAB, "0x000000ab", "0xab"},
      {3, 1, 0xAB, "0x00000001_000000ab", "0x1_000000ab"},
      {3, 0, 0xAB, "0x00000000_000000ab", "0xab"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.full);
    mode(r.mode);
    const gadr a = A(r.high, r.low);
    EXPECT_STREQ(gadr_mode_text(&a), r.full);
    EXPECT_STREQ(gadr_short_mode_text(&a), r.shortText);
  }
}

TEST_F(GadrTest, ParseNumbersAndLongHexadecimal) {
  struct Row {
    const char* text;
    char sep;
    uint32_t high, low;
    // Characters taken, counted from the start of the text. In the row with an underscore that is
    // 2 for 0x, 8, 1 for the separator and 8, so 19. The prefix also picks the base: 010 is octal
    // and gives 8.
    int32_t consumed;
  };
  const Row rows[] = {
      {"0x123456789", 0, 1, 0x23456789, 11},
      {"0x12345678_9abcdef0", 0, 0x12345678, 0x9abcdef0, 19},
      {"0x12345678:9abcdef0", ':', 0x12345678, 0x9abcdef0, 19},
      {"0x12345678:9abcdef0", 0, 0, 0x12345678, 10},  // ':' is no separator by default
      {"4096", 0, 0, 0x1000, 4},
      {"010 rest", 0, 0, 8, 3},
      {"0x1F,", 0, 0, 0x1F, 4},
      {"0X1F", 0, 0, 0x1F, 4},
      {"junk", 0, 0, 0, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    // Starts from a value no row expects, so an output left unwritten shows. For "junk" the
    // address must become 0 although no character is consumed.
    gadr a = A(7, 7);
    const char* end = gadr_parse(&a, r.text, r.sep);
    expect_addr(a, r.high, r.low);
    EXPECT_EQ(end - r.text, r.consumed);
  }
  gadr a;
  // A null text gives a null end pointer and the invalid address, unlike text without a number,
  // which gives 0.
  EXPECT_EQ(gadr_parse(&a, nullptr, 0), nullptr);
  expect_addr(a, 0xFFFFFFFF, 0xFFFFFFFF);
  // At most 31 characters after "0x" are taken.
  const std::string longText = "0x" + std::string(40, '1');
  EXPECT_EQ(gadr_parse(&a, longText.c_str(), 0) - longText.c_str(), 33);
}

TEST_F(GadrTest, ScanByModeAndScale) {
  struct Row {
    int32_t mode;
    const char* text;
    // The number read is divided by the scale: 0x1234 by 2 is 0x91A. In 64bit mode a scale of 2 is
    // reported and the number is left undivided.
    uint32_t scale;
    uint32_t high, low;
    // Leading blanks count as consumed, so " 0x1234" gives 7. In the 16bit-16seg row the segment
    // 0x0012 is read but not kept, and the offset 0x34 by 2 is 0x1A.
    int32_t consumed;
    bool reported;
  };
  const Row rows[] = {
      {2, " 0x1234", 2, 0, 0x91A, 7, false},
      {3, " 0x1234", 2, 0, 0x1234, 7, true},
      {3, "12345678_9abcdef0", 1, 0x12345678, 0x9abcdef0, 17, false},
      {3, "0X123456789", 1, 1, 0x23456789, 11, false},  // 8 + 1 digits form one number
      {3, "12345678zz", 1, 0, 0x12345678, 8, false},
      {0, "0x54321", 1, 0, 0x4321, 7, false},  // offset only, segment 0
      {1, "\t0x00120034", 2, 0, 0x001A, 11, false},
      {2, "0x10", 0, 0, 0x10, 4, true},  // a scale of 0 is reported and taken as 1
      {2, "xyz", 1, 0, 0, 0, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    mode(r.mode);
    // Drops the messages of earlier rows, so a report is charged to the row that caused it.
    clear();
    gadr a = A(9, 9);
    const char* end = gadr_scan(r.text, r.scale, &a);
    expect_addr(a, r.high, r.low);
    EXPECT_EQ(end - r.text, r.consumed);
    if (r.reported) {
      EXPECT_EQ(texts(), std::vector<std::string>{"[gadr_scan]: illegal scale factor"});
    } else {
      EXPECT_TRUE(texts().empty());
    }
  }
  const char* cursor = "  0x20 next";
  gadr a;
  // Moves the cursor past the number and returns whether one was read; the leading blanks go with
  // it, and the blank after the number stays.
  EXPECT_TRUE(gadr_scan_at(&cursor, 1, &a));
  EXPECT_STREQ(cursor, " next");
  const char* nothing = "";
  EXPECT_FALSE(gadr_scan_at(&nothing, 1, &a));
}

TEST_F(GadrTest, ArithmeticPerMode) {
  struct Row {
    int32_t mode;
    gadr a, b;
    // add is for adding in place and for the + operator, and sum is for gadr_sum. They differ
    // where a has a segment or a high word: 0x0005FFFF plus 2 in 16bit mode wraps to offset 1,
    // giving 0x00050001 in place and 0x0001 as a sum.
    gadr add, sum, sub, plusMinusOne, minusTwoResult;
    // In 16bit-16seg mode the distance comes from the offsets alone: 0x10 - 0x20 is -16, although
    // the segments 5 and 2 differ too.
    int32_t distance;
    // In 32bit mode the same difference 0xFFFFFFD0 reads as -48 in the 32-bit distance and as a
    // positive number here.
    int64_t distance64;
  };
  const Row rows[] = {
      // 16bit: offsets wrap at 16 bits; in place keeps the segment, results drop it.
      {0, A(0, 0x0005FFFF), A(0, 0x00070002), A(0, 0x00050001), A(0, 0x0001), A(0, 0xFFFD),
       A(0, 0xFFFE), A(0, 0xFFFD), -3, -3},
      // 16bit-16seg: the segments add and subtract too in the results.
      {1, A(0, 0x00050010), A(0, 0x00020020), A(0, 0x00050030), A(0, 0x00070030), A(0, 0x0003FFF0),
       A(0, 0x0005000F), A(0, 0x0005000E), -16, -16},
      // 32bit: high is kept in place, 0 in results and differences.
      {2, A(5, 0xFFFFFFF0), A(0, 0x20), A(5, 0x10), A(0, 0x10), A(0, 0xFFFFFFD0), A(0, 0xFFFFFFEF),
       A(0, 0xFFFFFFEE), -48, 0xFFFFFFD0ll},
      // 64bit: carries into high.
      {3, A(0, 0xFFFFFFF0), A(0, 0x20), A(1, 0x10), A(1, 0x10), A(0, 0xFFFFFFD0), A(0, 0xFFFFFFEF),
       A(0, 0xFFFFFFEE), -48, 0xFFFFFFD0ll},
      {3, A(0, 0x10), A(0, 0x20), A(0, 0x30), A(0, 0x30), A(0xFFFFFFFF, 0xFFFFFFF0), A(0, 0x0F),
       A(0, 0x0E), -16, -16},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.mode);
    mode(r.mode);
    gadr x = r.a;
    gadr_add(&x, &r.b);
    expect_addr(x, r.add.high, r.add.low);
    expect_addr(r.a + r.b, r.add.high, r.add.low);
    expect_addr(gadr_sum(&r.a, &r.b), r.sum.high, r.sum.low);
    x = r.a;
    // Subtracting an address in place does not keep the segment or the high word, unlike gadr_add,
    // so it shares its expected value with gadr_difference.
    gadr_sub(&x, &r.b);
    expect_addr(x, r.sub.high, r.sub.low);
    expect_addr(gadr_difference(&r.a, &r.b), r.sub.high, r.sub.low);
    expect_addr(gadr_plus_i32(&r.a, -1), r.plusMinusOne.high, r.plusMinusOne.low);
    expect_addr(gadr_minus_u64(&r.a, 2), r.minusTwoResult.high, r.minusTwoResult.low);
    expect_addr(gadr_minus_i32(&r.a, 2), r.minusTwoResult.high, r.minusTwoResult.low);
    // ~1 as a 64-bit number is 2^64 - 2, so adding it must equal subtracting 2.
    expect_addr(gadr_plus_u64(&r.a, ~uint64_t{1}), r.minusTwoResult.high, r.minusTwoResult.low);
    EXPECT_EQ(gadr_distance(&r.a, &r.b), r.distance);
    EXPECT_EQ(gadr_distance64(&r.a, &r.b), r.distance64);
    // Round trip in place.
    x = r.a;
    // The in-place steps by a signed number keep the segment and the high word in both directions,
    // so x must return to exactly a.
    gadr_add_i32(&x, -7);
    gadr_sub_i32(&x, -7);
    expect_addr(x, r.a.high, r.a.low);
    x = r.a;
    // Returns the value from before the step. The decrement that follows must undo the increment
    // even for 0x0005FFFF, whose offset is at its end.
    const gadr old = gadr_post_increment(&x);
    expect_addr(old, r.a.high, r.a.low);
    (void)gadr_post_decrement(&x);
    expect_addr(x, r.a.high, r.a.low);
  }
}

TEST_F(GadrTest, OperatorsWith64BitNumbersIgnoreTheMode) {
  mode(GADR_MODE_16BIT);
  const gadr a = A(0, 0x0001FFFF);
  // A 64-bit number works on the whole value, so the carry moves from offset into segment:
  // 0x0001FFFF + 1 is 0x00020000. The choice between this and the wrapping form hangs on the type
  // of the literal.
  expect_addr(a + uint64_t{1}, 0, 0x00020000);
  // 0x1FFFF - 0x20000 is -1, which sets all 64 bits even in 16bit mode.
  expect_addr(a - int64_t{0x20000}, 0xFFFFFFFF, 0xFFFFFFFF);
  expect_addr(a + 1, 0, 0x00010000);  // 32-bit n: the offset wraps
  expect_addr(a + 1u, 0, 0x00010000);
  expect_addr(a & 0xFFu, 0, 0xFF);
  mode(GADR_MODE_32BIT);
  // In 32bit mode the shift drops the high word, here 3.
  expect_addr(A(3, 0x10) << 4, 0, 0x100);
  expect_addr(A(0, 0x100) >> 8, 0, 0x1);
  gadr b = A(1, 0xF0);
  const gadr mask = A(1, 0x3C);
  // Both words are masked: high 1 with 1 stays 1, and 0xF0 with 0x3C is 0x30.
  gadr_and(&b, &mask);
  expect_addr(b, 1, 0x30);
  gadr_or_u32(&b, 0x1);
  expect_addr(b, 1, 0x31);
}

TEST_F(GadrTest, ValidityTestsGateAdditionAndScaling) {
  mode(GADR_MODE_32BIT);
  gadr invalid;
  gadr_set_invalid(&invalid);
  gadr x = invalid;
  // The invalid address marks "no address"; plain addition would wrap it to a normal-looking
  // value.
  gadr_add_i32_if_valid(&x, 1);
  expect_addr(x, 0xFFFFFFFF, 0xFFFFFFFF);
  gadr_scale_down(&x, 4);  // low stays, high becomes 0
  expect_addr(x, 0, 0xFFFFFFFF);
  x = A(2, 0x100);
  const gadr one = A(0, 1);
  // Gated addition still keeps the high word, while the scaling that follows clears it in 32bit
  // mode: 0x101 times 2 is 0x202 with high 0.
  gadr_add_if_valid(&x, &one);
  expect_addr(x, 2, 0x101);
  gadr_scale_up(&x, 2);
  expect_addr(x, 0, 0x202);
  gadr_scale_down(&x, 0);  // no division by zero
  expect_addr(x, 0, 0x202);
  mode(GADR_MODE_64BIT);
  x = A(0, 0x80000000u);
  // 0x80000000 times 4 is 0x200000000, so the product carries into high.
  gadr_scale_up(&x, 4);
  expect_addr(x, 2, 0);
  x = A(0, 1);
  gadr_shift_left(&x, 40);  // by 2^30, then by 2^10
  expect_addr(x, 0x100, 0);
  // 1 shifted left by 40 and right by 28 is 2^12, or 0x1000.
  gadr_shift_right(&x, 28);
  expect_addr(x, 0, 0x1000);
  gadr_shift_left(&x, 0);
  expect_addr(x, 0, 0x1000);
  mode(GADR_MODE_16BIT);
  x = A(0, 0x0003FFFF);  // invalid offset: unchanged
  gadr_scale_up(&x, 2);
  expect_addr(x, 0, 0x0003FFFF);
  x = A(0, 0x00038001);
  gadr_scale_up(&x, 2);  // the offset wraps, the segment stays
  expect_addr(x, 0, 0x00030002);
}

TEST_F(GadrTest, PredicatesPerMode) {
  struct Row {
    int32_t mode;
    gadr a;
    // The combined tests are not built from the plain ones. In 16bit mode 0x00010000 is neither
    // zero nor valid nonzero: gadr_is_zero looks at all of low, the other at the offset. In 32bit
    // mode A(1, 0) is not zero, yet it counts as zero or invalid, because there only low decides.
    bool invalid, zero, zeroOrInvalid, validNonZero;
  };
  const Row rows[] = {
      {0, A(0, 0x0001FFFF), true, false, true, false},
      {0, A(0, 0x00010000), false, false, false, false},  // offset 0 but low is not 0
      {1, A(0, 0x00010000), false, true, false, false},
      {2, A(0, 0xFFFFFFFF), true, false, true, false},
      {2, A(1, 0), false, false, true, false},
      {3, A(0, 0xFFFFFFFF), false, false, false, true},
      {3, A(0xFFFFFFFF, 0xFFFFFFFF), true, false, true, false},
      {3, A(0, 0), false, true, true, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << "mode " << r.mode << " low 0x" << std::hex << r.a.low);
    mode(r.mode);
    EXPECT_EQ(gadr_is_invalid(&r.a), r.invalid);
    EXPECT_EQ(gadr_is_valid(&r.a), !r.invalid);
    EXPECT_EQ(gadr_is_zero(&r.a), r.zero);
    EXPECT_EQ(gadr_is_nonzero(&r.a), !r.zero);
    EXPECT_EQ(gadr_is_zero_or_invalid(&r.a), r.zeroOrInvalid);
    EXPECT_EQ(gadr_is_valid_nonzero(&r.a), r.validNonZero);
  }
}

TEST_F(GadrTest, ComparisonsPerMode) {
  struct Row {
    int32_t mode;
    gadr a, b;
    // The sign of a compared with b. In 16bit mode 0x00020001 stands before 0x00010002, since
    // offset 1 is below 2; with segments the whole low word counts and the order turns round.
    int32_t compare;
    bool equal, less;
  };
  const Row rows[] = {
      {0, A(0, 0x00020001), A(0, 0x00010002), -1, false, true},  // offsets only
      {0, A(0, 0x00020001), A(0, 0x00010001), 0, true, false},
      {1, A(0, 0x00020001), A(0, 0x00010002), 1, false, false},  // the whole low word
      {2, A(5, 1), A(0, 1), 0, true, false},
      {3, A(5, 1), A(0, 2), 1, false, false},
      {3, A(0, 2), A(1, 1), -1, false, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.mode);
    mode(r.mode);
    EXPECT_EQ(gadr_compare(&r.a, &r.b), r.compare);
    EXPECT_EQ(gadr_equal(&r.a, &r.b), r.equal);
    EXPECT_EQ(gadr_not_equal(&r.a, &r.b), !r.equal);
    EXPECT_EQ(gadr_less(&r.a, &r.b), r.less);
    EXPECT_EQ(gadr_less_equal(&r.a, &r.b), r.less || r.equal);
  }
  mode(GADR_MODE_64BIT);
  const gadr big = A(1, 0);
  EXPECT_EQ(gadr_compare_u32(&big, 0xFFFFFFFF), 1);
  EXPECT_EQ(gadr_compare_u64(&big, 0x100000001ull), -1);
  EXPECT_FALSE(gadr_less_u32(&big, 0xFFFFFFFF));
  // The number is the left side here: it asks whether 0xFFFFFFFF is at least 0x100000000. At
  // equality, as with 5 below, the answer is true.
  EXPECT_FALSE(gadr_u32_at_least(0xFFFFFFFF, &big));
  const gadr small = A(0, 5);
  EXPECT_TRUE(gadr_less_u32(&small, 6));
  EXPECT_TRUE(gadr_u32_at_least(5, &small));
  mode(GADR_MODE_16BIT);
  const gadr seg = A(0, 0x00070005);
  // Against a plain number the segment 7 is ignored, so offset 5 equals 5.
  EXPECT_EQ(gadr_compare_u32(&seg, 5), 0);
  EXPECT_EQ(gadr_compare_u64(&seg, 6), -1);
}

TEST_F(GadrTest, MinimumAndMaximum) {
  mode(GADR_MODE_32BIT);
  const gadr a = A(7, 3);
  const gadr b = A(0, 9);
  // In 32bit mode the words 3 and 9 decide, and the result gets high 0 although a has 7 there.
  expect_addr(gadr_min(&a, &b), 0, 3);
  expect_addr(gadr_max(&a, &b), 0, 9);
  // Returns one of the two pointers passed in, so the high word of the chosen address is kept and
  // nothing is copied.
  EXPECT_EQ(gadr_smaller(&a, &b), &a);
  EXPECT_EQ(gadr_larger(&a, &b), &b);
  mode(GADR_MODE_64BIT);
  expect_addr(gadr_min(&a, &b), 0, 9);
  expect_addr(gadr_max(&a, &b), 7, 3);
  EXPECT_TRUE(texts().empty());
  mode(GADR_MODE_16BIT);
  expect_addr(gadr_min(&a, &b), 0, 3);  // reported, then as 32bit
  EXPECT_EQ(gadr_larger(&a, &b), &b);
  // Two messages, one for the gadr_min call and one for gadr_larger; the other modes above report
  // nothing.
  EXPECT_EQ(texts(), (std::vector<std::string>{"gadr: unimplemented 16bit case",
                                               "gadr: unimplemented 16bit case"}));
}

TEST_F(GadrTest, SerialOrderAcrossTheWrap) {
  struct Row {
    int32_t mode;
    gadr a, b;
    // Order by the signed distance from a to b in the mode's width. From 0xFFFFFFF0 to 0x10 is
    // 0x20 forward, so a comes first; from 0x8010 to 0x0010 is 0x8000, negative in 16 bits, so it
    // does not.
    bool atOrBefore;
  };
  const Row rows[] = {
      {2, A(0, 0xFFFFFFF0), A(0, 0x10), true},  // b wrapped past the end
      {2, A(0, 0x20), A(0, 0x10), false},      {2, A(0, 0x10), A(0, 0x10), true},
      {0, A(0, 0xFFF0), A(0, 0x0010), true},   {0, A(0, 0x8010), A(0, 0x0010), false},
      {3, A(0xFFFFFFFF, 0), A(0, 5), true},    {3, A(1, 0), A(0, 5), false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << "mode " << r.mode << " a 0x" << std::hex << r.a.low);
    mode(r.mode);
    EXPECT_EQ(gadr_at_or_before(&r.a, &r.b), r.atOrBefore);
    EXPECT_EQ(gadr_after(&r.a, &r.b), !r.atOrBefore);
  }
}

TEST_F(GadrTest, RangesPlainAndWrapped) {
  struct Row {
    int32_t mode;
    gadr v, lo, hi;
    // 0 inside, -1 below, 1 above, with lo included and hi not. A range may run over the end:
    // 0xFFFFFF00 to 0x100 holds 0xFFFFFFF0 and 0x10, while 0x200 counts as below.
    int32_t result;
    // The bounds 0x80000000 to 0x10 span more than half the space. They are reported for 0x5 and
    // 0x90000000, which lie under hi or past lo, but not for 0x100 in the gap between.
    bool warns;
  };
  const Row rows[] = {
      {2, A(0, 0x10), A(0, 0x10), A(0, 0x20), 0, false},
      {2, A(0, 0x0F), A(0, 0x10), A(0, 0x20), -1, false},
      {2, A(0, 0x20), A(0, 0x10), A(0, 0x20), 1, false},
      {2, A(0, 0xFFFFFFF0), A(0, 0xFFFFFF00), A(0, 0x100), 0, false},
      {2, A(0, 0x10), A(0, 0xFFFFFF00), A(0, 0x100), 0, false},
      {2, A(0, 0x200), A(0, 0xFFFFFF00), A(0, 0x100), -1, false},
      {2, A(0, 0x5), A(0, 0x80000000), A(0, 0x10), -1, true},
      {2, A(0, 0x90000000), A(0, 0x80000000), A(0, 0x10), 1, true},
      {2, A(0, 0x100), A(0, 0x80000000), A(0, 0x10), -1, false},
      {0, A(0, 0x0005FFF0), A(0, 0xFF00), A(0, 0x0100), 0, false},
      {3, A(0, 5), A(0xFFFFFFFF, 0), A(0, 0x10), 0, false},
      {3, A(0, 5), A(1, 0), A(0, 0x10), -1, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << "mode " << r.mode << " v 0x" << std::hex << r.v.low);
    mode(r.mode);
    clear();
    EXPECT_EQ(gadr_range(&r.v, &r.lo, &r.hi), r.result);
    // The three tests must agree with the sign of gadr_range; they repeat its warning too, so only
    // the first text is looked at below.
    EXPECT_EQ(gadr_inside(&r.v, &r.lo, &r.hi), r.result == 0);
    EXPECT_EQ(gadr_below(&r.v, &r.lo, &r.hi), r.result < 0);
    EXPECT_EQ(gadr_above(&r.v, &r.lo, &r.hi), r.result > 0);
    if (r.warns) {
      ASSERT_FALSE(texts().empty());
      EXPECT_EQ(texts()[0], "gadr: invalid range");
      EXPECT_EQ(first_code(), 4);
    } else {
      EXPECT_TRUE(texts().empty());
    }
  }
}

TEST_F(GadrTest, RangesWithNumbersAndSizes) {
  mode(GADR_MODE_32BIT);
  const gadr v = A(0, 0x1010);
  const gadr base = A(0, 0x1000);
  EXPECT_EQ(gadr_range_u32(&v, 0x1000, 0x1020), 0);
  // The end is base plus size and is excluded: size 0x10 ends at 0x1010, the address itself, and
  // 0x11 just takes it in.
  EXPECT_EQ(gadr_range_size(&v, &base, 0x10), 1);
  EXPECT_EQ(gadr_range_size(&v, &base, 0x11), 0);
  EXPECT_EQ(gadr_range_size64(&v, &base, 0x11), 0);
  EXPECT_EQ(gadr_range_base_size_u32(&v, 0x1011, 4), -1);
  const gadr top = A(0, 0xFFFFFFF8);
  const gadr topBase = A(0, 0xFFFFFFF0);
  EXPECT_EQ(gadr_range_size(&top, &topBase, 0x20), 0);  // base + size wraps to 0x10
  mode(GADR_MODE_64BIT);
  const gadr far = A(1, 0x1010);
  EXPECT_EQ(gadr_range_u32(&far, 0, 0xFFFFFFFF), 1);
  // The end 0x1020 is far under 0x100001010, because high counts in this mode.
  EXPECT_EQ(gadr_range_base_size_u32(&far, 0x1000, 0x20), 1);  // compared as 64-bit
  const gadr farBase = A(1, 0x1000);
  EXPECT_EQ(gadr_range_size(&far, &farBase, 0x20), 0);
  EXPECT_EQ(gadr_range_size64(&far, &farBase, 0x100000000ull), 0);
  // A 32-bit size is signed here: 0xFFFFFFFF ends the range just below its base.
  EXPECT_EQ(gadr_range_size(&far, &farBase, 0xFFFFFFFFu), 1);
}

TEST_F(GadrTest, AlignDownAndUp) {
  struct Row {
    int32_t mode;
    gadr a;
    // Alignment 0 leaves the address as it is, as does an invalid address in either direction.
    uint32_t alignment;
    // In 16bit mode 0x0003FFF1 rounds up past the last offset, which wraps to 0 while segment 3
    // stays; 64bit mode instead carries the same kind of overflow into high.
    gadr down, up;
  };
  const Row rows[] = {
      {2, A(0, 0x1001), 0x1000, A(0, 0x1000), A(0, 0x2000)},
      {2, A(0, 0x1001), 0, A(0, 0x1001), A(0, 0x1001)},
      {2, A(0, 0xFFFFFFFF), 0x10, A(0, 0xFFFFFFFF), A(0, 0xFFFFFFFF)},  // invalid: unchanged
      {0, A(0, 0x0003FFF1), 0x10, A(0, 0x0003FFF0), A(0, 0x00030000)},  // offset wraps
      {3, A(0, 0xFFFFFFF1), 0x10, A(0, 0xFFFFFFF0), A(1, 0)},           // carry into high
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << "mode " << r.mode << " 0x" << std::hex << r.a.low);
    mode(r.mode);
    gadr x = r.a;
    gadr_align_down(&x, r.alignment);
    expect_addr(x, r.down.high, r.down.low);
    x = r.a;
    gadr_align_up(&x, r.alignment);
    expect_addr(x, r.up.high, r.up.low);
  }
  EXPECT_TRUE(texts().empty());
  mode(GADR_MODE_32BIT);
  gadr x = A(0, 0x1001);
  // An alignment that is no power of 2 is reported but still applied. The expected value is what
  // adding 0x2F and clearing the bits of 0x2F gives: 0x1030, then 0x1010, which is not a multiple
  // of 0x30.
  gadr_align_up(&x, 0x30);
  expect_addr(x, 0, 0x1010);
  EXPECT_EQ(texts(),
            std::vector<std::string>{"gadr_align_up: expected alignment to be power of 2"});
}

TEST_F(GadrTest, FormatCheckPerMode) {
  struct Row {
    int32_t mode;
    gadr a;
    // In 16bit mode low must be within 0xFFFF or be all ones, as an invalid address has. With
    // segments any low fits but high must be 0, as in 32bit mode.
    bool fits;
    const char* warning;
  };
  const Row rows[] = {
      {0, A(0, 0x1234), true, nullptr},
      {0, A(0, 0xFFFFFFFF), true, nullptr},
      {0, A(0xFFFFFFFF, 0xFFFFFFFF), true, nullptr},
      {0, A(0, 0x00011234), false, "gadr: invalid 16bit address format"},
      {1, A(1, 0x00011234), false, "gadr: invalid 16bit_16seg address format"},
      {1, A(0, 0x00011234), true, nullptr},
      {2, A(1, 5), false, "gadr: invalid 32bit address format"},
      {3, A(1, 5), true, nullptr},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << "mode " << r.mode << " 0x" << std::hex << r.a.low);
    mode(r.mode);
    // The report flag decides only whether a message is sent; the answer and the change to the
    // address are the same with and without it.
    for (bool report : {false, true}) {
      clear();
      gadr x = r.a;
      EXPECT_EQ(gadr_check_format(&x, report), r.fits);
      // An address that does not fit has its high word cleared and low left alone, so the stray
      // segment in 0x00011234 survives the check in 16bit mode.
      expect_addr(x, r.fits ? r.a.high : 0, r.a.low);
      if (report && r.warning != nullptr) {
        EXPECT_EQ(texts(), std::vector<std::string>{r.warning});
      } else {
        EXPECT_TRUE(texts().empty());
      }
    }
  }
}

}  // namespace
