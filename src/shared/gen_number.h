// Numbers and encodings of the base library: 64-bit integer parsing with
// range reporting, an MSB-first and a reflected cyclic redundancy check (with
// the common CRC-32), hexadecimal encoding of byte blocks, backslash escapes,
// quoting and unquoting of texts, byte-order helpers and a stream copy.
//
// Every new string or block comes from gen_calloc_hook and belongs to the
// caller, who releases it with gen_free_hook.
#pragma once

#include <cstdint>
#include <cstdio>

// Integer parsing. White space is the blank and the characters 8 to 13;
// bases 0 and 2 to 36. Out-of-range values set ERANGE and saturate; a bad
// base sets EINVAL and gives 0 with the end at the start of the text. A null
// text is fatal (status 1).
int64_t gen_strtoll(const char* text, char** end_out, int base);
uint64_t gen_strtoull(const char* text, char** end_out, int base);
int64_t gen_llabs(int64_t value);

// Cyclic redundancy checks. The MSB-first form keeps its state in the
// caller's variable and never inverts it; the reflected form returns the new
// state. gen_crc32 is the common reflected CRC-32 (polynomial 0xEDB88320,
// start value and result inverted); gen_crc32_update carries a state on
// without any inversion.
void gen_crc_msb_update(const void* data, uint64_t length, uint32_t* state, uint32_t polynomial);
void gen_crc_msb_update_1021(const void* data, uint64_t length, uint32_t* state);
uint32_t gen_crc_lsb_update(const void* data, uint64_t length, uint32_t state, uint32_t polynomial);
uint32_t gen_crc32(const void* data, uint64_t length);
uint32_t gen_crc32_update(const void* data, uint64_t length, uint32_t state);

// Hexadecimal blocks: two lower-case digits per byte, low nibble first.
char* gen_hex_encode(const void* data, uint64_t length);
int gen_hex_value(int c);  // 0 to 15, or -1
// New block of *count_out bytes (count_out may be null); null when a pair
// holds a non-digit or when there is no pair.
unsigned char* gen_hex_decode(const char* text, int64_t* count_out);

// Escapes and quoting.
// Decodes one character or escape at *cursor and moves the cursor past it.
int gen_decode_escape(const char** cursor);
char* gen_quote_double(const char* text);
char* gen_quote_single(const char* text);
char* gen_escape_string(const char* text);
char* gen_unquote_double(const char* text);
char* gen_unquote_single(const char* text);
char* gen_unescape_string(const char* text);
char* gen_unquote(const char* text);
bool gen_needs_quotes(const char* text);
char* gen_quote_if_needed(const char* text, bool use_double_quotes);
char* gen_strip_quotes(const char* text);

// Byte order.
int gen_put_uint32(uint32_t value, void* destination, bool big_endian);
int gen_get_uint32(const void* source, uint32_t* value_out, bool big_endian);
int gen_switch_endian(void* buffer, uint64_t length, uint64_t unit_size);
uint16_t gen_bswap16(uint16_t value);
uint32_t gen_bswap32(uint32_t value);
uint64_t gen_bswap64(uint64_t value);

// Copies count bytes (a negative count: until the input ends); 0, -1 on a
// short read, -2 on a short write.
int gen_copy_stream(FILE* input, FILE* output, int64_t count);
