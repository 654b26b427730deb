// Tests of the number parsers (tables, and glibc's strtoll/strtoull over
// generated texts), the check sums (published check values and a
// table-driven reference), hexadecimal blocks, escapes and quoting (tables
// and round trips), byte order and the stream copy.
#include "shared/gen_number.h"

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/lib_blocks.h"

#include "shared/indgen_alloc.h"
#include "support/exit_trap.h"
#include "support/message_capture.h"
#include "support/test_os.h"

namespace {

using Text = std::optional<std::string>;

// Takes ownership of a library string.
using test_support::take;

// Makes a text printable for failure messages: bytes outside 32 to 126 become \x and two digits,
// so a tab shows as \x09. A backslash is not doubled, so the result is for reading and can't be
// decoded back without doubt.
std::string show(const std::string& s) {
  std::string out;
  // The unsigned type keeps a byte such as 0x85 at 133. As a negative char it would be widened and
  // printed with leading f digits.
  for (unsigned char c : s) {
    if (c >= 32 && c < 127) {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  return out;
}

// ---- integer parsing ----

struct ParseRow {
  const char* text;
  int base;
  uint64_t value;      // the result's bits (signed results as two's complement)
  ptrdiff_t end;       // offset of the end from the start of the text
  int error;           // errno after the call (0: untouched)
};

constexpr uint64_t kMax64 = UINT64_MAX;
constexpr uint64_t kSignedMax = static_cast<uint64_t>(INT64_MAX);
// The bits of INT64_MIN, 2 to the power 63, reached by unsigned addition because the signed sum
// would overflow.
constexpr uint64_t kSignedMin = static_cast<uint64_t>(INT64_MAX) + 1;

// Runs each row through a parser that returns the result's bits as uint64_t. The unsigned parser
// fits as it is, while the signed one is wrapped in a cast, so both tables share one row type.
template <class Parse>
void check_parse_rows(const std::vector<ParseRow>& rows, Parse parse) {
  for (const ParseRow& row : rows) {
    SCOPED_TRACE(std::string("text '") + show(row.text) + "' base " + std::to_string(row.base));
    char* end = nullptr;
    // Cleared before each call, so an expected 0 means that the parser left errno alone. It is
    // copied right after the call, before the checks can run library code that changes it.
    errno = 0;
    const uint64_t value = parse(row.text, &end, row.base);
    const int error = errno;
    EXPECT_EQ(value, row.value);
    EXPECT_EQ(end - row.text, row.end);
    EXPECT_EQ(error, row.error);
  }
}

TEST(NumberParse, SignedTable) {
  // In the first row two spaces, the sign, the prefix and two digits make 7 characters, with 16 +
  // 10 = 26 negated. In base 0 "09" turns octal, so the 9 ends it after one character. Where no
  // digit is taken the end goes back to the very start, before any white space. On overflow the
  // value saturates but the remaining digits are still passed, as in the row ending at 23.
  const std::vector<ParseRow> rows = {
      {"  -0x1A", 0, static_cast<uint64_t>(-26), 7, 0},
      {"0x", 16, 0, 0, 0},
      {"0x", 0, 0, 0, 0},
      {"  0xg", 0, 0, 0, 0},
      {"0X1f", 16, 31, 4, 0},
      {"0x1f", 10, 0, 1, 0},
      {"09", 0, 0, 1, 0},
      {"017", 0, 15, 3, 0},
      {"123abc", 0, 123, 3, 0},
      {"zZ", 36, 35 * 36 + 35, 2, 0},
      {"+7", 10, 7, 2, 0},
      {"- 5", 10, 0, 0, 0},
      {"  ", 0, 0, 0, 0},
      {"", 10, 0, 0, 0},
      {"\b\t\n\v\f\r 12", 10, 12, 9, 0},
      {"\x85 12", 10, 0, 0, 0},
      {"101", 2, 5, 3, 0},
      {"9223372036854775807", 10, kSignedMax, 19, 0},
      {"9223372036854775808", 10, kSignedMax, 19, ERANGE},
      {"-9223372036854775808", 10, kSignedMin, 20, 0},
      {"-9223372036854775809", 10, kSignedMin, 20, ERANGE},
      {"99999999999999999999999xyz", 10, kSignedMax, 23, ERANGE},
      {"-0x8000000000000000", 0, kSignedMin, 19, 0},
      {"0xFFFFFFFFFFFFFFFFFF", 0, kSignedMax, 20, ERANGE},
      {"12", 1, 0, 0, EINVAL},
      {"12", 37, 0, 0, EINVAL},
      {"12", -2, 0, 0, EINVAL},
  };
  check_parse_rows(rows, [](const char* t, char** e, int b) {
    return static_cast<uint64_t>(gen_strtoll(t, e, b));
  });
}

TEST(NumberParse, UnsignedTable) {
  // A minus sign negates modulo 2 to the power 64, so "-1" gives the maximum and
  // "-18446744073709551615" gives 1. The two base 36 rows differ by one in the last digit: the one
  // ending in f is exactly the maximum and the one ending in g overflows.
  const std::vector<ParseRow> rows = {
      {"18446744073709551615", 10, kMax64, 20, 0},
      {"18446744073709551616", 10, kMax64, 20, ERANGE},
      {"184467440737095516150", 10, kMax64, 21, ERANGE},
      {"-1", 10, kMax64, 2, 0},
      {"-18446744073709551615", 10, 1, 21, 0},
      // A saturated value is never negated.
      {"-18446744073709551616", 10, kMax64, 21, ERANGE},
      {"-99999999999999999999999 rest", 0, kMax64, 24, ERANGE},
      {"ffffffffffffffff", 16, kMax64, 16, 0},
      {"0x10000000000000000", 0, kMax64, 19, ERANGE},
      {"01777777777777777777777", 0, kMax64, 23, 0},
      {"02000000000000000000000", 0, kMax64, 23, ERANGE},
      {"\b42", 10, 42, 3, 0},
      {"0x", 16, 0, 0, 0},
      {" +0xAbC", 16, 0xABC, 7, 0},
      {"08", 0, 0, 1, 0},
      {"3w5e11264sgsf", 36, kMax64, 13, 0},
      {"3w5e11264sgsg", 36, kMax64, 13, ERANGE},
      {"12", 37, 0, 0, EINVAL},
  };
  check_parse_rows(rows, gen_strtoull);
}

TEST(NumberParse, NullTextEndsTheProgram) {
  struct Case {
    const char* message;
    // A plain function pointer, so the lambdas in the table must not capture anything.
    void (*call)();
  };
  const Case cases[] = {
      {"gen_strtoll(): str is NULL", [] { gen_strtoll(nullptr, nullptr, 10); }},
      {"gen_strtoull(): str is NULL", [] { gen_strtoull(nullptr, nullptr, 10); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    MessageSinkCapture messages;
    // The trap lets the test go on after the parser asks for the program's end and reports the
    // exit status. An empty result would mean that the call returned normally.
    const std::optional<ExitTrapped> ended = run_trapped(c.call);
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(ended->status, 1);
    ASSERT_EQ(messages.messages().size(), 1u);
    EXPECT_EQ(messages.messages()[0].text, c.message);
  }
}

TEST(NumberParse, Llabs) {
  EXPECT_EQ(gen_llabs(-5), 5);
  EXPECT_EQ(gen_llabs(5), 5);
  EXPECT_EQ(gen_llabs(0), 0);
  // The lowest input with a representable result: the magnitude of INT64_MIN is one more than
  // INT64_MAX.
  EXPECT_EQ(gen_llabs(-INT64_MAX), INT64_MAX);
}

// Texts from a small alphabet that reaches every branch of the parsers:
// white space, signs, prefixes, digits of every range and long runs that
// overflow. No backspace: the C library does not count it as white space.
std::string generated_number_text(std::mt19937& random) {
  // Repeated entries raise the chance of a zero. Two of the long pieces in a row already overflow
  // in their base: twice eleven nines is 22 digits, while INT64_MAX has 19.
  static const char* const pieces[] = {" ", "\t", "\n", "+", "-", "0", "0", "1", "7", "8", "9",
                                       "a", "f", "F", "g", "z", "Z", "x", "X", "0x", "0X", ".",
                                       "99999999999", "fffffffffff", "77777777777", "zzzzzz"};
  // Counts pieces, not characters. Zero pieces give the empty text, which the parsers must handle
  // too.
  std::uniform_int_distribution<int> length(0, 8);
  std::uniform_int_distribution<size_t> pick(0, std::size(pieces) - 1);
  std::string text;
  for (int n = length(random); n > 0; --n) text += pieces[pick(random)];
  return text;
}

int generated_base(std::mt19937& random) {
  static const int bases[] = {0, 0, 0, 2, 8, 10, 10, 16, 16, 36};
  // The upper bound is inclusive and one past the last index. With ten entries, one draw in eleven
  // gives 10 and falls through to a random base from 2 to 36, so an invalid base doesn't occur
  // here.
  std::uniform_int_distribution<int> pick(0, static_cast<int>(std::size(bases)));
  const int i = pick(random);
  if (i < static_cast<int>(std::size(bases))) return bases[i];
  return std::uniform_int_distribution<int>(2, 36)(random);
}

// Where a "0x" prefix is followed by no hexadecimal digit, the library takes
// no digit at all and puts the end at the start of the text, while the C
// library takes the "0" and ends at the 'x'.
bool is_bare_hex_prefix(const std::string& text, int base) {
  // Only these two bases accept the prefix. In base 10, for instance, "0x" is a plain zero that
  // ends at the x for both parsers.
  if (base != 0 && base != 16) return false;
  size_t i = text.find_first_not_of(" \t\n\v\f\r");
  if (i == std::string::npos) return false;
  if (text[i] == '+' || text[i] == '-') ++i;
  // The size test comes first and keeps the look at the following character inside the text.
  if (i + 1 >= text.size() || text[i] != '0' || (text[i + 1] != 'x' && text[i + 1] != 'X')) {
    return false;
  }
  // True for "0x" at the end of the text and for "0xg", false for "0x1". The cast matters because
  // isxdigit is undefined for negative values other than EOF.
  return i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 2]));
}

template <class Ours, class Theirs>
void compare_with_c_library(Ours ours, Theirs theirs) {
  // A fixed seed repeats the same texts on each run with the same standard library, so a failure
  // can be reproduced.
  std::mt19937 random(20240517);
  int bare_prefixes = 0;
  for (int i = 0; i < 40000; ++i) {
    const std::string text = generated_number_text(random);
    const int base = generated_base(random);
    SCOPED_TRACE("text '" + show(text) + "' base " + std::to_string(base));
    char* our_end = nullptr;
    char* their_end = nullptr;
    errno = 0;
    const auto our_value = ours(text.c_str(), &our_end, base);
    const int our_errno = errno;
    errno = 0;
    const auto their_value = theirs(text.c_str(), &their_end, base);
    const int their_errno = errno;
    // Value and errno must agree for a bare prefix as well, so they are compared before the
    // branch. Only the end pointers are allowed to differ there.
    ASSERT_EQ(our_value, their_value);
    ASSERT_EQ(our_errno, their_errno);
    if (is_bare_hex_prefix(text, base)) {
      ++bare_prefixes;
      ASSERT_EQ(our_value, 0u);
      ASSERT_EQ(our_end, text.c_str());
      ASSERT_TRUE(*their_end == 'x' || *their_end == 'X');
    } else {
      ASSERT_EQ(our_end - text.c_str(), their_end - text.c_str());
    }
  }
  EXPECT_GT(bare_prefixes, 0) << "the generator should reach the bare prefix";
}

TEST(NumberParse, SignedAgreesWithCLibrary) {
  if (test_support::is_windows()) GTEST_SKIP() << "the reference is glibc's strtoll";
  compare_with_c_library([](const char* t, char** e, int b) { return gen_strtoll(t, e, b); },
                         [](const char* t, char** e, int b) {
                           // int64_t may be a different type from long long even at the same
                           // width. The cast gives both sides of the comparison one type.
                           return static_cast<int64_t>(std::strtoll(t, e, b));
                         });
}

TEST(NumberParse, UnsignedAgreesWithCLibrary) {
  if (test_support::is_windows()) GTEST_SKIP() << "the reference is glibc's strtoull";
  compare_with_c_library([](const char* t, char** e, int b) { return gen_strtoull(t, e, b); },
                         [](const char* t, char** e, int b) {
                           return static_cast<uint64_t>(std::strtoull(t, e, b));
                         });
}

// ---- check sums ----

constexpr char kCheckText[] = "123456789";
// Leaves out the terminator, which is part of the array and would change the sums if it were
// counted.
constexpr uint64_t kCheckLength = 9;

// Published check values of the text 123456789 for the register models both
// forms of the check can express.
TEST(CheckSum, CheckValues) {
  struct Row {
    const char* model;
    uint32_t (*compute)();
    uint32_t expected;
  };
  // The update functions neither choose a start value nor invert the result, so each entry does
  // this itself. JAMCRC is CRC-32 without the final inversion: the complement of 0x340BC6D9 is
  // 0xCBF43926. BZIP2 and MPEG-2 are related in the same way.
  const Row rows[] = {
      {"CRC-32 (zlib)", [] { return gen_crc32(kCheckText, kCheckLength); }, 0xCBF43926u},
      {"CRC-32C",
       [] { return ~gen_crc_lsb_update(kCheckText, kCheckLength, 0xFFFFFFFFu, 0x82F63B78u); },
       0xE3069283u},
      {"CRC-32/JAMCRC", [] { return gen_crc32_update(kCheckText, kCheckLength, 0xFFFFFFFFu); },
       0x340BC6D9u},
      {"CRC-32/BZIP2",
       [] {
         uint32_t state = 0xFFFFFFFFu;
         // This form returns nothing useful to the row: it updates the state in place, so the
         // variable must hold the start value before the call.
         gen_crc_msb_update(kCheckText, kCheckLength, &state, 0x04C11DB7u);
         return ~state;
       },
       0xFC891918u},
      {"CRC-32/MPEG-2",
       [] {
         uint32_t state = 0xFFFFFFFFu;
         gen_crc_msb_update(kCheckText, kCheckLength, &state, 0x04C11DB7u);
         return state;
       },
       0x0376E6E7u},
      {"0x1021 in both halves",
       [] {
         // This model starts from zero and is not inverted at the end, unlike the two before it.
         uint32_t state = 0;
         gen_crc_msb_update_1021(kCheckText, kCheckLength, &state);
         return state;
       },
       0xB1C13D60u},
      {"CRC-32 of nothing", [] { return gen_crc32("", 0); }, 0u},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.model);
    EXPECT_EQ(row.compute(), row.expected);
  }
}

// Byte-at-a-time table form of the reflected CRC-32, built independently of
// the bitwise loop under test.
uint32_t reference_crc32(const std::vector<unsigned char>& data) {
  // Built once, on the first call. Entry n is what eight single-bit steps make of the byte n, so
  // the loop below can handle a whole byte with one lookup.
  static const std::vector<uint32_t> table = [] {
    std::vector<uint32_t> t(256);
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  uint32_t crc = 0xFFFFFFFFu;
  // The low byte of the state is combined with the data byte to select the entry, and the other
  // three bytes move down. For empty data the loop doesn't run and the inverted start value gives
  // 0.
  for (unsigned char b : data) crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

TEST(CheckSum, Crc32MatchesTableReferenceAndCarriesOver) {
  std::mt19937 random(7);
  std::uniform_int_distribution<int> byte(0, 255);
  for (size_t length : {1u, 2u, 3u, 4u, 31u, 64u, 255u, 1000u, 4099u}) {
    SCOPED_TRACE("length " + std::to_string(length));
    std::vector<unsigned char> data(length);
    for (unsigned char& b : data) b = static_cast<unsigned char>(byte(random));
    const uint32_t whole = gen_crc32(data.data(), data.size());
    EXPECT_EQ(whole, reference_crc32(data));
    // Carried on in two pieces without inversion between them.
    const size_t split = length / 3;
    uint32_t state = gen_crc32_update(data.data(), split, 0xFFFFFFFFu);
    state = gen_crc32_update(data.data() + split, length - split, state);
    // The inversion is applied once, after the last piece. Inverting between the pieces would
    // start the second one from the wrong state.
    EXPECT_EQ(~state, whole);
    // The MSB-first form carries its state in the caller's variable the same way.
    uint32_t msb_whole = 0;
    gen_crc_msb_update_1021(data.data(), data.size(), &msb_whole);
    uint32_t msb = 0;
    gen_crc_msb_update_1021(data.data(), split, &msb);
    gen_crc_msb_update_1021(data.data() + split, length - split, &msb);
    EXPECT_EQ(msb, msb_whole);
  }
}

// ---- hexadecimal blocks ----

TEST(HexBlocks, EncodeLowNibbleFirstAndDecodeBack) {
  // The low half of each byte is written first: 0x01 becomes "10" and 0xAB becomes "ba". Zero
  // bytes give an empty string, not null.
  const unsigned char bytes[] = {0x01, 0xAB, 0x1F, 0x00, 0xFF};
  EXPECT_EQ(take(gen_hex_encode(bytes, 2)), "10ba");
  EXPECT_EQ(take(gen_hex_encode(bytes + 2, 3)), "f100ff");
  EXPECT_EQ(take(gen_hex_encode(bytes, 0)), "");

  struct Row {
    const char* text;
    std::optional<std::vector<unsigned char>> bytes;
  };
  // A wrong digit anywhere in a pair rejects the whole text, even after a good pair as in "10g0".
  // A text without one complete pair also gives null.
  const Row rows[] = {
      {"10ba", std::vector<unsigned char>{0x01, 0xAB}},
      {"10BA", std::vector<unsigned char>{0x01, 0xAB}},
      {"10b", std::vector<unsigned char>{0x01}},  // an odd last character is ignored
      {"1g", std::nullopt},
      {"10g0", std::nullopt},
      {"", std::nullopt},
      {"7", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    // Starts at -1 so that the 0 expected for a failed decode shows that the count is written on
    // failure too.
    int64_t count = -1;
    unsigned char* block = gen_hex_decode(row.text, &count);
    if (!row.bytes.has_value()) {
      EXPECT_EQ(block, nullptr);
      EXPECT_EQ(count, 0);
      continue;
    }
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(std::vector<unsigned char>(block, block + count), *row.bytes);
    gen_free_hook(block);
  }
  int64_t count = -1;
  EXPECT_EQ(gen_hex_decode(nullptr, &count), nullptr);
  EXPECT_EQ(count, 0);
}

TEST(HexBlocks, EveryByteRoundTrips) {
  std::vector<unsigned char> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<unsigned char>(i);
  char* text = gen_hex_encode(all.data(), all.size());
  ASSERT_NE(text, nullptr);
  // Two digits for each of the 256 bytes. The zero byte becomes the text "00", so it doesn't cut
  // the string short.
  EXPECT_EQ(std::strlen(text), 512u);
  int64_t count = 0;
  unsigned char* back = gen_hex_decode(text, &count);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(std::vector<unsigned char>(back, back + count), all);
  gen_free_hook(back);
  gen_free_hook(text);
}

TEST(HexBlocks, DigitValues) {
  // The rejected characters include the direct neighbours of the three digit ranges, where a wrong
  // bound would show. 0xE1 is 'a' with the high bit set and must not be taken for it.
  const std::pair<int, int> rows[] = {{'0', 0}, {'9', 9},  {'a', 10}, {'f', 15}, {'A', 10},
                                      {'F', 15}, {'g', -1}, {'G', -1}, {'/', -1}, {':', -1},
                                      {'@', -1}, {'`', -1}, {0, -1},   {0xE1, -1}};
  for (const auto& [c, value] : rows) {
    SCOPED_TRACE(c);
    EXPECT_EQ(gen_hex_value(c), value);
  }
}

// ---- escapes and quoting ----

TEST(Escapes, DecodeOneEscape) {
  struct Row {
    const char* text;
    int value;
    ptrdiff_t consumed;
  };
  // An octal escape takes at most three digits and stops at the first that isn't octal: "\1018"
  // leaves the 8, and "\18" gives 1. "\777" is 511 and keeps only its low eight bits, 0xFF. A
  // hexadecimal escape takes at most two digits and gives 0 if there are none. On the empty text
  // the cursor stays put, so it never passes the terminator.
  const Row rows[] = {
      {"a", 'a', 1},        {"\\n", 10, 2},       {"\\a", 7, 2},        {"\\b", 8, 2},
      {"\\f", 12, 2},       {"\\r", 13, 2},       {"\\t", 9, 2},        {"\\v", 11, 2},
      {"\\\"", '"', 2},     {"\\'", '\'', 2},     {"\\?", '?', 2},      {"\\\\", '\\', 2},
      {"\\101", 'A', 4},    {"\\1018", 'A', 4},   {"\\18", 1, 2},       {"\\777", 0xFF, 4},
      {"\\x41", 'A', 4},    {"\\x4g", 4, 3},      {"\\xg", 0, 2},       {"\\x123", 0x12, 4},
      {"\\xAf", 0xAF, 4},   {"\\q", 'q', 2},      {"\\", 0, 1},         {"", 0, 0},
      {"\xC3\xA9", 0xC3, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(show(row.text));
    const char* cursor = row.text;
    EXPECT_EQ(gen_decode_escape(&cursor), row.value);
    EXPECT_EQ(cursor - row.text, row.consumed);
  }
}

TEST(Escapes, QuotingTable) {
  using Fn = char* (*)(const char*);
  struct Row {
    const char* name;
    Fn fn;
    const char* text;
    const char* expected;
  };
  // The quote functions escape both kinds of quote and the backslash but leave a tab or line feed
  // as it is; escape_string turns those into escapes. A short octal escape is widened before an
  // octal digit, so byte 1 followed by "5" becomes "\0015", while byte 2 followed by "8" can stay
  // "\2". The last group strips single quotes without decoding but decodes between double quotes.
  const Row rows[] = {
      {"quote_double", gen_quote_double, "a\"b", "\"a\\\"b\""},
      {"quote_double", gen_quote_double, "it's a\\b", "\"it\\'s a\\\\b\""},
      {"quote_double", gen_quote_double, "\t\n", "\"\t\n\""},
      {"quote_double", gen_quote_double, "", "\"\""},
      {"quote_single", gen_quote_single, "it's \"x\"", "'it\\'s \\\"x\\\"'"},
      {"escape_string", gen_escape_string, "\t\n", "\\t\\n"},
      {"escape_string", gen_escape_string, "\a\b\v\f\r", "\\a\\b\\v\\f\\r"},
      {"escape_string", gen_escape_string, "\x01\x02\x03x", "\\1\\2\\3x"},
      {"escape_string", gen_escape_string, "\x04\x7f", "\x04\x7f"},
      {"escape_string", gen_escape_string, "q\"'\\", "q\\\"\\'\\\\"},
      // A following octal digit would be read as part of a short escape.
      {"escape_string", gen_escape_string, "\x01" "5\x02" "8", "\\0015\\28"},
      {"escape_string", gen_escape_string, "\xC3\xA9", "\xC3\xA9"},
      {"unquote_double", gen_unquote_double, "\"a\\\"b\"", "a\"b"},
      {"unquote_double", gen_unquote_double, "\"a\"b\"", "ab"},
      {"unquote_double", gen_unquote_double, "'a'", "'a'"},
      {"unquote_single", gen_unquote_single, "'it\\'s'", "it's"},
      {"unescape_string", gen_unescape_string, "a\\tb\\x41\\101\\", "a\tbAA"},
      {"unquote", gen_unquote, "'a\\'b'", "a'b"},
      {"unquote", gen_unquote, "\"x\\ny\"", "x\ny"},
      {"unquote", gen_unquote, "a\"b\\t", "a\"b\t"},
      {"unquote", gen_unquote, "", ""},
      {"strip_quotes", gen_strip_quotes, "'a\\nb'", "a\\nb"},
      {"strip_quotes", gen_strip_quotes, "'abc", "abc"},
      {"strip_quotes", gen_strip_quotes, "'", ""},
      {"strip_quotes", gen_strip_quotes, "\"a\\nb\"", "a\nb"},
      {"strip_quotes", gen_strip_quotes, "plain'", "plain'"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.name) + " of " + show(row.text));
    EXPECT_EQ(take(row.fn(row.text)), Text(row.expected));
  }
  // Null goes in and null comes out for each of the eight functions, so there is nothing to free
  // here.
  for (Fn fn : {gen_quote_double, gen_quote_single, gen_escape_string, gen_unquote_double,
                gen_unquote_single, gen_unescape_string, gen_unquote, gen_strip_quotes}) {
    EXPECT_EQ(fn(nullptr), nullptr);
  }
}

TEST(Escapes, QuoteIfNeeded) {
  struct Row {
    const char* text;
    bool use_double;
    bool needs;
    const char* expected;
  };
  // A space, a quote or a backslash calls for quotes in these rows, while a tab or an empty text
  // does not. The double form escapes its contents; the single form only puts quotes around them,
  // so inner quotes stay bare.
  const Row rows[] = {
      {"ab", true, false, "ab"},
      {"a\tb", true, false, "a\tb"},
      {"", false, false, ""},
      {"a b", true, true, "\"a b\""},
      {"a b", false, true, "'a b'"},
      {"it's \"x\"", false, true, "'it's \"x\"'"},
      {"a\"b\\", true, true, "\"a\\\"b\\\\\""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    // The answer doesn't depend on the kind of quote, which only matters for the text built on the
    // next line.
    EXPECT_EQ(gen_needs_quotes(row.text), row.needs);
    EXPECT_EQ(take(gen_quote_if_needed(row.text, row.use_double)), Text(row.expected));
  }
  EXPECT_FALSE(gen_needs_quotes(nullptr));
  EXPECT_EQ(gen_quote_if_needed(nullptr, true), nullptr);
}

// Every byte from 1 to 255, with a bias towards the characters that are
// escaped and towards digits that could extend an escape.
std::string generated_text(std::mt19937& random) {
  // The terminator of this array must not be drawn, as it would end the generated text early. The
  // last valid index is therefore sizeof specials - 2, which is the space.
  static const char specials[] = "\"'\\\x01\x02\x03\a\b\t\n\v\f\r01234567x ";
  std::uniform_int_distribution<int> length(0, 24);
  std::uniform_int_distribution<int> coin(0, 1);
  std::uniform_int_distribution<int> any(1, 255);
  std::uniform_int_distribution<size_t> special(0, sizeof specials - 2);
  std::string text;
  for (int n = length(random); n > 0; --n) {
    // Half of the characters come from the specials on average. The other half starts at 1,
    // because a zero byte could not pass through the C string interface.
    text += coin(random) != 0 ? specials[special(random)] : static_cast<char>(any(random));
  }
  return text;
}

TEST(Escapes, RoundTrips) {
  using Fn = char* (*)(const char*);
  struct Pair {
    const char* name;
    Fn encode;
    Fn decode;
  };
  // What quote_double writes must be readable by three different decoders, and what quote_single
  // writes by two. strip_quotes is paired with the double form only, since it doesn't decode
  // between single quotes.
  const Pair pairs[] = {
      {"escape/unescape", gen_escape_string, gen_unescape_string},
      {"quote_double/unquote_double", gen_quote_double, gen_unquote_double},
      {"quote_single/unquote_single", gen_quote_single, gen_unquote_single},
      {"quote_double/unquote", gen_quote_double, gen_unquote},
      {"quote_single/unquote", gen_quote_single, gen_unquote},
      {"quote_double/strip_quotes", gen_quote_double, gen_strip_quotes},
  };
  std::mt19937 random(99);
  for (int i = 0; i < 3000; ++i) {
    const std::string text = generated_text(random);
    for (const Pair& pair : pairs) {
      SCOPED_TRACE(std::string(pair.name) + " of '" + show(text) + "'");
      char* encoded = pair.encode(text.c_str());
      ASSERT_NE(encoded, nullptr);
      ASSERT_EQ(take(pair.decode(encoded)), Text(text)) << "encoded '" << show(encoded) << "'";
      // Freed only after the comparison, because the failure message still reads the encoded text.
      gen_free_hook(encoded);
    }
  }
}

// ---- byte order ----

TEST(ByteOrder, PutAndGet) {
  unsigned char out[4] = {};
  // The last argument selects the byte order: true puts the most significant byte first. Reading
  // those bytes back with false gives the number reversed, 0x44332211.
  ASSERT_EQ(gen_put_uint32(0x11223344u, out, true), 1);
  EXPECT_EQ(std::vector<unsigned char>(out, out + 4),
            (std::vector<unsigned char>{0x11, 0x22, 0x33, 0x44}));
  uint32_t value = 0;
  ASSERT_EQ(gen_get_uint32(out, &value, true), 1);
  EXPECT_EQ(value, 0x11223344u);
  ASSERT_EQ(gen_get_uint32(out, &value, false), 1);
  EXPECT_EQ(value, 0x44332211u);

  ASSERT_EQ(gen_put_uint32(0x11223344u, out, false), 1);
  EXPECT_EQ(std::vector<unsigned char>(out, out + 4),
            (std::vector<unsigned char>{0x44, 0x33, 0x22, 0x11}));
  uint32_t machine = 0;
  // Copies the bytes into a number without regard to alignment. The check that follows holds only
  // on a little-endian machine.
  std::memcpy(&machine, out, 4);
  EXPECT_EQ(machine, 0x11223344u) << "the little-endian form is the machine's own";

  EXPECT_EQ(gen_put_uint32(1, nullptr, true), 0);
  EXPECT_EQ(gen_get_uint32(nullptr, &value, true), 0);
  EXPECT_EQ(gen_get_uint32(out, nullptr, true), 0);
}

TEST(ByteOrder, SwitchEndian) {
  struct Row {
    uint64_t length;
    uint64_t unit;
    bool ok;
    std::vector<unsigned char> expected;
  };
  // Each unit is reversed on its own: with unit 3 the bytes 1 2 3 and 4 5 6 become 3 2 1 and 6 5
  // 4. Length 0 is a multiple of 4 and succeeds without touching the buffer. Units 4 and 0 don't
  // divide 6 and must leave the bytes as they were.
  const Row rows[] = {
      {6, 2, true, {2, 1, 4, 3, 6, 5}},
      {6, 3, true, {3, 2, 1, 6, 5, 4}},
      {6, 6, true, {6, 5, 4, 3, 2, 1}},
      {6, 1, true, {1, 2, 3, 4, 5, 6}},
      {0, 4, true, {1, 2, 3, 4, 5, 6}},
      {6, 4, false, {1, 2, 3, 4, 5, 6}},
      {6, 0, false, {1, 2, 3, 4, 5, 6}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("length " + std::to_string(row.length) + " unit " + std::to_string(row.unit));
    std::vector<unsigned char> buffer = {1, 2, 3, 4, 5, 6};
    // A new capture for each row, so the count of one message below can't include those of earlier
    // rows.
    MessageSinkCapture messages;
    EXPECT_EQ(gen_switch_endian(buffer.data(), row.length, row.unit), row.ok ? 1 : 0);
    EXPECT_EQ(buffer, row.expected);
    if (row.ok) {
      EXPECT_TRUE(messages.messages().empty());
    } else {
      ASSERT_EQ(messages.messages().size(), 1u);
      EXPECT_EQ(messages.messages()[0].code, 3);
      EXPECT_EQ(messages.messages()[0].text,
                "[gen_switch_endian] null buf or unit_size does not divide buf_size evenly");
    }
  }
  MessageSinkCapture messages;
  // The sizes are valid here, as 2 divides 4, so the null buffer alone causes the refusal.
  EXPECT_EQ(gen_switch_endian(nullptr, 4, 2), 0);
  EXPECT_EQ(messages.messages().size(), 1u);
}

TEST(ByteOrder, Swaps) {
  EXPECT_EQ(gen_bswap16(0x1234), 0x3412);
  EXPECT_EQ(gen_bswap32(0x12345678u), 0x78563412u);
  EXPECT_EQ(gen_bswap64(0x0123456789ABCDEFull), 0xEFCDAB8967452301ull);
  // Swapping twice must give the value back. The highest and lowest bits are both set, so losing
  // either end would show.
  EXPECT_EQ(gen_bswap64(gen_bswap64(0x8000000000000001ull)), 0x8000000000000001ull);
}

// ---- stream copy ----

// A file in the system's temporary directory, removed at the end.
class StreamCopyTest : public testing::Test {
 protected:
  void SetUp() override {
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    // Only the path is formed here; no file is created. The random number keeps runs of the same
    // test at the same time from sharing a name.
    path_ = std::filesystem::temp_directory_path() /
            ("gen_number_test_" + std::string(info->name()) + "_" +
             std::to_string(std::random_device{}()));
  }
  void TearDown() override {
    std::error_code ignored;
    // The error code overload doesn't throw. A test that never created the file leaves nothing to
    // remove, and that must not fail it.
    std::filesystem::remove(path_, ignored);
  }

  // An input stream holding text, and an output stream to a fresh file.
  FILE* input_with(const std::string& text) {
    // The stream is opened in binary mode for reading and writing, and its file disappears when it
    // is closed. Null is passed on to the caller, which must check it.
    FILE* f = std::tmpfile();
    if (f == nullptr) return nullptr;
    std::fwrite(text.data(), 1, text.size(), f);
    // Needed between writing and reading on the same stream, and it puts the position at 0, from
    // which the tests measure with ftell.
    std::rewind(f);
    return f;
  }
  std::string read_back(FILE* f) {
    std::fflush(f);
    std::rewind(f);
    std::string out;
    // The variable is an int so that a byte 0xFF stays distinct from EOF. With a char the copy
    // could end early.
    for (int c; (c = std::fgetc(f)) != EOF;) out += static_cast<char>(c);
    return out;
  }

  std::filesystem::path path_;
};

TEST_F(StreamCopyTest, CountsShortReadsAndOddCounts) {
  std::string content;
  // The pattern repeats every 26 bytes, so a piece that is lost, repeated or out of place at most
  // offsets changes the text and is noticed by the comparison.
  for (int i = 0; i < 3000; ++i) content += static_cast<char>('a' + i % 26);
  struct Row {
    int64_t count;
    int result;
    size_t copied;
    long position;  // where the input stands afterwards
  };
  // An odd count reads one byte more than it copies: 3 leaves the input at 4, and 2049 leaves it
  // at 2050. A count of -1 copies up to the end. Asking for 3001 of 3000 bytes gives -1, but the
  // bytes that were there are still written.
  const Row rows[] = {
      {3, 0, 3, 4},          {4, 0, 4, 4},       {0, 0, 0, 0},
      {2049, 0, 2049, 2050}, {-1, 0, 3000, 3000}, {3001, -1, 3000, 3000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("count " + std::to_string(row.count));
    FILE* in = input_with(content);
    FILE* out = std::tmpfile();
    ASSERT_NE(in, nullptr);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(gen_copy_stream(in, out, row.count), row.result);
    EXPECT_EQ(std::ftell(in), row.position);
    EXPECT_EQ(read_back(out), content.substr(0, row.copied));
    std::fclose(in);
    std::fclose(out);
  }
}

TEST_F(StreamCopyTest, ShortWriteGivesMinusTwo) {
  {
    // Creates an empty file, because opening with "rb" below fails if there is none.
    FILE* create = std::fopen(path_.string().c_str(), "wb");
    ASSERT_NE(create, nullptr);
    std::fclose(create);
  }
  FILE* in = input_with("some bytes");
  FILE* read_only = std::fopen(path_.string().c_str(), "rb");
  ASSERT_NE(in, nullptr);
  ASSERT_NE(read_only, nullptr);
  // The input is readable but the output stream allows no writing, so the failure comes from the
  // write side. Its result of -2 differs from the -1 of an input that ends too soon.
  EXPECT_EQ(gen_copy_stream(in, read_only, -1), -2);
  std::fclose(read_only);
  std::fclose(in);
}

}  // namespace
