// The formatting engine: parsing of conversions, the integer, character and
// string conversions, field fill, and the front ends (bounded buffers, streams,
// heap strings). Floating conversions are handed to gen_float.cpp.
#include "shared/gen_format.h"

#include "shared/gen_format_emit.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "shared/gen_float.h"
#include "shared/gen_mbchar.h"
#include "shared/genout.h"
#include "shared/indgen_alloc.h"

namespace {

// Room for the bytes of one wide character in any locale.
constexpr int kWideCharBytes = 32;

using gen_format_detail::BoundedSink;
using gen_format_detail::bounded_store;
using gen_format_detail::emit_char;
using gen_format_detail::emit_repeat;
using gen_format_detail::emit_text;
using gen_format_detail::emit_text_to;

// Digits are clamped so that a long run of them cannot overflow.
int32_t add_digit_clamped(int32_t value, char digit) {
  const int32_t d = digit - '0';
  if (value > (INT32_MAX - d) / 10) {
    return INT32_MAX;
  }
  return value * 10 + d;
}

// The magnitude of a '*' width; INT_MIN has no positive counterpart.
int32_t star_magnitude(int value) {
  if (value == INT_MIN) {
    return INT32_MAX;
  }
  return value < 0 ? -value : value;
}

// "00" to "99": decimal digits are made two at a time.
constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

char* decimal_digits(char* end, uint64_t value) {
  char* p = end;
  // Constant divisors compile to multiplications; a value that fits in 32
  // bits is finished in 32-bit arithmetic.
  while (value > UINT32_MAX) {
    const auto pair = static_cast<uint32_t>(value % 100);
    value /= 100;
    p -= 2;
    std::memcpy(p, kDigitPairs + 2 * pair, 2);
  }
  auto low = static_cast<uint32_t>(value);
  while (low >= 100) {
    const uint32_t pair = low % 100;
    low /= 100;
    p -= 2;
    std::memcpy(p, kDigitPairs + 2 * pair, 2);
  }
  if (low >= 10) {
    p -= 2;
    std::memcpy(p, kDigitPairs + 2 * low, 2);
  } else if (low != 0) {
    *--p = static_cast<char>('0' + low);
  }
  return p;
}

// Octal and hexadecimal: 3 or 4 bits per digit.
char* power_of_two_digits(char* end, uint64_t value, unsigned bits, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  const uint64_t mask = (uint64_t{1} << bits) - 1;
  char* p = end;
  while (value != 0) {
    *--p = digits[value & mask];
    value >>= bits;
  }
  return p;
}

// Writes the digits of value (none for 0) at the end of a buffer of 24 bytes,
// returns the first digit's position.
char* unsigned_digits(char* end, uint64_t value, int radix, bool upper) {
  if (radix == 10) {
    return decimal_digits(end, value);
  }
  return power_of_two_digits(end, value, radix == 8 ? 3 : 4, upper);
}

char fold_case(char ch) {
  if (ch >= 'A' && ch <= 'Z') {
    return static_cast<char>(ch - 'A' + 'a');
  }
  return ch;
}

// With a precision, no byte at or beyond it is read: the text need not be
// terminated there.
int64_t bounded_strlen(const char* text, int32_t limit) {
  if (limit == GEN_FORMAT_NO_PRECISION) {
    return static_cast<int64_t>(std::strlen(text));
  }
  if (limit <= 0) {
    return 0;
  }
  const void* nul = std::memchr(text, '\0', static_cast<size_t>(limit));
  return nul != nullptr ? static_cast<const char*>(nul) - text : limit;
}

// Converts one 16-bit unit to the locale's bytes; the unit 0 is the NUL byte.
int wide_char_bytes(char* buffer, char16_t unit) {
  if (unit == 0) {
    buffer[0] = '\0';
    return 1;
  }
  const char16_t pair[2] = {unit, 0};
  const char16_t* cursor = pair;
  return gen_wctomb_step(buffer, &cursor);
}

// A wide string field: measured in a first walk (a character that cannot be
// converted fails the field before anything is emitted), then emitted.
int64_t output_wide_string(gen_format_record* record, const char16_t* text) {
  char bytes[kWideCharBytes];
  const bool limited = record->precision != GEN_FORMAT_NO_PRECISION;
  int64_t length = 0;
  int64_t units = 0;
  for (const char16_t* cursor = text;;) {
    if (limited && length >= record->precision) {
      break;  // full: what follows is never converted
    }
    const int n = gen_wctomb_step(bytes, &cursor);
    if (n == 0) {
      break;
    }
    if (n < 0) {
      return -1;
    }
    if (limited && length + n > record->precision) {
      break;  // a character that would cross the limit is dropped whole
    }
    length += n;
    ++units;
  }
  const int64_t fill = record->width > length ? record->width - length : 0;
  if (!record->left_flag) {
    emit_repeat(record, ' ', fill);
  }
  const char16_t* cursor = text;
  for (int64_t i = 0; i < units; ++i) {
    const int n = gen_wctomb_step(bytes, &cursor);
    if (n < 0) {
      return -1;
    }
    emit_text(record, bytes, n);
  }
  if (record->left_flag) {
    emit_repeat(record, ' ', fill);
  }
  return length + fill;
}

void reset_record(gen_format_record* record, void* user_data, gen_format_callback callback) {
  record->width = 0;
  record->precision = GEN_FORMAT_NO_PRECISION;
  record->user_data = user_data;
  record->callback = callback;
  record->inserted_zeros = 0;
  record->zero_flag = 0;
  record->left_flag = 0;
  record->sign_char = 0;
  record->alternate_flag = 0;
  record->string_marker = 0;
  record->single_char_marker = 0;
  record->long_marker = 0;
  record->int64_marker = 0;
  record->long_double_marker = 0;
  record->short_marker = 0;
  record->char_marker = 0;
  record->conversion = 0;
}

int clamp_count(int64_t count) {
  return count > INT32_MAX ? INT32_MAX : static_cast<int>(count);
}

}  // namespace

int64_t gen_format_output_field(gen_format_record* record, const char* text, int64_t text_length) {
  if (record->single_char_marker || record->string_marker) {
    const int64_t fill = record->width > text_length ? record->width - text_length : 0;
    if (record->left_flag) {
      emit_text(record, text, text_length);
      emit_repeat(record, ' ', fill);
    } else {
      const bool zeros = record->zero_flag && !record->string_marker;
      emit_repeat(record, zeros ? '0' : ' ', fill);
      emit_text(record, text, text_length);
    }
    return text_length + fill;
  }

  const char conversion = record->conversion;
  const bool octal_zero = record->alternate_flag && fold_case(conversion) == 'o';
  const bool radix_prefix = record->alternate_flag && (conversion == 'x' || conversion == 'X');
  char sign = 0;
  if (text_length > 0 && (text[0] == '-' || text[0] == '+' || text[0] == ' ')) {
    sign = text[0];
    ++text;
    --text_length;
  }
  const bool has_precision = record->precision != GEN_FORMAT_NO_PRECISION;
  const int64_t minimum = has_precision ? record->precision : 1;
  const int64_t digits = text_length + (octal_zero ? 1 : 0);
  const int64_t inserted = record->inserted_zeros > 0 ? record->inserted_zeros : 0;
  const int64_t body = digits + inserted > minimum ? digits + inserted : minimum;
  int64_t precision_zeros = body - digits - inserted;
  const int64_t length = body + (radix_prefix ? 2 : 0) + (sign != 0 ? 1 : 0);
  const int64_t fill = record->width > length ? record->width - length : 0;

  const bool zero_fill = !record->left_flag && record->zero_flag && !has_precision;
  if (!record->left_flag && !zero_fill) {
    emit_repeat(record, ' ', fill);
  }
  if (sign != 0) {
    emit_char(record, sign);
  }
  if (radix_prefix) {
    emit_char(record, '0');
    emit_char(record, conversion);
  }
  if (zero_fill) {
    precision_zeros += fill;
  }
  emit_repeat(record, '0', precision_zeros);
  if (octal_zero) {
    emit_char(record, '0');
  }
  if (inserted != 0 && record->callback != nullptr) {
    const char marker = static_cast<char>(conversion - 8);
    bool done = false;
    for (int64_t i = 0; i < text_length; ++i) {
      if (!done && text[i] == marker) {
        emit_repeat(record, '0', inserted);
        done = true;
      }
      emit_char(record, text[i]);
    }
  } else {
    emit_text(record, text, text_length);
  }
  if (record->left_flag) {
    emit_repeat(record, ' ', fill);
  }
  return length + fill;
}

namespace {

// Flags, width, precision and size markers of one conversion, parsed into the
// record; returns the position of the conversion letter (or of the NUL when
// the format ends inside the conversion).
const char* parse_conversion(const char* f, gen_format_record* record, va_list* args) {
  for (;; ++f) {
    if (*f == '-') {
      record->left_flag = 1;
    } else if (*f == '+') {
      record->sign_char = '+';
    } else if (*f == ' ') {
      if (record->sign_char == 0) {
        record->sign_char = ' ';
      }
    } else if (*f == '0') {
      record->zero_flag = 1;
    } else if (*f == '#') {
      record->alternate_flag = 1;
    } else {
      break;
    }
  }

  if (*f == '*') {
    ++f;
    const int value = va_arg(*args, int);
    if (value < 0) {
      record->left_flag = 1;
    }
    record->width = star_magnitude(value);
  } else {
    int32_t width = 0;
    while (*f >= '0' && *f <= '9') {
      width = add_digit_clamped(width, *f++);
    }
    record->width = width;
  }

  if (*f == '.') {
    ++f;
    if (*f == '*') {
      ++f;
      const int value = va_arg(*args, int);
      record->precision = value < 0 ? GEN_FORMAT_NO_PRECISION : value;
    } else {
      int32_t precision = 0;
      while (*f >= '0' && *f <= '9') {
        precision = add_digit_clamped(precision, *f++);
      }
      record->precision = precision;
    }
  }

  while (*f == ' ') {
    ++f;
  }

  switch (*f) {
    case 'l':
      record->long_marker = 1;
      if (f[1] == 'l') {
        record->int64_marker = 1;
        ++f;
      }
      ++f;
      break;
    case 'L':
      record->long_double_marker = 1;
      record->int64_marker = 1;
      ++f;
      break;
    case 'j':
    case 'z':
    case 't':
      record->int64_marker = 1;
      ++f;
      break;
    case 'I':
      record->int64_marker = 1;
      f += (f[1] == '6' && f[2] == '4') ? 3 : 1;
      break;
    case 'h':
      if (f[1] == 'h') {
        record->char_marker = 1;
        ++f;
      } else {
        record->short_marker = 1;
      }
      ++f;
      break;
    default:
      break;
  }
  return f;
}

// What a conversion letter takes and how its field is made.
enum class Argument : uint8_t { Signed, Unsigned, Pointer, Float, Character, String, Count };

// When '#' survives for an integer conversion.
enum class Alternate : uint8_t {
  Never,
  NonZero,             // hexadecimal: "0x" only before a non-zero value
  NonZeroOrNoDigits,   // octal: the leading 0, also for 0 with precision 0
};

struct Conversion {
  char letter;
  Argument argument;
  uint8_t radix;  // integers only
  bool upper;     // upper-case digits and radix letter
  Alternate alternate;
};

// Every conversion letter the engine knows; an unknown letter prints itself.
// Letters are matched as written; the upper-case forms of d, i, u, o, c, s, n
// and the floating letters behave as the lower-case ones.
constexpr Conversion kConversions[] = {
    {'d', Argument::Signed, 10, false, Alternate::Never},
    {'D', Argument::Signed, 10, false, Alternate::Never},
    {'i', Argument::Signed, 10, false, Alternate::Never},
    {'I', Argument::Signed, 10, false, Alternate::Never},
    {'u', Argument::Unsigned, 10, false, Alternate::Never},
    {'U', Argument::Unsigned, 10, false, Alternate::Never},
    {'o', Argument::Unsigned, 8, false, Alternate::NonZeroOrNoDigits},
    {'O', Argument::Unsigned, 8, false, Alternate::NonZeroOrNoDigits},
    {'x', Argument::Unsigned, 16, false, Alternate::NonZero},
    {'X', Argument::Unsigned, 16, true, Alternate::NonZero},
    {'p', Argument::Pointer, 16, false, Alternate::NonZero},
    {'P', Argument::Pointer, 16, true, Alternate::NonZero},
    {'c', Argument::Character, 0, false, Alternate::Never},
    {'C', Argument::Character, 0, false, Alternate::Never},
    {'s', Argument::String, 0, false, Alternate::Never},
    {'S', Argument::String, 0, false, Alternate::Never},
    {'n', Argument::Count, 0, false, Alternate::Never},
    {'N', Argument::Count, 0, false, Alternate::Never},
    {'a', Argument::Float, 0, false, Alternate::Never},
    {'A', Argument::Float, 0, false, Alternate::Never},
    {'e', Argument::Float, 0, false, Alternate::Never},
    {'E', Argument::Float, 0, false, Alternate::Never},
    {'f', Argument::Float, 0, false, Alternate::Never},
    {'F', Argument::Float, 0, false, Alternate::Never},
    {'g', Argument::Float, 0, false, Alternate::Never},
    {'G', Argument::Float, 0, false, Alternate::Never},
};

// Each letter's row, found in one step: 1 + its index in kConversions, 0 for
// an unknown letter.
struct ConversionIndex {
  uint8_t row_of[256];
};

constexpr ConversionIndex make_conversion_index() {
  ConversionIndex index{};
  for (size_t i = 0; i < sizeof kConversions / sizeof kConversions[0]; ++i) {
    index.row_of[static_cast<unsigned char>(kConversions[i].letter)] = static_cast<uint8_t>(i + 1);
  }
  return index;
}

constexpr ConversionIndex kConversionIndex = make_conversion_index();

const Conversion* find_conversion(char letter) {
  const uint8_t row = kConversionIndex.row_of[static_cast<unsigned char>(letter)];
  return row != 0 ? &kConversions[row - 1] : nullptr;
}

// An integer field: the argument read at the width the markers give, cut to
// the short and char sizes, its digits in the row's radix and case, a sign
// for signed conversions, '#' kept or dropped as the row says.
int64_t convert_integer(gen_format_record* record, const Conversion& row, va_list* args) {
  uint64_t magnitude = 0;
  char sign = 0;
  if (row.argument == Argument::Pointer) {
    magnitude = reinterpret_cast<uintptr_t>(va_arg(*args, void*));
    // A pointer is written as a hexadecimal number.
    record->conversion = row.upper ? 'X' : 'x';
  } else if (row.argument == Argument::Signed) {
    int64_t value = record->int64_marker ? va_arg(*args, int64_t) : va_arg(*args, int);
    if (record->short_marker) {
      value = static_cast<int16_t>(value);
    } else if (record->char_marker) {
      value = static_cast<int8_t>(value);
    }
    magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    sign = value < 0 ? '-' : record->sign_char;
  } else {
    magnitude = record->int64_marker ? va_arg(*args, uint64_t) : va_arg(*args, unsigned int);
    if (record->short_marker) {
      magnitude = static_cast<uint16_t>(magnitude);
    } else if (record->char_marker) {
      magnitude = static_cast<uint8_t>(magnitude);
    }
  }
  const bool keep_alternate =
      row.alternate == Alternate::NonZero ? magnitude != 0
      : row.alternate == Alternate::NonZeroOrNoDigits ? magnitude != 0 || record->precision == 0
                                                       : false;
  if (!keep_alternate) {
    record->alternate_flag = 0;
  }
  char buffer[32];
  char* end = buffer + sizeof buffer;
  char* p = unsigned_digits(end, magnitude, row.radix, row.upper);
  if (sign != 0) {
    *--p = sign;
  }
  return gen_format_output_field(record, p, end - p);
}

// %c, or %lc from a 16-bit unit.
int64_t convert_character(gen_format_record* record, va_list* args) {
  const int value = va_arg(*args, int);
  record->single_char_marker = 1;
  char buffer[kWideCharBytes];
  if (!record->long_marker) {
    buffer[0] = static_cast<char>(value);
    return gen_format_output_field(record, buffer, 1);
  }
  const int n = wide_char_bytes(buffer, static_cast<char16_t>(value & 0xFFFF));
  return n < 0 ? -1 : gen_format_output_field(record, buffer, n);
}

// %s, or %ls from 16-bit units; a null string is refused when checked.
int64_t convert_string(gen_format_record* record, va_list* args, int* error_out) {
  const void* pointer = va_arg(*args, const void*);
  if (pointer == nullptr && error_out != nullptr) {
    *error_out = GEN_FORMAT_ERR_NULL_STRING;
    return -1;
  }
  record->string_marker = 1;
  if (pointer != nullptr && record->long_marker) {
    return output_wide_string(record, static_cast<const char16_t*>(pointer));
  }
  const char* text = pointer != nullptr ? static_cast<const char*>(pointer) : "(null)";
  return gen_format_output_field(record, text, bounded_strlen(text, record->precision));
}

// %n: stores the count so far at the size the markers give; refused when
// checked. Produces nothing.
int64_t store_count(const gen_format_record* record, va_list* args, int64_t total,
                    int* error_out) {
  if (error_out != nullptr) {
    *error_out = GEN_FORMAT_ERR_N_CONVERSION;
    return -1;
  }
  void* target = va_arg(*args, void*);
  if (target != nullptr) {
    if (record->char_marker) {
      *static_cast<int8_t*>(target) = static_cast<int8_t>(total);
    } else if (record->short_marker) {
      *static_cast<int16_t*>(target) = static_cast<int16_t>(total);
    } else if (record->int64_marker) {
      *static_cast<int64_t*>(target) = total;
    } else {
      *static_cast<int32_t*>(target) = static_cast<int32_t>(total);
    }
  }
  return 0;
}

// An unknown letter is a one-character field of itself.
int64_t convert_literal(gen_format_record* record) {
  record->long_marker = 0;
  record->single_char_marker = 1;
  const char letter = record->conversion;
  return gen_format_output_field(record, &letter, 1);
}

// One conversion's field: its width, or -1 when it failed (the checked mode
// has then stored its error code, unless the field itself failed).
int64_t convert(gen_format_record* record, va_list* args, int64_t total, int* error_out) {
  const Conversion* row = find_conversion(record->conversion);
  if (row == nullptr) {
    return convert_literal(record);
  }
  switch (row->argument) {
    case Argument::Signed:
    case Argument::Unsigned:
    case Argument::Pointer:
      return convert_integer(record, *row, args);
    case Argument::Float:
      return gen_format_float_arg(record, args);
    case Argument::Character:
      return convert_character(record, args);
    case Argument::String:
      return convert_string(record, args, error_out);
    case Argument::Count:
      return store_count(record, args, total, error_out);
  }
  return convert_literal(record);
}

}  // namespace

int gen_format_engine(void* user_data, gen_format_callback callback, const char* format,
                      va_list* args, int* error_out) {
  const char* f = format != nullptr ? format : "(null)";
  int64_t total = 0;
  gen_format_record record;

  while (*f != '\0') {
    if (*f != '%') {
      // A run of literal characters goes out in one piece.
      const char* run = f;
      while (*f != '\0' && *f != '%') {
        ++f;
      }
      emit_text_to(callback, user_data, run, f - run);
      total += f - run;
      continue;
    }
    ++f;

    reset_record(&record, user_data, callback);
    f = parse_conversion(f, &record, args);
    if (*f == '\0') {
      break;
    }
    record.conversion = *f++;

    int error = 0;
    const int64_t produced = convert(&record, args, total, error_out != nullptr ? &error : nullptr);
    if (produced < 0) {
      if (error_out != nullptr) {
        *error_out = error != 0 ? error : GEN_FORMAT_ERR_FIELD_FAILED;
        return -1;
      }
      return static_cast<int>(produced);
    }
    total += produced;
  }
  return clamp_count(total);
}

int gen_vformat(void* user_data, gen_format_callback callback, const char* format, va_list args) {
  va_list cursor;
  va_copy(cursor, args);
  const int result = gen_format_engine(user_data, callback, format, &cursor, nullptr);
  va_end(cursor);
  return result;
}

void gen_format_detail::bounded_store(int ch, void* user_data) {
  auto* sink = static_cast<BoundedSink*>(user_data);
  if (sink->room > 0) {
    *sink->next++ = static_cast<char>(ch);
    --sink->room;
  }
}

int gen_vsnprintf_checked(char* buffer, size_t size, const char* format, va_list args,
                          gen_format_error_handler handler) {
  if (buffer == nullptr) {
    size = 0;  // nothing can be stored; measure only
  }
  BoundedSink sink{buffer, size};
  int error = 0;
  va_list cursor;
  va_copy(cursor, args);
  const int count = gen_format_engine(&sink, size > 0 ? bounded_store : nullptr, format, &cursor,
                                      handler != nullptr ? &error : nullptr);
  va_end(cursor);
  if (size > 0) {
    if (sink.room > 0) {
      *sink.next = '\0';
    } else {
      buffer[size - 1] = '\0';
    }
  }
  if (handler != nullptr && error != 0) {
    return handler(error);
  }
  return count;
}

int gen_vsnprintf(char* buffer, size_t size, const char* format, va_list args) {
  return gen_vsnprintf_checked(buffer, size, format, args, nullptr);
}

int gen_snprintf(char* buffer, size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int result = gen_vsnprintf_checked(buffer, size, format, args, nullptr);
  va_end(args);
  return result;
}

namespace {

struct StreamSink {
  FILE* stream;
  int64_t accepted;
};

void stream_put(int ch, void* user_data) {
  auto* sink = static_cast<StreamSink*>(user_data);
  if (std::fputc(static_cast<unsigned char>(ch), sink->stream) != EOF) {
    ++sink->accepted;
  }
}

}  // namespace

int gen_vfprintf(FILE* stream, const char* format, va_list args) {
  if (stream == nullptr || format == nullptr) {
    return -1;
  }
  StreamSink sink{stream, 0};
  const int result = gen_vformat(&sink, stream_put, format, args);
  if (result < 0) {
    return result;  // a field failed: report it, not the partial count
  }
  return clamp_count(sink.accepted);
}

int gen_fprintf(FILE* stream, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int result = gen_vfprintf(stream, format, args);
  va_end(args);
  return result;
}

namespace {

constexpr int32_t kInlineBytes = 1024;

struct Accumulator {
  char inline_area[kInlineBytes];
  int32_t inline_used;
  char* heap;
  int64_t heap_used;
  int64_t heap_capacity;
};

void accumulate(int ch, void* user_data) {
  auto* acc = static_cast<Accumulator*>(user_data);
  if (acc->inline_used < kInlineBytes) {
    acc->inline_area[acc->inline_used++] = static_cast<char>(ch);
    return;
  }
  if (acc->heap_used + 1 > acc->heap_capacity) {
    // 64-bit sizes: a text beyond 2 GiB must not wrap the capacity.
    const int64_t capacity = 2 * (acc->heap_capacity + 1);
    acc->heap = static_cast<char*>(gen_realloc_array(acc->heap, static_cast<uint64_t>(capacity), 1));
    acc->heap_capacity = acc->heap != nullptr ? capacity : 0;
    if (acc->heap == nullptr) {
      acc->heap_used = 0;
      return;
    }
  }
  acc->heap[acc->heap_used++] = static_cast<char>(ch);
}

bool accumulator_arguments_valid(const Accumulator* acc, const char* format) {
  if (format == nullptr) {
    gen_error("[%s]: Format was NULL (illegal).", "gen_asprintf");
    return false;
  }
  if (acc == nullptr) {
    gen_error("[%s]: buf was NULL (illegal).", "gen_asprintf");
    return false;
  }
  return true;
}

}  // namespace

char* gen_vasprintf(const char* format, va_list args) {
  Accumulator acc;
  acc.inline_used = 0;
  acc.heap = nullptr;
  acc.heap_used = 0;
  acc.heap_capacity = 0;
  if (!accumulator_arguments_valid(&acc, format)) {
    return nullptr;
  }
  gen_vformat(&acc, accumulate, format, args);
  const uint64_t length = static_cast<uint64_t>(acc.inline_used) + static_cast<uint64_t>(acc.heap_used);
  char* result = static_cast<char*>(gen_calloc_hook(1, length + 1));
  if (result != nullptr) {
    std::memcpy(result, acc.inline_area, static_cast<size_t>(acc.inline_used));
    if (acc.heap_used > 0) {
      std::memcpy(result + acc.inline_used, acc.heap, static_cast<size_t>(acc.heap_used));
    }
    result[length] = '\0';
  }
  gen_free_hook(acc.heap);
  return result;
}

char* gen_asprintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  char* result = gen_vasprintf(format, args);
  va_end(args);
  return result;
}

char* gen_vasprintf_exact(const char* format, va_list args) {
  const int measured = gen_vformat(nullptr, nullptr, format, args);
  // A failed field gives a negative count; the result is then the empty text.
  const uint64_t length = measured > 0 ? static_cast<uint64_t>(measured) : 0;
  char* result = static_cast<char*>(std::malloc(static_cast<size_t>(length + 1)));
  if (result == nullptr) {
    gen_out_of_memory(length + 1);
    return nullptr;
  }
  // Bounded by the measured length, so a second pass that came out longer
  // cannot run past the block.
  BoundedSink sink{result, static_cast<size_t>(length)};
  gen_vformat(&sink, bounded_store, format, args);
  *sink.next = '\0';
  return result;
}

char* gen_asprintf_exact(const char* format, ...) {
  va_list args;
  va_start(args, format);
  char* result = gen_vasprintf_exact(format, args);
  va_end(args);
  return result;
}
