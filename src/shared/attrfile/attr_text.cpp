/*
 * Scans, copies, decodes and encodes short pieces of attribute-file text. The functions that find
 * an end return the position just past the token, or the start position itself when no token
 * begins there. The copying functions build on them, hand the caller a new text and store that end
 * when endOut is not null. The decoder and the quoting encoder take multibyte characters whole, so
 * a trailing byte that looks like a quote or a backslash is not read as syntax.
 */
#include "shared/attrfile/attr_text.h"

#include <cstring>

#include "shared/gen_mbchar.h"
#include "shared/gen_number.h"
#include "shared/indgen_alloc.h"
#include "shared/indgen_string.h"

namespace {

bool isBlank(int c) { return c == ' ' || c == '\t'; }
bool isLetter(int c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isPathChar(int c) { return is_ident_char(c) || c == '/'; }

}  // namespace

// The result is at least 1, even at the terminator, so callers test for NUL before they step. If
// gen_mbcharlen reports 3 but p[2] is NUL, the result is 2 and the next step lands on the
// terminator.
int mb_char_length(const char* p) {
  int n = gen_mbcharlen(p);
  if (n < 2) return 1;
  // Never step over the terminator of a truncated character.
  for (int i = 1; i < n; ++i) {
    if (p[i] == '\0') return i;
  }
  return n;
}

const char* skip_blanks(const char* text) {
  while (isBlank(static_cast<unsigned char>(*text))) ++text;
  return text;
}

const char* trim_blanks_end(const char* text) {
  const char* end = text + std::strlen(text);
  while (end > text && isBlank(static_cast<unsigned char>(end[-1]))) --end;
  return end;
}

// Blanks before the '#' are cut too: for a "#" b  # note the end is just after b. Without a
// comment the result is the terminator, and trailing blanks stay in the value.
const char* find_comment_start(const char* text) {
  if (text == nullptr) return nullptr;
  bool dq = false;
  bool sq = false;
  const char* p = text;
  for (; *p != '\0'; ++p) {
    char c = *p;
    // An escaped quote must not switch the quote state, so the byte after the backslash is
    // skipped. A backslash that ends the text returns the terminator at once, because skipping
    // would carry p past it.
    if ((dq || sq) && c == '\\') {
      if (p[1] == '\0') return p + 1;
      ++p;
      continue;
    }
    // A quote of the other kind is plain text here: the apostrophe in "it's" opens nothing.
    if (c == '"' && !sq) {
      dq = !dq;
    } else if (c == '\'' && !dq) {
      sq = !sq;
    } else if (c == '#' && !dq && !sq) {
      while (p > text && isBlank(static_cast<unsigned char>(p[-1]))) --p;
      return p;
    }
  }
  return p;
}

bool is_ident_start(int c) { return isLetter(c) || c == '_'; }
bool is_digit_char(int c) { return c >= '0' && c <= '9'; }
bool is_quote_char(int c) { return c == '"'; }
bool is_ident_char(int c) { return is_ident_start(c) || is_digit_char(c); }
bool scanner_is_word_char(int c) { return is_ident_char(c) || c == '"'; }

// The first character may not be a digit: a9 is taken whole, while 9a gives position back and so
// an empty identifier.
const char* ident_end(const char* position) {
  if (!is_ident_start(static_cast<unsigned char>(*position))) return position;
  const char* p = position + 1;
  while (is_ident_char(static_cast<unsigned char>(*p))) ++p;
  return p;
}

// Without an identifier at position the copy is an empty text, not null.
char* copy_ident(const char* position, const char** endOut) {
  const char* end = ident_end(position);
  if (endOut != nullptr) *endOut = end;
  return gen_strndup(position, end - position);
}

// In the quoted form a backslash has no special meaning, so the token ends at the next quote,
// which is included. An unclosed token ends before the newline or the terminator.
const char* path_token_end(const char* position) {
  const char* p = position;
  if (*p == '"') {
    ++p;
    while (*p != '\0' && *p != '\n' && *p != '"') ++p;
    return *p == '"' ? p + 1 : p;
  }
  while (isPathChar(static_cast<unsigned char>(*p))) ++p;
  return p;
}

char* copy_path_token(const char* position, const char** endOut) {
  const char* end = path_token_end(position);
  if (endOut != nullptr) *endOut = end;
  if (*position == '"') {
    // For a lone opening quote, end is position + 1 and end[-1] is that same quote. The length
    // test keeps it from counting as the closing one, which would make the length -1.
    const char* stop = end > position + 1 && end[-1] == '"' ? end - 1 : end;
    return gen_strndup(position + 1, stop - (position + 1));
  }
  return gen_strndup(position, end - position);
}

int escape_letter(int byte) {
  switch (byte & 0xFF) {
    case 7: return 'a';
    case 8: return 'b';
    case 9: return 't';
    case 10: return 'n';
    case 11: return 'v';
    case 12: return 'f';
    case 13: return 'r';
    // These bytes stand for themselves after the backslash, so byte 1 is written as a backslash
    // and the raw byte, not as a digit.
    case 1: case 2: case 3: case '"': case '\'': case '\\': return byte & 0xFF;
    default: return 0;
  }
}

// A backslash hides the byte after it, so \" does not close the text. An unclosed text ends at the
// terminator.
const char* quoted_string_end(const char* position) {
  if (*position != '"') return position;
  const char* p = position + 1;
  while (*p != '\0') {
    if (*p == '\\' && p[1] != '\0') {
      p += 2;
      continue;
    }
    if (*p == '"') return p + 1;
    ++p;
  }
  return p;
}

// Each step writes no more bytes than it reads, which is what permits decoding in place. Decoding
// stops at the first unescaped quote or at the terminator.
void decode_quoted(char* destination, const char* source) {
  const char* in = source + 1;
  char* out = destination;
  for (;;) {
    char c = *in;
    int mb = c != '\0' ? mb_char_length(in) : 1;
    if (mb > 1) {
      // Source and destination may overlap, which memcpy does not allow.
      std::memmove(out, in, static_cast<size_t>(mb));
      out += mb;
      in += mb;
      continue;
    }
    if (c == '\\' && in[1] != '\0') {
      int value;
      // For example, \47 gives the two characters 4 and 7.
      if (in[1] >= '4' && in[1] <= '7') {
        // Only \0 to \3 start an octal escape here; \4 to \7 stand for the digit.
        value = in[1];
        in += 2;
      } else {
        // The call has to move in past the whole escape, since nothing else here does.
        value = gen_decode_escape(&in);
      }
      *out++ = static_cast<char>(value);
      if (value == 0) return;  // a decoded 0 ends the text where it stands
      continue;
    }
    if (c == '"' || c == '\0') {
      *out = '\0';
      return;
    }
    *out++ = c;
    ++in;
  }
}

// Returns null when no quote opens at position; endOut then receives position. For "ab" the quoted
// form has 4 bytes, the block 5, and 3 are written with the terminator.
char* copy_unquoted(const char* position, const char** endOut) {
  const char* end = quoted_string_end(position);
  if (endOut != nullptr) *endOut = end;
  if (*position != '"') return nullptr;
  // The decoded content is never longer than the quoted form less its quote.
  auto* block = static_cast<char*>(gen_calloc_hook(static_cast<uint64_t>(end - position) + 1, 1));
  decode_quoted(block, position);
  return block;
}

char* gen_quote_c_string(const char* text) {
  if (text == nullptr) return nullptr;
  size_t n = std::strlen(text);
  // In the worst case each byte needs a backslash: 2n bytes, two quotes and the terminator. For
  // a"b that reserves 9 bytes, of which 7 are used.
  auto* out = static_cast<char*>(gen_calloc_hook(2 * n + 3, 1));
  char* o = out;
  *o++ = '"';
  for (const char* p = text; *p != '\0';) {
    int mb = mb_char_length(p);
    if (mb > 1) {
      std::memcpy(o, p, static_cast<size_t>(mb));
      o += mb;
      p += mb;
      continue;
    }
    int letter = escape_letter(static_cast<unsigned char>(*p));
    if (letter != 0) {
      *o++ = '\\';
      *o++ = static_cast<char>(letter);
    } else {
      *o++ = *p;
    }
    ++p;
  }
  *o++ = '"';
  *o = '\0';
  return out;
}

// When no number starts at position, the end equals position; parse_sized_number relies on this to
// tell a missing number from 0.
uint64_t parse_number(const char* position, const char** endOut) {
  char* end = nullptr;
  uint64_t v = gen_strtoull(position, &end, 0);
  if (endOut != nullptr) *endOut = end;
  return v;
}

const char* number_end(const char* position) {
  const char* end;
  parse_number(position, &end);
  return end;
}

uint64_t parse_hex_number(const char* position, const char** endOut) {
  char* end = nullptr;
  uint64_t v = gen_strtoull(position, &end, 16);
  if (endOut != nullptr) *endOut = end;
  return v;
}

const char* hex_number_end(const char* position) {
  const char* end;
  parse_hex_number(position, &end);
  return end;
}

// A suffix counts only right after a number and only in upper case: 4K gives 4 << 10, or 4096, and
// the end lies after the K. A K on its own is no number and is not consumed.
uint64_t parse_sized_number(const char* position, const char** endOut) {
  const char* end;
  uint64_t v = parse_number(position, &end);
  if (end != position) {
    int shift = *end == 'K' ? 10 : *end == 'M' ? 20 : *end == 'G' ? 30 : 0;
    if (shift != 0) {
      v <<= shift;
      ++end;
    }
  }
  if (endOut != nullptr) *endOut = end;
  return v;
}

const char* sized_number_end(const char* position) {
  const char* end;
  parse_sized_number(position, &end);
  return end;
}
