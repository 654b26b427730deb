// Floating-point conversions of the formatting engine (a, A, e, E, f, F, g, G).
//
// A double is formatted without the runtime's conversion routines: a small
// digit generator that scales by powers of ten and keeps at most 17
// significant digits, fixed and exponential layouts with their own rounding on
// the digit string, a hexadecimal layout read from the bits, and the texts of
// infinities and NaNs. The decimal point is the current locale's.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "shared/gen_format.h"

// Takes the next argument as a double and formats it.
int64_t gen_format_float_arg(gen_format_record* record, va_list* args);
// Dispatcher; returns the field width output (or counted).
int64_t gen_format_float(gen_format_record* record, double value);
// Writes the sign and "inf"/"nan" (upper case for upper-case conversions) and
// returns 1 for a non-finite value; else writes only the sign and returns 0.
int gen_format_nonfinite(char* buffer, const gen_format_record* record, double value);
// a and A; buffer holds the sign character on entry.
int64_t gen_format_hexfloat(char* buffer, gen_format_record* record, double value);
// e, E, f, F and both layouts of g, G ('H' selects fixed with trailing-zero
// removal); buffer holds the sign character on entry. Emits the field itself.
int64_t gen_format_decimal_float(char* buffer, gen_format_record* record, double value);
// Digit generator: at most 17 significant digits (and one guard digit during
// rounding) into buffer, which needs 19 bytes; digits is the number of
// significant digits, or of fraction digits when fixed is set. Returns the
// position of the decimal point relative to the first digit.
int gen_dtoa_digits(char* buffer, double value, int digits, int fixed);
// Emits n characters: those of text up to its NUL, then '0' for the rest.
void gen_format_emit_digits(const char* text, int64_t n, void* user_data, gen_format_callback callback);
