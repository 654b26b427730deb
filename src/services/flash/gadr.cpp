/*
 * Does arithmetic, comparison, range tests, parsing and printing on addresses held as two 32-bit
 * halves, low and high, with one global mode deciding how many of those bits count. In the 16-bit
 * modes low is split into a segment (upper 16 bits) and an offset (lower 16 bits); in 64bit mode
 * the halves form one number. The public functions lean on a few private helpers that switch on
 * the mode: one reduces an address to a plain integer for comparing, others add, subtract or scale
 * at the right width. The mode must therefore be set before addresses are parsed, changed or
 * compared.
 */
#include "services/flash/gadr.h"

#include "shared/gen_format.h"
#include "shared/genout.h"
#include "shared/indgen_alloc.h"
#include "shared/indgen_string.h"

// The functions consult this value, not the address, so changing it reinterprets addresses that
// already exist: 0x12340005 is one number in 32bit mode but counts as offset 5 when compared in
// 16bit mode. Several switches treat a value they don't list as 32bit.
int32_t gadr_mode = GADR_MODE_32BIT;

namespace {

constexpr uint32_t kAllOnes = 0xFFFFFFFFu;
constexpr uint32_t kOffsetMask = 0xFFFFu;
constexpr uint32_t kSegmentMask = 0xFFFF0000u;
constexpr int32_t kFormatBytes = 56;
constexpr int32_t kModeTextBytes = 32;
constexpr int32_t kScratchRing = 8;

// True for both 16-bit modes, where additions touch the offset alone and a carry out of bit 15 is
// dropped.
bool narrow16() { return gadr_mode == GADR_MODE_16BIT || gadr_mode == GADR_MODE_16BIT_16SEG; }

uint32_t offset_of(const gadr* a) { return a->low & kOffsetMask; }
uint32_t segment_of(const gadr* a) { return a->low >> 16; }
uint64_t value_of(const gadr* a) { return gadr_to_u64(a); }

// The offset replaced, the segment kept.
void set_offset(gadr* a, uint32_t offset) {
  // Masking the new offset is what discards the carry. Without it an offset of 0x10000 would spill
  // into the segment; with it the offset becomes 0.
  a->low = (a->low & kSegmentMask) | (offset & kOffsetMask);
}

gadr make(uint32_t low, uint32_t high) {
  gadr r;
  r.low = low;
  r.high = high;
  return r;
}

gadr from64(uint64_t n) {
  gadr r;
  gadr_from_u64(&r, n);
  return r;
}

int32_t three_way(uint64_t a, uint64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

// The value the comparisons and range tests of the mode look at.
uint64_t mode_value(const gadr* a) {
  // The default branch also serves 16bit-16seg mode, so there the segment decides the order first
  // and the offset breaks ties. In 16bit mode the segment and high are ignored.
  switch (gadr_mode) {
    case GADR_MODE_16BIT:
      return offset_of(a);
    case GADR_MODE_64BIT:
      return value_of(a);
    default:
      return a->low;
  }
}

// Must cover the same bits as mode_value: range ends computed as base plus size are cut with it,
// so that a sum past the top of the address space wraps to a small number that range_core can
// recognise.
uint64_t mode_mask() {
  switch (gadr_mode) {
    case GADR_MODE_16BIT:
      return kOffsetMask;
    case GADR_MODE_64BIT:
      return ~uint64_t{0};
    default:
      return kAllOnes;
  }
}

// Adds n (already reduced or sign-extended as the caller wants) the way the
// in-place operations do.
void add_in_place(gadr* a, uint64_t n) {
  // Subtraction arrives here too, as n negated modulo 2^64; truncating n to the mode's width keeps
  // that correct. In 16bit-16seg mode 0x1234FFFF plus 1 gives 0x12340000. In 32bit mode high is
  // left untouched, while in 64bit mode the carry runs into it.
  if (narrow16()) {
    set_offset(a, offset_of(a) + static_cast<uint32_t>(n));
  } else if (gadr_mode == GADR_MODE_64BIT) {
    gadr_from_u64(a, value_of(a) + n);
  } else {
    a->low += static_cast<uint32_t>(n);
  }
}

// The result forms: a new address, high 0 in the narrow modes, segment 0 in
// 16bit mode and the first address's segment in 16bit-16seg mode.
gadr add_result(const gadr* a, uint64_t n) {
  if (narrow16()) {
    const uint32_t offset = (offset_of(a) + static_cast<uint32_t>(n)) & kOffsetMask;
    const uint32_t segment = gadr_mode == GADR_MODE_16BIT_16SEG ? (a->low & kSegmentMask) : 0;
    return make(segment | offset, 0);
  }
  if (gadr_mode == GADR_MODE_64BIT) return from64(value_of(a) + n);
  return make(a->low + static_cast<uint32_t>(n), 0);
}

// Widening through int64_t fills the upper half with the sign, so -1 becomes 64 one bits and
// adding it in 64bit mode borrows from high correctly. A direct cast from an unsigned 32-bit value
// would add 0xFFFFFFFF instead.
uint64_t sign_extend32(int32_t n) { return static_cast<uint64_t>(static_cast<int64_t>(n)); }

// Address difference, the same in place and as a result.
gadr difference_of(const gadr* a, const gadr* b) {
  switch (gadr_mode) {
    case GADR_MODE_16BIT:
      return make((offset_of(a) - offset_of(b)) & kOffsetMask, 0);
    case GADR_MODE_16BIT_16SEG:
      // Segments and offsets are subtracted separately, with no borrow between them: 0x00020000
      // minus 0x00010001 gives 0x0001FFFF.
      return make((((segment_of(a) - segment_of(b)) & kOffsetMask) << 16) |
                      ((offset_of(a) - offset_of(b)) & kOffsetMask),
                  0);
    case GADR_MODE_64BIT:
      return from64(value_of(a) - value_of(b));
    default:
      return make(a->low - b->low, 0);
  }
}

// Floor of the base-2 logarithm, with 0 and 1 both giving 0; 8 gives 3. The result is at most 31,
// so the 64-bit shift in scale stays defined.
uint32_t highest_bit(uint32_t k) {
  uint32_t s = 0;
  while (k > 1) {
    k >>= 1;
    ++s;
  }
  return s;
}

// Multiplies (up) or divides by k. Outside 64bit mode an invalid address keeps its marker instead
// of turning into an ordinary number. 64bit mode makes no such test and shifts by highest_bit(k),
// so k acts there as a power of two.
void scale(gadr* a, uint32_t k, bool up) {
  switch (gadr_mode) {
    case GADR_MODE_64BIT: {
      const uint32_t s = highest_bit(k);
      gadr_from_u64(a, up ? value_of(a) << s : value_of(a) >> s);
      return;
    }
    case GADR_MODE_32BIT:
      // A divisor of 0 would trap; it leaves the value alone, as 1 would.
      if (a->low != kAllOnes && (up || k != 0)) a->low = up ? a->low * k : a->low / k;
      a->high = 0;
      return;
    default:
      if (gadr_is_valid(a) && (up || k != 0)) {
        set_offset(a, up ? offset_of(a) * k : offset_of(a) / k);
      }
      return;
  }
}

void shift(gadr* a, uint32_t bits, bool up) {
  // Splitting keeps 1u << bits within 32 bits, since shifting by 32 or more is undefined. A shift
  // of 40 is done as 30 and then 10.
  while (bits > 30) {
    scale(a, 1u << 30, up);
    bits -= 30;
  }
  if (bits > 0) scale(a, 1u << bits, up);
}

// Returns -1 for below, 0 for inside and 1 for above the half-open range from lo up to but
// excluding hi. With lo equal to hi the range is empty and the result is never 0. The arguments
// must already be reduced to the mode's width.
int32_t range_core(uint64_t v, uint64_t lo, uint64_t hi) {
  if (lo <= hi) {
    if (v < lo) return -1;
    return v < hi ? 0 : 1;
  }
  // Here lo is above hi, which is taken as a range wrapping past the top of the address space if
  // the distance hi - lo is non-negative as a signed number of the mode's width. In 32bit mode
  // 0xFFFFFFF0 to 0x10 has distance 0x20 and is accepted; 0x2000 to 0x1000 is not. 64bit mode
  // instead wants lo in the topmost 4 GB and hi in the lowest.
  bool accepted;
  switch (gadr_mode) {
    case GADR_MODE_16BIT:
      accepted = static_cast<int16_t>(static_cast<uint16_t>(hi - lo)) >= 0;
      break;
    case GADR_MODE_64BIT:
      accepted = (lo >> 32) == kAllOnes && (hi >> 32) == 0;
      break;
    default:
      accepted = static_cast<int32_t>(static_cast<uint32_t>(hi - lo)) >= 0;
      break;
  }
  // In a wrapped range the inside is everything from lo upward plus everything under hi; the gap
  // between them is reported as below, never as above.
  if (accepted) return (v >= lo || v < hi) ? 0 : -1;
  // The warning is limited to values that a wrapped reading would have called inside, where the
  // verdict depends on rejecting the range. For 0x2000 to 0x1000, 0x2500 warns and returns 1,
  // while 0x1800 silently returns -1.
  if (v < hi || v >= lo) gen_warning("gadr: invalid range");
  return v < lo ? -1 : 1;
}

// The result tells whether 64bit mode is set, not whether an error was raised. gadr_smaller and
// gadr_larger use it to choose between a full comparison and one of low alone.
bool report_unimplemented_16bit() {
  if (gadr_mode == GADR_MODE_16BIT) gen_error("gadr: unimplemented 16bit case");
  return gadr_mode == GADR_MODE_64BIT;
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Expects a character that is_hex accepts; anything else falls through to the upper-case formula
// and yields a meaningless number.
uint32_t hex_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<uint32_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<uint32_t>(c - 'a' + 10);
  return static_cast<uint32_t>(c - 'A' + 10);
}

// Up to max hexadecimal digits at *p; the count read.
int32_t read_hex(const char** p, int32_t max, uint64_t* value) {
  // The terminating NUL is not a hex digit, so the loop cannot run past the end of a string. The
  // cursor is left on the first character not used, and with no digits the value is 0.
  int32_t n = 0;
  *value = 0;
  while (n < max && is_hex(**p)) {
    *value = (*value << 4) | hex_value(**p);
    ++*p;
    ++n;
  }
  return n;
}

}  // namespace

void gadr_from_u64(gadr* address, uint64_t n) {
  address->low = static_cast<uint32_t>(n);
  address->high = static_cast<uint32_t>(n >> 32);
}

// Setting both halves makes the address invalid in any of the modes, so it stays so if the mode
// changes later.
void gadr_set_invalid(gadr* address) {
  address->low = 0xFFFFFFFFu;
  address->high = 0xFFFFFFFFu;
}

uint64_t gadr_to_u64(const gadr* address) {
  return (static_cast<uint64_t>(address->high) << 32) | address->low;
}

// ---- mode

int32_t gadr_set_mode(int32_t mode) {
  const int32_t previous = gadr_mode;
  if (mode != previous) gadr_mode = mode;
  return previous;
}

int32_t gadr_get_mode() { return gadr_mode; }
bool gadr_is_16bit() { return gadr_mode == GADR_MODE_16BIT; }
bool gadr_is_16bit_16seg() { return gadr_mode == GADR_MODE_16BIT_16SEG; }
bool gadr_is_32bit() { return gadr_mode == GADR_MODE_32BIT; }
bool gadr_is_64bit() { return gadr_mode == GADR_MODE_64BIT; }

const char* adr_name_from_mode(int32_t mode) {
  switch (mode) {
    case GADR_MODE_16BIT:
      return "16bit";
    case GADR_MODE_16BIT_16SEG:
      return "16bit-16seg";
    case GADR_MODE_32BIT:
      return "32bit";
    case GADR_MODE_64BIT:
      return "64bit";
    default:
      gen_error("[adr_name_from_mode]: unknown mode!");
      return "unknown";
  }
}

int32_t gadr_get_mode_for_adr_byte_size(int32_t addressBytes, int32_t segmentBytes) {
  if (addressBytes == 2 && segmentBytes == 0) return GADR_MODE_16BIT;
  if (addressBytes == 2 && segmentBytes == 2) return GADR_MODE_16BIT_16SEG;
  if (addressBytes == 4 && segmentBytes == 0) return GADR_MODE_32BIT;
  if (addressBytes == 8 && segmentBytes == 0) return GADR_MODE_64BIT;
  gen_error("[gadr_get_mode_for_adr_byte_size]: bad adr parameters");
  return GADR_MODE_32BIT;
}

// gadr_mode_from_encoding is the inverse, so the two tables have to be changed together.
int32_t gadr_encoding_from_mode(int32_t mode) {
  switch (mode) {
    case GADR_MODE_16BIT:
      return 2;
    case GADR_MODE_16BIT_16SEG:
      return 66;
    case GADR_MODE_32BIT:
      return 4;
    case GADR_MODE_64BIT:
      return 8;
    default:
      gen_error("[gadr_encoding_from_mode]: unknown mode!");
      return 4;
  }
}

int32_t gadr_mode_from_encoding(int32_t encoding) {
  // Only the low byte counts: 0x142 reduces to 66 and still selects GADR_MODE_16BIT_16SEG.
  switch (encoding & 0xFF) {
    case 2:
      return GADR_MODE_16BIT;
    case 66:
      return GADR_MODE_16BIT_16SEG;
    case 4:
      return GADR_MODE_32BIT;
    case 8:
      return GADR_MODE_64BIT;
    default:
      gen_error("[gadr_mode_from_encoding]: unknown mode!");
      return GADR_MODE_32BIT;
  }
}

// ---- construction and conversion

void gadr_from_u32(gadr* address, uint32_t n) {
  address->low = n;
  address->high = 0;
}

void gadr_set_zero(gadr* address) {
  address->low = 0;
  address->high = 0;
}

void gadr_copy(gadr* to, const gadr* from) { *to = *from; }

void gadr_sign_extend(gadr* address) {
  // Applies only when high is still 0, so an address with a real upper half is never altered:
  // 0x80001000 becomes 0xFFFFFFFF80001000, while 0x7FFFF000 stays as it is.
  if (gadr_mode == GADR_MODE_64BIT && address->high == 0 && (address->low & 0x80000000u) != 0) {
    address->high = kAllOnes;
  }
}

// ---- text forms

const char* gadr_parse(gadr* address, const char* text, char separator) {
  // A null text yields an invalid address and a null return; otherwise the returned pointer marks
  // where reading stopped.
  if (text == nullptr) {
    gadr_set_invalid(address);
    return nullptr;
  }
  if (text[0] == '0' && text[1] == 'x') {
    const char sep = separator != '\0' ? separator : '_';
    constexpr int32_t kMaxRun = 31;
    int32_t run = 0;
    int32_t digits = 0;
    char digitText[kMaxRun + 1];
    // Separators count toward run but not digits, so the returned pointer skips them while
    // digitText holds digits alone. The limit on run leaves room for the closing NUL.
    while (run < kMaxRun && (is_hex(text[2 + run]) || text[2 + run] == sep)) {
      if (text[2 + run] != sep) digitText[digits++] = text[2 + run];
      ++run;
    }
    if (digits > 8) {
      digitText[digits] = '\0';
      // More than eight digits means the number needs both halves: "0x1_00000002" leaves nine
      // digits, of which the last eight go to low and "1" to high. low must be read first, because
      // the NUL that ends the high part overwrites the first low digit.
      const char* lowDigits = digitText + digits - 8;
      address->low = gen_strtoul(lowDigits, nullptr, 16);
      digitText[digits - 8] = '\0';
      address->high = gen_strtoul(digitText, nullptr, 16);
      return text + 2 + run;
    }
  }
  char* end = nullptr;
  address->low = gen_strtoul(text, &end, 0);
  address->high = 0;
  return end;
}

// Reads hex digits with an optional 0x prefix and returns the position after them. Without any
// digits the address becomes 0. Outside 64bit mode the number is divided by scale_factor, and the
// 16-bit modes then keep the offset alone.
const char* gadr_scan(const char* text, uint32_t scale_factor, gadr* address) {
  if (scale_factor == 0) {
    gen_error("[gadr_scan]: illegal scale factor");
    // Keeps the divisions below from dividing by zero should gen_error return.
    scale_factor = 1;
  } else if (gadr_mode == GADR_MODE_64BIT && scale_factor != 1) {
    gen_error("[gadr_scan]: illegal scale factor");
  }
  const char* p = text;
  while (*p == ' ' || (*p >= 8 && *p <= 13)) ++p;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) p += 2;
  uint64_t first = 0;
  uint64_t value = 0;
  uint32_t high = 0;
  bool split = false;
  const int32_t firstDigits = read_hex(&p, 8, &first);
  value = first;
  // Exactly eight digits may be the upper half of a longer number. Eight more make a clean split,
  // so "00000001_00000002" gives high 1 and low 2. Fewer are appended instead: "123456789a"
  // becomes 0x12345678 shifted by 8 bits plus 0x9a, and is divided into halves afterwards.
  if (firstDigits == 8) {
    if (*p == '_') ++p;
    if (gen_isalnum(static_cast<unsigned char>(*p))) {
      uint64_t second = 0;
      const int32_t more = read_hex(&p, 8, &second);
      if (more == 8) {
        high = static_cast<uint32_t>(first);
        value = second;
        split = true;
      } else if (more > 0) {
        value = (first << (4 * more)) | second;
      }
    }
  }
  if (!split) {
    high = static_cast<uint32_t>(value >> 32);
    value &= kAllOnes;
  }
  const uint64_t full = (static_cast<uint64_t>(high) << 32) | value;
  switch (gadr_mode) {
    case GADR_MODE_64BIT:
      gadr_from_u64(address, full);
      break;
    case GADR_MODE_32BIT:
      gadr_from_u32(address, static_cast<uint32_t>(full / scale_factor));
      break;
    default:
      gadr_from_u32(address, static_cast<uint32_t>(full / scale_factor) & kOffsetMask);
      break;
  }
  return p;
}

// The result says that the cursor moved, which leading blanks alone can cause; it is no proof that
// a digit was read.
bool gadr_scan_at(const char** cursor, uint32_t scale_factor, gadr* address) {
  const char* start = *cursor;
  *cursor = gadr_scan(start, scale_factor, address);
  return *cursor != start;
}

void gadr_format(const gadr* address, char* buffer, int32_t width, char separator) {
  // Room for the longest form: "0x", eight digits, a separator, eight digits and the NUL make 20
  // bytes. The caller's buffer must hold that many.
  constexpr size_t kMax = 20;
  const uint32_t low = address->low;
  const uint32_t high = address->high;
  // A narrow width would hide a nonzero high, so it is replaced by 0, which prints as many digits
  // as the value needs.
  if (width <= 4 && high != 0) width = 0;
  if (width == 0) {
    if (high == 0) {
      gen_snprintf(buffer, kMax, "%#x", low);
    } else if (separator != '\0') {
      gen_snprintf(buffer, kMax, "0x%x%c%08x", high, separator, low);
    } else {
      gen_snprintf(buffer, kMax, "0x%x%08x", high, low);
    }
  } else if (width >= 1 && width <= 4) {
    // width counts bytes, so 1 prints 0x1234 as "0x34". Width 4 bypasses the mask because 1u << 32
    // is undefined; the test of highBytes further down has the same reason.
    const uint32_t masked = width == 4 ? low : (low & ((1u << (8 * width)) - 1));
    gen_snprintf(buffer, kMax, "0x%0*x", 2 * width, masked);
  } else if (width >= 5 && width <= 8) {
    // low is printed in full and the remaining bytes come from high: width 6 shows four digits of
    // high and then eight of low.
    const int32_t highBytes = width - 4;
    const uint32_t masked = highBytes == 4 ? high : (high & ((1u << (8 * highBytes)) - 1));
    if (separator != '\0') {
      gen_snprintf(buffer, kMax, "0x%0*x%c%08x", 2 * highBytes, masked, separator, low);
    } else {
      gen_snprintf(buffer, kMax, "0x%0*x%08x", 2 * highBytes, masked, low);
    }
  } else if (separator != '\0') {
    gen_snprintf(buffer, kMax, "0x%08x%c%08x", high, separator, low);
  } else {
    gen_snprintf(buffer, kMax, "0x%08x%08x", high, low);
  }
}

// The allocated buffer passes to the caller; nothing here releases it.
char* gadr_format_new(const gadr* address, int32_t width) {
  char* text = static_cast<char*>(gen_calloc_hook(1, kFormatBytes));
  gadr_format(address, text, width, '\0');
  return text;
}

const char* gadr_format_scratch(const gadr* address, int32_t width, char separator) {
  char* text = static_cast<char*>(gen_scratch_buffer(kScratchRing, kFormatBytes));
  gadr_format(address, text, width, separator);
  return text;
}

const char* gadr_format_or_zero(const gadr* address, int32_t width, char separator) {
  // The "%#x" format prints zero as plain "0" without a prefix, so zero is handled here to give
  // "0x0". That result is a string literal and must not be written to.
  if (width == 0 && address->low == 0 && address->high == 0) return "0x0";
  return gadr_format_scratch(address, width, separator);
}

// Prints as many digits as the mode's width calls for, padded with zeros. In 16bit-16seg mode a
// zero segment is left out, so the length varies there.
const char* gadr_mode_text(const gadr* address) {
  char* text = static_cast<char*>(gen_scratch_buffer(kScratchRing, kModeTextBytes));
  switch (gadr_mode) {
    case GADR_MODE_16BIT:
      gen_snprintf(text, kModeTextBytes, "0x%04x", offset_of(address));
      break;
    case GADR_MODE_16BIT_16SEG:
      if (segment_of(address) != 0) {
        gen_snprintf(text, kModeTextBytes, "0x%04x%04x", segment_of(address), offset_of(address));
      } else {
        gen_snprintf(text, kModeTextBytes, "0x%04x", offset_of(address));
      }
      break;
    case GADR_MODE_64BIT:
      gen_snprintf(text, kModeTextBytes, "0x%08x_%08x", address->high, address->low);
      break;
    default:
      gen_snprintf(text, kModeTextBytes, "0x%08x", address->low);
      break;
  }
  return text;
}

const char* gadr_short_mode_text(const gadr* address) {
  char* text = static_cast<char*>(gen_scratch_buffer(kScratchRing, kModeTextBytes));
  switch (gadr_mode) {
    case GADR_MODE_16BIT:
      gen_snprintf(text, kModeTextBytes, "0x%x", offset_of(address));
      break;
    case GADR_MODE_16BIT_16SEG:
      // Only the leading part drops its zeros. The offset stays padded behind a segment, because
      // segment 1 with offset 2 must read "0x10002" and not "0x12".
      if (segment_of(address) != 0) {
        gen_snprintf(text, kModeTextBytes, "0x%x%04x", segment_of(address), offset_of(address));
      } else {
        gen_snprintf(text, kModeTextBytes, "0x%x", offset_of(address));
      }
      break;
    case GADR_MODE_64BIT:
      if (address->high != 0) {
        gen_snprintf(text, kModeTextBytes, "0x%x_%08x", address->high, address->low);
      } else {
        gen_snprintf(text, kModeTextBytes, "0x%x", address->low);
      }
      break;
    default:
      gen_snprintf(text, kModeTextBytes, "0x%x", address->low);
      break;
  }
  return text;
}

// ---- arithmetic in place

void gadr_add(gadr* address, const gadr* other) {
  // In the 16-bit modes the segment of other is dropped and that of address kept. gadr_sum
  // differs: it adds the segments in 16bit-16seg mode and clears the segment in 16bit mode.
  add_in_place(address, gadr_mode == GADR_MODE_64BIT ? value_of(other) : other->low);
}

void gadr_add_i32(gadr* address, int32_t n) { add_in_place(address, sign_extend32(n)); }

void gadr_add_u64(gadr* address, uint64_t n) { add_in_place(address, n); }

// Replaces the whole address, so outside 64bit mode high becomes 0, and in 16bit mode the segment
// does too. The integer forms below leave those bits as they were.
void gadr_sub(gadr* address, const gadr* other) { *address = difference_of(address, other); }

// Negating after widening, in unsigned arithmetic, avoids the signed overflow that -n would have
// for the smallest int32_t.
void gadr_sub_i32(gadr* address, int32_t n) { add_in_place(address, 0 - sign_extend32(n)); }

void gadr_sub_u64(gadr* address, uint64_t n) { add_in_place(address, 0 - n); }

void gadr_add_if_valid(gadr* address, const gadr* other) {
  if (gadr_is_valid(address)) gadr_add(address, other);
}

void gadr_add_i32_if_valid(gadr* address, int32_t n) {
  if (gadr_is_valid(address)) gadr_add_i32(address, n);
}

gadr gadr_post_increment(gadr* address) {
  const gadr old = *address;
  gadr_add_u64(address, 1);
  return old;
}

gadr gadr_post_decrement(gadr* address) {
  const gadr old = *address;
  gadr_sub_u64(address, 1);
  return old;
}

// Works on all 64 bits whatever the mode, whereas the forms taking a uint32_t change low and keep
// high.
void gadr_and(gadr* address, const gadr* other) {
  address->low &= other->low;
  address->high &= other->high;
}

void gadr_or(gadr* address, const gadr* other) {
  address->low |= other->low;
  address->high |= other->high;
}

void gadr_and_u32(gadr* address, uint32_t n) { address->low &= n; }
void gadr_or_u32(gadr* address, uint32_t n) { address->low |= n; }

void gadr_scale_up(gadr* address, uint32_t k) { scale(address, k, true); }
void gadr_scale_down(gadr* address, uint32_t k) { scale(address, k, false); }
void gadr_shift_left(gadr* address, uint32_t bits) { shift(address, bits, true); }
void gadr_shift_right(gadr* address, uint32_t bits) { shift(address, bits, false); }

// Rounds down by division, so the alignment need not be a power of two: 100 with alignment 12
// gives 96. In 64bit mode rounding low alone is enough for powers of two, since 2^32 is a multiple
// of each one that fits in 32 bits.
void gadr_align_down(gadr* address, uint32_t alignment) {
  if (alignment == 0 || gadr_is_invalid(address)) return;
  if (narrow16()) {
    set_offset(address, offset_of(address) / alignment * alignment);
  } else {
    address->low = address->low / alignment * alignment;
  }
}

void gadr_align_up(gadr* address, uint32_t alignment) {
  if (alignment == 0 || gadr_is_invalid(address)) return;
  // The warning does not stop the work: the mask below is still applied, and it rounds properly
  // for powers of two only.
  if ((alignment & (alignment - 1)) != 0) {
    gen_warning("gadr_align_up: expected alignment to be power of 2");
  }
  const uint32_t mask = alignment - 1;
  if (narrow16()) {
    set_offset(address, (offset_of(address) + mask) & ~mask);
  } else if (gadr_mode == GADR_MODE_64BIT) {
    // Adding through the 64-bit value lets the carry reach high: 0xFFFFFFF5 aligned to 16 becomes
    // 0x100000000. In 32bit mode the same sum wraps to 0.
    gadr_from_u64(address, value_of(address) + mask);
    address->low &= ~mask;
  } else {
    address->low = (address->low + mask) & ~mask;
  }
}

// ---- arithmetic with a result

gadr gadr_sum(const gadr* a, const gadr* b) {
  switch (gadr_mode) {
    case GADR_MODE_16BIT:
      return make((offset_of(a) + offset_of(b)) & kOffsetMask, 0);
    case GADR_MODE_16BIT_16SEG:
      // Each half is cut to 16 bits on its own, so 0x0001FFFF plus 1 gives 0x00010000 with no
      // carry into the segment.
      return make((((segment_of(a) + segment_of(b)) & kOffsetMask) << 16) |
                      ((offset_of(a) + offset_of(b)) & kOffsetMask),
                  0);
    case GADR_MODE_64BIT:
      return from64(value_of(a) + value_of(b));
    default:
      return make(a->low + b->low, 0);
  }
}

// Unlike the in-place forms, these start from a fresh address, so bits outside the mode's width
// are cleared rather than carried over from a.
gadr gadr_plus_i32(const gadr* a, int32_t n) { return add_result(a, sign_extend32(n)); }
gadr gadr_plus_u64(const gadr* a, uint64_t n) { return add_result(a, n); }
gadr gadr_difference(const gadr* a, const gadr* b) { return difference_of(a, b); }
gadr gadr_minus_i32(const gadr* a, int32_t n) { return add_result(a, 0 - sign_extend32(n)); }
gadr gadr_minus_u64(const gadr* a, uint64_t n) { return add_result(a, 0 - n); }

// A signed distance at the mode's width, so it stays small across a wrap: offsets 0x0001 and
// 0xFFFF are 2 apart. The segment is ignored, and in 64bit mode the difference is cut to its low
// 32 bits.
int32_t gadr_distance(const gadr* a, const gadr* b) {
  switch (gadr_mode) {
    case GADR_MODE_16BIT:
    case GADR_MODE_16BIT_16SEG:
      return static_cast<int16_t>(static_cast<uint16_t>(offset_of(a) - offset_of(b)));
    case GADR_MODE_64BIT:
      return static_cast<int32_t>(static_cast<uint32_t>(value_of(a) - value_of(b)));
    default:
      return static_cast<int32_t>(a->low - b->low);
  }
}

int64_t gadr_distance64(const gadr* a, const gadr* b) {
  switch (gadr_mode) {
    case GADR_MODE_16BIT:
    case GADR_MODE_16BIT_16SEG:
      return static_cast<int16_t>(static_cast<uint16_t>(offset_of(a) - offset_of(b)));
    case GADR_MODE_64BIT:
      return static_cast<int64_t>(value_of(a) - value_of(b));
    default:
      return static_cast<int64_t>(static_cast<uint64_t>(a->low - b->low));
  }
}

// The operators up to the uint32_t overloads copy a and run the in-place function, so they follow
// the mode and keep whatever that function keeps.
gadr operator+(const gadr& a, const gadr& b) {
  gadr r = a;
  gadr_add(&r, &b);
  return r;
}

gadr operator-(const gadr& a, const gadr& b) {
  gadr r = a;
  gadr_sub(&r, &b);
  return r;
}

gadr operator+(const gadr& a, int32_t n) {
  gadr r = a;
  gadr_add_i32(&r, n);
  return r;
}

gadr operator-(const gadr& a, int32_t n) {
  gadr r = a;
  gadr_sub_i32(&r, n);
  return r;
}

// n is widened without a sign: in 64bit mode 0xFFFFFFFF adds nearly 4 GB here, while an int32_t of
// -1 picks the other overload and steps back by one.
gadr operator+(const gadr& a, uint32_t n) {
  gadr r = a;
  gadr_add_u64(&r, n);
  return r;
}

gadr operator-(const gadr& a, uint32_t n) {
  gadr r = a;
  gadr_sub_u64(&r, n);
  return r;
}

// The four overloads with 64-bit integers ignore the mode and carry through all 64 bits. In 16bit
// mode 0xFFFF plus an int64_t 1 gives 0x10000, where the int32_t overload gives 0, so the
// operand's type changes the result.
gadr operator+(const gadr& a, int64_t n) { return from64(value_of(&a) + static_cast<uint64_t>(n)); }
gadr operator-(const gadr& a, int64_t n) { return from64(value_of(&a) - static_cast<uint64_t>(n)); }
gadr operator+(const gadr& a, uint64_t n) { return from64(value_of(&a) + n); }
gadr operator-(const gadr& a, uint64_t n) { return from64(value_of(&a) - n); }

gadr operator&(const gadr& a, uint32_t n) {
  gadr r = a;
  gadr_and_u32(&r, n);
  return r;
}

gadr operator>>(const gadr& a, uint32_t bits) {
  gadr r = a;
  gadr_shift_right(&r, bits);
  return r;
}

gadr operator<<(const gadr& a, uint32_t bits) {
  gadr r = a;
  gadr_shift_left(&r, bits);
  return r;
}

// ---- predicates and comparisons

bool gadr_is_invalid(const gadr* address) {
  switch (gadr_mode) {
    case GADR_MODE_16BIT:
    case GADR_MODE_16BIT_16SEG:
      return offset_of(address) == kOffsetMask;
    case GADR_MODE_64BIT:
      return address->low == kAllOnes && address->high == kAllOnes;
    default:
      return address->low == kAllOnes;
  }
}

bool gadr_is_valid(const gadr* address) { return !gadr_is_invalid(address); }

bool gadr_is_zero(const gadr* address) {
  // With segments in use, offset 0 counts as zero in any segment, so 0x12340000 passes.
  if (gadr_mode == GADR_MODE_16BIT_16SEG) return offset_of(address) == 0 && address->high == 0;
  return address->low == 0 && address->high == 0;
}

bool gadr_is_nonzero(const gadr* address) { return !gadr_is_zero(address); }

bool gadr_is_zero_or_invalid(const gadr* address) {
  switch (gadr_mode) {
    case GADR_MODE_16BIT:
    case GADR_MODE_16BIT_16SEG:
      return address->low == 0 || offset_of(address) == kOffsetMask;
    case GADR_MODE_64BIT:
      return (address->low == 0 && address->high == 0) ||
             (address->low == kAllOnes && address->high == kAllOnes);
    default:
      return address->low == 0 || address->low == kAllOnes;
  }
}

// Not the negation of gadr_is_zero_or_invalid in the 16-bit modes, because that one tests the
// whole of low for zero and this one the offset: for 0x12340000 both return false.
bool gadr_is_valid_nonzero(const gadr* address) {
  switch (gadr_mode) {
    case GADR_MODE_16BIT:
    case GADR_MODE_16BIT_16SEG:
      return offset_of(address) != 0 && offset_of(address) != kOffsetMask;
    case GADR_MODE_64BIT:
      return !gadr_is_zero_or_invalid(address);
    default:
      return address->low != 0 && address->low != kAllOnes;
  }
}

int32_t gadr_compare(const gadr* a, const gadr* b) {
  return three_way(mode_value(a), mode_value(b));
}

// n is not reduced to the mode's width, so in 16bit mode any n above 0xFFFF compares greater than
// every address.
int32_t gadr_compare_u64(const gadr* a, uint64_t n) { return three_way(mode_value(a), n); }

int32_t gadr_compare_u32(const gadr* a, uint32_t n) {
  // With a nonzero high the address exceeds anything a uint32_t can hold, so low need not be
  // examined.
  if (gadr_mode == GADR_MODE_64BIT && a->high != 0) return 1;
  return three_way(gadr_mode == GADR_MODE_16BIT ? offset_of(a) : a->low, n);
}

bool gadr_equal(const gadr* a, const gadr* b) { return mode_value(a) == mode_value(b); }
bool gadr_not_equal(const gadr* a, const gadr* b) { return !gadr_equal(a, b); }
bool gadr_less(const gadr* a, const gadr* b) { return mode_value(a) < mode_value(b); }
bool gadr_less_equal(const gadr* a, const gadr* b) { return mode_value(a) <= mode_value(b); }

bool gadr_less_u32(const gadr* a, uint32_t n) {
  if (gadr_mode == GADR_MODE_64BIT && a->high != 0) return false;
  return (gadr_mode == GADR_MODE_16BIT ? offset_of(a) : a->low) < n;
}

bool gadr_u32_at_least(uint32_t n, const gadr* a) {
  if (gadr_mode == GADR_MODE_64BIT && a->high != 0) return false;
  return n >= (gadr_mode == GADR_MODE_16BIT ? offset_of(a) : a->low);
}

// Returns one of the two pointers it was given, a when they tie, so the result lives only as long
// as that argument.
const gadr* gadr_smaller(const gadr* a, const gadr* b) {
  if (report_unimplemented_16bit()) return gadr_compare(b, a) < 0 ? b : a;
  return b->low < a->low ? b : a;
}

const gadr* gadr_larger(const gadr* a, const gadr* b) {
  if (report_unimplemented_16bit()) return gadr_compare(b, a) > 0 ? b : a;
  return b->low > a->low ? b : a;
}

gadr gadr_min(const gadr* a, const gadr* b) {
  const gadr* which = gadr_smaller(a, b);
  // Outside 64bit mode the copy gets high 0, so leftover upper bits of the chosen address don't
  // travel on.
  return gadr_mode == GADR_MODE_64BIT ? *which : make(which->low, 0);
}

gadr gadr_max(const gadr* a, const gadr* b) {
  const gadr* which = gadr_larger(a, b);
  return gadr_mode == GADR_MODE_64BIT ? *which : make(which->low, 0);
}

bool gadr_at_or_before(const gadr* a, const gadr* b) {
  if (gadr_mode == GADR_MODE_64BIT) {
    // An address in the topmost 4 GB counts as before one in the lowest 4 GB, the same notion of
    // wrapping that range_core accepts.
    if (a->high == kAllOnes && b->high == 0) return true;
    return value_of(a) <= value_of(b);
  }
  if (!gadr_less(b, a)) return true;
  // Here a is numerically above b, and still counts as before it if the step from a forward to b
  // is non-negative as a signed number. In 32bit mode 0xFFFFFFF0 to 0x10 is a step of 0x20, giving
  // true; 0x2000 to 0x1000 is negative, giving false.
  const uint64_t back = mode_value(b) - mode_value(a);
  const bool negative = gadr_mode == GADR_MODE_16BIT
                            ? static_cast<int16_t>(static_cast<uint16_t>(back)) < 0
                            : static_cast<int32_t>(static_cast<uint32_t>(back)) < 0;
  return !negative;
}

bool gadr_after(const gadr* a, const gadr* b) { return !gadr_at_or_before(a, b); }

// ---- range tests

int32_t gadr_range(const gadr* v, const gadr* lo, const gadr* hi) {
  return range_core(mode_value(v), mode_value(lo), mode_value(hi));
}

int32_t gadr_range_u32(const gadr* v, uint32_t lo, uint32_t hi) {
  if (gadr_mode == GADR_MODE_64BIT && v->high != 0) return 1;
  const uint64_t mask = mode_mask();
  return range_core(mode_value(v), lo & mask, hi & mask);
}

int32_t gadr_range_size(const gadr* v, const gadr* base, uint32_t size) {
  // The end is cut to the mode's width so that a block crossing the top becomes a wrapped range:
  // in 16bit mode base 0xFFF0 with size 0x20 ends at 0x10, and range_core accepts it. Size 0 gives
  // an empty range.
  const uint64_t lo = mode_value(base);
  const uint64_t hi = gadr_mode == GADR_MODE_64BIT ? lo + sign_extend32(static_cast<int32_t>(size))
                                                   : (lo + size) & mode_mask();
  return range_core(mode_value(v), lo, hi);
}

int32_t gadr_range_size64(const gadr* v, const gadr* base, uint64_t size) {
  const uint64_t lo = mode_value(base);
  return range_core(mode_value(v), lo, (lo + size) & mode_mask());
}

int32_t gadr_range_base_size_u32(const gadr* v, uint32_t base, uint32_t size) {
  if (gadr_mode == GADR_MODE_64BIT && v->high != 0) {
    // The sum is formed in 64 bits and not cut, so a block may extend beyond 4 GB: base 0xFFFFFFF0
    // with size 0x20 ends at 0x100000010 and contains 0x100000005.
    return range_core(value_of(v), base, uint64_t{base} + size);
  }
  const uint64_t mask = gadr_mode == GADR_MODE_16BIT ? kOffsetMask : kAllOnes;
  const uint64_t value = gadr_mode == GADR_MODE_16BIT ? offset_of(v) : v->low;
  return range_core(value, base & mask, (uint64_t{base} + size) & mask);
}

bool gadr_inside(const gadr* v, const gadr* lo, const gadr* hi) {
  return gadr_range(v, lo, hi) == 0;
}
// For an accepted wrapped range, range_core reports whatever lies outside as -1, so this is true
// there and gadr_above is false.
bool gadr_below(const gadr* v, const gadr* lo, const gadr* hi) { return gadr_range(v, lo, hi) < 0; }
bool gadr_above(const gadr* v, const gadr* lo, const gadr* hi) { return gadr_range(v, lo, hi) > 0; }

// Checks that the bits outside the mode's width are clear, and accepts the all-ones address from
// gadr_set_invalid in every mode. 16bit mode also allows low to be all ones with high 0.
bool gadr_check_format(gadr* address, bool report) {
  const bool invalid = address->low == kAllOnes && address->high == kAllOnes;
  const char* warning = nullptr;
  switch (gadr_mode) {
    case GADR_MODE_64BIT:
      return true;
    case GADR_MODE_16BIT:
      if (invalid ||
          (address->high == 0 && (segment_of(address) == 0 || address->low == kAllOnes))) {
        return true;
      }
      warning = "gadr: invalid 16bit address format";
      break;
    case GADR_MODE_16BIT_16SEG:
      if (invalid || address->high == 0) return true;
      warning = "gadr: invalid 16bit_16seg address format";
      break;
    default:
      if (invalid || address->high == 0) return true;
      warning = "gadr: invalid 32bit address format";
      break;
  }
  if (report) gen_warning("%s", warning);
  // A failed check changes the address even when report is false: high is cleared, while low,
  // including any segment bits, stays as it was.
  address->high = 0;
  return false;
}
