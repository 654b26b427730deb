// Variable-width characters of the current locale: the byte length of the
// character at a position, cutting a text at a byte limit without splitting a
// character (gen_mb_cut and its twelve one-result forms), reversing a text by
// characters, and single 16-bit wide-character steps for the formatting
// engine's %ls/%lc. Keeps a cached copy of MB_CUR_MAX that gen_setlocale
// refreshes.
#pragma once

#include <cstddef>
#include <cstdint>

// Result of the integer cutting forms for a null text.
constexpr int32_t GEN_MB_NULL_TEXT = -0x10000000;

int gen_mb_cur_max();
char* gen_setlocale(int category, const char* locale);
int gen_is_high_byte(int byte);
int gen_mbcharlen(const char* position);

// kind 0: start of the last unit (character or terminator) wholly within the
// first limit bytes; kind 1: end of the last whole character within limit;
// kind 2: end of the character covering byte limit. Out pointers may be null.
const char* gen_mb_cut(const char* text, int32_t limit, int kind, int stop_at_invalid,
                       int32_t* out_offset, int32_t* out_count, int32_t* out_length);

const char* gen_mb_last_ptr(const char* text, int32_t limit);
int32_t gen_mb_last_offset(const char* text, int32_t limit);
int32_t gen_mb_last_count(const char* text, int32_t limit);
int32_t gen_mb_last_charlen(const char* text, int32_t limit);
const char* gen_mb_fit_ptr(const char* text, int32_t limit);
int32_t gen_mb_fit_offset(const char* text, int32_t limit);
int32_t gen_mb_fit_count(const char* text, int32_t limit);
int32_t gen_mb_fit_charlen(const char* text, int32_t limit);
const char* gen_mb_cover_ptr(const char* text, int32_t limit);
int32_t gen_mb_cover_offset(const char* text, int32_t limit);
int32_t gen_mb_cover_count(const char* text, int32_t limit);
int32_t gen_mb_cover_charlen(const char* text, int32_t limit);

// 16-bit wide characters (the units of %ls/%lc on every platform).
size_t gen_wcslen16(const char16_t* text);
char* gen_mb_reverse(const char* text);
char16_t* gen_put_wchar(char16_t* destination, char16_t unit);
// Converts the unit at *cursor into buffer (room for MB_CUR_MAX bytes) and
// advances the cursor; 0 at the terminating zero, -1 when it has no form.
int gen_wctomb_step(char* buffer, const char16_t** cursor);
