// The framework's target address: two 32-bit words whose 64-bit value is
// high * 2^32 + low. Both words all ones is the invalid address. The protocol
// records pack and unpack it; the text forms, arithmetic and address modes
// live beside it in this unit.
//
// One module-wide address mode says how the words are read: "16bit" (the
// offset in bits 0 to 15 of low), "16bit-16seg" (offset and a segment in bits
// 16 to 31 of low), "32bit" (low; the start mode) or "64bit" (both words). In
// the three narrow modes, operations that make a new address give it high 0;
// in-place operations leave high alone unless their comment says otherwise,
// and in the two 16-bit modes they change only the offset.
#pragma once

#include <cstdint>

struct gadr {
  uint32_t low = 0;
  uint32_t high = 0;
};

// low = the low 32 bits of n, high = the high 32 bits.
void gadr_from_u64(gadr* address, uint64_t n);
// Both words all ones.
void gadr_set_invalid(gadr* address);
// high * 2^32 + low.
uint64_t gadr_to_u64(const gadr* address);

// ---- address mode
constexpr int32_t GADR_MODE_16BIT = 0;
constexpr int32_t GADR_MODE_16BIT_16SEG = 1;
constexpr int32_t GADR_MODE_32BIT = 2;
constexpr int32_t GADR_MODE_64BIT = 3;

extern int32_t gadr_mode;

// Stores mode when it differs; returns the previous mode.
int32_t gadr_set_mode(int32_t mode);
int32_t gadr_get_mode();
bool gadr_is_16bit();
bool gadr_is_16bit_16seg();
bool gadr_is_32bit();
bool gadr_is_64bit();
// "16bit", "16bit-16seg", "32bit", "64bit"; "unknown" (with an error) else.
const char* adr_name_from_mode(int32_t mode);
// (2,0) 16bit, (2,2) 16bit-16seg, (4,0) 32bit, (8,0) 64bit; else 32bit with an error.
int32_t gadr_get_mode_for_adr_byte_size(int32_t addressBytes, int32_t segmentBytes);
// Encoding bytes 2, 66, 4, 8 and back; unknown values report an error and
// give 4 or the 32bit mode.
int32_t gadr_encoding_from_mode(int32_t mode);
int32_t gadr_mode_from_encoding(int32_t encoding);

// ---- construction and conversion
void gadr_from_u32(gadr* address, uint32_t n);
void gadr_set_zero(gadr* address);
void gadr_copy(gadr* to, const gadr* from);
// 64bit mode only, when high is 0: high becomes all ones when bit 31 of low is set.
void gadr_sign_extend(gadr* address);

// ---- text forms
// A number (decimal, "0x" hexadecimal, leading-0 octal); "0x" with more than
// eight digits gives a 64-bit value whose last eight digits are low, with an
// optional separator (NUL: '_') between the parts. Returns the position after
// the number; a null text sets the address invalid and returns null.
const char* gadr_parse(gadr* address, const char* text, char separator);
// A hexadecimal address of up to 16 digits (optional blanks, 0x, and '_'
// after the eighth digit), divided by scale in the narrow modes. A scale of 0
// is reported and taken as 1. Returns the position after the address.
const char* gadr_scan(const char* text, uint32_t scale, gadr* address);
// gadr_scan at *cursor; moves the cursor and tells whether it moved.
bool gadr_scan_at(const char** cursor, uint32_t scale, gadr* address);
// The address as text in buffer (at most 19 characters and the NUL). width is
// in bytes: 0 as short as possible, 1 to 4 the low word in 2*width digits, 5
// to 8 high in 2*(width-4) digits then low in 8, else both words in 8 digits.
// separator (NUL: none) goes between high and low.
void gadr_format(const gadr* address, char* buffer, int32_t width, char separator);
// gadr_format without separator into a new 56-byte heap text (caller frees).
char* gadr_format_new(const gadr* address, int32_t width);
// gadr_format into a scratch text valid until eight more scratch buffers are taken.
const char* gadr_format_scratch(const gadr* address, int32_t width, char separator);
// "0x0" for width 0 and the zero address, else gadr_format_scratch.
const char* gadr_format_or_zero(const gadr* address, int32_t width, char separator);
// Fixed-width and short texts by mode, in 32-byte scratch buffers.
const char* gadr_mode_text(const gadr* address);
const char* gadr_short_mode_text(const gadr* address);

// ---- arithmetic (in place: the first argument changes)
void gadr_add(gadr* address, const gadr* other);
void gadr_add_i32(gadr* address, int32_t n);
void gadr_add_u64(gadr* address, uint64_t n);
void gadr_sub(gadr* address, const gadr* other);
void gadr_sub_i32(gadr* address, int32_t n);
void gadr_sub_u64(gadr* address, uint64_t n);
// Add only when *address is valid.
void gadr_add_if_valid(gadr* address, const gadr* other);
void gadr_add_i32_if_valid(gadr* address, int32_t n);
// Return the old value, then add or subtract 1.
gadr gadr_post_increment(gadr* address);
gadr gadr_post_decrement(gadr* address);
void gadr_and(gadr* address, const gadr* other);
void gadr_or(gadr* address, const gadr* other);
void gadr_and_u32(gadr* address, uint32_t n);
void gadr_or_u32(gadr* address, uint32_t n);
// By k; in 64bit mode a shift by the position of k's highest set bit.
void gadr_scale_up(gadr* address, uint32_t k);
void gadr_scale_down(gadr* address, uint32_t k);
void gadr_shift_left(gadr* address, uint32_t bits);
void gadr_shift_right(gadr* address, uint32_t bits);
// Nothing for alignment 0 or an invalid address.
void gadr_align_down(gadr* address, uint32_t alignment);
// A non-power-of-two alignment is warned about and used all the same.
void gadr_align_up(gadr* address, uint32_t alignment);

// ---- arithmetic with a result
gadr gadr_sum(const gadr* a, const gadr* b);
gadr gadr_plus_i32(const gadr* a, int32_t n);
gadr gadr_plus_u64(const gadr* a, uint64_t n);
gadr gadr_difference(const gadr* a, const gadr* b);
gadr gadr_minus_i32(const gadr* a, int32_t n);
gadr gadr_minus_u64(const gadr* a, uint64_t n);
int32_t gadr_distance(const gadr* a, const gadr* b);
int64_t gadr_distance64(const gadr* a, const gadr* b);

gadr operator+(const gadr& a, const gadr& b);
gadr operator-(const gadr& a, const gadr& b);
gadr operator+(const gadr& a, int32_t n);
gadr operator-(const gadr& a, int32_t n);
gadr operator+(const gadr& a, uint32_t n);
gadr operator-(const gadr& a, uint32_t n);
// 64-bit n: the 64-bit value plus or minus n in every mode.
gadr operator+(const gadr& a, int64_t n);
gadr operator-(const gadr& a, int64_t n);
gadr operator+(const gadr& a, uint64_t n);
gadr operator-(const gadr& a, uint64_t n);
gadr operator&(const gadr& a, uint32_t n);
gadr operator>>(const gadr& a, uint32_t bits);
gadr operator<<(const gadr& a, uint32_t bits);

// ---- predicates and comparisons (unsigned)
bool gadr_is_invalid(const gadr* address);
bool gadr_is_valid(const gadr* address);
bool gadr_is_zero(const gadr* address);
bool gadr_is_nonzero(const gadr* address);
bool gadr_is_zero_or_invalid(const gadr* address);
bool gadr_is_valid_nonzero(const gadr* address);
// -1, 0, 1.
int32_t gadr_compare(const gadr* a, const gadr* b);
int32_t gadr_compare_u64(const gadr* a, uint64_t n);
int32_t gadr_compare_u32(const gadr* a, uint32_t n);
bool gadr_equal(const gadr* a, const gadr* b);
bool gadr_not_equal(const gadr* a, const gadr* b);
bool gadr_less(const gadr* a, const gadr* b);
bool gadr_less_equal(const gadr* a, const gadr* b);
bool gadr_less_u32(const gadr* a, uint32_t n);
// n >= a.
bool gadr_u32_at_least(uint32_t n, const gadr* a);
gadr gadr_min(const gadr* a, const gadr* b);
gadr gadr_max(const gadr* a, const gadr* b);
// Which of the two (a on a tie).
const gadr* gadr_smaller(const gadr* a, const gadr* b);
const gadr* gadr_larger(const gadr* a, const gadr* b);
// Serial order, for addresses that may have wrapped.
bool gadr_at_or_before(const gadr* a, const gadr* b);
bool gadr_after(const gadr* a, const gadr* b);

// ---- range tests: -1 below, 0 inside, 1 above [lo, hi); a range that wraps
// past the end of the address space is accepted when it is short enough.
int32_t gadr_range(const gadr* v, const gadr* lo, const gadr* hi);
int32_t gadr_range_u32(const gadr* v, uint32_t lo, uint32_t hi);
int32_t gadr_range_size(const gadr* v, const gadr* base, uint32_t size);
int32_t gadr_range_size64(const gadr* v, const gadr* base, uint64_t size);
int32_t gadr_range_base_size_u32(const gadr* v, uint32_t base, uint32_t size);
bool gadr_inside(const gadr* v, const gadr* lo, const gadr* hi);
bool gadr_below(const gadr* v, const gadr* lo, const gadr* hi);
bool gadr_above(const gadr* v, const gadr* lo, const gadr* hi);

// True when the address fits the mode; otherwise high becomes 0, a warning is
// printed when report is set, and the result is false.
bool gadr_check_format(gadr* address, bool report);
