// String functions of the base library (see indgen_string.h).
#include "shared/indgen_string.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "shared/genout.h"
#include "shared/indgen_alloc.h"

namespace {

// Null arguments that read as empty read this string.
const char k_empty[] = "";

inline const char* or_empty(const char* s) { return s != nullptr ? s : k_empty; }

inline bool is_empty(const char* s) { return s == nullptr || *s == '\0'; }

// Characters compared by our own loops are signed 8-bit values, so bytes
// 0x80..0xFF order before ASCII.
inline int signed_at(const char* s, uint64_t i) { return static_cast<signed char>(s[i]); }

// Only the 26 ASCII letters fold ('A' 65 becomes 'a' 97). Other values, including the negative
// ones from signed_at, pass through unchanged.
inline int fold(int c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

// Adds one byte for the terminator. The builders here copy only text bytes and never write that
// terminator, so they depend on the allocation being zero-filled.
char* alloc_text(uint64_t length) {
  return static_cast<char*>(gen_calloc_hook(1, length + 1));
}

void release(char* s) {
  if (s != nullptr) gen_free_hook(s);
}

// Copies the parts (null reads as empty) into one exactly sized new string.
char* concat(const char* const* parts, int count) {
  // The first pass measures and the second copies, so both must treat null parts alike. With no
  // text in any part the result is still a new empty string, not null.
  uint64_t total = 0;
  for (int k = 0; k < count; ++k) total += std::strlen(or_empty(parts[k]));
  char* out = alloc_text(total);
  char* p = out;
  for (int k = 0; k < count; ++k) {
    const size_t len = std::strlen(or_empty(parts[k]));
    std::memcpy(p, or_empty(parts[k]), len);
    p += len;
  }
  return out;
}

// Decimal text of a 32-bit value; buffer of at least 12 bytes.
const char* decimal(char* buffer, int32_t value) {
  char digits[12];
  int n = 0;
  // Negating in unsigned arithmetic keeps INT32_MIN defined: 0 - 0x80000000 is 0x80000000, which
  // prints as 2147483648. With the sign and terminator that is the 12 bytes the buffer must hold.
  uint32_t magnitude = value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
  // The body runs at least once so that 0 yields "0". Digits come out lowest first and are
  // reversed when copied to the buffer.
  do {
    digits[n++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  char* p = buffer;
  if (value < 0) *p++ = '-';
  while (n > 0) *p++ = digits[--n];
  *p = '\0';
  return buffer;
}

// Three-way walk shared by gen_strcasecmp, gen_strncmp and gen_strncasecmp;
// limit < 0 means unbounded.
int compare_walk(const char* a, const char* b, int64_t limit, bool fold_case) {
  // A limit of 0 would still compare one character, so callers return early for n <= 0 and pass -1
  // for no limit.
  for (uint64_t i = 0;; ++i) {
    int ca = signed_at(a, i);
    int cb = signed_at(b, i);
    if (fold_case) {
      ca = fold(ca);
      cb = fold(cb);
    }
    if (ca != cb) {
      // The end of a string is tested before the values are compared, because a signed high byte
      // is below the terminator's 0. For "a" against "a\xE9" the values are 0 and -23, yet the
      // shorter string must order first.
      if (a[i] == '\0') return -1;
      if (b[i] == '\0') return 1;
      return ca < cb ? -1 : 1;
    }
    if (ca == 0) return 0;
    // The test comes after position i has been compared: with limit 3 the walk stops at i == 2,
    // and nothing beyond the third character is read.
    if (limit >= 0 && i + 1 >= static_cast<uint64_t>(limit)) return 0;
  }
}

// Stops at the first difference or at a shared terminator, so n may exceed both lengths. Callers
// pass UINT64_MAX to compare whole strings. With n == 0 nothing is read and the result is true.
bool equal_n(const char* a, const char* b, uint64_t n, bool fold_case) {
  for (uint64_t i = 0; i < n; ++i) {
    int ca = static_cast<unsigned char>(a[i]);
    int cb = static_cast<unsigned char>(b[i]);
    if (fold_case) {
      ca = fold(ca);
      cb = fold(cb);
    }
    if (ca != cb) return false;
    if (ca == 0) return true;
  }
  return true;
}

// Whether the needle (of length nlen) stands at position p.
inline bool matches_at(const char* p, const char* needle, size_t nlen, bool fold_case) {
  return equal_n(p, needle, nlen, fold_case);
}

const char* search_forward(const char* haystack, const char* needle, bool fold_case) {
  const size_t hlen = std::strlen(haystack);
  const size_t nlen = std::strlen(needle);
  // Testing i <= hlen first keeps hlen - i from wrapping. For lengths 5 and 2 the last start tried
  // is 3; a needle longer than the haystack fails at once.
  for (size_t i = 0; i <= hlen && hlen - i >= nlen; ++i) {
    if (matches_at(haystack + i, needle, nlen, fold_case)) return haystack + i;
  }
  return nullptr;
}

const char* search_backward(const char* haystack, const char* needle, bool fold_case) {
  const size_t hlen = std::strlen(haystack);
  const size_t nlen = std::strlen(needle);
  // An empty needle is found at the far end, so the result points at the haystack's terminator.
  if (nlen == 0) return haystack + hlen;
  // Needed before the loop, whose unsigned start value would wrap if the needle were longer.
  if (nlen > hlen) return nullptr;
  // The condition tests i and then decrements it, so position 0 is tried without an unsigned index
  // going below zero. Lengths 5 and 2 start i at 4 and try 3, 2, 1, 0.
  for (size_t i = hlen - nlen + 1; i-- > 0;) {
    if (matches_at(haystack + i, needle, nlen, fold_case)) return haystack + i;
  }
  return nullptr;
}

bool prefix_n(const char* s, const char* prefix, uint64_t n, bool fold_case) {
  const size_t plen = std::strlen(prefix);
  // Capping n leaves the prefix's terminator out of the comparison; otherwise "ab" would fail
  // against "abc" at the third position. A string shorter than the prefix fails at its own
  // terminator, before anything past it is read.
  if (n > plen) n = plen;
  return equal_n(s, prefix, n, fold_case);
}

}  // namespace

// ---- character classes ----

int gen_isspace(int c) { return (c == 9 || c == 10 || c == 12 || c == 13 || c == 32) ? 1 : 0; }

int gen_isalnum(int c) {
  return ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) ? 1 : 0;
}

int gen_isupper(int c) { return (c >= 'A' && c <= 'Z') ? 1 : 0; }

int gen_isblank(int c) { return (c == ' ' || c == '\t') ? 1 : 0; }

// The test c <= 32 also takes in 0 and negative values, so the end of a string and high bytes
// passed as signed char both count as breaks.
int gen_is_token_break(int c) { return (c == ';' || c <= 32 || c > 126) ? 1 : 0; }

int gen_is_blank_char(int c) {
  // Masking makes a sign-extended char and its unsigned value give the same answer; higher bits
  // are ignored, so 0x120 counts as a space.
  const int low = c & 0xFF;
  return (low == '\t' || low == '\n' || low == ' ') ? 2 : 0;
}

int gen_is_path_separator(int c) {
  const int low = c & 0xFF;
  return (low == '/' || low == '\\') ? 1 : 0;
}

// ---- string tests ----

int gen_is_blank_string(const char* s) {
  // Null is not blank, while an empty string is, since the loop then finds nothing to reject. Line
  // ends are not blank here either.
  if (s == nullptr) return 0;
  for (; *s != '\0'; ++s) {
    if (*s != ' ' && *s != '\t') return 0;
  }
  return 1;
}

int gen_utf8_bom_length(const char* s) {
  if (s == nullptr) return 0;
  const auto* u = reinterpret_cast<const unsigned char*>(s);
  // The tests run in order and stop at the first mismatch, so a string shorter than three bytes is
  // not read past its terminator.
  return (u[0] == 0xEF && u[1] == 0xBB && u[2] == 0xBF) ? 3 : 0;
}

int32_t gen_strlen_int(const char* s) {
  const size_t len = std::strlen(or_empty(s));
  // A longer string is reported before the cast, which keeps only the low 32 bits of the length.
  if (len > static_cast<size_t>(INT32_MAX)) gen_error("result of strlen() call truncated");
  return static_cast<int32_t>(static_cast<uint32_t>(len));
}

// ---- equality ----

int gen_streq(const char* a, const char* b) {
  if (a == nullptr || b == nullptr) return a == b ? 1 : 0;
  return std::strcmp(a, b) == 0 ? 1 : 0;
}

int gen_strequal(const char* a, const char* b) {
  if (a == nullptr || b == nullptr) return a == b ? 1 : 0;
  // The bound is never the limit in practice: the walk ends at a difference or at the common
  // terminator.
  return equal_n(a, b, UINT64_MAX, true) ? 1 : 0;
}

int gen_strneq(const char* a, const char* b, uint64_t n) {
  // Comes before the null test, so with n == 0 even null and non-null are equal. gen_strnequal
  // keeps the same order.
  if (n == 0) return 1;
  if (a == nullptr || b == nullptr) return a == b ? 1 : 0;
  return equal_n(a, b, n, false) ? 1 : 0;
}

int gen_strnequal(const char* a, const char* b, uint64_t n) {
  if (n == 0) return 1;
  if (a == nullptr || b == nullptr) return a == b ? 1 : 0;
  return equal_n(a, b, n, true) ? 1 : 0;
}

// ---- three-way comparison ----

int gen_strcmp(const char* a, const char* b) { return std::strcmp(or_empty(a), or_empty(b)); }

int gen_strcasecmp(const char* a, const char* b) {
  return compare_walk(or_empty(a), or_empty(b), -1, true);
}

int gen_strncmp(const char* a, const char* b, int32_t n) {
  if (n <= 0) return 0;
  return compare_walk(or_empty(a), or_empty(b), n, false);
}

int gen_strncasecmp(const char* a, const char* b, int64_t n) {
  // Returning here keeps a negative n from reaching compare_walk, where it would mean no limit.
  if (n <= 0) return 0;
  return compare_walk(or_empty(a), or_empty(b), n, true);
}

// ---- prefix and suffix ----

int gen_strprefix(const char* s, const char* prefix) {
  if (prefix == nullptr) return 1;
  if (s == nullptr) return 0;
  return prefix_n(s, prefix, UINT64_MAX, false) ? 1 : 0;
}

int gen_strnprefix(const char* s, const char* prefix, int32_t n) {
  // A count of zero or less asks for no characters, so it succeeds even when s is null. The test
  // also makes the later cast to unsigned valid.
  if (prefix == nullptr || n <= 0) return 1;
  if (s == nullptr) return 0;
  return prefix_n(s, prefix, static_cast<uint64_t>(n), false) ? 1 : 0;
}

int gen_strcaseprefix(const char* s, const char* prefix) {
  if (prefix == nullptr) return 1;
  if (s == nullptr) return 0;
  return prefix_n(s, prefix, UINT64_MAX, true) ? 1 : 0;
}

int gen_strncaseprefix(const char* s, const char* prefix, int32_t n) {
  if (prefix == nullptr || n <= 0) return 1;
  if (s == nullptr) return 0;
  return prefix_n(s, prefix, static_cast<uint64_t>(n), true) ? 1 : 0;
}

int gen_strsuffix(const char* s, const char* suffix) {
  if (suffix == nullptr) return 1;
  if (s == nullptr) return 0;
  const size_t slen = std::strlen(s);
  const size_t xlen = std::strlen(suffix);
  // Without this test slen - xlen would wrap and the comparison would start outside s.
  if (slen < xlen) return 0;
  return std::memcmp(s + slen - xlen, suffix, xlen) == 0 ? 1 : 0;
}

// ---- searches ----

const char* gen_strstr(const char* haystack, const char* needle) {
  // An empty needle is not found, unlike with the C library's strstr. The four searches differ on
  // this: gen_strcasestr finds it at the start of a non-empty haystack, and the two backward
  // searches find it at the end.
  if (haystack == nullptr || is_empty(needle)) return nullptr;
  return search_forward(haystack, needle, false);
}

const char* gen_strcasestr(const char* haystack, const char* needle) {
  if (haystack == nullptr || needle == nullptr) return nullptr;
  if (*needle == '\0') return *haystack != '\0' ? haystack : nullptr;
  return search_forward(haystack, needle, true);
}

const char* gen_strrstr(const char* haystack, const char* needle) {
  if (haystack == nullptr || needle == nullptr) return nullptr;
  return search_backward(haystack, needle, false);
}

const char* gen_strrcasestr(const char* haystack, const char* needle) {
  if (haystack == nullptr || needle == nullptr) return nullptr;
  return search_backward(haystack, needle, true);
}

// ---- splitters ----

char* gen_strtok(char* buf, const char* delims, char** rest) {
  // A null buffer returns without touching *rest, so a caller looping on rest must stop on the
  // returned null.
  if (buf == nullptr) return nullptr;
  const char* set = or_empty(delims);
  // Leading delimiters are skipped, so runs of them yield no empty tokens. With ";" as the set,
  // ";;a;b" gives "a" and leaves rest at "b".
  char* token = buf + std::strspn(buf, set);
  char* end = token + std::strcspn(token, set);
  char* next = nullptr;
  // The delimiter is overwritten, so buf must be writable. A delimiter that is the last character
  // leaves rest at an empty string, not null; rest is null only when the token ran to the
  // terminator.
  if (*end != '\0') {
    *end = '\0';
    next = end + 1;
  }
  if (rest != nullptr) *rest = next;
  // Only delimiters, or nothing, remained. In that case end is at the terminator, so rest was set
  // to null as well.
  return token == end ? nullptr : token;
}

char* gen_strsep(char* buf, const char* delims, char** rest) {
  // An empty buffer ends the sequence, as null does, and *rest keeps its old value.
  if (is_empty(buf)) return nullptr;
  // An empty set yields null rather than the whole buffer, which differs from gen_strtok.
  if (is_empty(delims)) {
    if (rest != nullptr) *rest = nullptr;
    return nullptr;
  }
  // Leading delimiters are not skipped, so empty fields survive: ";a" split on ";" returns "" with
  // rest at "a".
  char* end = buf + std::strcspn(buf, delims);
  char* next = nullptr;
  if (*end != '\0') {
    *end = '\0';
    next = end + 1;
  }
  if (rest != nullptr) *rest = next;
  return buf;
}

// ---- URLs ----

int gen_is_url(const char* name) {
  if (name == nullptr) return 0;
  const char* marker = std::strstr(name, "://");
  if (marker == nullptr) return 0;
  return (std::strchr(name, ':') == marker && std::strchr(name, '/') == marker + 1) ? 1 : 0;
}

const char* gen_url_host(const char* name, uint64_t* length_out) {
  if (name == nullptr) return nullptr;
  // Looks only for the marker, without the position checks of gen_is_url, so it can succeed on
  // names which that function rejects. *length_out is written only on success.
  const char* marker = std::strstr(name, "://");
  if (marker == nullptr) return nullptr;
  const char* host = marker + 3;
  if (length_out != nullptr) *length_out = std::strcspn(host, "/");
  return host;
}

char* gen_url_host_dup(const char* name) {
  uint64_t length = 0;
  const char* host = gen_url_host(name, &length);
  return host != nullptr ? gen_strndup(host, static_cast<int64_t>(length)) : nullptr;
}

const char* gen_url_path(const char* name) {
  uint64_t length = 0;
  const char* host = gen_url_host(name, &length);
  // The path keeps its leading slash. For a URL without one the result points at the terminator,
  // an empty string; null means that there was no "://".
  return host != nullptr ? host + length : nullptr;
}

char* gen_url_scheme_dup(const char* name) {
  if (name == nullptr) return nullptr;
  const char* marker = std::strstr(name, "://");
  return marker != nullptr ? gen_strndup(name, marker - name) : nullptr;
}

// ---- letter case ----

int gen_strcase_class(const char* s) {
  if (s == nullptr) return 3;
  bool upper = false;
  bool lower = false;
  for (; *s != '\0'; ++s) {
    if (*s >= 'A' && *s <= 'Z') upper = true;
    if (*s >= 'a' && *s <= 'z') lower = true;
    // Once both cases have been seen no later character can change the answer.
    if (upper && lower) return 2;
  }
  if (upper) return 0;
  if (lower) return 1;
  return 3;
}

char* gen_strlower_dup(const char* s) {
  // The copy is changed in place, so s stays untouched; a null s gives null.
  char* out = gen_strdup(s);
  if (out != nullptr) {
    for (char* p = out; *p != '\0'; ++p) {
      if (*p >= 'A' && *p <= 'Z') *p = static_cast<char>(*p + 32);
    }
  }
  return out;
}

char* gen_strupper_dup(const char* s) {
  char* out = gen_strdup(s);
  if (out != nullptr) {
    for (char* p = out; *p != '\0'; ++p) {
      if (*p >= 'a' && *p <= 'z') *p = static_cast<char>(*p - 32);
    }
  }
  return out;
}

// ---- copies ----

char* gen_strdup(const char* s) {
  if (s == nullptr) return nullptr;
  const size_t len = std::strlen(s);
  char* out = alloc_text(len);
  std::memcpy(out, s, len);
  return out;
}

char* gen_strndup(const char* s, int64_t n) {
  if (s == nullptr || n < 0) return nullptr;
  // Reserves n + 1 bytes even when s is shorter, so a large n costs memory. strnlen stops at n or
  // the terminator, so s need not be terminated within the first n bytes.
  char* out = alloc_text(static_cast<uint64_t>(n));
  std::memcpy(out, s, strnlen(s, static_cast<size_t>(n)));
  return out;
}

char* gen_strdup_free(char* old, const char* s) {
  // The copy is made before the release because s may point into old.
  char* out = gen_strdup(s);
  release(old);
  return out;
}

char* gen_strndup_free(char* old, const char* s, int32_t n) {
  char* out = gen_strndup(s, n);
  release(old);
  return out;
}

void gen_strassign(char** variable, const char* s) {
  // Assigning a variable its own pointer changes nothing, so the copy is skipped; this also covers
  // null assigned to null.
  if (variable == nullptr || *variable == s) return;
  char* old = *variable;
  *variable = gen_strdup(s);
  release(old);
}

void gen_strnassign(char** variable, const char* s, int32_t n) {
  if (variable == nullptr) return;
  char* old = *variable;
  *variable = gen_strndup(s, n);
  release(old);
}

// ---- concatenations ----

char* gen_strcat2(const char* a, const char* b) {
  // When a is null or empty the result is a copy of b alone, so a null b then gives null, even if
  // a was "".
  if (is_empty(a)) return gen_strdup(b);
  if (is_empty(b)) return gen_strdup(a);
  const char* parts[] = {a, b};
  return concat(parts, 2);
}

char* gen_strncat2(const char* a, const char* s, int64_t n) {
  // Here n is passed on as it is, so a negative n gives null, whereas with a non-empty a it yields
  // a copy of a.
  if (is_empty(a)) return gen_strndup(s, n);
  if (s == nullptr || n <= 0) return gen_strdup(a);
  const size_t alen = std::strlen(a);
  // Measuring with strnlen sizes the buffer for what is really copied, not for n.
  const size_t slen = strnlen(s, static_cast<size_t>(n));
  char* out = alloc_text(alen + slen);
  std::memcpy(out, a, alen);
  std::memcpy(out + alen, s, slen);
  return out;
}

char* gen_strcat3(const char* a, const char* b, const char* c) {
  // With a null among the parts, the non-null ones, at most two, go in order to gen_strcat2 and
  // its null rules apply. Three nulls therefore give null, while three empty strings give a new
  // empty string.
  if (a != nullptr && b != nullptr && c != nullptr) {
    const char* parts[] = {a, b, c};
    return concat(parts, 3);
  }
  const char* left[2] = {nullptr, nullptr};
  int kept = 0;
  const char* all[] = {a, b, c};
  for (const char* part : all) {
    if (part != nullptr && kept < 2) left[kept++] = part;
  }
  return gen_strcat2(left[0], left[1]);
}

char* gen_strjoin_char(const char* a, char ch, const char* b) {
  // The separator appears only between two non-null parts. An empty but non-null part still gets
  // it: "" and "b" joined with '.' give ".b".
  if (a == nullptr) return gen_strdup(b);
  if (ch == '\0') return gen_strcat2(a, b);
  if (b == nullptr) return gen_strdup(a);
  const char sep[2] = {ch, '\0'};
  const char* parts[] = {a, sep, b};
  return concat(parts, 3);
}

// From four parts up, nulls simply read as empty, so all nulls give a new empty string, not the
// null that gen_strcat3 returns.
char* gen_strcat4(const char* a, const char* b, const char* c, const char* d) {
  const char* parts[] = {a, b, c, d};
  return concat(parts, 4);
}

char* gen_strcat5(const char* a, const char* b, const char* c, const char* d, const char* e) {
  const char* parts[] = {a, b, c, d, e};
  return concat(parts, 5);
}

char* gen_strcat6(const char* a, const char* b, const char* c, const char* d, const char* e,
                  const char* f) {
  const char* parts[] = {a, b, c, d, e, f};
  return concat(parts, 6);
}

char* gen_strcat7(const char* a, const char* b, const char* c, const char* d, const char* e,
                  const char* f, const char* g) {
  const char* parts[] = {a, b, c, d, e, f, g};
  return concat(parts, 7);
}

char* gen_strcat8(const char* a, const char* b, const char* c, const char* d, const char* e,
                  const char* f, const char* g, const char* h) {
  const char* parts[] = {a, b, c, d, e, f, g, h};
  return concat(parts, 8);
}

char* gen_strcat9(const char* a, const char* b, const char* c, const char* d, const char* e,
                  const char* f, const char* g, const char* h, const char* i) {
  const char* parts[] = {a, b, c, d, e, f, g, h, i};
  return concat(parts, 9);
}

char* gen_strcat_int(const char* a, int32_t n) {
  char text[12];
  // The digits live on the stack; returning them is possible because gen_strcat2 copies them. A
  // null or empty a gives the number alone.
  return gen_strcat2(a, decimal(text, n));
}

char* gen_strjoin_char_long(const char* a, char ch, int32_t n) {
  char text[12];
  // A null a gives the number without the separator.
  return gen_strjoin_char(a, ch, decimal(text, n));
}

// The _free twins: build first (the parts may point into a), then release a.
namespace {
// Arguments are evaluated before the call, so result is already built when a is released. Writing
// the release ahead of the building call would lose that order.
char* then_release(char* a, char* result) {
  release(a);
  return result;
}
}  // namespace

char* gen_strcat2_free(char* a, const char* b) { return then_release(a, gen_strcat2(a, b)); }

char* gen_strncat2_free(char* a, const char* s, int32_t n) {
  return then_release(a, gen_strncat2(a, s, n));
}

char* gen_strcat3_free(char* a, const char* b, const char* c) {
  return then_release(a, gen_strcat3(a, b, c));
}

char* gen_strjoin_char_free(char* a, char ch, const char* b) {
  return then_release(a, gen_strjoin_char(a, ch, b));
}

char* gen_strcat4_free(char* a, const char* b, const char* c, const char* d) {
  return then_release(a, gen_strcat4(a, b, c, d));
}

char* gen_strcat5_free(char* a, const char* b, const char* c, const char* d, const char* e) {
  return then_release(a, gen_strcat5(a, b, c, d, e));
}

char* gen_strcat6_free(char* a, const char* b, const char* c, const char* d, const char* e,
                       const char* f) {
  return then_release(a, gen_strcat6(a, b, c, d, e, f));
}

char* gen_strcat7_free(char* a, const char* b, const char* c, const char* d, const char* e,
                       const char* f, const char* g) {
  return then_release(a, gen_strcat7(a, b, c, d, e, f, g));
}

char* gen_strcat8_free(char* a, const char* b, const char* c, const char* d, const char* e,
                       const char* f, const char* g, const char* h) {
  return then_release(a, gen_strcat8(a, b, c, d, e, f, g, h));
}

char* gen_strcat9_free(char* a, const char* b, const char* c, const char* d, const char* e,
                       const char* f, const char* g, const char* h, const char* i) {
  return then_release(a, gen_strcat9(a, b, c, d, e, f, g, h, i));
}

char* gen_strcat_int_free(char* a, int32_t n) { return then_release(a, gen_strcat_int(a, n)); }

char* gen_strjoin_char_long_free(char* a, char ch, int32_t n) {
  return then_release(a, gen_strjoin_char_long(a, ch, n));
}

// ---- numbers from text ----

uint32_t gen_strtoul(const char* text, char** end_out, int base) {
  if (text == nullptr) {
    if (end_out != nullptr) *end_out = nullptr;
    return 0;
  }
  if (base != 0 && (base < 2 || base > 36)) {
    // As the runtime's strtoul: EINVAL, and nothing consumed.
    errno = EINVAL;
    if (end_out != nullptr) *end_out = const_cast<char*>(text);
    return 0;
  }
  // Parsed at 64 bits on every platform, then saturated to 32, so that the
  // result does not depend on the width of the runtime's unsigned long.
  const int saved_errno = errno;
  // strtoull leaves errno alone on success, so it must be cleared for ERANGE to be a reliable
  // sign. The caller's value is put back afterwards, and only an overflow changes it.
  errno = 0;
  const unsigned long long value = std::strtoull(text, end_out, base);
  const bool overflow64 = errno == ERANGE;
  errno = saved_errno;
  // strtoull returns "-1" as 2^64 - 1, which is also the value of a valid positive text. The sign
  // is therefore read from the text, after skipping the same white space.
  const char* p = text;
  while (std::isspace(static_cast<unsigned char>(*p))) ++p;
  const bool negative = *p == '-';
  // Undoes the 64-bit negation so the range test sees the digits' own value: "-5" arrives as 2^64
  // - 5, gives magnitude 5, and returns 0xFFFFFFFB.
  const unsigned long long magnitude = negative ? 0ull - value : value;
  // The limit applies to the magnitude, so "-4294967295" fits and returns 1, while "4294967296"
  // saturates. end_out has already been set by strtoull in both cases.
  if (overflow64 || magnitude > 0xFFFFFFFFull) {
    errno = ERANGE;
    return 0xFFFFFFFFu;
  }
  const auto low = static_cast<uint32_t>(magnitude);
  return negative ? 0u - low : low;
}

int32_t gen_strtoul_int(const char* text, char** end_out, int base) {
  const uint32_t value = gen_strtoul(text, end_out, base);
  // Negative texts are caught too, since they arrive wrapped: "-1" is 0xFFFFFFFF here.
  if (value > static_cast<uint32_t>(INT32_MAX)) gen_error("result of strtoul() call truncated");
  return static_cast<int32_t>(value);
}

// ---- words ----

namespace {
// One pattern character other than '*' against one text character: the same
// byte, a letter of the other case when case is ignored, or '?'.
inline bool wildcard_char_matches(char pc, char tc, int case_sensitive) {
  if (pc == tc) return true;
  // The isalpha test is needed because setting bit 0x20 also makes some non-letters equal, such as
  // '[' (0x5B) and '{' (0x7B).
  if (case_sensitive == 0 && std::isalpha(static_cast<unsigned char>(pc)) &&
      (static_cast<unsigned char>(pc) | 0x20) == (static_cast<unsigned char>(tc) | 0x20)) {
    return true;
  }
  return pc == '?';
}
}  // namespace

int gen_wildcard_match(const char* pattern, const char* text, int32_t length,
                       int case_sensitive) {
  // A null pattern acts as an empty one and matches only empty text.
  if (pattern == nullptr) return length == 0 ? 1 : 0;
  if (length < 0) return 0;  // no text is ever consumed down to a length of 0
  // Matched left to right, remembering only the last star: when the rest
  // fails, that star takes one more text character and the rest is tried
  // again from there. An earlier star never needs to take more, because the
  // last one can absorb whatever it would, so the work stays within pattern
  // length times text length and no recursion grows with the pattern. The
  // star is a wildcard even where the text holds a '*' too, and no text
  // character is read at or beyond length.
  const char* star_rest = nullptr;  // the pattern after the last star
  int32_t star_taken = 0;           // text position at which that rest is tried
  int32_t t = 0;
  while (t < length) {
    if (*pattern == '*') {
      while (*pattern == '*') ++pattern;  // consecutive stars act as one
      // The star starts by taking no text at all; t does not move in this branch.
      star_rest = pattern;
      star_taken = t;
    } else if (*pattern != '\0' && wildcard_char_matches(*pattern, text[t], case_sensitive)) {
      ++pattern;
      ++t;
    } else if (star_rest != nullptr) {
      // For "*ab" on "aab", 'b' fails at position 1, so the star takes the first 'a', "ab" is
      // retried from position 1 and matches to the end.
      pattern = star_rest;
      t = ++star_taken;
    } else {
      return 0;
    }
  }
  // The text is used up: only stars, which match the empty text, may remain.
  while (*pattern == '*') ++pattern;
  // Anything left, including '?', needs a character that is not there, so "a?" does not match "a".
  return *pattern == '\0' ? 1 : 0;
}

namespace {
// A copy of the word without its enclosing quotes when it is at least two
// characters long and both begins and ends with a double quote.
inline bool quoted(const char* word, size_t length) {
  // The minimum length keeps a lone quote from serving as both the opening and the closing one.
  return length >= 2 && word[0] == '"' && word[length - 1] == '"';
}
}  // namespace

void gen_split_first_word(const char* line, char** word_out, const char** rest_out) {
  const char* text = or_empty(line);
  size_t end = 0;
  bool in_quotes = false;
  while (text[end] != '\0') {
    const char c = text[end];
    // An escaped quote must not toggle in_quotes, and an escaped backslash must not escape what
    // follows it. Both characters are stepped over but stay in the word; a backslash before
    // anything else is ordinary.
    if (c == '\\' && (text[end + 1] == '"' || text[end + 1] == '\\')) {
      end += 2;
      continue;
    }
    if (c == '"') {
      in_quotes = !in_quotes;
    } else if (c == ' ' && !in_quotes) {
      // Only a space outside quotes ends the word; tabs do not, and an unclosed quote carries the
      // word to the end of the line. A leading space gives an empty word.
      break;
    }
    ++end;
  }
  // For the line "a b" c with the quotes present, end is 5, three characters are copied from
  // position 1, and the rest starts at position 6.
  char* word = quoted(text, end) ? gen_strndup(text + 1, static_cast<int64_t>(end - 2))
                                 : gen_strndup(text, static_cast<int64_t>(end));
  const size_t word_length = std::strlen(word);
  // A second enclosing pair is removed as well, so ""a"" becomes a. Pairs beyond the second stay.
  if (quoted(word, word_length)) {
    word = then_release(word, gen_strndup(word + 1, static_cast<int64_t>(word_length - 2)));
  }
  if (word_out != nullptr) {
    *word_out = word;
  } else {
    release(word);
  }
  // Only one space is consumed, so further spaces begin the rest. A trailing space gives an empty
  // rest, while null means the line ended with the word.
  if (rest_out != nullptr) *rest_out = (line != nullptr && text[end] == ' ') ? text + end + 1 : nullptr;
}
