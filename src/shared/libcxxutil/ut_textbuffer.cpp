// UTTextBuffer: appending, reading, trimming and handing over the block.
#include "shared/libcxxutil/ut_textbuffer.h"

#include <cstring>
#include <functional>

#include "shared/indgen_alloc.h"
#include "shared/libcxxutil/ut_string.h"

namespace {

// Manages one heap block through four pointers: storage and limit bound it, and cursor and end
// bound the unread text inside it. Because end stays below limit and the bytes from end onwards
// are kept zero, the text is terminated without a separate step. Appends check for room and call
// grow, which may move the block, so pointers into it do not survive an append. Reading only moves
// cursor, and the consumed bytes stay in the block until clear, a replacing copy or detach. After
// detach the pointers are null and usable stops further work.
constexpr int64_t kDefaultCapacity = 8;

// Number of characters among the first n before a NUL; reads no further.
int64_t boundedLength(const char* chars, int64_t n) {
  if (chars == nullptr || n <= 0) {
    return 0;
  }
  const void* nul = std::memchr(chars, 0, static_cast<size_t>(n));
  return nul != nullptr ? static_cast<const char*>(nul) - chars : n;
}

// Lengths travel as 32-bit counts, so a longer text is cut at INT32_MAX instead of turning into a
// negative count.
int32_t cStringLength(const char* text) {
  size_t n = std::strlen(text);
  return n > static_cast<size_t>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(n);
}

// Whether p lies in [first, last); std::less orders pointers into unrelated blocks too.
bool within(const char* p, const char* first, const char* last) {
  return !std::less<const char*>()(p, first) && std::less<const char*>()(p, last);
}

char* zeroedBlock(int64_t size) {
  return static_cast<char*>(gen_calloc_hook(1, static_cast<uint64_t>(size)));
}

}  // namespace

UTTextBuffer::UTTextBuffer() {
  storage = cursor = end = zeroedBlock(kDefaultCapacity);
  limit = storage + kDefaultCapacity;
}

UTTextBuffer::UTTextBuffer(int32_t capacity) {
  // The capacity includes the terminator: a buffer made with 10 takes 9 characters before it
  // grows.
  int64_t size = capacity < 1 ? 1 : capacity;
  storage = cursor = end = zeroedBlock(size);
  limit = storage + size;
}

UTTextBuffer::UTTextBuffer(const char* bytes, int64_t n, ExactCopy) {
  // adoptCopy frees a non-null storage, so the pointers must be null before it runs.
  storage = cursor = end = limit = nullptr;
  adoptCopy(bytes, n);
}

UTTextBuffer::UTTextBuffer(const char* text)
    : UTTextBuffer(text, text != nullptr ? static_cast<int64_t>(std::strlen(text)) : 0,
                   ExactCopy{}) {}

UTTextBuffer::UTTextBuffer(const char* chars, int32_t n)
    : UTTextBuffer(chars, boundedLength(chars, n), ExactCopy{}) {}

UTTextBuffer::UTTextBuffer(const UTString& string) : UTTextBuffer(string.c_str()) {}

UTTextBuffer::UTTextBuffer(const UTTextBuffer& other) {
  storage = cursor = end = limit = nullptr;
  if (other.usable()) {
    adoptCopy(other.cursor, other.end - other.cursor);
  } else {
    adoptCopy("", 0);
  }
}

UTTextBuffer::~UTTextBuffer() {
  if (storage != nullptr) {
    gen_free_hook(storage);
  }
}

bool UTTextBuffer::usable() const {
  gen_assert(storage != nullptr, "storage != nullptr", "ut_textbuffer", __LINE__, 0);
  return storage != nullptr;
}

// Replaces the block by an exact-fit copy of n bytes. The new block is made
// before the old one goes, so the bytes may lie inside it.
void UTTextBuffer::adoptCopy(const char* bytes, int64_t n) {
  // The extra zeroed byte is the terminator. A copy of abc gets 4 bytes with end at 3, so the next
  // appendChar grows the block to 2 * 4 + 1 = 9.
  char* fresh = zeroedBlock(n + 1);
  if (n > 0) {
    std::memcpy(fresh, bytes, static_cast<size_t>(n));
  }
  if (storage != nullptr) {
    gen_free_hook(storage);
  }
  storage = cursor = fresh;
  end = fresh + n;
  limit = end + 1;
}

void UTTextBuffer::assign(const UTTextBuffer& other) {
  if (usable() && other.usable()) {
    adoptCopy(other.cursor, other.end - other.cursor);
  }
}

void UTTextBuffer::assignCString(const char* text) {
  if (usable()) {
    adoptCopy(text != nullptr ? text : "",
              text != nullptr ? static_cast<int64_t>(std::strlen(text)) : 0);
  }
}

char* UTTextBuffer::detach(bool deleteBuffer) {
  if (!usable()) {
    return nullptr;
  }
  // The caller must be able to free the result, so it has to be the start of the block. The unread
  // text slides down over the consumed part, along with its terminator.
  if (cursor != storage) {
    std::memmove(storage, cursor, static_cast<size_t>(end - cursor) + 1);
  }
  char* block = storage;
  // With storage null the destructor frees nothing, so the block survives the deletion below. No
  // member may be used after that deletion.
  storage = limit = cursor = end = nullptr;
  if (deleteBuffer) {
    delete this;
  }
  return block;
}

void UTTextBuffer::grow(int64_t need) {
  int64_t capacity = limit - storage;
  // Doubles the block and adds need: capacity 8 with need 1 becomes 17. The positions are kept as
  // offsets because the reallocation may move the block.
  int64_t size = 2 * capacity + need;
  int64_t cursorOffset = cursor - storage;
  int64_t endOffset = end - storage;
  storage = static_cast<char*>(gen_realloc_hook(storage, size));
  limit = storage + size;
  cursor = storage + cursorOffset;
  end = storage + endOffset;
  // Reallocated memory is not cleared, so the zero bytes after end are restored here.
  std::memset(end, 0, static_cast<size_t>(limit - end));
}

void UTTextBuffer::growKeeping(int64_t need, const char** source) {
  // Must be decided before grow, while the old block's addresses still mean something.
  bool inside = within(*source, storage, limit);
  int64_t offset = *source - storage;
  grow(need);
  if (inside) {
    *source = storage + offset;
  }
}

void UTTextBuffer::reserve(int32_t n) {
  if (!usable()) {
    return;
  }
  int64_t capacity = limit - storage;
  // Measured over the whole block, consumed bytes included, plus one for the terminator. Capacity
  // 8 and n = 20 ask grow for 13 and end at 29 bytes. A negative n never grows.
  if (capacity < static_cast<int64_t>(n) + 1) {
    grow(static_cast<int64_t>(n) + 1 - capacity);
  }
}

void UTTextBuffer::clear() {
  if (!usable()) {
    return;
  }
  // Zeroes the whole block, as old text would otherwise follow the new end. The capacity stays,
  // and the consumed part becomes free again.
  std::memset(storage, 0, static_cast<size_t>(limit - storage));
  cursor = end = storage;
}

void UTTextBuffer::appendChar(char c) {
  if (!usable() || c == '\0') {
    return;
  }
  // The last byte of the block is reserved for the terminator, so growth starts one byte early.
  if (end + 1 == limit) {
    grow(1);
  }
  *end++ = c;
}

// The NUL counts towards length, but readers that treat text as a C string stop at it.
void UTTextBuffer::appendNul() {
  if (!usable()) {
    return;
  }
  if (end + 1 == limit) {
    grow(1);
  }
  *end++ = '\0';
}

void UTTextBuffer::appendChars(const char* chars, int32_t n) {
  if (!usable() || chars == nullptr || n <= 0) {
    return;
  }
  // Room is asked for what is copied, not for n: a NUL early in a long
  // count must not size the block by the count.
  int64_t copied = boundedLength(chars, n);
  if (end + copied > limit - 1) {
    // The full copied count is requested, not just the shortfall. With 5 characters in 8 bytes, 4
    // more give 2 * 8 + 4 = 20. If the source lies in this block, chars is moved along with it.
    growKeeping(copied, &chars);
  }
  std::memmove(end, chars, static_cast<size_t>(copied));
  end += copied;
}

void UTTextBuffer::appendCString(const char* text) {
  if (text != nullptr) {
    appendChars(text, cStringLength(text));
  }
}

void UTTextBuffer::append(const UTString& string) { appendCString(string.c_str()); }

// Quoted form, character by character; the source may lie in this block, so
// its address is taken afresh after every append that can grow the block.
void UTTextBuffer::appendQuotedBytes(const char* chars, int64_t n) {
  // The caller measures n before this point. When the source is this buffer's own text, the first
  // quote overwrites the NUL that ended it, so the length could not be found later. The three
  // characters a"b come out as six.
  bool inside = within(chars, storage, limit);
  int64_t offset = chars - storage;
  appendChar('"');
  for (int64_t i = 0; i < n; ++i) {
    char c = (inside ? storage + offset : chars)[i];
    if (c == '\\' || c == '"') {
      appendChar('\\');
    }
    appendChar(c);
  }
  appendChar('"');
}

void UTTextBuffer::appendQuotedCString(const char* text) {
  if (usable() && text != nullptr) {
    appendQuotedBytes(text, static_cast<int64_t>(std::strlen(text)));
  }
}

void UTTextBuffer::appendQuotedChars(const char* chars, int32_t n) {
  if (usable() && chars != nullptr) {
    appendQuotedBytes(chars, boundedLength(chars, n));
  }
}

void UTTextBuffer::appendMaybeQuotedCString(const char* text) {
  if (text != nullptr) {
    appendMaybeQuotedChars(text, cStringLength(text));
  }
}

void UTTextBuffer::appendMaybeQuotedChars(const char* chars, int32_t n) {
  if (!usable() || chars == nullptr) {
    return;
  }
  if (UTString::needsQuotes(chars, n)) {
    appendQuotedChars(chars, n);
  } else {
    appendChars(chars, n);
  }
}

// At the end of the text this reads the terminator, so the result alone does not tell the end from
// a NUL added by appendNul.
char UTTextBuffer::peek() const { return usable() ? *cursor : '\0'; }

char UTTextBuffer::lastChar() const { return usable() && end > cursor ? end[-1] : '\0'; }

void UTTextBuffer::advance() {
  if (usable() && cursor < end) {
    ++cursor;
  }
}

void UTTextBuffer::skip(int32_t n) {
  if (!usable() || n <= 0) {
    return;
  }
  // Compares with what is left before moving, so skipping 5 in abc stops at end.
  cursor = n < end - cursor ? cursor + n : end;
}

void UTTextBuffer::skipBlanks() {
  if (!usable()) {
    return;
  }
  while (cursor < end && (*cursor == ' ' || *cursor == '\t')) {
    ++cursor;
  }
}

void UTTextBuffer::dropLastChar() {
  if (usable() && end > cursor) {
    *--end = '\0';
  }
}

void UTTextBuffer::trimTrailingBlanks() {
  if (!usable()) {
    return;
  }
  while (end > cursor && (end[-1] == ' ' || end[-1] == '\t')) {
    *--end = '\0';
  }
}

void UTTextBuffer::erase(int32_t pos, int32_t count) {
  if (!usable()) {
    return;
  }
  int64_t length = end - cursor;
  if (pos < 0 || pos >= length || count == 0 || count < -1) {
    return;
  }
  // A count of -1, or one past the end, means the rest of the text. For abcdef with pos 1 and
  // count 2, three bytes move down, giving adef, and the two vacated bytes are zeroed.
  int64_t removed = count == -1 || count >= length - pos ? length - pos : count;
  char* from = cursor + pos;
  std::memmove(from, from + removed, static_cast<size_t>(length - pos - removed));
  end -= removed;
  std::memset(end, 0, static_cast<size_t>(removed));
}

// The result is an independent exact-fit copy, embedded NULs included. A position or count out of
// range gives an empty buffer.
UTTextBuffer UTTextBuffer::substr(int32_t pos, int32_t count) const {
  if (!usable()) {
    return UTTextBuffer();
  }
  int64_t length = end - cursor;
  if (pos < 0 || pos >= length || count == 0 || count < -1) {
    return UTTextBuffer();
  }
  int64_t taken = count == -1 || count >= length - pos ? length - pos : count;
  return UTTextBuffer(cursor + pos, taken, ExactCopy{});
}

// Writes no terminator, so the caller must use the returned count. From abcdef with pos 4 and max
// 3 it copies 2 bytes. A max of -1 sets no limit, so the destination must hold all the remaining
// text.
int32_t UTTextBuffer::copyOut(char* buffer, int32_t max, int32_t pos) const {
  if (!usable() || buffer == nullptr) {
    return 0;
  }
  int64_t length = end - cursor;
  if (pos < 0 || pos > length || max < -1) {
    return 0;
  }
  int64_t copied = length - pos;
  if (max != -1 && max < copied) {
    copied = max;
  }
  std::memcpy(buffer, cursor + pos, static_cast<size_t>(copied));
  return static_cast<int32_t>(copied);
}

// The result counts from the cursor, not from the starting position: looking for a in abca from 1
// gives 3. Searching for NUL finds appended ones but not the terminator.
int32_t UTTextBuffer::find(char c, int32_t from) const {
  if (!usable()) {
    return -1;
  }
  int64_t length = end - cursor;
  if (from < 0 || from >= length) {
    return -1;
  }
  const void* hit =
      std::memchr(cursor + from, static_cast<unsigned char>(c), static_cast<size_t>(length - from));
  return hit != nullptr ? static_cast<int32_t>(static_cast<const char*>(hit) - cursor) : -1;
}

int32_t UTTextBuffer::findString(const char* text) const {
  if (!usable()) {
    return -1;
  }
  size_t needle = text != nullptr ? std::strlen(text) : 0;
  size_t length = static_cast<size_t>(end - cursor);
  // An empty or null needle matches at 0, even in an empty buffer.
  if (needle == 0) {
    return 0;
  }
  if (needle > length) {
    return -1;
  }
  for (size_t at = 0; at + needle <= length; ++at) {
    if (std::memcmp(cursor + at, text, needle) == 0) {
      return static_cast<int32_t>(at);
    }
  }
  return -1;
}

const char* UTTextBuffer::text() const { return usable() ? cursor : ""; }

int32_t UTTextBuffer::length() const { return usable() ? static_cast<int32_t>(end - cursor) : 0; }

int32_t UTTextBuffer::capacity() const {
  return usable() ? static_cast<int32_t>(limit - storage) : 0;
}
