// String functions of the base library on NUL-terminated byte strings:
// ASCII character classes, null-tolerant comparisons and searches, in-place
// splitters, a wildcard match, splitting the first word off a command line,
// the parts of a URL, letter-case tests and conversions, newly allocated
// copies and concatenations (through the allocation hooks; the caller frees
// them with gen_free_hook), and unsigned numbers from text.
// Nothing here consults the locale except the isalpha test of the wildcard
// match. Functions ending in _free release their first argument after
// building the result.
#pragma once

#include <cstdint>

// Character classes (ASCII, no locale).
int gen_isspace(int c);          // 9, 10, 12, 13, 32; not 11
int gen_isalnum(int c);
int gen_isupper(int c);
int gen_isblank(int c);          // space or tab
int gen_is_token_break(int c);   // ';', <= 32, > 126
int gen_is_blank_char(int c);    // 2 for tab, LF, space (low 8 bits)
int gen_is_path_separator(int c);  // '/' or '\\' (low 8 bits)

// String tests.
int gen_is_blank_string(const char* s);
int gen_utf8_bom_length(const char* s);
int32_t gen_strlen_int(const char* s);

// Equality: 1 or 0; two nulls are equal, null and non-null are not.
int gen_streq(const char* a, const char* b);
int gen_strequal(const char* a, const char* b);
int gen_strneq(const char* a, const char* b, uint64_t n);
int gen_strnequal(const char* a, const char* b, uint64_t n);

// Three-way comparisons; null reads as empty.
int gen_strcmp(const char* a, const char* b);
int gen_strcasecmp(const char* a, const char* b);
int gen_strncmp(const char* a, const char* b, int32_t n);
int gen_strncasecmp(const char* a, const char* b, int64_t n);

// Prefix and suffix tests: 1 or 0; a null prefix or suffix is always found.
int gen_strprefix(const char* s, const char* prefix);
int gen_strnprefix(const char* s, const char* prefix, int32_t n);
int gen_strcaseprefix(const char* s, const char* prefix);
int gen_strncaseprefix(const char* s, const char* prefix, int32_t n);
int gen_strsuffix(const char* s, const char* suffix);

// Searches: a pointer into the haystack, or null.
const char* gen_strstr(const char* haystack, const char* needle);
const char* gen_strcasestr(const char* haystack, const char* needle);
const char* gen_strrstr(const char* haystack, const char* needle);
const char* gen_strrcasestr(const char* haystack, const char* needle);
inline char* gen_strstr(char* h, const char* n) {
  return const_cast<char*>(gen_strstr(static_cast<const char*>(h), n));
}
inline char* gen_strcasestr(char* h, const char* n) {
  return const_cast<char*>(gen_strcasestr(static_cast<const char*>(h), n));
}
inline char* gen_strrstr(char* h, const char* n) {
  return const_cast<char*>(gen_strrstr(static_cast<const char*>(h), n));
}
inline char* gen_strrcasestr(char* h, const char* n) {
  return const_cast<char*>(gen_strrcasestr(static_cast<const char*>(h), n));
}

// In-place splitters; delims is a set of characters; rest may be null.
char* gen_strtok(char* buf, const char* delims, char** rest);
char* gen_strsep(char* buf, const char* delims, char** rest);

// URLs of the form scheme "://" host [path].
int gen_is_url(const char* name);
const char* gen_url_host(const char* name, uint64_t* length_out);
char* gen_url_host_dup(const char* name);
const char* gen_url_path(const char* name);
char* gen_url_scheme_dup(const char* name);
inline char* gen_url_host(char* name, uint64_t* length_out) {
  return const_cast<char*>(gen_url_host(static_cast<const char*>(name), length_out));
}
inline char* gen_url_path(char* name) {
  return const_cast<char*>(gen_url_path(static_cast<const char*>(name)));
}

// Letter case.
int gen_strcase_class(const char* s);  // 3 none, 0 upper, 1 lower, 2 mixed
char* gen_strlower_dup(const char* s);
char* gen_strupper_dup(const char* s);

// Copies.
char* gen_strdup(const char* s);
char* gen_strndup(const char* s, int64_t n);
char* gen_strdup_free(char* old, const char* s);
char* gen_strndup_free(char* old, const char* s, int32_t n);
void gen_strassign(char** variable, const char* s);
void gen_strnassign(char** variable, const char* s, int32_t n);

// Concatenations (buffers sized exactly).
char* gen_strcat2(const char* a, const char* b);
char* gen_strncat2(const char* a, const char* s, int64_t n);
char* gen_strcat3(const char* a, const char* b, const char* c);
char* gen_strjoin_char(const char* a, char ch, const char* b);
char* gen_strcat4(const char* a, const char* b, const char* c, const char* d);
char* gen_strcat5(const char* a, const char* b, const char* c, const char* d, const char* e);
char* gen_strcat6(const char* a, const char* b, const char* c, const char* d, const char* e,
                  const char* f);
char* gen_strcat7(const char* a, const char* b, const char* c, const char* d, const char* e,
                  const char* f, const char* g);
char* gen_strcat8(const char* a, const char* b, const char* c, const char* d, const char* e,
                  const char* f, const char* g, const char* h);
char* gen_strcat9(const char* a, const char* b, const char* c, const char* d, const char* e,
                  const char* f, const char* g, const char* h, const char* i);
char* gen_strcat_int(const char* a, int32_t n);
char* gen_strjoin_char_long(const char* a, char ch, int32_t n);

char* gen_strcat2_free(char* a, const char* b);
char* gen_strncat2_free(char* a, const char* s, int32_t n);
char* gen_strcat3_free(char* a, const char* b, const char* c);
char* gen_strjoin_char_free(char* a, char ch, const char* b);
char* gen_strcat4_free(char* a, const char* b, const char* c, const char* d);
char* gen_strcat5_free(char* a, const char* b, const char* c, const char* d, const char* e);
char* gen_strcat6_free(char* a, const char* b, const char* c, const char* d, const char* e,
                       const char* f);
char* gen_strcat7_free(char* a, const char* b, const char* c, const char* d, const char* e,
                       const char* f, const char* g);
char* gen_strcat8_free(char* a, const char* b, const char* c, const char* d, const char* e,
                       const char* f, const char* g, const char* h);
char* gen_strcat9_free(char* a, const char* b, const char* c, const char* d, const char* e,
                       const char* f, const char* g, const char* h, const char* i);
char* gen_strcat_int_free(char* a, int32_t n);
char* gen_strjoin_char_long_free(char* a, char ch, int32_t n);

// Numbers from text. The result is 32 bits on every platform: values that do
// not fit saturate at 0xFFFFFFFF; a '-' negates modulo 2^32.
uint32_t gen_strtoul(const char* text, char** end_out, int base);
int32_t gen_strtoul_int(const char* text, char** end_out, int base);

// Words.
int gen_wildcard_match(const char* pattern, const char* text, int32_t length, int case_sensitive);
// Splits the first word off a command line: *word_out receives a new string,
// *rest_out the position after the single space that ended it, or null.
void gen_split_first_word(const char* line, char** word_out, const char** rest_out);
