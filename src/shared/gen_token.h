// Byte-level helpers for scanning source-like text: the class of a character
// seen with its two neighbours (words, blanks, separators, bracket groups,
// comments, escapes, operators), identifier-character classes, the choice of
// quote character a word needs when written out, and two 31-bit hashes of
// short names. Characters count by their low 8 bits read as signed.
#pragma once

#include <cstdint>

// Neighbour classes of gen_token_class.
enum GenTokenClass : int {
  GEN_TOKEN_END = 0,
  GEN_TOKEN_WORD = 1,
  GEN_TOKEN_BLANK = 2,
  GEN_TOKEN_SEMICOLON = 3,
  GEN_TOKEN_COMMA = 4,
  GEN_TOKEN_PAREN = 5,
  GEN_TOKEN_BRACE = 6,
  GEN_TOKEN_BRACKET = 7,
  GEN_TOKEN_ESCAPED = 8,
  GEN_TOKEN_OPERATOR = 9,
  GEN_TOKEN_COMMENT = 10,
  GEN_TOKEN_EMPTY_PAIR = 12,
  GEN_TOKEN_OTHER = 13,
};

int gen_is_word_char(int ch);      // 1 or 0
int gen_is_operator_char(int ch);  // 9 or 0
int gen_ident_char_class(int ch);  // 0 identifier, -1 NUL, 2 blank, 3 other
int gen_token_class(int previous, int ch, int next, bool escapes, bool comments);
// '"', '\'' or 0 for a word written out as it stands.
int gen_choose_quote(const char* word);
// Hashes in 0 to 0x7FFFFFFF; the padded form hashes a short name as nine characters.
int32_t gen_name_hash(const char* name, int32_t length);
int32_t gen_name_hash_padded(const char* name, int32_t length);
