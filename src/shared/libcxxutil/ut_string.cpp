/*
 * Gives each string one pointer to the first character of a counted block and finds the
 * bookkeeping at fixed offsets in front of it. Operations that replace the text first obtain a
 * block carrying a reference, then store it and release the previous one. Appends go through
 * makeRoom, which grows a builder in place or moves the text to a larger one; setChar, replaceChar
 * and erase use the same step to get a builder of their own first. Formatting measures its output
 * before allocating. Comparison, search and wrapping read the characters and leave the source
 * block unchanged.
 */
#include "shared/libcxxutil/ut_string.h"

#include <cstring>

#include "shared/gen_format.h"
#include "shared/indgen_alloc.h"

namespace {

// A static block of the plain form holding the empty text: the header word,
// then a zero word whose first byte is the NUL. The program owns one
// reference (header word 40 at start), so the count never reaches zero.
constinit uint64_t null_block[2] = {UTString::kOneReference + UTString::kPlainHeader, 0};
// Kept apart from null_block although the contents match, because isNull tells the two strings
// apart by address alone.
constinit uint64_t empty_block[2] = {UTString::kOneReference + UTString::kPlainHeader, 0};

inline char* null_chars() { return reinterpret_cast<char*>(null_block + 1); }
inline char* empty_chars() { return reinterpret_cast<char*>(empty_block + 1); }

// Recognises the two blocks that did not come from the allocator and so must not reach
// gen_free_hook.
inline bool is_static(const char* chars) {
  return chars == null_chars() || chars == empty_chars();
}

// The argument must be the first character of a block, not a pointer further into the text, since
// the header is read from the 8 bytes before it.
inline uint64_t& header_of(char* chars) { return *reinterpret_cast<uint64_t*>(chars - 8); }
inline uint64_t header_of(const char* chars) {
  return *reinterpret_cast<const uint64_t*>(chars - 8);
}
// Builder fields in front of the header word.
inline char*& end_of(char* chars) { return *reinterpret_cast<char**>(chars - 24); }
inline char*& cap_end_of(char* chars) { return *reinterpret_cast<char**>(chars - 16); }
// The low five bits hold the header size and the bits above them the count, so the test works for
// any number of references. The end and cap_end fields exist only when this is true.
inline bool builder_form(const char* chars) {
  return (header_of(chars) & 31) == UTString::kBuilderHeader;
}

int64_t text_length(const char* text) {
  return text == nullptr ? 0 : static_cast<int64_t>(std::strlen(text));
}

}  // namespace

// ---------------------------------------------------------------------------
// Blocks and references

char* UTString::newPlain(int64_t n) {
  // The 9 extra bytes are the header word and the closing NUL: 5 characters take 14 bytes. The NUL
  // comes from the zeroed allocation, so callers write only the characters.
  auto* block = static_cast<char*>(gen_calloc_hook(1, static_cast<uint64_t>(n) + 9));
  char* chars = block + kPlainHeader;
  header_of(chars) = kOneReference + kPlainHeader;
  return chars;
}

char* UTString::newBuilder(int64_t length) {
  // Room for 2L + 8 characters and the NUL: amortised doubling.
  auto* block = static_cast<char*>(gen_calloc_hook(1, static_cast<uint64_t>(2 * length + 33)));
  char* chars = block + kBuilderHeader;
  header_of(chars) = kOneReference + kBuilderHeader;
  // The end is set before any text is there; the caller has to fill the first length characters.
  end_of(chars) = chars + length;
  // Points one past the last usable byte. For length 5 the block has 43 bytes and the capacity end
  // is offset 19, leaving 18 characters and a NUL at offset 18.
  cap_end_of(chars) = chars + 2 * length + 9;
  return chars;
}

// The representation for n bytes of text: the empty string when n is 0 or
// the first byte is NUL, else a new plain block.
char* UTString::makeChars(const char* text, int64_t n) {
  if (n <= 0 || text[0] == '\0') {
    addRef(empty_chars());
    return empty_chars();
  }
  // A NUL further inside is copied too, but a plain block is measured up to its first NUL: three
  // bytes 'a', NUL, 'b' give a length of 1.
  char* chars = newPlain(n);
  std::memcpy(chars, text, static_cast<size_t>(n));
  return chars;
}

void UTString::addRef(char* chars) { header_of(chars) += kOneReference; }

void UTString::release(char* chars) {
  uint64_t header = header_of(chars);
  // Static blocks are counted like others but stop at 40, their starting value, and return before
  // the free call.
  if (is_static(chars)) {
    // The program's own reference is never given back.
    if (header > kOneReference + kPlainHeader) header_of(chars) = header - kOneReference;
    return;
  }
  header -= kOneReference;
  // Works on the word without unpacking it. With two references a plain header goes from 72 to 40,
  // which is above 32, so the block stays. With one it goes from 40 to 8, or from 56 to 24 for a
  // builder, and the block is freed.
  if (header > kOneReference) {
    header_of(chars) = header;
    return;
  }
  // What is left in the low five bits is the distance back to the start of the allocation, 8 or 24
  // bytes.
  gen_free_hook(chars - (header & 31));
}

// Takes over a representation that already carries this string's reference.
void UTString::adopt(char* fresh) {
  // The caller must have counted the reference for fresh beforehand. That keeps the sum right even
  // when fresh and old are the same block, as when a null string is cleared.
  char* old = chars;
  chars = fresh;
  release(old);
}

// ---------------------------------------------------------------------------
// Construction, copy and release

UTString::UTString() : chars(null_chars()) { addRef(chars); }

UTString::UTString(const char* text) {
  if (text == nullptr) {
    chars = null_chars();
    addRef(chars);
  } else {
    chars = makeChars(text, text_length(text));
  }
}

UTString::UTString(const char* text, int32_t n) {
  if (text == nullptr) {
    chars = null_chars();
    addRef(chars);
  } else {
    chars = makeChars(text, n);
  }
}

UTString::UTString(const UTString& other) : chars(other.chars) { addRef(chars); }

UTString::UTString(UTString&& other) noexcept : chars(other.chars) {
  other.chars = null_chars();
  addRef(other.chars);
}

UTString::~UTString() { release(chars); }

UTString& UTString::operator=(const UTString& other) {
  assign(other);
  return *this;
}

// Swaps the two pointers, so no count changes, and moving a string onto itself leaves it as it
// was.
UTString& UTString::operator=(UTString&& other) noexcept {
  char* taken = other.chars;
  other.chars = chars;  // other releases the old representation
  chars = taken;
  return *this;
}

void UTString::clear() {
  addRef(null_chars());
  adopt(null_chars());
}

// ---------------------------------------------------------------------------
// Assignment

void UTString::assign(const UTString& other) {
  if (other.chars == chars) return;
  // The reference is taken before the old block is released, because that release may free it.
  addRef(other.chars);
  adopt(other.chars);
}

void UTString::assignCString(const char* text) {
  if (text == chars) return;
  // The old block passes to fresh in the swap below and is released when fresh goes out of scope,
  // after the copy from text is complete.
  UTString fresh(text);
  *this = static_cast<UTString&&>(fresh);
}

void UTString::assignChars(const char* text, int32_t n) {
  UTString fresh(text, n);
  *this = static_cast<UTString&&>(fresh);
}

// Null or no input gives the null string and a leading NUL gives the empty string; neither
// produces a pair of quotes.
void UTString::assignQuoted(const char* text, int32_t n) {
  if (text == nullptr || n <= 0) {
    clear();
    return;
  }
  if (text[0] == '\0') {
    addRef(empty_chars());
    adopt(empty_chars());
    return;
  }
  // quotedLength and writeQuoted must agree byte for byte, since the block is sized by the first
  // and filled by the second.
  char* fresh = newPlain(quotedLength(text, n));
  writeQuoted(fresh, text, n);
  adopt(fresh);
}

void UTString::assignQuotedCString(const char* text) {
  // Null leaves the string unchanged here, whereas assignQuoted clears it.
  if (text == nullptr) return;
  assignQuoted(text, static_cast<int32_t>(text_length(text)));
}

void UTString::concat(const char* a, const char* b) { concat(a, b, nullptr); }

void UTString::concat(const char* a, const char* b, const char* c) {
  const int64_t la = text_length(a), lb = text_length(b), lc = text_length(c);
  const int64_t total = la + lb + lc;
  char* fresh;
  if (total == 0) {
    // Without any characters the result is the null string only if all three pointers are null; a
    // single "" makes it the empty string.
    fresh = (a != nullptr || b != nullptr || c != nullptr) ? empty_chars() : null_chars();
    addRef(fresh);
  } else {
    fresh = newPlain(total);
    if (la != 0) std::memcpy(fresh, a, static_cast<size_t>(la));
    if (lb != 0) std::memcpy(fresh + la, b, static_cast<size_t>(lb));
    if (lc != 0) std::memcpy(fresh + la + lb, c, static_cast<size_t>(lc));
  }
  // Comes after the copies, so a, b or c may point into this string's present text.
  adopt(fresh);
}

// c_str() gives a real pointer even for a null string, so adding two null strings yields the empty
// string, not the null one.
UTString operator+(const UTString& a, const UTString& b) {
  UTString result;
  result.concat(a.c_str(), b.c_str());
  return result;
}

UTString operator+(const char* a, const UTString& b) {
  UTString result;
  result.concat(a, b.c_str());
  return result;
}

UTString operator+(const UTString& a, const char* b) {
  UTString result;
  result.concat(a.c_str(), b);
  return result;
}

// Makes a block of its own even for n of 0, so the result is not null. As the block is plain,
// length() follows what the caller writes, up to the first NUL. The pointer lasts only until the
// text is replaced or moved.
char* UTString::assignSpace(int32_t n) {
  if (n < 0) n = 0;
  char* fresh = newPlain(n);
  adopt(fresh);
  return fresh;
}

// ---------------------------------------------------------------------------
// Appending

// Makes room for n more characters at the end and returns where they go. A
// single-reference builder with room grows in place; otherwise a new builder
// is made and the old representation is handed back through releaseLater, to
// be released once the caller has written (the source may lie inside it).
char* UTString::makeRoom(int32_t n, char** releaseLater) {
  *releaseLater = nullptr;
  if (n < 0) n = 0;
  // The whole word is compared with 56, which checks the builder form and the single reference at
  // once. A shared builder fails this and is copied, so its other holders see no change.
  if (header_of(chars) == kOneReference + kBuilderHeader) {
    char*& end = end_of(chars);
    // The strict comparison keeps one byte for the NUL. A builder made for 5 characters accepts 13
    // more (18 < 19); 14 more lead to a new one sized for 19, with room for 46.
    if (end + n < cap_end_of(chars)) {
      char* at = end;
      end += n;
      *end = '\0';
      return at;
    }
  }
  // Measured while chars still points to the old block. The new builder doubles the combined
  // length, so a run of small appends seldom copies the text.
  const int64_t old_length = length();
  char* fresh = newBuilder(old_length + n);
  if (old_length != 0) std::memcpy(fresh, chars, static_cast<size_t>(old_length));
  *releaseLater = chars;
  // The string's reference to the old block now belongs to the caller, who must release it even if
  // other strings still share that block.
  chars = fresh;
  return fresh + old_length;
}

// Asking for zero extra characters leaves a single-reference builder as it is and turns a plain or
// shared block into one. Pointers from an earlier c_str() may then be out of date.
void UTString::makeSingleBuilder() {
  char* old;
  makeRoom(0, &old);
  if (old != nullptr) release(old);
}

// The n bytes count towards length() at once and may hold leftovers of erased text, so the caller
// has to write all of them. The old block is already released on return, so the source must not
// lie in it.
char* UTString::appendSpace(int32_t n) {
  char* old;
  char* at = makeRoom(n, &old);
  if (old != nullptr) release(old);
  return at;
}

void UTString::appendChars(const char* text, int32_t n) {
  if (text == nullptr || n <= 0) return;
  char* old;
  char* at = makeRoom(n, &old);
  // The source is read before the old block is released, which lets a string append part of
  // itself.
  std::memmove(at, text, static_cast<size_t>(n));
  if (old != nullptr) release(old);
}

void UTString::appendQuotedChars(const char* text, int32_t n) {
  if (text == nullptr || n <= 0) return;
  const int64_t quoted = quotedLength(text, n);
  char* old;
  char* at = makeRoom(static_cast<int32_t>(quoted), &old);
  writeQuoted(at, text, n);
  if (old != nullptr) release(old);
}

void UTString::appendMaybeQuotedChars(const char* text, int32_t n) {
  if (text == nullptr) return;
  // A backslash alone does not call for quotes, so a\b is appended unchanged, while a text with a
  // blank is quoted and has its backslashes doubled.
  if (needsQuotes(text, n))
    appendQuotedChars(text, n);
  else
    appendChars(text, n);
}

void UTString::appendCString(const char* text) {
  if (text == nullptr) return;
  appendChars(text, static_cast<int32_t>(text_length(text)));
}

void UTString::appendQuotedCString(const char* text) {
  if (text == nullptr) return;
  appendQuotedChars(text, static_cast<int32_t>(text_length(text)));
}

void UTString::appendMaybeQuotedCString(const char* text) {
  if (text == nullptr) return;
  appendMaybeQuotedChars(text, static_cast<int32_t>(text_length(text)));
}

void UTString::appendChar(char c) {
  // A NUL would add to the builder's length without extending the text that readers see.
  if (c == '\0') return;
  appendChars(&c, 1);
}

// The length is read before makeRoom moves the end, so appending a string to itself doubles it
// exactly once.
void UTString::append(const UTString& other) { appendChars(other.chars, other.length()); }

namespace {

struct FormatCursor {
  char* at;
  char* limit;  // the room measured by the first pass
};

void store_formatted(int ch, void* user_data) {
  auto* cursor = static_cast<FormatCursor*>(user_data);
  // Characters beyond the measured room are dropped, so a second pass that produces more than the
  // first cannot write past the block.
  if (cursor->at < cursor->limit) *cursor->at++ = static_cast<char>(ch);
}

}  // namespace

// Two passes through the engine: measure, then write into a new builder that
// already holds the kept text. The old representation stays alive until the
// second pass is done, so an argument may point into the string's own text.
void UTString::formatInto(bool keepText, const char* format, va_list args) {
  va_list measure;
  // A pass uses up its argument list, so the measuring and the writing pass each work on a copy.
  va_copy(measure, args);
  int produced = gen_vformat(nullptr, nullptr, format, measure);
  va_end(measure);
  // A failed measurement counts as no output: appending keeps the text as it was, and format
  // leaves a builder of length 0.
  if (produced < 0) produced = 0;
  const int64_t kept = keepText ? length() : 0;
  char* fresh = newBuilder(kept + produced);
  if (kept != 0) std::memcpy(fresh, chars, static_cast<size_t>(kept));
  if (produced != 0) {
    FormatCursor cursor{fresh + kept, fresh + kept + produced};
    va_list write;
    va_copy(write, args);
    gen_vformat(&cursor, store_formatted, format, write);
    va_end(write);
    // A field that failed in the second pass leaves the rest of the room
    // zero; the end pointer still has to address a NUL.
    if (cursor.at < fresh + kept + produced) end_of(fresh) = cursor.at;
  }
  adopt(fresh);
}

void UTString::appendFormat(const char* format, ...) {
  va_list args;
  va_start(args, format);
  formatInto(true, format, args);
  va_end(args);
}

void UTString::appendFormatV(const char* format, va_list args) { formatInto(true, format, args); }

void UTString::format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  formatInto(false, format, args);
  va_end(args);
}

void UTString::formatV(const char* format, va_list args) { formatInto(false, format, args); }

// ---------------------------------------------------------------------------
// Changes in place

void UTString::setChar(int32_t pos, char c) {
  // Runs before the position check, so an out-of-range call changes no character but may still
  // replace the block.
  makeSingleBuilder();
  if (pos < 0 || pos >= length()) return;
  chars[pos] = c;
  // Writing a NUL cuts the string there, and the end has to follow because length() reads it in a
  // builder.
  if (c == '\0') end_of(chars) = chars + pos;
}

// Returns the previous character, or 0 when pos is out of range. Unlike setChar it leaves the end
// alone, so after storing a NUL length() still counts the bytes behind it, while comparison and
// hashing stop there.
char UTString::replaceChar(int32_t pos, char c) {
  makeSingleBuilder();
  if (pos < 0 || pos >= length()) return 0;
  const char was = chars[pos];
  chars[pos] = c;
  return was;
}

void UTString::erase(int32_t pos, int32_t count) {
  makeSingleBuilder();
  const int32_t len = length();
  // A count of -1 means everything from pos on; 0 and other negative counts erase nothing.
  if (count == 0 || count < -1 || pos < 0 || pos >= len) return;
  char*& end = end_of(chars);
  if (count == -1) {
    end = chars + pos;
    *end = '\0';
    return;
  }
  if (count > len - pos) count = len - pos;
  // The extra byte carries the NUL along. Erasing 2 at position 1 of "abcdef" moves the 4 bytes
  // "def" and NUL, giving "adef", and the end goes back by 2.
  std::memmove(chars + pos, chars + pos + count, static_cast<size_t>(len - pos - count) + 1);
  end -= count;
}

// A position equal to the length appends, and null text only deletes. Replacing 3 characters at
// position 2 of "abcdef" with "XY" gives 6 - 3 + 2 = 5 characters, "abXYf".
void UTString::replace(int32_t pos, int32_t count, const char* text) {
  const int32_t len = length();
  if (pos < 0 || pos > len) return;
  if (count < 0) count = 0;
  if (count > len - pos) count = len - pos;
  const int64_t tlen = text_length(text);
  // The result goes into a new block before the old one is released, so the
  // text may lie inside the string's own storage.
  const int64_t new_length = len - count + tlen;
  char* fresh = newBuilder(new_length);
  std::memcpy(fresh, chars, static_cast<size_t>(pos));
  if (tlen != 0) std::memcpy(fresh + pos, text, static_cast<size_t>(tlen));
  std::memcpy(fresh + pos + tlen, chars + pos + count, static_cast<size_t>(len - pos - count));
  adopt(fresh);
}

// ---------------------------------------------------------------------------
// Queries

int32_t UTString::length() const {
  // A builder knows its length from the end pointer; a plain block is scanned on every call.
  if (builder_form(chars)) return static_cast<int32_t>(end_of(chars) - chars);
  return static_cast<int32_t>(std::strlen(chars));
}

bool UTString::isNull() const { return chars == null_chars(); }

uint64_t UTString::headerWord() const { return header_of(chars); }

bool UTString::isBuilder() const { return builder_form(chars); }

const char* UTString::capacityEnd() const {
  return builder_form(chars) ? cap_end_of(chars) : nullptr;
}

// The first bytes compare as signed 8-bit values whatever the platform's char
// signedness; the rest compare unsigned.
int UTString::compare(const char* a, const char* b) {
  if (a == nullptr) a = "";
  if (b == nullptr) b = "";
  const int first_a = static_cast<signed char>(a[0]);
  const int first_b = static_cast<signed char>(b[0]);
  // The sign matters for bytes above 127: 0xE9 as first byte is -23 and sorts before 'a', but in a
  // later position it is 233 and sorts after it.
  if (first_a != first_b || first_a == 0) return first_a - first_b;
  const auto* ua = reinterpret_cast<const unsigned char*>(a) + 1;
  const auto* ub = reinterpret_cast<const unsigned char*>(b) + 1;
  // No test for the end of b is needed: its NUL differs from the non-zero byte in a and stops the
  // loop.
  while (*ua != 0 && *ua == *ub) {
    ++ua;
    ++ub;
  }
  return static_cast<int>(*ua) - static_cast<int>(*ub);
}

bool UTString::less(const UTString& a, const UTString& b) { return compare(a.chars, b.chars) < 0; }

bool UTString::lessCString(const UTString& a, const char* text) {
  if (text == nullptr) return false;
  return compare(a.chars, text) < 0;
}

bool UTString::equals(const UTString& other) const {
  // Strings that share a block are equal without a scan. The null and the empty string also
  // compare equal; only isNull separates them.
  return chars == other.chars || compare(chars, other.chars) == 0;
}

bool UTString::equalsCString(const char* text) const {
  if (text == chars) return true;
  if (text == nullptr) return length() == 0;
  return compare(chars, text) == 0;
}

int UTString::compareTo(const UTString& other) const { return compare(chars, other.chars); }

int UTString::compareToCString(const char* text) const { return compare(chars, text); }

UTString UTString::substr(int32_t pos, int32_t count) const {
  const int32_t len = length();
  if (pos < 0 || pos >= len || count == 0) return UTString();
  // The whole string is returned by sharing its block. A negative count takes the rest from pos,
  // as a copy.
  if (pos == 0 && count >= len) return *this;
  int32_t take = len - pos;
  if (count >= 0 && count < take) take = count;
  return UTString(chars + pos, take);
}

int32_t UTString::copyOut(char* buffer, int32_t max, int32_t pos) const {
  const int32_t len = length();
  if (buffer == nullptr || pos < 0 || pos > len) return 0;
  // The count includes the NUL. From "hello" at position 1, a max of 10 copies "ello" and NUL and
  // returns 5; a max of 3 copies "ell" without a NUL and returns 3. A max of -1 sets no limit.
  int64_t n = static_cast<int64_t>(len - pos) + 1;
  if (max != -1) {
    if (max < 0) max = 0;
    if (n > max) n = max;
  }
  std::memcpy(buffer, chars + pos, static_cast<size_t>(n));
  return static_cast<int32_t>(n);
}

int32_t UTString::find(char c, int32_t from) const {
  const int32_t len = length();
  if (from < 0) from = 0;
  if (from > len) return -1;
  // Searching for NUL finds the end of the text.
  if (c == '\0') return len;
  const void* hit = std::memchr(chars + from, c, static_cast<size_t>(len - from));
  return hit == nullptr ? -1 : static_cast<int32_t>(static_cast<const char*>(hit) - chars);
}

int32_t UTString::findString(const char* text, int32_t from) const {
  if (text == nullptr) return -1;
  const int32_t len = length();
  if (from < 0) from = 0;
  const int64_t tlen = text_length(text);
  // The 64-bit index keeps at + tlen from overflowing for large from values. An empty text matches
  // at from itself if that is not past the end.
  for (int64_t at = from; at + tlen <= len; ++at) {
    if (std::memcmp(chars + at, text, static_cast<size_t>(tlen)) == 0)
      return static_cast<int32_t>(at);
  }
  return -1;
}

// A match has to end at or before the given position, where -1 stands for the end of the string.
// In "abcabc", "abc" is found at 3 with -1 but at 0 with 5.
int32_t UTString::rfindString(const char* text, int32_t before) const {
  if (text == nullptr) return -1;
  const int32_t len = length();
  if (before == -1) before = len;
  if (before < 0 || before > len) return -1;
  const int64_t tlen = text_length(text);
  if (tlen > before) return -1;
  for (int64_t at = before - tlen; at >= 0; --at) {
    if (std::memcmp(chars + at, text, static_cast<size_t>(tlen)) == 0)
      return static_cast<int32_t>(at);
  }
  return -1;
}

// Hashes the text up to its first NUL, as equals sees it. A modulus of 0
// gives the unreduced value.
uint32_t UTString::hash(uint32_t m) const {
  uint32_t h = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(chars);
  for (int32_t i = 0; p[i] != 0; ++i) {
    // For "ab" this gives 16 * 97 + 98 = 1650, which a modulus of 100 reduces to 50.
    h = 16 * h + p[i];
    if (i >= 6) {
      const uint32_t top = h & 0xF0000000u;
      if (top != 0) {
        // From the seventh byte on, the top four bits are folded into bits 4 to 7 and cleared, so
        // the next multiplication by 16 shifts nothing out.
        h ^= top >> 24;
        h &= ~top;
      }
    }
  }
  return m == 0 ? h : h % m;
}

// Breaks at blanks, tabs and line feeds, dropping the break character and starting the next line
// with nextPrefix. With width 6 and no prefixes, "aa bb cc" has room for 5 and becomes "aa", line
// feed, "bb cc". linesOut receives the number of breaks, here 1, not the number of lines.
void UTString::wrap(UTString& result, int32_t width, const char* firstPrefix,
                    const char* nextPrefix, int32_t* linesOut) const {
  UTString out(firstPrefix);
  const int64_t usable = width == 0 ? 0 : static_cast<int64_t>(width) - 1;
  // May be zero or negative when the prefix fills the width; the text then breaks at its first
  // candidate.
  int64_t room = usable - text_length(firstPrefix);
  int32_t lines = 0;
  const char* rest = chars;
  int64_t rest_length = length();
  while (rest_length > 0) {
    // The last character is never a break candidate.
    const int64_t last = rest_length - 1;
    const int64_t limit = last < room ? last : room;
    int64_t brk = -1;
    bool line_feed = false;
    for (int64_t i = 0;; ++i) {
      // Past the limit the scan goes on only until a first candidate turns up, so a word longer
      // than the room stays whole and overruns the line.
      if (i >= limit && brk >= 0) break;
      if (i >= last) break;
      const char c = rest[i];
      if (c == '\n') {
        brk = i;
        line_feed = true;
        break;
      }
      if (c == ' ' || c == '\t') brk = i;
    }
    // The rest is written out when it has no break or already fits, but a line feed found in it is
    // still honoured so that the next line gets its prefix.
    if (brk < 0 || (!line_feed && rest_length <= room)) {
      out.appendChars(rest, static_cast<int32_t>(rest_length));
      break;
    }
    out.appendChars(rest, static_cast<int32_t>(brk));
    out.appendChar('\n');
    out.appendCString(nextPrefix);
    // A break lies before the last character, so at least one character remains for the next round
    // and each round shortens the rest.
    rest += brk + 1;
    rest_length -= brk + 1;
    room = usable - text_length(nextPrefix);
    ++lines;
  }
  if (linesOut != nullptr) *linesOut = lines;
  result.assign(out);
}

void UTString::wrapInPlace(int32_t width, const char* firstPrefix, const char* nextPrefix,
                           int32_t* linesOut) {
  UTString result;
  wrap(result, width, firstPrefix, nextPrefix, linesOut);
  assign(result);
}

// ---------------------------------------------------------------------------
// Quoting

bool UTString::needsQuotes(const char* text, int32_t n) {
  if (text == nullptr) return false;
  for (int32_t i = 0; i < n && text[i] != '\0'; ++i) {
    if (text[i] == ' ' || text[i] == '"' || text[i] == '\'') return true;
  }
  return false;
}

int64_t UTString::quotedLength(const char* text, int32_t n) {
  // Starts with the two enclosing quotes and adds one for each backslash or double quote: the
  // three characters a"b need 3 + 2 + 1 = 6.
  int64_t length = static_cast<int64_t>(n) + 2;
  for (int32_t i = 0; i < n; ++i) {
    if (text[i] == '\\' || text[i] == '"') ++length;
  }
  return length;
}

// Writes no NUL and returns the position after the closing quote; out needs quotedLength bytes.
char* UTString::writeQuoted(char* out, const char* text, int32_t n) {
  *out++ = '"';
  for (int32_t i = 0; i < n; ++i) {
    if (text[i] == '\\' || text[i] == '"') *out++ = '\\';
    *out++ = text[i];
  }
  *out++ = '"';
  return out;
}
