// Message output with severities: every diagnostic of the module goes through
// gen_message_sink, whose default writes the program name, the severity prefix
// and the text to standard error and copies the line into the binary log.
//
// Codes: 0 none, 1 disaster, 2 fatal, 3 error, 4 warning, 5 info, 6 plain;
// a code above 100 is the code minus 100 with the system error text appended.
// The handler itself never exits; see indgen_alloc.h for the exiting forms.
#pragma once

#include <cstdarg>
#include <cstdint>

using gen_message_fn = void (*)(int code, const char* format, va_list args);
using gen_print_fn = void (*)(const char* format, va_list args);

extern gen_message_fn gen_message_sink;
extern gen_message_fn gen_assert_sink;
extern gen_print_fn gen_print_sink;

// Counters raised by the default handler for every message of a known code,
// and the total of codes 0 to 3.
struct gen_error_counts {
  uint32_t by_code[7];
  uint32_t total;
};
extern gen_error_counts gen_error_count;

void genout_default_handler(int code, const char* format, va_list args);
void gen_default_print(const char* format, va_list args);

void gen_warning(const char* format, ...);  // code 4
void gen_info(const char* format, ...);     // code 5
void gen_message(const char* format, ...);  // code 6
void gen_error(const char* format, ...);    // code 3
void gen_perror(const char* format, ...);   // code 103: error with the system text
void gen_print(const char* format, ...);
