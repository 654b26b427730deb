// The module's own printf engine and its front ends.
//
// Every character of a formatted text goes to a callback, so one engine
// measures (null callback), fills bounded buffers, writes to streams and grows
// heap strings. The dialect: `l` alone is 32 bits, "ll", "L", "j", "z", "t",
// "I" and "I64" are 64 bits; %ls/%lc take 16-bit units (char16_t); %p prints
// bare hexadecimal digits; a precision of GEN_FORMAT_NO_PRECISION means none;
// an unrecognised conversion letter prints itself; a null %s prints "(null)".
// The checked mode refuses %n and null strings. Floating conversions live in
// gen_float.h.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>

// Precision value that stands for "none given".
constexpr int32_t GEN_FORMAT_NO_PRECISION = -32000;

// Error codes of the checked mode.
constexpr int GEN_FORMAT_ERR_N_CONVERSION = 1;
constexpr int GEN_FORMAT_ERR_NULL_STRING = 2;
constexpr int GEN_FORMAT_ERR_FIELD_FAILED = 3;

// Called once per output byte, in order; the byte is a signed char widened to int.
using gen_format_callback = void (*)(int ch, void* user_data);
// Called by gen_vsnprintf_checked with an error code of the checked mode; its
// result is returned in place of the count.
using gen_format_error_handler = int (*)(int code);

// One conversion, reset at every '%'.
struct gen_format_record {
  int32_t width;           // minimum field width, 0 when none
  int32_t precision;       // GEN_FORMAT_NO_PRECISION when none
  void* user_data;
  gen_format_callback callback;  // null: measure only
  int32_t inserted_zeros;  // '0's before the exponent marker (hexadecimal floats)
  char zero_flag;
  char left_flag;
  char sign_char;          // '+', ' ' or 0
  char alternate_flag;
  char string_marker;
  char single_char_marker;
  char long_marker;
  char int64_marker;
  char long_double_marker;
  char short_marker;
  char char_marker;
  char conversion;
};

// The engine. args is a cursor: the engine consumes arguments from it. A null
// error_out selects the normal mode; otherwise the checked mode stops with -1
// and stores an error code there. Returns the count of characters produced
// (emitted, or counted with a null callback), negative when a field failed.
int gen_format_engine(void* user_data, gen_format_callback callback, const char* format,
                      va_list* args, int* error_out);
// The engine in normal mode over a copy of args.
int gen_vformat(void* user_data, gen_format_callback callback, const char* format, va_list args);

// Outputs one conversion's text through the record's callback with sign,
// radix prefix, zeros and fill applied (numeric, string or single-character
// field as the record's markers say); returns the field width.
int64_t gen_format_output_field(gen_format_record* record, const char* text, int64_t text_length);

// Bounded formatting. Stores at most size - 1 characters and a NUL (nothing
// when size is 0) and returns the length of the whole text. With a handler the
// engine runs checked and an error returns the handler's result.
int gen_vsnprintf_checked(char* buffer, size_t size, const char* format, va_list args,
                          gen_format_error_handler handler);
int gen_vsnprintf(char* buffer, size_t size, const char* format, va_list args);
int gen_snprintf(char* buffer, size_t size, const char* format, ...);

// Formats to a stream with fputc; returns the characters the stream accepted,
// -1 when the stream or the format is null.
int gen_vfprintf(FILE* stream, const char* format, va_list args);
int gen_fprintf(FILE* stream, const char* format, ...);

// A new string from gen_calloc_hook (release with gen_free_hook); null after an
// error message when the format is null.
char* gen_asprintf(const char* format, ...);
char* gen_vasprintf(const char* format, va_list args);
// Two passes: measure, allocate exactly length + 1, format.
char* gen_vasprintf_exact(const char* format, va_list args);
char* gen_asprintf_exact(const char* format, ...);
