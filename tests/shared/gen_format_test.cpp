// The formatting engine: its own table of conversions run through every mode,
// glibc's snprintf as an oracle over generated integer, character and string
// conversions, bounded writing, streams, heap strings, clamping of huge
// widths and precisions, and argument lists read twice.
#include "shared/gen_format.h"

#include <gtest/gtest.h>

#include <climits>
#include <clocale>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "shared/indgen_alloc.h"
#include "support/format_modes.h"
#include "support/message_capture.h"

namespace {

// A row defers its call through run, so the formatting happens inside expect_row, under that row's
// trace label. checked_error and checked_prefix have defaults, so a row that should succeed in the
// checked mode gives three values. A row whose conversion the checked mode rejects adds the error
// code and the text emitted before the stop.
struct EngineRow {
  const char* what;
  std::function<FormatOutcome()> run;
  std::string expected;
  int checked_error = 0;         // expected error of the checked mode, 0 for none
  std::string checked_prefix{};  // what the checked mode emitted before stopping
};

// Counts are compared with expected.size() rather than a C string length, so a row may hold a NUL
// byte: "[%c]" of 0 must report 3. When checked_error is set, the unchecked text and count must
// still match expected in full, while the checked run must return -1 and leave just the prefix.
void expect_row(const EngineRow& row) {
  SCOPED_TRACE(row.what);
  const FormatOutcome out = row.run();
  EXPECT_EQ(out.text, row.expected);
  EXPECT_EQ(out.count, static_cast<int>(row.expected.size()));
  EXPECT_EQ(out.measured, static_cast<int>(row.expected.size()));
  if (row.checked_error == 0) {
    EXPECT_EQ(out.checked_text, row.expected);
    EXPECT_EQ(out.checked_result, static_cast<int>(row.expected.size()));
    EXPECT_EQ(out.checked_error, 0);
  } else {
    EXPECT_EQ(out.checked_result, -1);
    EXPECT_EQ(out.checked_error, row.checked_error);
    EXPECT_EQ(out.checked_text, row.checked_prefix);
  }
}

// Lives at namespace scope so that the %n row's lambda can reach it without a capture. The value
// -7 cannot be a character count, so a store that did not happen stays visible.
int32_t g_count_stored = -7;

TEST(GenFormatEngine, ConversionTableInEveryMode) {
  // The low half is 0x9ABCDEF0, which is 2596069104 unsigned and 2596069104 - 4294967296 =
  // -1698898192 as a signed 32-bit value. That is the result the %ld row expects, while the 64-bit
  // spellings must give the whole number.
  const int64_t big = INT64_C(0x123456789ABCDEF0);
  const std::vector<EngineRow> rows = {
      {"width 5, d", [] { return format_all_modes("%5d", 42); }, "   42"},
      {"'-', width 5, d, then '|'", [] { return format_all_modes("%-5d|", 42); }, "42   |"},
      {"'0', width 5, d, negative", [] { return format_all_modes("%05d", -42); }, "-0042"},
      {"'+', d", [] { return format_all_modes("%+d", 5); }, "+5"},
      {"' ', d", [] { return format_all_modes("% d", 5); }, " 5"},
      {"'+' then ' '", [] { return format_all_modes("%+ d", 5); }, "+5"},
      {"' ' then '+'", [] { return format_all_modes("% +d", 5); }, "+5"},
      {"precision 3, d", [] { return format_all_modes("%.3d", 7); }, "007"},
      {"'0', width 8, precision 3", [] { return format_all_modes("%08.3d", 7); }, "     007"},
      {"precision 0, d of 0", [] { return format_all_modes("%.0d", 0); }, ""},
      {"d of 0", [] { return format_all_modes("%d", 0); }, "0"},
      {"x X #x #X", [] { return format_all_modes("%x %X %#x %#X", 255, 255, 255, 255); },
       "ff FF 0xff 0XFF"},
      {"#x of 0", [] { return format_all_modes("%#x", 0); }, "0"},
      {"#o of 8", [] { return format_all_modes("%#o", 8); }, "010"},
      {"#, precision 0, o of 0", [] { return format_all_modes("%#.0o", 0); }, "0"},
      {"precision 0, o of 0", [] { return format_all_modes("%.0o", 0); }, ""},
      {"p and #p", [] {
         // The pointer is made from a plain number and is formatted, not followed, so the expected
         // digits are the same on each run.
         void* p = reinterpret_cast<void*>(uintptr_t{0x1234});
         return format_all_modes("%p %#p", p, p);
       },
       "1234 0x1234"},
      {"P upper case", [] { return format_all_modes("%P %#P", reinterpret_cast<void*>(uintptr_t{0xabc}),
                                                      reinterpret_cast<void*>(uintptr_t{0xabc})); },
       "ABC 0XABC"},
      {"p of a 64-bit pointer", [] {
         // The top bit is set and both halves are non-zero, so a conversion that dropped the upper
         // 32 bits or sign-extended a half would change the digits.
         return format_all_modes("%p", reinterpret_cast<void*>(uintptr_t{0xfedcba9876543210u}));
       },
       "fedcba9876543210"},
      {"p of null", [] { return format_all_modes("%p", static_cast<void*>(nullptr)); }, "0"},
      {"h, d of 65535", [] { return format_all_modes("%hd", 65535); }, "-1"},
      {"hh, u of 257", [] { return format_all_modes("%hhu", 257); }, "1"},
      {"hh, d of 255", [] { return format_all_modes("%hhd", 255); }, "-1"},
      // A 64-bit argument read without a 64-bit modifier gives its low half.
      {"l, d of a 64-bit value", [big] { return format_all_modes("%ld", big); }, "-1698898192"},
      {"l, u of a 64-bit value", [] { return format_all_modes("%lu", INT64_C(0x1FFFFFFFF)); },
       "4294967295"},
      {"l, x of a 32-bit value", [] { return format_all_modes("%lx", int32_t{-1}); }, "ffffffff"},
      {"ll L I64 z j t I, d of a 64-bit value",
       [big] { return format_all_modes("%lld %Ld %I64d %zd %jd %td %Id", big, big, big, big, big, big, big); },
       "1311768467463790320 1311768467463790320 1311768467463790320 1311768467463790320 "
       "1311768467463790320 1311768467463790320 1311768467463790320"},
      {"I64 u and x of all ones", [] { return format_all_modes("%I64u %I64x", UINT64_MAX, UINT64_MAX); },
       "18446744073709551615 ffffffffffffffff"},
      {"most negative values", [] { return format_all_modes("%d %lld", INT32_MIN, INT64_MIN); },
       "-2147483648 -9223372036854775808"},
      {"width '*' negative", [] { return format_all_modes("%*d|", -4, 1); }, "1   |"},
      {"precision '*' negative, s", [] { return format_all_modes("%.*s", -1, "abcdef"); }, "abcdef"},
      {"width and precision '*'", [] { return format_all_modes("%*.*d", 6, 3, 5); }, "   005"},
      {"width 5, conversion '%'", [] { return format_all_modes("%5%"); }, "    %"},
      {"'-', width 3, '%'", [] { return format_all_modes("%-3%|"); }, "%  |"},
      {"'0', width 5, c", [] { return format_all_modes("%05c", 'a'); }, "0000a"},
      {"c takes the low byte", [] { return format_all_modes("%c", 0x141); }, "A"},
      {"c of NUL", [] { return format_all_modes("[%c]", 0); }, std::string("[\0]", 3)},
      {"upper-case d u o c s act as lower case",
       [] { return format_all_modes("%D %U %#O %C %S|", -5, 7, 8, 'q', "st"); },
       "-5 7 010 q st|"},
      {"conversion y", [] { return format_all_modes("%y"); }, "y"},
      {"unrecognised letter after l", [] { return format_all_modes("%5lk"); }, "    k"},
      {"s of null", [] { return format_all_modes("a%sb", static_cast<const char*>(nullptr)); },
       "a(null)b", GEN_FORMAT_ERR_NULL_STRING, "a"},
      {"precision 3, s", [] { return format_all_modes("%.3s", "abcdef"); }, "abc"},
      {"'0', width 5, s", [] { return format_all_modes("%05s", "ab"); }, "   ab"},
      {"'-', width 4, s", [] { return format_all_modes("%-4s|", "ab"); }, "ab  |"},
      {"precision stops before an unterminated end", [] {
         // The array has no terminator, so the precision of 3 is what ends the read. Looking for a
         // NUL before checking the precision would touch a fourth byte outside the array.
         static const char unterminated[3] = {'x', 'y', 'z'};
         return format_all_modes("%.3s", unterminated);
       },
       "xyz"},
      {"n stores the count", [] {
         // Reset inside the lambda, so the row starts from the same value whenever it is run. The
         // checked mode has to stop at %n with "ab" emitted, while the other modes go on to
         // "abcd".
         g_count_stored = -7;
         return format_all_modes("ab%ncd", &g_count_stored);
       },
       "abcd", GEN_FORMAT_ERR_N_CONVERSION, "ab"},
      {"'-', width 5, a blank, d", [] { return format_all_modes("%-5 d|", 7); }, "7    |"},
      {"ends right after '%'", [] { return format_all_modes("ab%"); }, "ab"},
      {"ends after flags and width", [] { return format_all_modes("ab%-05"); }, "ab"},
      {"ends after a modifier", [] { return format_all_modes("ab%ll"); }, "ab"},
      {"null format", [] { return format_all_modes(nullptr); }, "(null)"},
      {"wide string", [] { return format_all_modes("%ls|%5ls|%-4ls|", u"abc", u"ab", u"x"); },
       "abc|   ab|x   |"},
      {"wide string with precision", [] { return format_all_modes("%.2ls", u"abcd"); }, "ab"},
      {"wide string of null", [] { return format_all_modes("%ls", static_cast<const char16_t*>(nullptr)); },
       "(null)", GEN_FORMAT_ERR_NULL_STRING, ""},
      {"wide character", [] { return format_all_modes("%lc%3lc%-2lc|", u'a', u'b', u'c'); }, "a  bc |"},
      {"wide character with the zero flag", [] { return format_all_modes("%03lc", u'z'); }, "00z"},
  };
  // The lambdas run here, not while the table is built, so a failure is reported with the label of
  // the row that caused it.
  for (const EngineRow& row : rows) {
    expect_row(row);
  }
  // The last %n row ran the checked mode last, which stores nothing.
  g_count_stored = -7;
  char buffer[16];
  // A direct call to one front end shows the store itself: three characters precede %n, so -7 must
  // become 3.
  gen_snprintf(buffer, sizeof buffer, "abc%n", &g_count_stored);
  EXPECT_EQ(g_count_stored, 3);
}

// Four stores of one running count go to targets of 8, 16, 64 and 32 bits. A store that is too
// wide damages its neighbour, and one that is too narrow leaves part of the value behind.
TEST(GenFormatEngine, CountStoreWidthsFollowTheModifier) {
  int8_t c8 = 0;
  int16_t c16 = 0;
  int64_t c64 = 0;
  // Guard words around the 32-bit target catch a store of the wrong width.
  int32_t words[3] = {-1, -1, -1};
  // 300 does not fit in 8 bits, so the hh store must keep the low byte, 300 - 256 = 44, while the
  // wider targets receive 300 unchanged.
  const std::string text(300, 'x');
  char buffer[512];
  // %ln has to store 32 bits here, although long is 64 bits on x86-64 Linux. An 8-byte store at
  // words[1] would spill into words[2] and replace its -1. The conversions emit no text, so all
  // four see the same count.
  gen_snprintf(buffer, sizeof buffer, "%s%hhn%hn%I64n%ln", text.c_str(), &c8, &c16, &c64, &words[1]);
  EXPECT_EQ(c8, static_cast<int8_t>(300));
  EXPECT_EQ(c16, 300);
  EXPECT_EQ(c64, 300);
  EXPECT_EQ(words[0], -1);
  EXPECT_EQ(words[1], 300);
  EXPECT_EQ(words[2], -1);
}

// Doubles travel apart from integers on x86-64 System V; mixing many of both
// pushes each kind past its registers onto the stack.
TEST(GenFormatEngine, MixedIntegerAndFloatingArguments) {
  // Ten doubles alternate with ten integer or pointer arguments. System V passes at most eight
  // doubles in vector registers and six integers in general ones, so both kinds run over to the
  // stack. The values end in .5, which binary floating point holds exactly, so %.1f involves no
  // rounding.
  const FormatOutcome out = format_all_modes(
      "%d %.1f %lld %.1f %s %.1f %d %.1f %x %.1f %d %.1f %p %.1f %d %.1f %c %.1f %d %.1f|", 1, 1.5,
      INT64_C(-2), 2.5, "three", 3.5, 4, 4.5, 255, 5.5, 6, 6.5, reinterpret_cast<void*>(uintptr_t{0x7}),
      7.5, 8, 8.5, 'n', 9.5, 10, 10.5);
  const std::string expected = "1 1.5 -2 2.5 three 3.5 4 4.5 ff 5.5 6 6.5 7 7.5 8 8.5 n 9.5 10 10.5|";
  EXPECT_EQ(out.text, expected);
  EXPECT_EQ(out.measured, static_cast<int>(expected.size()));
  EXPECT_EQ(out.checked_text, expected);
}

// Output callback for the engine: user_data must point to a live std::string. Bytes are appended
// one at a time, so a NUL in the output is kept as an ordinary character.
void append_to(int ch, void* user_data) { static_cast<std::string*>(user_data)->push_back(static_cast<char>(ch)); }

// Drives the engine directly, with a string as the sink. Text is appended to out, so a caller that
// reuses the string has to clear it between runs. error may be null; the tests pass an address
// when they want to read the failure code.
int run_engine(std::string* out, int* error, const char* format, ...) {
  va_list args;
  va_start(args, format);
  // The engine takes the address of the list, and args is a local va_list for that reason. On
  // x86-64 System V va_list is an array type, so a va_list parameter would have decayed to a
  // pointer and its address would have a different type.
  const int result = gen_format_engine(out, append_to, format, &args, error);
  va_end(args);
  return result;
}

TEST(GenFormatEngine, UnconvertibleWideTextFailsItsField) {
  // U+4E2D has no form in the "C" locale on either platform.
  const char16_t wide[] = {u'o', u'k', 0x4E2D, 0};
  std::string out;
  // Without an error slot the test asks just for a negative result. With one, the next run expects
  // exactly -1 together with GEN_FORMAT_ERR_FIELD_FAILED.
  EXPECT_LT(run_engine(&out, nullptr, "ab%lscd", wide), 0);
  EXPECT_EQ(out, "ab");  // nothing of the failed field, nothing after it
  out.clear();
  int error = 0;
  EXPECT_EQ(run_engine(&out, &error, "ab%lscd", wide), -1);
  EXPECT_EQ(error, GEN_FORMAT_ERR_FIELD_FAILED);
  EXPECT_EQ(out, "ab");
  out.clear();
  error = 0;
  // The same failure through %lc: the "x" before the field is kept, and the "y" after it must not
  // appear.
  EXPECT_EQ(run_engine(&out, &error, "x%lcy", 0x4E2D), -1);
  EXPECT_EQ(error, GEN_FORMAT_ERR_FIELD_FAILED);
  EXPECT_EQ(out, "x");
  // A precision that stops before the bad character keeps the field whole.
  out.clear();
  // Precision 2 takes 'o' and 'k' and ends before U+4E2D has to be converted, so the field
  // succeeds and the count is 2 + 1 for the '|'.
  EXPECT_EQ(run_engine(&out, nullptr, "%.2ls|", wide), 3);
  EXPECT_EQ(out, "ok|");
}

TEST(GenFormatEngine, WideTextInUtf8DropsACharacterThatCrossesThePrecision) {
  // A null locale argument queries the current setting without changing it. The returned string
  // may be overwritten by the next setlocale call, so it is copied into saved before the locale is
  // switched.
  const char* previous = std::setlocale(LC_CTYPE, nullptr);
  const std::string saved = previous != nullptr ? previous : "C";
  // A failed setlocale leaves the locale as it was, so the skip path has nothing to restore.
  if (std::setlocale(LC_CTYPE, "C.UTF-8") == nullptr) {
    GTEST_SKIP() << "no C.UTF-8 locale on this system";
  }
  // Precision counts bytes, not characters. With .2, 'a' uses one byte and the e acute would need
  // bytes two and three, so it is dropped whole and "[a]" remains. With %6.3ls the three bytes
  // fit, and 6 - 3 = 3 blanks go in front, for 8 bytes with the brackets.
  const char16_t wide[] = {u'a', 0x00E9, u'b', 0};  // a, e acute (2 bytes), b
  const FormatOutcome whole = format_all_modes("[%ls]", wide);
  const FormatOutcome cut = format_all_modes("[%.2ls]", wide);
  const FormatOutcome padded = format_all_modes("[%6.3ls]", wide);
  const FormatOutcome character = format_all_modes("[%3lc]", char16_t{0x00E9});
  // The locale belongs to the whole process, so it is put back as soon as the four results exist.
  // The comparisons below work on stored bytes and do not depend on it.
  std::setlocale(LC_CTYPE, saved.c_str());
  // The literal is split before "b" because a hex escape takes as many hex digits as follow it;
  // joined, \xA9b would be read as one escape.
  EXPECT_EQ(whole.text, "[a\xC3\xA9" "b]");
  EXPECT_EQ(cut.text, "[a]");
  EXPECT_EQ(cut.measured, 3);
  EXPECT_EQ(padded.text, "[   a\xC3\xA9]");
  EXPECT_EQ(padded.measured, 8);
  EXPECT_EQ(character.text, "[ \xC3\xA9]");
}

// --- glibc as the oracle -------------------------------------------------

#if defined(__GLIBC__)
constexpr bool kGlibc = true;
#else
// A constant tested at run time, rather than #if around the tests, keeps the oracle tests
// compiling on other C libraries, where they report a skip.
constexpr bool kGlibc = false;
#endif

// Pairs the two spellings of one argument size. A null ours marks the slot whose spelling is
// picked from k64BitSpellings, and wide64 decides whether the argument is passed as int64_t or
// int. It has to agree with both spellings, or va_arg would read the wrong type.
struct Modifier {
  const char* ours;
  const char* theirs;  // glibc's `l` is 64 bits, so our 32-bit `l` maps to none
  bool wide64;
};

// The 32-bit and narrower modifiers, then one slot that rotates over the
// 64-bit spellings, which all parse to the same marker.
const Modifier kIntModifiers[] = {
    {"", "", false}, {"hh", "hh", false}, {"h", "h", false}, {"l", "", false}, {nullptr, "ll", true}};
// The integer test indexes this with spin % 7, so adding or removing a spelling means changing
// that divisor too.
const char* const k64BitSpellings[] = {"ll", "I64", "I", "z", "j", "t", "L"};

// "*" takes an int from the argument list, which the tests count in stars and with_stars supplies.
const char* const kWidths[] = {"", "1", "7", "*"};
// "." and ".0" both mean precision zero, while the empty string means no precision at all. The two
// cases differ for a value of 0, which prints no digits at precision zero.
const char* const kPrecisions[] = {"", ".", ".0", ".2", ".9", ".*"};
// As a width, a negative value means left-justify in its absolute width; as a precision, it counts
// as not given. The list is indexed modulo 5, so its length and that divisor belong together.
const int kStarValues[] = {-9, 0, 3, 12, -1};

// Each string holds text and returned count together, so one comparison catches a difference in
// either.
struct Oracle {
  std::string ours;
  std::string theirs;
};

// The stored text followed by '#' and the returned count.
std::string text_and_count(const char* buffer, int count, size_t size) {
  // A count inside the buffer is used as the length, so NUL bytes survive: "[%c]" of 0 returns 3
  // and becomes three bytes plus "#3", where strlen would stop after '['. For a negative or
  // truncated result strlen is used, which requires the buffer to be terminated.
  const size_t stored = count >= 0 && static_cast<size_t>(count) < size ? static_cast<size_t>(count)
                                                                        : std::strlen(buffer);
  return std::string(buffer, stored) + "#" + std::to_string(count);
}

// buffer is passed as a pointer and read inside text_and_count, after gen_snprintf has filled it,
// so the order in which the arguments are evaluated does not matter. The arguments must already
// have the types the directive reads.
template <class... A>
std::string ours_of(const std::string& format, A... args) {
  char buffer[256];
  return text_and_count(buffer, gen_snprintf(buffer, sizeof buffer, format.c_str(), args...), sizeof buffer);
}

// Mirrors ours_of with the same buffer size, so that both sides would be cut at the same place.
template <class... A>
std::string glibc_of(const std::string& format, A... args) {
  char buffer[256];
  return text_and_count(buffer, std::snprintf(buffer, sizeof buffer, format.c_str(), args...), sizeof buffer);
}

// Formats with the '*' values the directive asks for before value.
template <class V>
std::string with_stars(bool ours, const std::string& format, int stars, int star1, int star2, V value) {
  // With one star, star1 feeds it whether it is the width or the precision. With two, star1 is the
  // width and star2 the precision, the order in which printf reads them. With none, both are
  // ignored. The conditional evaluates one side, so a format is given just to the formatter it was
  // written for.
  switch (stars) {
    case 0:
      return ours ? ours_of(format, value) : glibc_of(format, value);
    case 1:
      return ours ? ours_of(format, star1, value) : glibc_of(format, star1, value);
    default:
      return ours ? ours_of(format, star1, star2, value) : glibc_of(format, star1, star2, value);
  }
}

// Same directive and arguments for both, except the modifier text and, for
// wide arguments, the argument's type.
template <class V, class W>
Oracle run_oracle(const std::string& ours, const std::string& theirs, int stars, int star1, int star2,
                  V our_value, W their_value) {
  // The value is passed twice because its type may differ: a pointer against a uint64_t for %p, or
  // a char16_t string against a wchar_t string for %ls.
  return {with_stars(true, ours, stars, star1, star2, our_value),
          with_stars(false, theirs, stars, star1, star2, their_value)};
}

// Where the engine's dialect differs from glibc on purpose, the oracle's text
// is adjusted here, and only here:
//  - single-character fields (c, lc and a '%' with flags or width, which the
//    engine treats as the character '%') honour the zero flag: glibc pads
//    with blanks;
//  - '%' takes flags and width: glibc prints a bare '%', so the oracle for it
//    is glibc's %c of '%';
//  - %p is bare hexadecimal: its oracle is glibc's %llx (%P: %llX).
std::string zero_fill_single_char(std::string glibc_text, bool zero_flag, bool left_flag) {
  // For %05c of 'a', "[    a]#7" becomes "[0000a]#7"; the length does not change, so the count
  // stays right. A negative '*' width also left-justifies without a '-' flag, but then the
  // character itself follows '[' and the loop ends at once. This relies on the tested characters
  // not including a blank.
  if (zero_flag && !left_flag) {
    for (size_t i = 1; i < glibc_text.size() && glibc_text[i] == ' '; ++i) {  // after the '['
      glibc_text[i] = '0';
    }
  }
  return glibc_text;
}

// Collects the differences of a generated run. Failures are non-fatal, so the loops go on to the
// end, and finish must be called last to report the total.
class OracleRun {
 public:
  void check(const std::string& directive, const Oracle& o) {
    ++cases_;
    // mismatches_ grows just when the strings differ, and details are printed for the first 20,
    // which keeps one systematic error from flooding the log. Later ones still count towards the
    // total.
    if (o.ours != o.theirs && ++mismatches_ <= 20) {
      ADD_FAILURE() << "directive " << directive << ": ours [" << o.ours << "] glibc [" << o.theirs << "]";
    }
  }
  void finish() { EXPECT_EQ(mismatches_, 0) << "of " << cases_ << " generated cases"; }

 private:
  long cases_ = 0;
  long mismatches_ = 0;
};

// Bit i of mask selects kFlags[i], so masks 0 to 31 cover each subset of the five flags. Mask 9
// has bits 0 and 3 set and gives "-0".
std::string flags_of(unsigned mask) {
  static const char kFlags[] = "-+ 0#";
  std::string s;
  for (int i = 0; i < 5; ++i) {
    if (mask & (1u << i)) {
      s += kFlags[i];
    }
  }
  return s;
}

TEST(GenFormatOracle, IntegerConversionsMatchGlibc) {
  if (!kGlibc) {
    GTEST_SKIP() << "glibc's snprintf is the oracle; this C runtime formats differently";
  }
  // The values sit on both sides of the 8-, 16- and 32-bit limits, so the hh and h modifiers have
  // something to cut off.
  const int64_t values[] = {0,     1,          -1,         42,        -42,      127,
                            128,   255,        256,        -129,      65535,    65536,
                            -32769, INT32_MAX, INT32_MIN,  INT64_C(0x123456789ABCDEF0),
                            INT64_MIN, INT64_MAX,
                            // decimal digits come in pairs, 64-bit values in two stages
                            100,   INT64_C(4294967296), INT64_C(-4294967296),
                            INT64_C(10000000000)};
  const char conversions[] = {'d', 'i', 'u', 'o', 'x', 'X'};
  OracleRun run;
  // One counter drives both the 64-bit spelling and the star values, which varies them without
  // further nested loops. It grows by 22, the number of values, per conversion, and 22 % 7 is 1,
  // so the six conversions of one 64-bit slot use six different spellings.
  unsigned spin = 0;
  for (unsigned mask = 0; mask < 32; ++mask) {
    const std::string flags = flags_of(mask);
    for (const char* width : kWidths) {
      for (const char* precision : kPrecisions) {
        // precision[1] is read just when precision[0] is '.', so the empty precision is not read
        // past its terminator.
        const int stars = (width[0] == '*') + (precision[0] == '.' && precision[1] == '*');
        for (const Modifier& mod : kIntModifiers) {
          for (char conversion : conversions) {
            const std::string head = "[%" + flags + width + precision;
            const char* spelling = mod.ours != nullptr ? mod.ours : k64BitSpellings[spin % 7];
            const std::string ours = head + spelling + conversion + "]";
            const std::string theirs = head + mod.theirs + conversion + "]";
            for (int64_t value : values) {
              // The increment comes before star2 is chosen, so the two indexes differ in step:
              // spin 0 gives star1 index 0 (-9) and star2 index 7 % 5 = 2 (3). Over five values,
              // each star value appears once as star1 and once as star2.
              const int star1 = kStarValues[spin++ % 5];
              const int star2 = kStarValues[(spin * 7) % 5];
              // For the modifiers of 32 bits and less, the cast keeps the low half of the value,
              // so INT64_C(4294967296) is formatted as 0 on both sides. Passing int64_t there
              // would give glibc an argument type its directive does not expect.
              const Oracle o =
                  mod.wide64 ? run_oracle(ours, theirs, stars, star1, star2, value, value)
                             : run_oracle(ours, theirs, stars, star1, star2, static_cast<int>(value),
                                          static_cast<int>(value));
              run.check(ours, o);
            }
          }
        }
      }
    }
  }
  run.finish();
}

TEST(GenFormatOracle, PointerConversionsMatchGlibcHexadecimal) {
  if (!kGlibc) {
    GTEST_SKIP() << "glibc's snprintf is the oracle; this C runtime formats differently";
  }
  // Includes 0, where '#' adds no prefix, and all ones, where a full 16 digits are needed.
  const uint64_t values[] = {0, 1, 0x1234, 0xdeadbeef, 0x7fffffffffffffffu, UINT64_MAX};
  OracleRun run;
  for (unsigned mask = 0; mask < 32; ++mask) {
    const std::string flags = flags_of(mask);
    for (const char* width : kWidths) {
      for (const char* precision : kPrecisions) {
        const int stars = (width[0] == '*') + (precision[0] == '.' && precision[1] == '*');
        for (const auto& [ours_conv, theirs_conv] : {std::pair{"p", "llx"}, std::pair{"P", "llX"}}) {
          const std::string head = "[%" + flags + width + precision;
          for (uint64_t value : values) {
            const std::string ours_format = head + ours_conv + "]";
            void* pointer = reinterpret_cast<void*>(static_cast<uintptr_t>(value));
            // The fixed stars cover two rules. With "*" as width, -11 left-justifies in 11
            // columns. With ".*" alone, star1 goes to the precision, where -11 counts as not
            // given; with both, the precision is 4.
            const Oracle o = run_oracle(ours_format, head + theirs_conv + "]", stars, -11, 4, pointer, value);
            run.check(ours_format, o);
          }
        }
      }
    }
  }
  run.finish();
}

TEST(GenFormatOracle, CharacterAndStringConversionsMatchGlibc) {
  if (!kGlibc) {
    GTEST_SKIP() << "glibc's snprintf is the oracle; this C runtime formats differently";
  }
  const int chars[] = {'a', '%', 0, 0x141, '~'};
  const char* const strings[] = {"", "a", "abc", "hello, world", "a text of thirty-one characters"};
  // Must stay in step with glibc_wide_strings and strings, since one index i is used for all
  // three. The text is kept twice because the engine reads 16-bit units and glibc reads wchar_t,
  // which is 32 bits wide there.
  const char16_t* const wide_strings[] = {u"", u"a", u"abc", u"hello, world",
                                          u"a text of thirty-one characters"};
  const wchar_t* const glibc_wide_strings[] = {L"", L"a", L"abc", L"hello, world",
                                               L"a text of thirty-one characters"};
  OracleRun run;
  for (unsigned mask = 0; mask < 32; ++mask) {
    const std::string flags = flags_of(mask);
    // The zero and left settings are read from the flag text, so they describe flags in the
    // directive and not a left-justification that comes from a negative star.
    const bool zero = flags.find('0') != std::string::npos;
    const bool left = flags.find('-') != std::string::npos;
    for (const char* width : kWidths) {
      for (const char* precision : kPrecisions) {
        const int stars = (width[0] == '*') + (precision[0] == '.' && precision[1] == '*');
        const std::string head = "[%" + flags + width + precision;
        for (int ch : chars) {
          // The -6 reaches the width when there is one to fill, and otherwise the precision, where
          // it counts as absent.
          Oracle o = run_oracle(head + "c]", head + "c]", stars, -6, 2, ch, ch);
          o.theirs = zero_fill_single_char(o.theirs, zero, left);
          run.check(head + "c]", o);
          // %c reduces 0x141 to its low byte, 'A', but %lc would take it as the character U+0141,
          // which has no form in the "C" locale.
          if (ch != 0x141) {
            // Ours takes an int holding a 16-bit unit, glibc a wint_t.
            Oracle w = run_oracle(head + "lc]", head + "lc]", stars, 5, 0, ch, static_cast<wint_t>(ch));
            w.theirs = zero_fill_single_char(w.theirs, zero, left);
            run.check(head + "lc]", w);
          }
        }
        for (size_t i = 0; i < std::size(strings); ++i) {
          // With a star width of 14, the longer strings overflow the field and are printed without
          // padding, while the shorter ones are padded. The wide strings below use -14 to cover
          // the left-justified side.
          run.check(head + "s]", run_oracle(head + "s]", head + "s]", stars, 14, 2, strings[i], strings[i]));
          run.check(head + "ls]", run_oracle(head + "ls]", head + "ls]", stars, -14, 1, wide_strings[i],
                                             glibc_wide_strings[i]));
        }
        // A '%' field takes no value, while with_stars passes one in each branch. The two
        // formatters are therefore called directly, and just for directives without '*'.
        if (stars == 0) {
          // '%' as a one-character field: glibc's %c of '%' is the oracle.
          Oracle o{ours_of(head + "%]"), glibc_of(head + "c]", '%')};
          o.theirs = zero_fill_single_char(o.theirs, zero, left);
          run.check(head + "%]", o);
        }
      }
    }
  }
  run.finish();
}

// --- bounded writing, streams and heap strings -----------------------------

TEST(GenFormatBounded, StoresAtMostSizeMinusOneAndReturnsTheWholeLength) {
  // size is the room passed to the call and stored the text expected in it. Size 6 is one short of
  // "abcdef" plus its terminator, so "abcde" is kept; size 7 is the first that holds it whole.
  struct Case {
    size_t size;
    std::string stored;
  };
  const Case cases[] = {{0, ""}, {1, ""}, {4, "abc"}, {6, "abcde"}, {7, "abcdef"}, {12, "abcdef"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    char buffer[16];
    // The fill makes writes past size visible and also proves that a terminator was stored, since
    // none is present beforehand.
    std::memset(buffer, 'X', sizeof buffer);
    EXPECT_EQ(gen_snprintf(buffer, c.size, "%s", "abcdef"), 6);
    // With size 0 not even a terminator may be written, so the buffer is not a C string and must
    // not be compared as one.
    if (c.size == 0) {
      EXPECT_EQ(buffer[0], 'X');  // nothing stored at all
    } else {
      EXPECT_STREQ(buffer, c.stored.c_str());
    }
    for (size_t i = c.size; i < sizeof buffer; ++i) {
      EXPECT_EQ(buffer[i], 'X') << "byte " << i << " beyond the size was written";
    }
  }
  // A null buffer is accepted together with size 0, which turns the call into a measurement:
  // "123-xy" is 6 characters.
  EXPECT_EQ(gen_snprintf(nullptr, 0, "%d-%s", 123, "xy"), 6);
}

// A text made of long and short pieces of every kind (a literal run, string
// bytes, leading and trailing blanks, zeros, single characters), cut at every
// buffer size: each piece stops exactly where the room ends.
TEST(GenFormatBounded, EveryKindOfPieceIsCutAtEverySize) {
  // The text is 128 characters long, so size 129 is the first that holds it with its terminator.
  // The loop ends at 130, which still lies inside the 160-byte buffer and leaves bytes to check
  // behind it.
  const std::string full =
      "literal text of 20 ca string of 24 bytes....|42                  |                beef|"
      "-0000000000000000007|   abzabc|       010";
  for (size_t size = 0; size <= full.size() + 2; ++size) {
    SCOPED_TRACE(size);
    char buffer[160];
    std::memset(buffer, 'X', sizeof buffer);
    EXPECT_EQ(gen_snprintf(buffer, size, "literal text of 20 c%s|%-20d|%20x|%020d|%5s%c%.3s|%#10o",
                           "a string of 24 bytes....", 42, 0xbeef, -7, "ab", 'z', "abcdef", 8),
              static_cast<int>(full.size()));
    if (size > 0) {
      // substr limits the length to what is there, so the same expression serves sizes that cut
      // the text and the two that do not.
      EXPECT_EQ(std::string(buffer), full.substr(0, size - 1));
    }
    for (size_t i = size; i < sizeof buffer; ++i) {
      // Fatal, unlike the checks above, so one overrun ends the test instead of reporting a long
      // row of bytes for the remaining sizes.
      ASSERT_EQ(buffer[i], 'X') << "byte " << i << " beyond the size was written";
    }
  }
}

// Stays 0 until record_handler is called, so 0 after a call means that no error was reported.
int g_handler_code = 0;
int record_handler(int code) {
  g_handler_code = code;
  // The result is shifted well away from -1, so a test can tell the handler's value from the
  // engine's own failure result. Code 1 gives -101 and code 2 gives -102.
  return -100 - code;
}

// Needed because gen_vsnprintf_checked takes a va_list; the handler is fixed, and its return value
// is expected to come back as the result.
int checked_into(char* buffer, size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int result = gen_vsnprintf_checked(buffer, size, format, args, record_handler);
  va_end(args);
  return result;
}

TEST(GenFormatBounded, CheckedModeReturnsTheHandlersResult) {
  char buffer[16];
  g_handler_code = 0;
  EXPECT_EQ(checked_into(buffer, sizeof buffer, "ok %d", 5), 4);
  EXPECT_EQ(g_handler_code, 0);
  EXPECT_STREQ(buffer, "ok 5");

  // n starts at 0 and must still be 0 afterwards: the checked mode reports %n and does not store
  // the 2 characters counted so far.
  int32_t n = 0;
  EXPECT_EQ(checked_into(buffer, sizeof buffer, "ab%n", &n), -101);
  EXPECT_EQ(g_handler_code, GEN_FORMAT_ERR_N_CONVERSION);
  EXPECT_STREQ(buffer, "ab");  // terminated after what was emitted
  EXPECT_EQ(n, 0);

  // g_handler_code still holds the previous error here, so the following check also shows that the
  // handler ran again with a new code.
  EXPECT_EQ(checked_into(buffer, sizeof buffer, "[%s]", static_cast<const char*>(nullptr)), -102);
  EXPECT_EQ(g_handler_code, GEN_FORMAT_ERR_NULL_STRING);
  EXPECT_STREQ(buffer, "[");
}

// Uses one va_list for four calls without va_copy or a second va_start. That is valid just as long
// as the called front ends leave args where it was. If one of them advanced it, the next would
// start behind the last argument and produce different text.
int twice_into(std::string* first, std::string* second, int* measured, const char* format, ...) {
  va_list args;
  va_start(args, format);
  char buffer[128];
  gen_vsnprintf(buffer, sizeof buffer, format, args);
  *first = buffer;
  *measured = gen_vformat(nullptr, nullptr, format, args);
  gen_vsnprintf(buffer, sizeof buffer, format, args);
  *second = buffer;
  // The heap string is compared with first before it is released, and the outcome is kept as an
  // int, since heap may not be read after gen_free_hook.
  char* heap = gen_vasprintf_exact(format, args);
  const int exact_matches = heap != nullptr && *first == heap;
  gen_free_hook(heap);
  va_end(args);
  return exact_matches;
}

// The front ends copy the caller's list, so one list can be formatted again.
TEST(GenFormatBounded, CallersArgumentListCanBeUsedAgain) {
  std::string first;
  std::string second;
  int measured = 0;
  // On x86-64 System V the four named parameters take four of the six integer registers, so the
  // eight integer and pointer arguments are split between registers and the stack. Rereading the
  // list is thus tested for both areas, and for a double as well.
  EXPECT_EQ(twice_into(&first, &second, &measured, "%s %d %.2f %lld %s %d %d %d %d", "one", 2, 3.25,
                       INT64_C(4), "five", 6, 7, 8, 9),
            1);
  EXPECT_EQ(first, "one 2 3.25 4 five 6 7 8 9");
  EXPECT_EQ(second, first);
  EXPECT_EQ(measured, static_cast<int>(first.size()));
}

TEST(GenFormatStream, WritesToAStreamAndRefusesNulls) {
  FILE* stream = std::tmpfile();
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(gen_fprintf(stream, "%s=%05d%c", "key", 42, '\n'), 10);
  // A stream opened for update needs a repositioning call between writing and reading. rewind does
  // this and also moves back to the start, so fgets sees the line just written.
  std::rewind(stream);
  char line[32] = {};
  ASSERT_NE(std::fgets(line, sizeof line, stream), nullptr);
  EXPECT_STREQ(line, "key=00042\n");
  // The stream is still open here, so the -1 comes from the null format alone; the null stream is
  // tried after the close.
  EXPECT_EQ(gen_fprintf(stream, nullptr), -1);
  std::fclose(stream);
  EXPECT_EQ(gen_fprintf(nullptr, "x"), -1);
}

TEST(GenFormatHeap, StringsOfEveryLengthAroundTheInlineArea) {
  // The lengths step across 1024 by one character on each side, where the terminator may be the
  // byte that no longer fits, and then go far beyond it.
  for (int length : {0, 1, 1023, 1024, 1025, 3000, 70000}) {
    SCOPED_TRACE(length);
    std::string text(static_cast<size_t>(length), 'q');
    // A marker every 97 bytes gives the uniform text a position: 97 % 26 is 19, so the letters run
    // 'a', 't', 'm' and so on. Blocks that were swapped or copied twice would then compare
    // unequal.
    for (size_t i = 0; i < text.size(); i += 97) {
      text[i] = static_cast<char>('a' + i % 26);  // order of inline and heap bytes shows
    }
    char* plain = gen_asprintf("%s", text.c_str());
    char* exact = gen_asprintf_exact("%s", text.c_str());
    // An empty string with a star width makes the text out of padding alone, so growth is also
    // tested for blanks that come from the field and not from an argument. At length 0, just "|"
    // remains.
    char* padded = gen_asprintf("%*s|", length, "");
    ASSERT_NE(plain, nullptr);
    ASSERT_NE(exact, nullptr);
    ASSERT_NE(padded, nullptr);
    EXPECT_EQ(std::string(plain), text);
    EXPECT_EQ(std::string(exact), text);
    EXPECT_EQ(std::string(padded), std::string(static_cast<size_t>(length), ' ') + "|");
    // The caller owns the returned strings and gives them back through gen_free_hook.
    gen_free_hook(plain);
    gen_free_hook(exact);
    gen_free_hook(padded);
  }
}

TEST(GenFormatHeap, NullFormatIsReportedAndGivesNull) {
  // Has to exist before the call, so that the message is collected and can be examined.
  MessageSinkCapture capture;
  EXPECT_EQ(gen_asprintf(nullptr), nullptr);
  // Fatal, because the lines below index the first message and would read outside the list if none
  // had arrived.
  ASSERT_EQ(capture.messages().size(), 1u);
  EXPECT_EQ(capture.messages()[0].code, 3);
  EXPECT_EQ(capture.messages()[0].text, "[gen_asprintf]: Format was NULL (illegal).");
}

// --- huge widths and precisions ------------------------------------------

// Measured, never emitted: each of these would be gigabytes of text.
TEST(GenFormatClamping, HugeWidthsAndPrecisionsAreClampedWithoutOverflow) {
  struct Case {
    const char* what;
    std::function<int()> measure;
    int expected;
  };
  // INT_MIN has no positive counterpart in int, so a width of INT_MIN cannot simply be negated.
  // Field sizes and the running total are expected to stop at INT_MAX: two fields of INT_MAX
  // together still report INT_MAX rather than a wrapped negative number. A star precision of
  // INT_MIN counts as absent, so 12 measures 2.
  const Case cases[] = {
      {"'*' width INT_MIN", [] { return gen_snprintf(nullptr, 0, "%*d", INT_MIN, 5); }, INT_MAX},
      {"'*' width INT_MIN on a string", [] { return gen_snprintf(nullptr, 0, "%*s", INT_MIN, "ab"); }, INT_MAX},
      {"'*' width INT_MAX", [] { return gen_snprintf(nullptr, 0, "%*c", INT_MAX, 'c'); }, INT_MAX},
      {"width digits beyond 32 bits", [] { return gen_snprintf(nullptr, 0, "%99999999999d", 1); }, INT_MAX},
      {"precision digits beyond 32 bits", [] { return gen_snprintf(nullptr, 0, "%.99999999999d", 1); }, INT_MAX},
      {"'*' precision INT_MAX with a sign and prefix",
       [] { return gen_snprintf(nullptr, 0, "%#+.*x", INT_MAX, 1); }, INT_MAX},
      {"'*' precision INT_MIN means none", [] { return gen_snprintf(nullptr, 0, "%.*d", INT_MIN, 12); }, 2},
      {"two huge fields", [] { return gen_snprintf(nullptr, 0, "%*d%*d", INT_MAX, 1, INT_MAX, 2); }, INT_MAX},
      {"huge fixed precision", [] { return gen_snprintf(nullptr, 0, "%.*f", INT_MAX, 1.5); }, INT_MAX},
      {"huge exponential precision", [] { return gen_snprintf(nullptr, 0, "%.*e", INT_MAX, -1.5); }, INT_MAX},
      {"huge general precision", [] { return gen_snprintf(nullptr, 0, "%#.*g", INT_MAX, 1e300); }, INT_MAX},
      {"huge hexadecimal precision", [] { return gen_snprintf(nullptr, 0, "%.*a", INT_MAX, 1.0); }, INT_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.measure(), c.expected);
  }
  // A clamped width still lays the field out: the left flag from INT_MIN.
  std::string out;
  // INT_MIN is the precision here and counts as not given, so "abc" is printed whole. The second
  // field has both the '-' flag and a width of -3, which gives "7  ". The total is 3 + 1 + 3 + 1 =
  // 8.
  EXPECT_EQ(run_engine(&out, nullptr, "%.*s|%-*d|", INT_MIN, "abc", -3, 7), 8);
  EXPECT_EQ(out, "abc|7  |");
}

}  // namespace
