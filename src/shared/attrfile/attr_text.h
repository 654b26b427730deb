// Small text routines of the attribute-file language over NUL-terminated
// byte texts: blank skipping and trimming, the comment cut of directive
// values, character classes ("C" locale: only ASCII letters and digits),
// identifiers and path tokens, the C escape table with the decoder and the
// encoder of quoted texts, and base-0 number parsing with the size suffixes
// K, M and G. New texts come from gen_calloc_hook. No state is kept.
#pragma once

#include <cstdint>

// Bytes of the character at p (1 for a single-byte one; never past a NUL).
int mb_char_length(const char* p);

const char* skip_blanks(const char* text);
const char* trim_blanks_end(const char* text);
// Where a directive value ends before a '#' comment outside quotes; null for null.
const char* find_comment_start(const char* text);

bool scanner_is_word_char(int c);
bool is_ident_start(int c);
bool is_digit_char(int c);
bool is_quote_char(int c);
bool is_ident_char(int c);

const char* ident_end(const char* position);
char* copy_ident(const char* position, const char** endOut);
const char* path_token_end(const char* position);
char* copy_path_token(const char* position, const char** endOut);

// The letter written after a backslash for the byte, 0 when it is written unchanged.
int escape_letter(int byte);
const char* quoted_string_end(const char* position);
// Decodes the quoted text at source (its opening quote) into destination,
// which may be the same buffer: the output never overtakes the input.
void decode_quoted(char* destination, const char* source);
char* copy_unquoted(const char* position, const char** endOut);
char* gen_quote_c_string(const char* text);

const char* number_end(const char* position);
uint64_t parse_number(const char* position, const char** endOut);
const char* hex_number_end(const char* position);
uint64_t parse_hex_number(const char* position, const char** endOut);
const char* sized_number_end(const char* position);
uint64_t parse_sized_number(const char* position, const char** endOut);
