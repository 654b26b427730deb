// Floating conversions of the formatting engine. The digit generator scales
// by powers of ten in double arithmetic and keeps at most 17 significant
// digits, so the last digits can differ from an exactly rounded conversion;
// halves are rounded up on the digit string.
#include "shared/gen_float.h"

#include "shared/gen_format_emit.h"

#include <climits>
#include <clocale>
#include <cmath>
#include <cstring>

namespace {

constexpr int kMaxSignificant = 17;
constexpr int kDefaultPrecision = 6;
// The 52 fraction bits of a double make 13 hexadecimal digits of four bits each.
constexpr int kHexFractionDigits = 13;
// Bounds the downward scaling, which an infinity would never leave because multiplying does not
// shrink it.
constexpr int kExponentGuard = 20000;

// While the value lies beyond threshold it is multiplied by factor, and order is the power of ten
// added to or taken from the exponent to compensate.
struct ScaleStep {
  double threshold;
  double factor;
  int order;
};

// Brings a value below 1e8. For 3e20 the second step gives 3e10 and the third runs three times to
// 3e7, with 13 powers of ten recorded.
constexpr ScaleStep kScaleDown[] = {{1e108, 1e-100, 100}, {1e18, 1e-10, 10}, {1e8, 0.1, 1}};
// Brings a value up to at least 1 while staying below about 1e8. For 0.05 only the last step
// applies, twice, giving 5 with -2 recorded.
constexpr ScaleStep kScaleUp[] = {{1e-92, 1e100, 100}, {0.01, 1e10, 10}, {1, 10, 1}};

uint64_t double_bits(double value) {
  uint64_t bits;
  // Copying the bytes reads the representation without breaking the aliasing rules.
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

bool is_upper(char ch) { return ch >= 'A' && ch <= 'Z'; }

const char* decimal_point() {
  const std::lconv* conv = std::localeconv();
  if (conv == nullptr || conv->decimal_point == nullptr || conv->decimal_point[0] == '\0') {
    return ".";
  }
  return conv->decimal_point;
}

using gen_format_detail::emit_char;
using gen_format_detail::emit_repeat;

void emit_string(const gen_format_record* record, const char* text) {
  // Without a callback the field is only counted; callers work out lengths separately, so nothing
  // is lost by returning early.
  if (record->callback == nullptr) {
    return;
  }
  for (; *text != '\0'; ++text) {
    emit_char(record, *text);
  }
}

// Callers compute in 64 bits first, so a precision of INT_MAX plus one comes back as INT_MAX
// instead of overflowing.
int clamp_int(int64_t value) {
  if (value > INT_MAX) {
    return INT_MAX;
  }
  if (value < INT_MIN) {
    return INT_MIN;
  }
  return static_cast<int>(value);
}

}  // namespace

void gen_format_emit_digits(const char* text, int64_t n, void* user_data, gen_format_callback callback) {
  if (callback == nullptr) {
    return;
  }
  int64_t i = 0;
  for (; i < n && text[i] != '\0'; ++i) {
    callback(static_cast<int>(static_cast<signed char>(text[i])), user_data);
  }
  // Supplies the places beyond the generated digits: 1e20 has 21 integer digits but at most 17 are
  // stored, so the rest are output as zeros.
  for (; i < n; ++i) {
    callback('0', user_data);
  }
}

int gen_format_nonfinite(char* buffer, const gen_format_record* record, double value) {
  const uint64_t bits = double_bits(value);
  const bool all_ones = ((bits >> 52) & 0x7FF) == 0x7FF;
  // With all exponent bits set, a zero fraction means infinity and a nonzero one NaN.
  const bool nan = all_ones && (bits & 0xFFFFFFFFFFFFFull) != 0;
  const bool negative = (bits >> 63) != 0;
  char* p = buffer;
  // Using the sign bit gives negative zero its minus, which a comparison with 0 would miss. The
  // sign bit of a NaN is ignored.
  if (negative && !nan) {
    *p++ = '-';
  } else if (record->sign_char != 0) {
    *p++ = record->sign_char;
  }
  if (!all_ones) {
    *p = '\0';
    // The buffer now holds only the sign, possibly empty; both finite layouts find where to
    // continue from its length.
    return 0;
  }
  const char* text = is_upper(record->conversion) ? (nan ? "NAN" : "INF") : (nan ? "nan" : "inf");
  std::strcpy(p, text);
  return 1;
}

// Scales the value below 1e8, splits off the integer digits, draws fraction digits in groups of
// eight, then rounds on one guard digit. For 1234.5678 with two fixed digits it stores "1234567",
// rounds to "123457" and returns 4, meaning 1234.57.
int gen_dtoa_digits(char* buffer, double value, int digits, int fixed) {
  double v = std::fabs(value);
  int e = 0;
  if (v != 0) {
    if (v >= 1e8) {
      for (const ScaleStep& step : kScaleDown) {
        while (v >= step.threshold && e <= kExponentGuard) {
          v *= step.factor;
          e += step.order;
        }
      }
    } else if (v < 1) {
      // A product of zero would stay below the thresholds forever, so it ends the scaling.
      bool vanished = false;
      for (const ScaleStep& step : kScaleUp) {
        while (!vanished && v < step.threshold) {
          v *= step.factor;
          e -= step.order;
          vanished = v == 0;
        }
      }
    }
  }

  // Integer part: below 10^8 after scaling (rounding of the last step can
  // reach 10^8 exactly, which then gives nine digits).
  const double whole = std::floor(v);
  uint64_t integer = static_cast<uint64_t>(whole);
  char integer_digits[24];
  int integer_count = 0;
  {
    char reversed[24];
    int r = 0;
    // Digits come out lowest first and are reversed below. Zero produces none, so its integer
    // count is 0.
    for (uint64_t x = integer; x != 0; x /= 10) {
      reversed[r++] = static_cast<char>('0' + x % 10);
    }
    while (r > 0) {
      integer_digits[integer_count++] = reversed[--r];
    }
  }
  // From here e is the position of the decimal point: 0.05, scaled to 5 with -2, gets one digit
  // and ends at -1, read as 0.5 times 10^-1.
  e += integer_count;

  int64_t n = digits;
  int64_t limit;
  if (fixed) {
    // Turns fraction digits into a total digit count. The sum can be zero or negative for small
    // values, as in 0.0003 with two digits: e is -3 and n is -1.
    n += e;
    limit = n < kMaxSignificant ? n : kMaxSignificant;
  } else {
    limit = n > kMaxSignificant ? kMaxSignificant : n;
  }

  int64_t stored = 0;
  // The bound of limit + 1 leaves room for the guard digit; with a negative n nothing is stored.
  for (int i = 0; i < integer_count && stored < limit + 1; ++i) {
    buffer[stored++] = integer_digits[i];
  }
  double fraction = (v - whole) * 1e8;
  while (stored < limit + 1) {
    double group_value = std::floor(fraction);
    // The multiplication by 1e8 can round up to 1e8 itself, a nine-digit group whose top digit the
    // extraction below would lose.
    if (group_value > 99999999.0) {
      group_value = 99999999.0;
    }
    const uint32_t group = static_cast<uint32_t>(group_value);
    uint32_t divisor = 10000000;
    for (int i = 0; i < 8 && stored < limit + 1; ++i) {
      buffer[stored++] = static_cast<char>('0' + (group / divisor) % 10);
      divisor /= 10;
    }
    fraction = (fraction - group_value) * 1e8;
  }
  buffer[stored] = '\0';

  if (n < 0) {
    buffer[0] = '\0';
    return e;
  }
  // Rounding needs the guard digit at index n. When more than 17 digits are asked for, n exceeds
  // limit and the digits are cut off without rounding.
  if (n <= limit && buffer[n] > '4') {
    // No digit is kept, yet the value can round up into the last place: 0.006 with two fixed
    // digits has e of -2 and becomes "1" with -1, which is 0.01.
    if (n == 0) {
      buffer[0] = '1';
      buffer[1] = '\0';
      return e + 1;
    }
    int64_t i = n - 1;
    while (i >= 0 && buffer[i] == '9') {
      buffer[i] = '0';
      --i;
    }
    if (i >= 0) {
      ++buffer[i];
    } else {
      // A carry through all nines lengthens the number. For 9.996 with two fixed digits "999"
      // becomes "100" and e goes from 1 to 2.
      buffer[0] = '1';
      for (int64_t k = 1; k < n; ++k) {
        buffer[k] = '0';
      }
      ++e;
      if (fixed) {
        // Fixed layout needs one more digit after such a carry, "1000" for 10.00. With n at 17 the
        // NUL lands at index 18, which sets the 19-byte buffer requirement.
        buffer[n] = '0';
        buffer[n + 1] = '\0';
        return e;
      }
    }
  }
  buffer[n <= limit ? n : limit] = '\0';
  return e;
}

int64_t gen_format_decimal_float(char* buffer, gen_format_record* record, double value) {
  const char conversion = record->conversion;
  // Relies on the character codes: e, E, g and G are odd and select the exponential layout, while
  // f, F, h and H are even and select the fixed one.
  const bool exponential = (conversion & 1) != 0;
  const char folded = static_cast<char>(conversion | 0x20);
  const bool trim = (folded == 'g' || folded == 'h') && !record->alternate_flag;
  const int64_t precision =
      record->precision == GEN_FORMAT_NO_PRECISION ? kDefaultPrecision : record->precision;

  const int64_t sign_length = static_cast<int64_t>(std::strlen(buffer));
  // The digits share the buffer with the sign, directly after it.
  char* digits = buffer + sign_length;
  const int e = gen_dtoa_digits(digits, value, clamp_int(exponential ? precision + 1 : precision),
                                exponential ? 0 : 1);
  const int64_t digit_count = static_cast<int64_t>(std::strlen(digits));

  int64_t integer_count;
  bool lone_zero = false;
  int64_t lead_zeros = 0;
  int64_t fraction_count = precision;
  const char* fraction = "";
  char exponent_text[8] = "";

  if (exponential) {
    integer_count = 1;
    if (digit_count > 1) {
      fraction = digits + 1;
    }
    // The exponent is one less than the point position, because one digit stands before the point.
    // Zero returns position 0 and would otherwise show as -1.
    const int exponent = value != 0 ? e - 1 : 0;
    const int magnitude = exponent < 0 ? -exponent : exponent;
    // The mask used below maps e and g to 'e', and E and G to 'E'. At least two exponent digits
    // are written, a third only from 100 on.
    char* x = exponent_text;
    *x++ = static_cast<char>(conversion & 'e');
    *x++ = exponent < 0 ? '-' : '+';
    if (magnitude >= 100) {
      *x++ = static_cast<char>('0' + magnitude / 100 % 10);
    }
    *x++ = static_cast<char>('0' + magnitude / 10 % 10);
    *x++ = static_cast<char>('0' + magnitude % 10);
    *x = '\0';
  } else if (e < 1) {
    integer_count = 0;
    lone_zero = true;
    // Zeros between the point and the first digit, capped by the precision: 0.05 with precision 3
    // has e of -1, so one zero is followed by the two digits "50".
    lead_zeros = -static_cast<int64_t>(e) < precision ? -static_cast<int64_t>(e) : precision;
    fraction_count = precision - lead_zeros;
    fraction = digits;
  } else {
    integer_count = e;
    if (e < digit_count) {
      fraction = digits + e;
    }
  }

  if (trim) {
    if (integer_count >= kMaxSignificant) {
      fraction_count = 0;
    } else {
      // Limits integer and fraction digits together to the 17 the generator can supply, so
      // trimming never looks past real digits.
      const int64_t available = kMaxSignificant - integer_count;
      if (fraction_count > available) {
        fraction_count = available;
      }
      const int64_t present = static_cast<int64_t>(std::strlen(fraction));
      if (fraction_count > present) {
        fraction_count = present;  // beyond the generated digits there are only zeros
      }
      while (fraction_count > 0 && fraction[fraction_count - 1] == '0') {
        --fraction_count;
      }
    }
    // With no fraction left, leading zeros would print something like "0.00", so they go too and
    // the point is dropped with them.
    if (fraction_count == 0) {
      lead_zeros = 0;
    }
  }

  const char* point = decimal_point();
  const bool with_point = fraction_count > 0 || lead_zeros > 0 || record->alternate_flag;
  const int64_t point_length = with_point ? static_cast<int64_t>(std::strlen(point)) : 0;
  // The full length must be known before output starts, because right-aligned fill comes before
  // the digits.
  const int64_t length = integer_count + point_length + lead_zeros + fraction_count +
                         static_cast<int64_t>(std::strlen(exponent_text)) + sign_length +
                         (lone_zero ? 1 : 0);
  const int64_t fill = record->width > length ? record->width - length : 0;

  // Space fill goes before the sign, zero fill between sign and digits, and left alignment puts
  // spaces at the end, overriding the zero flag.
  if (!record->left_flag && !record->zero_flag) {
    emit_repeat(record, ' ', fill);
  }
  if (sign_length > 0) {
    emit_char(record, buffer[0]);
  }
  if (!record->left_flag && record->zero_flag) {
    emit_repeat(record, '0', fill);
  }
  if (lone_zero) {
    emit_char(record, '0');
  }
  gen_format_emit_digits(digits, integer_count, record->user_data, record->callback);
  if (with_point) {
    emit_string(record, point);
  }
  emit_repeat(record, '0', lead_zeros);
  gen_format_emit_digits(fraction, fraction_count, record->user_data, record->callback);
  emit_string(record, exponent_text);
  if (record->left_flag) {
    emit_repeat(record, ' ', fill);
  }
  return length + fill;
}

// Builds the text from the bits of the double and leaves padding and output to
// gen_format_output_field, after rewriting the record to describe a hexadecimal field.
int64_t gen_format_hexfloat(char* buffer, gen_format_record* record, double value) {
  const bool upper = record->conversion == 'A';
  const char* hex = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  const uint64_t bits = double_bits(value);
  const uint32_t high = static_cast<uint32_t>(bits >> 32) & 0xFFFFFu;
  const uint32_t low = static_cast<uint32_t>(bits);
  const int biased = static_cast<int>((bits >> 52) & 0x7FF);
  uint64_t fraction = (static_cast<uint64_t>(high) << 32) | low;
  uint64_t leading = 0;
  int exponent = 0;
  // Normal values have an implied leading 1. Subnormal ones keep 0 and the fixed exponent -1022;
  // zero keeps exponent 0.
  if (biased != 0) {
    leading = 1;
    exponent = biased - 1023;
  } else if (fraction != 0) {
    exponent = -1022;
  }

  const bool given = record->precision != GEN_FORMAT_NO_PRECISION;
  const int64_t precision = given ? record->precision : kHexFractionDigits;
  int kept = kHexFractionDigits;
  if (precision < kHexFractionDigits) {
    kept = static_cast<int>(precision);
    const int dropped_bits = (kHexFractionDigits - kept) * 4;
    uint64_t whole = (leading << 52) | fraction;
    // Adds half of the last kept digit before shifting, so a carry can reach the leading digit:
    // 1.5 with precision 0 becomes 2 with exponent 0.
    whole += uint64_t{1} << (dropped_bits - 1);  // half up
    whole >>= dropped_bits;
    leading = whole >> (kept * 4);
    fraction = whole & ((uint64_t{1} << (kept * 4)) - 1);
  }

  char* p = buffer + std::strlen(buffer);
  *p++ = hex[leading & 0xF];
  char* point_at = p;
  const bool with_point = precision != 0 || record->alternate_flag;
  if (with_point) {
    const char* point = decimal_point();
    // Copying at most eight bytes of the locale's point keeps the text within the caller's buffer.
    for (int i = 0; point[i] != '\0' && i < 8; ++i) {
      *p++ = point[i];
    }
  }
  char* after_point = p;
  for (int i = kept - 1; i >= 0; --i) {
    *p++ = hex[(fraction >> (i * 4)) & 0xF];
  }
  // Without a given precision trailing zeros are dropped, and the point as well if no digit
  // remains, so 1.0 keeps just its leading digit.
  if (!given) {
    while (p > after_point && p[-1] == '0') {
      --p;
    }
    if (p == after_point && !record->alternate_flag) {
      p = point_at;
    }
  } else if (precision > kHexFractionDigits) {
    // The extra zeros are recorded, not written, so a large precision cannot overrun the buffer:
    // precision 20 records 7.
    record->inserted_zeros = clamp_int(precision - kHexFractionDigits);
  }
  *p++ = upper ? 'P' : 'p';
  *p++ = exponent < 0 ? '-' : '+';
  const int magnitude = exponent < 0 ? -exponent : exponent;
  char reversed[8];
  int r = 0;
  int m = magnitude;
  do {
    reversed[r++] = static_cast<char>('0' + m % 10);
    m /= 10;
  } while (m != 0);
  while (r > 0) {
    *p++ = reversed[--r];
  }
  *p = '\0';

  // These changes must follow the code above, which still reads the caller's flag and precision.
  record->alternate_flag = 1;
  record->precision = GEN_FORMAT_NO_PRECISION;
  // Turns 'a' into 'x' and 'A' into 'X', keeping the case.
  record->conversion = static_cast<char>(record->conversion + 23);
  return gen_format_output_field(record, buffer, static_cast<int64_t>(std::strlen(buffer)));
}

int64_t gen_format_float(gen_format_record* record, double value) {
  // Sign, up to 18 digits and a NUL; the hexadecimal text with a long locale point.
  char buffer[64];
  if (gen_format_nonfinite(buffer, record, value)) {
    record->precision = 0;
    record->alternate_flag = 0;
    return gen_format_output_field(record, buffer, static_cast<int64_t>(std::strlen(buffer)));
  }
  const char folded = static_cast<char>(record->conversion | 0x20);
  if (folded == 'a') {
    return gen_format_hexfloat(buffer, record, value);
  }
  if (folded == 'g') {
    int64_t significant =
        record->precision == GEN_FORMAT_NO_PRECISION ? kDefaultPrecision : record->precision;
    if (significant < 1) {
      significant = 1;
    }
    char digits[24];
    // A trial conversion finds the exponent after rounding: 999999.5 with six digits becomes
    // "100000" with point 7, so it takes the exponential layout.
    int64_t point = gen_dtoa_digits(digits, value, clamp_int(significant), 0);
    // The point position is the exponent plus one, so this selects the exponential layout for
    // exponents below -4 or not below the significant count. 0.0001 has point -3 and stays fixed.
    if (point <= -4 || point > significant) {
      record->precision = clamp_int(significant - 1);
    } else {
      if (record->alternate_flag && value == 0) {
        // Counts the lone 0 before the point as a significant digit, so zero with the alternate
        // flag and six digits gets five decimals.
        point += 1;
      }
      // Changes significant digits into fraction digits: 123.456 with six has point 3, leaving
      // precision 3. 'H' then selects the fixed layout with trimming.
      record->precision = clamp_int(significant - point);
      record->conversion = 'H';
    }
  }
  return gen_format_decimal_float(buffer, record, value);
}

int64_t gen_format_float_arg(gen_format_record* record, va_list* args) {
  // Taking the list by pointer advances the caller's own list, so the next conversion reads the
  // following argument.
  return gen_format_float(record, va_arg(*args, double));
}
