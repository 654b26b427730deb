// Token character classes, quote choice and name hashes.
#include "shared/gen_token.h"

#include <cctype>

#include "shared/indgen_string.h"

namespace {

// Bytes 0x80 to 0xFF come out negative, so 0xE9 is -23; the word test relies on this.
int8_t low8(int ch) { return static_cast<int8_t>(ch & 0xFF); }

constexpr uint32_t kHashTable[16] = {
    0x96696996, 0x3CC3C33C, 0x5AA5A55A, 0xF00F0FF0, 0x66999966, 0xCC3333CC, 0xAA5555AA, 0x00FFFF00,
    0x69699696, 0xC3C33C3C, 0xA5A55A5A, 0x0F0FF0F0, 0x99999999, 0x33333333, 0x55555555, 0xFFFFFFFF,
};

// Running hash of two sums: s1 adds up the folded values and s2 adds up the s1 values, so the
// order of characters counts. The low four bits of s2 pick the table word for the next character.
struct NameHash {
  uint32_t s1 = 0;
  uint32_t s2 = 0;
  void fold(uint32_t x) {
    s1 += x;
    s2 += s1;
  }
  // The byte is widened as signed on every platform, so 0xE9 enters as 0xFFFFFFE9 whether or not
  // plain char is signed.
  void add(char c) { fold(static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(c))) ^ kHashTable[s2 & 15]); }
  // Same step as add(' ').
  void pad() { fold(kHashTable[s2 & 15] ^ 0x20); }
  int32_t result() const { return static_cast<int32_t>(s2 & 0x7FFFFFFF); }
};

// The group rule of an opening character: the empty pair when its closer
// follows, the group class inside.
int group_class(int8_t previous, int8_t ch, int8_t next, char open, char close, int inside, bool* matched) {
  *matched = true;
  // In "()" both characters yield the empty pair; in "((" both yield the inside class.
  if (ch == open) return next == close ? GEN_TOKEN_EMPTY_PAIR : inside;
  if (previous == open) return ch == close ? GEN_TOKEN_EMPTY_PAIR : inside;
  *matched = false;
  return 0;
}

}  // namespace

int gen_is_word_char(int ch) {
  const int8_t c = low8(ch);
  // The underscore is not a word character here; callers that accept it test for it themselves.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '$' || c < 0;
}

int gen_is_operator_char(int ch) {
  switch (low8(ch)) {
    case '!': case '&': case '*': case '+': case '-': case '/':
    case ':': case '<': case '=': case '>': case '|':
      return GEN_TOKEN_OPERATOR;
    default:
      return 0;
  }
}

int gen_ident_char_class(int ch) {
  const int8_t c = low8(ch);
  if (c == 0) return -1;
  if (gen_is_word_char(c) || c == '_') return 0;
  // Other control characters, a carriage return among them, fall to class 3.
  if (c == '\t' || c == '\n' || c == ' ') return 2;
  return 3;
}

int gen_token_class(int previous_in, int ch_in, int next_in, bool escapes, bool comments) {
  const int8_t previous = low8(previous_in);
  const int8_t ch = low8(ch_in);
  const int8_t next = low8(next_in);
  if (ch == 0) return GEN_TOKEN_END;
  // Escapes come before every other class, so the character after a backslash loses its own
  // meaning.
  if (escapes && (ch == '\\' || previous == '\\')) return GEN_TOKEN_ESCAPED;
  if (gen_is_word_char(ch)) return GEN_TOKEN_WORD;
  if (gen_is_blank_char(ch)) return GEN_TOKEN_BLANK;
  if (ch == '-') return GEN_TOKEN_OPERATOR;
  if (ch == '/') {
    const bool near = previous == '*' || previous == '/' || next == '*' || next == '/';
    return comments && near ? GEN_TOKEN_COMMENT : GEN_TOKEN_OTHER;
  }
  if (ch == '*') {
    return comments && (previous == '/' || next == '/') ? GEN_TOKEN_COMMENT : GEN_TOKEN_OTHER;
  }
  if (ch == '\'') {
    // The apostrophe in "don't" belongs to the word.
    return gen_is_word_char(previous) && gen_is_word_char(next) ? GEN_TOKEN_WORD : GEN_TOKEN_OTHER;
  }
  if (ch == '_') return GEN_TOKEN_WORD;
  if (ch == ';') return GEN_TOKEN_SEMICOLON;
  if (ch == ',') return GEN_TOKEN_COMMA;
  struct Group {
    char open, close;
    int inside;
  };
  static constexpr Group kGroups[] = {
      {'(', ')', GEN_TOKEN_PAREN}, {'{', '}', GEN_TOKEN_BRACE}, {'[', ']', GEN_TOKEN_BRACKET}};
  // A closer is matched only straight after its opener: the ')' of "(a)" ends as GEN_TOKEN_OTHER.
  for (const Group& g : kGroups) {
    bool matched = false;
    const int result = group_class(previous, ch, next, g.open, g.close, g.inside, &matched);
    if (matched) return result;
  }
  return GEN_TOKEN_OTHER;
}

int gen_choose_quote(const char* word) {
  if (word == nullptr) return '"';
  int length = 0;
  while (word[length] != '\0') ++length;
  // A word already in backquotes needs no further quotes.
  if (length > 0 && word[0] == '`' && word[length - 1] == '`') return 0;
  bool doubles = false, singles = false, needs = length == 0;
  for (const char* p = word; *p != '\0'; ++p) {
    // std::isspace is undefined for negative values other than EOF, hence the unsigned byte.
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"') doubles = true;
    if (c == '\'') singles = true;
    if (std::isspace(c) || c == '(' || c == ')' || c == ';') needs = true;
  }
  if (needs) return '"';
  // One kind of quote inside calls for the other kind outside: it's gives '"'. With both kinds or
  // neither the word stays bare.
  if (doubles && !singles) return '\'';
  if (singles && !doubles) return '"';
  return 0;
}

int32_t gen_name_hash(const char* name, int32_t length) {
  NameHash h;
  if (name == nullptr || length <= 0) return 0;
  if (length <= 9) {
    for (int32_t i = 0; i < length; ++i) h.add(name[i]);
    return h.result();
  }
  // Long names are sampled at start, middle and end. For length 10 the positions are 0, 1, 2, 4 to
  // 9, so names differing only at index 3 hash alike.
  const int32_t half = length / 2;
  const int32_t positions[9] = {0, 1, 2, half - 1, half, half + 1, length - 3, length - 2, length - 1};
  for (int32_t at : positions) h.add(name[at]);
  return h.result();
}

// Blanks fill up to nine characters, so "ab" hashes like "ab" followed by seven blanks, and a null
// name like nine blanks. Longer names are hashed in full, without sampling.
int32_t gen_name_hash_padded(const char* name, int32_t length) {
  NameHash h;
  if (name == nullptr || length < 0) length = 0;
  for (int32_t i = 0; i < length; ++i) h.add(name[i]);
  for (int32_t i = length; i < 9; ++i) h.pad();
  return h.result();
}
