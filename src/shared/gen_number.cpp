// Numbers and encodings (see gen_number.h).
#include "shared/gen_number.h"

#include <cerrno>
#include <cstring>

#include "shared/gen_mbchar.h"
#include "shared/genout.h"
#include "shared/indgen_alloc.h"
#include "shared/indgen_string.h"

namespace {

constexpr uint64_t kAllOnes = UINT64_MAX;
constexpr uint64_t kSignedMax = static_cast<uint64_t>(INT64_MAX);

// The parsers' white space: the blank and 8 to 13 (backspace included);
// bytes with the high bit set never count.
bool is_parse_space(unsigned char c) { return c == ' ' || (c >= 8 && c <= 13); }

// 0 to 35 for a digit or letter, 99 for anything else (above every base).
int digit_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// p[1] is looked at only after a '0', so a text that ends at p is not read past its terminator.
bool is_hex_prefix(const char* p) { return p[0] == '0' && (p[1] == 'x' || p[1] == 'X'); }

// White space, sign and base shared by both parsers. False for a bad base,
// after setting EINVAL and the end at the start of the text.
struct NumberStart {
  // First character after white space, sign and prefix; set_end compares with it to see whether a
  // digit was taken.
  const char* digits;
  // From 2 to 36; a requested base of 0 has been resolved by then.
  int base;
  bool negative;
};

bool scan_number_start(const char* text, char** end_out, int base, NumberStart* out) {
  const char* p = text;
  while (is_parse_space(static_cast<unsigned char>(*p))) ++p;
  bool negative = false;
  if (*p == '-' || *p == '+') {
    negative = *p == '-';
    ++p;
  }
  // Base 0 lets the text choose: "0x1F" is read in base 16, "017" in base 8 and "17" in base 10.
  if (base == 0) {
    if (is_hex_prefix(p)) {
      base = 16;
      p += 2;
    } else {
      // The leading 0 stays in place as a digit, so a lone "0" is a number, and "08" gives 0 with
      // the end at the 8.
      base = *p == '0' ? 8 : 10;
    }
  } else if (base >= 2 && base <= 36) {
    // The prefix is optional in base 16; in another explicit base the x is judged like any other
    // character, so "0x1F" in base 10 gives 0 and ends at the x.
    if (base == 16 && is_hex_prefix(p)) p += 2;
  } else {
    errno = EINVAL;
    if (end_out != nullptr) *end_out = const_cast<char*>(text);
    return false;
  }
  *out = NumberStart{p, base, negative};
  return true;
}

// The end: after the last digit, or the start of the whole text when no
// digit was taken (a bare "0x" prefix included).
void set_end(char** end_out, const char* text, const char* digits, const char* p) {
  if (end_out != nullptr) *end_out = const_cast<char*>(p == digits ? text : p);
}

}  // namespace

// Gathers the magnitude unsigned and applies the sign last. Without a digit the result is 0 and
// the end is the start of the text. errno is set on failure but not cleared on success, so a
// caller that tests it must zero it first.
int64_t gen_strtoll(const char* text, char** end_out, int base) {
  if (text == nullptr) {
    gen_error_exit(1, "gen_strtoll(): str is NULL");
    if (end_out != nullptr) *end_out = nullptr;
    return 0;
  }
  NumberStart start{};
  if (!scan_number_start(text, end_out, base, &start)) return 0;
  const auto b = static_cast<uint64_t>(start.base);
  // Below this limit value * b + d cannot wrap. At or above it the product is at least 2^64 - b,
  // already outside the signed range, so the test need not look at the digit.
  const uint64_t limit = kAllOnes / b;
  uint64_t value = 0;
  bool overflow = false;
  const char* p = start.digits;
  // The terminator ends the loop too, because its digit_value of 99 is above every base.
  for (int d; (d = digit_value(static_cast<unsigned char>(*p))) < start.base; ++p) {
    // Digits after an overflow are still consumed, so the end lies after all of them.
    if (value >= limit) overflow = true;
    if (!overflow) value = value * b + static_cast<uint64_t>(d);
  }
  set_end(end_out, text, start.digits, p);
  // The negative side reaches one further: "-9223372036854775808" has the magnitude 2^63, passes,
  // and 0 - value wraps to the bits of INT64_MIN.
  const uint64_t bound = start.negative ? kSignedMax + 1 : kSignedMax;
  if (overflow || value > bound) {
    errno = ERANGE;
    return start.negative ? INT64_MIN : INT64_MAX;
  }
  return start.negative ? static_cast<int64_t>(0 - value) : static_cast<int64_t>(value);
}

// Differs from gen_strtoll in its overflow test, which must be exact because the whole unsigned
// range is valid.
uint64_t gen_strtoull(const char* text, char** end_out, int base) {
  if (text == nullptr) {
    gen_error_exit(1, "gen_strtoull(): str is NULL");
    if (end_out != nullptr) *end_out = nullptr;
    return 0;
  }
  NumberStart start{};
  if (!scan_number_start(text, end_out, base, &start)) return 0;
  const auto b = static_cast<uint64_t>(start.base);
  uint64_t value = 0;
  bool overflow = false;
  const char* p = start.digits;
  for (int d; (d = digit_value(static_cast<unsigned char>(*p))) < start.base; ++p) {
    const auto digit = static_cast<uint64_t>(d);
    // In base 10, 1844674407370955161 followed by 5 still fits and gives UINT64_MAX; followed by
    // 6, the quotient drops to 1844674407370955160 and the overflow is caught before the
    // multiplication can wrap.
    if (!overflow && value > (kAllOnes - digit) / b) overflow = true;
    if (!overflow) value = value * b + digit;
  }
  set_end(end_out, text, start.digits, p);
  if (overflow) {
    // Saturated, and never negated: "-" before a huge number is still huge.
    errno = ERANGE;
    return kAllOnes;
  }
  // A minus sign negates modulo 2^64, as strtoull does: "-1" gives UINT64_MAX without ERANGE.
  return start.negative ? 0 - value : value;
}

int64_t gen_llabs(int64_t value) {
  // The most negative value has no positive counterpart; it comes back as itself.
  return value < 0 ? static_cast<int64_t>(0 - static_cast<uint64_t>(value)) : value;
}

// ---- cyclic redundancy checks ----

void gen_crc_msb_update(const void* data, uint64_t length, uint32_t* state, uint32_t polynomial) {
  // A null block with length 0 leaves the state as it was. No start value or final inversion is
  // applied here, so a long input can be fed in pieces through the same state.
  if (state == nullptr || (data == nullptr && length != 0)) return;
  const auto* bytes = static_cast<const unsigned char*>(data);
  uint32_t crc = *state;
  for (uint64_t i = 0; i < length; ++i) {
    // The byte is placed at the top so that its highest bit meets the highest bit of the register
    // first; both then shift left together.
    uint32_t word = static_cast<uint32_t>(bytes[i]) << 24;
    for (int bit = 0; bit < 8; ++bit) {
      crc = ((crc ^ word) & 0x80000000u) != 0 ? (crc << 1) ^ polynomial : crc << 1;
      word <<= 1;
    }
  }
  *state = crc;
}

void gen_crc_msb_update_1021(const void* data, uint64_t length, uint32_t* state) {
  gen_crc_msb_update(data, length, state, 0x10211021u);
}

// Takes the lowest bit of each byte first and shifts right, so the polynomial must be given
// bit-reversed. The new state is returned, and passing it to the next call continues the check.
uint32_t gen_crc_lsb_update(const void* data, uint64_t length, uint32_t state,
                            uint32_t polynomial) {
  if (data == nullptr) return state;
  const auto* bytes = static_cast<const unsigned char*>(data);
  for (uint64_t i = 0; i < length; ++i) {
    state ^= bytes[i];
    for (int bit = 0; bit < 8; ++bit) {
      state = (state & 1u) != 0 ? (state >> 1) ^ polynomial : state >> 1;
    }
  }
  return state;
}

// Starting from all ones and inverting the end gives the usual CRC-32: "123456789" yields
// 0xCBF43926, and an empty or null block yields 0.
uint32_t gen_crc32(const void* data, uint64_t length) {
  return ~gen_crc_lsb_update(data, length, 0xFFFFFFFFu, 0xEDB88320u);
}

// For data in pieces, begin with 0xFFFFFFFF, hand each result to the next call and invert the last
// one; that equals gen_crc32 over the whole.
uint32_t gen_crc32_update(const void* data, uint64_t length, uint32_t state) {
  return gen_crc_lsb_update(data, length, state, 0xEDB88320u);
}

// ---- hexadecimal blocks ----

namespace {
constexpr char kHexDigits[] = "0123456789abcdef";
}  // namespace

// The low half of each byte comes first, unlike a usual hex dump: the byte 0x1F becomes "f1".
// gen_hex_decode relies on the same order. Null data gives an empty string rather than null.
char* gen_hex_encode(const void* data, uint64_t length) {
  if (data == nullptr) length = 0;
  const auto* bytes = static_cast<const unsigned char*>(data);
  auto* text = static_cast<char*>(gen_calloc_hook(2 * length + 1, 1));
  if (text == nullptr) return nullptr;
  for (uint64_t i = 0; i < length; ++i) {
    text[2 * i] = kHexDigits[bytes[i] & 0x0F];
    text[2 * i + 1] = kHexDigits[bytes[i] >> 4];
  }
  return text;
}

// The -1 also covers the terminator, which is how a hexadecimal escape at the end of a text stops
// in gen_decode_escape.
int gen_hex_value(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads pairs with the low digit first and ignores an odd last character, so "f12" gives the
// single byte 0x1F. A text of fewer than two characters and a bad digit both give null, with the
// count left at 0.
unsigned char* gen_hex_decode(const char* text, int64_t* count_out) {
  if (count_out != nullptr) *count_out = 0;
  if (text == nullptr) return nullptr;
  const uint64_t count = std::strlen(text) / 2;
  if (count == 0) return nullptr;
  auto* block = static_cast<unsigned char*>(gen_calloc_hook(count, 1));
  if (block == nullptr) return nullptr;
  for (uint64_t i = 0; i < count; ++i) {
    const int low = gen_hex_value(static_cast<unsigned char>(text[2 * i]));
    const int high = gen_hex_value(static_cast<unsigned char>(text[2 * i + 1]));
    if (low < 0 || high < 0) {
      gen_free_hook(block);
      return nullptr;
    }
    block[i] = static_cast<unsigned char>(low | (high << 4));
  }
  if (count_out != nullptr) *count_out = static_cast<int64_t>(count);
  return block;
}

// ---- escapes and quoting ----

namespace {

// The escape table, used both ways: control character and escape letter.
struct EscapePair {
  unsigned char character;
  char letter;
};
// The letters '1' to '3' form one-digit octal escapes; write_escaped recognises them by that range
// because they need care before another digit.
constexpr EscapePair kEscapes[] = {
    {7, 'a'}, {8, 'b'}, {9, 't'}, {10, 'n'}, {11, 'v'}, {12, 'f'}, {13, 'r'},
    {1, '1'}, {2, '2'}, {3, '3'},
};

char escape_letter(unsigned char c) {
  for (const EscapePair& e : kEscapes) {
    if (e.character == c) return e.letter;
  }
  return 0;
}

bool is_octal_digit(char c) { return c >= '0' && c <= '7'; }

// Writes the escaped form of text between quote characters (quote 0: none)
// into out, or only counts it when out is null. Returns the length.
uint64_t write_escaped(const char* text, char quote, bool control_escapes, char* out) {
  uint64_t n = 0;
  // Counts even when nothing is stored, so the first pass of escaped_copy learns the exact size
  // that the second pass fills.
  auto put = [&](char c) {
    if (out != nullptr) out[n] = c;
    ++n;
  };
  if (quote != 0) put(quote);
  for (const char* p = text; *p != '\0';) {
    const auto c = static_cast<unsigned char>(*p);
    if ((c & 0x80) != 0) {
      // A character of several bytes is copied whole, so that none of its
      // bytes is read as a quote or a backslash.
      const int length = gen_mbcharlen(p);
      // An invalid byte has length 1 from gen_mbcharlen and is copied as it is.
      for (int i = 0; i < length && p[i] != '\0'; ++i) put(p[i]);
      p += length > 0 ? length : 1;
      continue;
    }
    // Without control_escapes, control characters are copied raw. With it, character 1 before a
    // '7' becomes "\0017", which gen_decode_escape reads back as 1 and then '7'.
    const char letter = control_escapes ? escape_letter(c) : 0;
    // Both kinds of quote are escaped, whichever kind surrounds the text and even when none does.
    if (c == '"' || c == '\'' || c == '\\') {
      put('\\');
      put(static_cast<char>(c));
    } else if (letter >= '1' && letter <= '3' && is_octal_digit(p[1])) {
      // A one-digit octal escape would swallow a following octal digit when
      // read back, so the character is written with all three digits.
      put('\\');
      put('0');
      put('0');
      put(letter);
    } else if (letter != 0) {
      put('\\');
      put(letter);
    } else {
      put(static_cast<char>(c));
    }
    ++p;
  }
  if (quote != 0) put(quote);
  return n;
}

char* escaped_copy(const char* text, char quote, bool control_escapes) {
  if (text == nullptr) return nullptr;
  const uint64_t length = write_escaped(text, quote, control_escapes, nullptr);
  auto* result = static_cast<char*>(gen_calloc_hook(length + 1, 1));
  if (result == nullptr) return nullptr;
  write_escaped(text, quote, control_escapes, result);
  return result;
}

// Drops every occurrence of quote (0: none) and decodes the escapes of the
// rest. The result is never longer than the text.
char* unescaped_copy(const char* text, char quote) {
  if (text == nullptr) return nullptr;
  auto* result = static_cast<char*>(gen_calloc_hook(std::strlen(text) + 1, 1));
  if (result == nullptr) return nullptr;
  char* out = result;
  const char* p = text;
  while (*p != '\0') {
    // Only a bare quote is dropped. One behind a backslash is taken by gen_decode_escape together
    // with the backslash and stays in the result, so the output of gen_quote_double keeps its
    // inner quotes when read back.
    if (quote != 0 && *p == quote) {
      ++p;
      continue;
    }
    const int c = gen_decode_escape(&p);
    if (c == 0) break;  // a decoded NUL ends the text anyway
    *out++ = static_cast<char>(c);
  }
  *out = '\0';
  return result;
}

}  // namespace

// Returns the next character as 0 to 255 and moves the cursor behind all it used. Besides the end
// of the text, an escape worth 0, such as "\0" or "\x" without digits, also returns 0.
int gen_decode_escape(const char** cursor) {
  if (cursor == nullptr || *cursor == nullptr) return 0;
  const char* p = *cursor;
  if (*p != '\\') {
    if (*p == '\0') return 0;  // the cursor never moves past the terminator
    *cursor = p + 1;
    return static_cast<unsigned char>(*p);
  }
  ++p;
  const auto c = static_cast<unsigned char>(*p);
  // A lone backslash at the end is dropped, and the cursor rests on the terminator.
  if (c == '\0') {
    *cursor = p;
    return 0;
  }
  ++p;
  int value = c;
  switch (c) {
    case 'a': value = 7; break;
    case 'b': value = 8; break;
    case 'f': value = 12; break;
    case 'n': value = 10; break;
    case 'r': value = 13; break;
    case 't': value = 9; break;
    case 'v': value = 11; break;
    case 'x': {
      value = 0;
      // Two digits at most: "\x414" gives 0x41 and leaves the second '4' for the next call.
      for (int i = 0; i < 2; ++i) {
        const int h = gen_hex_value(static_cast<unsigned char>(*p));
        if (h < 0) break;
        value = value * 16 + h;
        ++p;
      }
      break;
    }
    default:
      if (is_octal_digit(static_cast<char>(c))) {
        // Up to three digits in all: "\101" is 1 * 64 + 0 * 8 + 1 = 65. The mask keeps the result
        // a byte, so "\777" falls from 511 to 255.
        value = c - '0';
        for (int i = 0; i < 2 && is_octal_digit(*p); ++i, ++p) value = value * 8 + (*p - '0');
        value &= 0xFF;
      }
      // '"', '\'', '?', '\\' and every other character stand for themselves.
      break;
  }
  *cursor = p;
  return value;
}

char* gen_quote_double(const char* text) { return escaped_copy(text, '"', false); }
char* gen_quote_single(const char* text) { return escaped_copy(text, '\'', false); }
char* gen_escape_string(const char* text) { return escaped_copy(text, 0, true); }

char* gen_unquote_double(const char* text) { return unescaped_copy(text, '"'); }
char* gen_unquote_single(const char* text) { return unescaped_copy(text, '\''); }
char* gen_unescape_string(const char* text) { return unescaped_copy(text, 0); }

char* gen_unquote(const char* text) {
  if (text == nullptr) return nullptr;
  // The first character alone decides which quote is dropped; quotes of the other kind stay in the
  // text.
  const char quote = text[0] == '\'' || text[0] == '"' ? text[0] : 0;
  return unescaped_copy(text, quote);
}

// A tab or a single quote does not ask for quotes, and neither does an empty text.
bool gen_needs_quotes(const char* text) {
  return text != nullptr && std::strpbrk(text, " \"") != nullptr;
}

char* gen_quote_if_needed(const char* text, bool use_double_quotes) {
  if (!gen_needs_quotes(text)) return gen_strdup(text);
  if (use_double_quotes) return gen_quote_double(text);
  // Unlike gen_quote_single, this form escapes nothing: backslashes and inner quotes go in
  // unchanged. The 3 extra bytes are the two quotes and the terminator.
  const uint64_t length = std::strlen(text);
  auto* result = static_cast<char*>(gen_calloc_hook(length + 3, 1));
  if (result == nullptr) return nullptr;
  result[0] = '\'';
  std::memcpy(result + 1, text, length);
  result[length + 1] = '\'';
  return result;
}

// Treats the two quotes differently: a leading double quote brings full unquoting with escapes
// decoded, while single quotes lose just the outer pair and the rest is copied byte for byte,
// matching what gen_quote_if_needed writes.
char* gen_strip_quotes(const char* text) {
  if (text == nullptr) return nullptr;
  if (text[0] == '"') return gen_unquote(text);
  const char* start = text[0] == '\'' ? text + 1 : text;
  uint64_t length = std::strlen(start);
  // A closing quote is removed only if an opening one was; for a text that is a single quote
  // alone, the length is already 0 and the result is empty.
  if (start != text && length > 0 && start[length - 1] == '\'') --length;
  auto* result = static_cast<char*>(gen_calloc_hook(length + 1, 1));
  if (result == nullptr) return nullptr;
  std::memcpy(result, start, length);
  return result;
}

// ---- byte order ----

int gen_put_uint32(uint32_t value, void* destination, bool big_endian) {
  // Shifts make the result independent of the machine's byte order and of the destination's
  // alignment: 0x01020304 is stored as 1 2 3 4 in big-endian order and as 4 3 2 1 otherwise.
  if (destination == nullptr) return 0;
  auto* out = static_cast<unsigned char*>(destination);
  for (int i = 0; i < 4; ++i) {
    const int shift = big_endian ? 24 - 8 * i : 8 * i;
    out[i] = static_cast<unsigned char>(value >> shift);
  }
  return 1;
}

int gen_get_uint32(const void* source, uint32_t* value_out, bool big_endian) {
  if (source == nullptr || value_out == nullptr) return 0;
  const auto* in = static_cast<const unsigned char*>(source);
  uint32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    const int shift = big_endian ? 24 - 8 * i : 8 * i;
    // The cast comes before the shift because a byte would widen to a signed int, where a shift by
    // 24 can reach the sign bit.
    value |= static_cast<uint32_t>(in[i]) << shift;
  }
  *value_out = value;
  return 1;
}

int gen_switch_endian(void* buffer, uint64_t length, uint64_t unit_size) {
  // The length must be a whole number of units, or the last swap would run past the buffer. A
  // length of 0 succeeds and changes nothing.
  if (buffer == nullptr || unit_size == 0 || length % unit_size != 0) {
    gen_error("[gen_switch_endian] null buf or unit_size does not divide buf_size evenly");
    return 0;
  }
  auto* bytes = static_cast<unsigned char*>(buffer);
  for (uint64_t unit = 0; unit < length; unit += unit_size) {
    unsigned char* low = bytes + unit;
    unsigned char* high = bytes + unit + unit_size - 1;
    // The ends swap inward until they meet, so 1 2 3 4 becomes 4 3 2 1 and the middle byte of an
    // odd-sized unit stays put.
    while (low < high) {
      const unsigned char t = *low;
      *low++ = *high;
      *high-- = t;
    }
  }
  return 1;
}

uint16_t gen_bswap16(uint16_t value) {
  // The operands widen to int, so the cast is needed to drop the bits shifted above the 16th.
  return static_cast<uint16_t>((value >> 8) | (value << 8));
}

uint32_t gen_bswap32(uint32_t value) {
  return (value >> 24) | ((value >> 8) & 0x0000FF00u) | ((value << 8) & 0x00FF0000u) |
         (value << 24);
}

uint64_t gen_bswap64(uint64_t value) {
  // Each half is swapped by itself and the halves trade places: 0x0102030405060708 becomes
  // 0x0807060504030201.
  return (static_cast<uint64_t>(gen_bswap32(static_cast<uint32_t>(value))) << 32) |
         gen_bswap32(static_cast<uint32_t>(value >> 32));
}

// ---- stream copy ----

int gen_copy_stream(FILE* input, FILE* output, int64_t count) {
  // The result names the failing side: -1 for the input, -2 for the output. A negative count
  // copies until the input ends, and 0 copies nothing.
  if (input == nullptr) return -1;
  if (output == nullptr) return -2;
  unsigned char piece[1024];
  int64_t remaining = count;
  while (count < 0 || remaining > 0) {
    const size_t want = count < 0 || remaining > static_cast<int64_t>(sizeof piece)
                            ? sizeof piece
                            : static_cast<size_t>(remaining);
    const size_t got = std::fread(piece, 1, want, input);
    // Running out of input is the normal end of an unlimited copy, but a failure while counted
    // bytes are still due; those already read have been written by then.
    if (got == 0) return count < 0 ? 0 : -1;
    if (std::fwrite(piece, 1, got, output) < got) return -2;
    // A short read is no error in itself: the loop asks again for what is left.
    if (count >= 0) remaining -= static_cast<int64_t>(got);
  }
  // Keeps the input on an even boundary after an odd count.
  if (count > 0 && (count & 1) != 0) std::fgetc(input);
  return 0;
}
