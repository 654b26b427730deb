// Floating conversions: their own table through every mode of the engine, the
// digit generator's rounding, glibc's snprintf as an oracle where the two must
// agree (up to 11 significant digits, exact binary ties excepted, and the
// hexadecimal layout, which is exact), and a strtod round trip at 17 digits.
#include "shared/gen_float.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "support/format_modes.h"

namespace {

struct FloatRow {
  const char* format;
  double value;
  std::string expected;
};

constexpr double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(GenFloatFormat, ConversionTableInEveryMode) {
  const std::vector<FloatRow> rows = {
      // Halves are rounded up on the digit string.
      {"%.0f", 0.5, "1"},
      {"%.0f", 2.5, "3"},
      {"%.0f", 0.4, "0"},
      {"%.2f", 0.125, "0.13"},
      {"%.1f", 0.96, "1.0"},
      {"%.0f", 99.5, "100"},
      {"%.2f", 0.006, "0.01"},
      {"%.2f", 0.00001, "0.00"},
      // Digits beyond the 17th print as zeros.
      {"%f", 1e20, "100000000000000000000.000000"},
      {"%.20f", 0.1, "0.10000000000000000000"},
      {"%.17g", 0.1, "0.1"},
      {"%.0e", 12345.0, "1e+04"},
      {"%e", 1.5e-300, "1.500000e-300"},
      {"%E", 1.5e-300, "1.500000E-300"},
      {"%.3e", 9.9996, "1.000e+01"},
      {"%e", 0.0, "0.000000e+00"},
      {"%e", 1e100, "1.000000e+100"},
      {"%e", DBL_MAX, "1.797693e+308"},
      {"%e", 4.9406564584124654e-324, "4.940656e-324"},
      {"%#.0e", 3.0, "3.e+00"},
      {"%#.0f", 3.0, "3."},
      {"%f", -0.0, "-0.000000"},
      {"%Lf", 1.5, "1.500000"},
      {"%g", 0.0001, "0.0001"},
      {"%g", 0.00001, "1e-05"},
      {"%g", 0.00009999999, "0.0001"},
      {"%g", 123456.0, "123456"},
      {"%g", 1234567.0, "1.23457e+06"},
      {"%g", 0.0, "0"},
      {"%#g", 0.0, "0.00000"},
      {"%#g", 123456.0, "123456."},
      {"%g", 100.0, "100"},
      {"%.0g", 0.5, "0.5"},
      {"%G", 1e-100, "1E-100"},
      {"%g", 999999.5, "1e+06"},
      {"%.20g", 1e17, "100000000000000000"},
      {"%10.3f|", 3.14159, "     3.142|"},
      {"%-10.3f|", 3.14159, "3.142     |"},
      {"%+.3f", 3.14159, "+3.142"},
      {"% .3f", 3.14159, " 3.142"},
      {"%08.1f", -1.5, "-00001.5"},
      {"%+010.2e", 12.5, "+01.25e+01"},
      {"%-+9.1f|", 2.25, "+2.3     |"},
      // Hexadecimal layout, read from the bits.
      {"%a", 1.0, "0x1p+0"},
      {"%.3a", 1.0, "0x1.000p+0"},
      {"%.20a", 1.0, "0x1.00000000000000000000p+0"},
      {"%30.20a|", 1.0, "   0x1.00000000000000000000p+0|"},
      {"%a", 0.0, "0x0p+0"},
      {"%a", -2.0, "-0x1p+1"},
      {"%A", 255.5, "0X1.FFP+7"},
      {"%a", 4.9406564584124654e-324, "0x0.0000000000001p-1022"},
      {"%a", DBL_MIN, "0x1p-1022"},
      {"%.1a", 1.15625, "0x1.3p+0"},  // 0x1.28p+0: the half is rounded up
      {"%.3a", 1.9999999, "0x2.000p+0"},
      {"%.0a", 1.5, "0x2p+0"},
      {"%010a", 1.0, "0x00001p+0"},
      {"%-10a|", 1.0, "0x1p+0    |"},
      {"%+a", 1.0, "+0x1p+0"},
      {"%#a", 1.0, "0x1.p+0"},
      // Infinities and NaNs: a numeric field whose zero flag does not apply.
      {"%f", kInf, "inf"},
      {"%F", kInf, "INF"},
      {"%e", -kInf, "-inf"},
      {"%+f", kNaN, "+nan"},
      {"%f", -kNaN, "nan"},
      {"%G", kNaN, "NAN"},
      {"%06f", kInf, "   inf"},
      {"%-6a|", -kInf, "-inf  |"},
      {"%#g", kInf, "inf"},
  };
  for (const FloatRow& row : rows) {
    SCOPED_TRACE(std::string(row.format) + " of " + std::to_string(row.value));
    const FormatOutcome out = format_all_modes(row.format, row.value);
    EXPECT_EQ(out.text, row.expected);
    EXPECT_EQ(out.count, static_cast<int>(row.expected.size()));
    EXPECT_EQ(out.measured, static_cast<int>(row.expected.size()));
    EXPECT_EQ(out.checked_text, row.expected);
  }
}

TEST(GenFloatDigits, RoundingOnTheDigitString) {
  struct Case {
    double value;
    int digits;
    int fixed;
    const char* text;
    int point;
  };
  const Case cases[] = {
      {0.5, 0, 1, "1", 1},          // n = 0 rounds to the single digit 1
      {2.5, 0, 1, "3", 1},
      {9.99, 1, 1, "100", 2},       // carry out of the first digit keeps one more 0 when fixed
      {9.99, 2, 0, "10", 2},        // ... and not otherwise
      {0.0, 6, 0, "000000", 0},
      {1e-5, 2, 1, "", -4},         // fewer fraction digits than the point's distance
      {123.456, 3, 0, "123", 3},
      {123.456, 5, 0, "12346", 3},
      {0.001234, 3, 0, "123", -2},
      {1e300, 1, 0, "1", 301},
      {-42.0, 4, 0, "4200", 2},     // the sign is not the generator's business
      {0.5, 25, 0, "50000000000000000", 0},   // beyond 17: cut, no rounding
      {12345678.875, 25, 0, "12345678875000000", 8},
      {12345678.875, 11, 0, "12345678875", 8},
      {12345678.875, 10, 0, "1234567888", 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.value) + " digits " + std::to_string(c.digits) + " fixed " +
                 std::to_string(c.fixed));
    char buffer[24];
    std::memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(gen_dtoa_digits(buffer, c.value, c.digits, c.fixed), c.point);
    EXPECT_STREQ(buffer, c.text);
  }
}

TEST(GenFloatDigits, EmitDigitsPadsWithZeros) {
  std::string out;
  gen_format_emit_digits("12", 5, &out, format_modes_append);
  EXPECT_EQ(out, "12000");
  out.clear();
  gen_format_emit_digits("1234", 2, &out, format_modes_append);
  EXPECT_EQ(out, "12");
  gen_format_emit_digits("1234", 9, nullptr, nullptr);  // measuring: nothing to do
}

// --- glibc as the oracle -------------------------------------------------

#if defined(__GLIBC__)
constexpr bool kGlibc = true;
#else
constexpr bool kGlibc = false;
#endif

// Significant digits of value as glibc's exact conversion gives them, and the
// decimal exponent of the first one.
std::string exact_digits(double value, int* exponent) {
  char text[96];
  std::snprintf(text, sizeof text, "%.40e", std::fabs(value));
  std::string digits;
  const char* p = text;
  for (; *p != 'e'; ++p) {
    if (*p >= '0' && *p <= '9') {
      digits += *p;
    }
  }
  *exponent = std::atoi(p + 1);
  return digits;
}

// True when rounding value to `kept` significant digits is a tie or so close
// to one that the double arithmetic of the digit generator may fall either
// way: glibc rounds exact ties to even, the engine rounds halves up.
bool near_tie(double value, int kept) {
  if (value == 0) {
    return false;
  }
  int exponent = 0;
  const std::string digits = exact_digits(value, &exponent);
  if (kept < 0) {
    return false;
  }
  const std::string tail = digits.substr(static_cast<size_t>(kept), 4);
  return tail == "5000" || tail == "4999";
}

std::vector<double> sample_values() {
  std::vector<double> values = {0.0, 1.0, -1.0, 0.1, 123.456, 1e-7, 3.0e10, 299792458.0, -0.75e-3};
  std::mt19937_64 random(20240611);
  std::uniform_int_distribution<int> decade(-40, 40);
  std::uniform_real_distribution<double> mantissa(1.0, 10.0);
  for (int i = 0; i < 4000; ++i) {
    const double v = mantissa(random) * std::pow(10.0, decade(random));
    values.push_back(i % 3 == 0 ? -v : v);
  }
  // Short decimals, which sit close to the rounding points of small precisions.
  for (int i = 0; i < 1000; ++i) {
    values.push_back(static_cast<double>(random() % 2000000) / 1000.0);
  }
  return values;
}

const char* const kFloatFlags[] = {"", "-", "+", " ", "0", "#", "+0", "-#", " 0#"};
const char* const kFloatWidths[] = {"", "14", "3"};

TEST(GenFloatOracle, DecimalLayoutsMatchGlibcUpToElevenDigits) {
  if (!kGlibc) {
    GTEST_SKIP() << "glibc's snprintf is the oracle; this C runtime formats differently";
  }
  long cases = 0;
  long skipped_ties = 0;
  long mismatches = 0;
  size_t spin = 0;
  for (double value : sample_values()) {
    int exponent = 0;
    exact_digits(value, &exponent);
    for (int precision = -1; precision <= 11; ++precision) {
      for (char conversion : {'e', 'E', 'f', 'g', 'G'}) {
        const int p = precision < 0 ? 6 : precision;
        int kept;
        if (conversion == 'e' || conversion == 'E') {
          kept = p + 1;
        } else if (conversion == 'f') {
          kept = exponent + 1 + p;
        } else {
          kept = p == 0 ? 1 : p;
        }
        if (kept > 11) {
          continue;
        }
        if (near_tie(value, kept)) {
          ++skipped_ties;
          continue;
        }
        // Flags and width rotate over the cases; each pairing recurs many times.
        const char* flags = kFloatFlags[spin % std::size(kFloatFlags)];
        const char* width = kFloatWidths[(spin / std::size(kFloatFlags)) % std::size(kFloatWidths)];
        ++spin;
        std::string format = std::string("[%") + flags + width;
        if (precision >= 0) {
          format += "." + std::to_string(precision);
        }
        format += conversion;
        format += ']';
        char ours[512];
        char theirs[512];
        const int n_ours = gen_snprintf(ours, sizeof ours, format.c_str(), value);
        const int n_theirs = std::snprintf(theirs, sizeof theirs, format.c_str(), value);
        ++cases;
        if ((n_ours != n_theirs || std::strcmp(ours, theirs) != 0) && ++mismatches <= 20) {
          ADD_FAILURE() << format << ": ours " << ours << " (" << n_ours << "), glibc " << theirs << " ("
                        << n_theirs << ")";
        }
      }
    }
  }
  EXPECT_EQ(mismatches, 0) << "of " << cases << " cases";
  EXPECT_LT(skipped_ties, cases / 20) << "the tie filter skips too much to mean anything";
}

TEST(GenFloatOracle, HexadecimalLayoutMatchesGlibc) {
  if (!kGlibc) {
    GTEST_SKIP() << "glibc's snprintf is the oracle; this C runtime formats differently";
  }
  std::vector<double> values = {0.0, -0.0, 1.0, -2.0, 0.1, DBL_MAX, DBL_MIN, 4.9406564584124654e-324,
                                DBL_MIN / 3, 1.9999999, 255.5};
  std::mt19937_64 random(7);
  while (values.size() < 2000) {
    uint64_t bits = random();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    if (std::isfinite(v)) {
      values.push_back(v);
    }
  }
  long mismatches = 0;
  for (double value : values) {
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    const uint64_t fraction = bits & 0xFFFFFFFFFFFFFull;
    for (int precision : {-1, 0, 1, 5, 12, 13, 16}) {
      if (precision >= 0 && precision < 13) {
        // An exact half of the last kept digit: glibc rounds to even.
        const int dropped = (13 - precision) * 4;
        if ((fraction & ((uint64_t{1} << dropped) - 1)) == uint64_t{1} << (dropped - 1)) {
          continue;
        }
      }
      for (const char* flags : {"", "#", "+", "-", "0", " "}) {
        for (const char* width : {"", "28"}) {
          for (char conversion : {'a', 'A'}) {
            std::string format = std::string("[%") + flags + width;
            if (precision >= 0) {
              format += "." + std::to_string(precision);
            }
            format += conversion;
            format += ']';
            char ours[128];
            char theirs[128];
            gen_snprintf(ours, sizeof ours, format.c_str(), value);
            std::snprintf(theirs, sizeof theirs, format.c_str(), value);
            if (std::strcmp(ours, theirs) != 0 && ++mismatches <= 20) {
              ADD_FAILURE() << format << ": ours " << ours << ", glibc " << theirs;
            }
          }
        }
      }
    }
  }
  EXPECT_EQ(mismatches, 0);
}

// Beyond 11 digits the generator's double arithmetic may differ from an exact
// conversion in the last places; 17 digits must still read back to the same
// value or one within a few units in the last place. Large values collect the
// most error: each scaling step multiplies by an inexact 10^-100, 10^-10 or
// 0.1, and about a dozen units is what that costs near 10^308.
TEST(GenFloatRoundTrip, SeventeenDigitsReadBackClosely) {
  std::mt19937_64 random(99);
  std::vector<double> values = {DBL_MAX, DBL_MIN, 4.9406564584124654e-324, 1.0 / 3.0, 0.1, 1e23, 5e-324 * 3};
  while (values.size() < 20000) {
    uint64_t bits = random();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    if (std::isfinite(v)) {
      values.push_back(v);
    }
  }
  int64_t worst = 0;
  for (double value : values) {
    for (const char* format : {"%.16e", "%.17g"}) {
      char text[64];
      gen_snprintf(text, sizeof text, format, value);
      char* end = nullptr;
      const double back = std::strtod(text, &end);
      ASSERT_EQ(*end, '\0') << text;
      ASSERT_EQ(std::signbit(back), std::signbit(value)) << text;
      int64_t a;
      int64_t b;
      const double abs_value = std::fabs(value);
      const double abs_back = std::fabs(back);
      std::memcpy(&a, &abs_value, sizeof a);
      std::memcpy(&b, &abs_back, sizeof b);
      const int64_t ulps = a > b ? a - b : b - a;
      if (ulps > worst) {
        worst = ulps;
      }
      EXPECT_LE(ulps, 16) << format << " of " << value << " gave " << text;
    }
  }
  RecordProperty("worst_ulps", static_cast<int>(worst));
}

}  // namespace
