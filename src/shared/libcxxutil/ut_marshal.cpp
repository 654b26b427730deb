// MarshalBuffer: growth, alignment, typed writers and readers, CR/LF conversion.
//
// Everything is computed on 64-bit offsets from begin, so no number from the
// data (a length, a count, a width byte) can wrap a 32-bit size or form a
// pointer outside the storage: a reader only touches bytes in [begin, end).
#include "shared/libcxxutil/ut_marshal.h"

#include <cstring>

#include "shared/indgen_alloc.h"
#include "shared/indgen_string.h"

namespace {

// Offsets are signed 32-bit, so this is the most one buffer can hold.
constexpr int64_t kMaxBytes = INT32_MAX;

// Alignment a value of this width takes: 8-byte values are two 32-bit halves.
int64_t alignmentOf(int64_t width) {
  // Any other width, 0 and 3 included, is byte-aligned and so never causes padding.
  if (width == 2) return 2;
  if (width == 4 || width == 8) return 4;
  return 1;
}

// Alignment is relative to begin, not to the memory address, so it survives a move of the storage.
// Offset 5 at width 4 gives (5 + 3) / 4 * 4 = 8. A negative offset passes through unchanged, and
// leftAt then reports nothing to read there.
int64_t alignUp(int64_t offset, int64_t width) {
  if (offset < 0) return offset;
  const int64_t a = alignmentOf(width);
  return (offset + a - 1) / a * a;
}

// Copies through memcpy because the address itself need not be aligned. Bytes are taken in the
// host's order.
uint32_t load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

void store32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

// A 64-bit element from two 32-bit halves in the order flag's order.
uint64_t join64(const uint8_t* p, bool lowFirst) {
  // With the words 1, 2 in storage, lowFirst gives 0x0000000200000001, otherwise
  // 0x0000000100000002.
  const uint64_t first = load32(p);
  const uint64_t second = load32(p + 4);
  return lowFirst ? (second << 32 | first) : (first << 32 | second);
}

// Exact inverse of join64: both must use the same flag, or the halves come back swapped.
void split64(uint8_t* p, uint64_t v, bool lowFirst) {
  const uint32_t lo = static_cast<uint32_t>(v);
  const uint32_t hi = static_cast<uint32_t>(v >> 32);
  store32(p, lowFirst ? lo : hi);
  store32(p + 4, lowFirst ? hi : lo);
}

}  // namespace

// Converts count elements between widths. The caller guarantees count * storedWidth readable bytes
// at source and count * wantedWidth writable ones at out; source is not touched when the first
// check returns. Width pairs without a conversion give zeros, so out never keeps stale bytes.
void marshal_convert_array(void* out, int32_t wantedWidth, const void* source, int32_t storedWidth,
                           int32_t count, bool orderFlag) {
  if (out == nullptr || count <= 0 || wantedWidth <= 0) return;
  auto* dst = static_cast<uint8_t*>(out);
  const auto* src = static_cast<const uint8_t*>(source);
  const int64_t n = count;
  const int64_t wanted = wantedWidth;
  const int64_t stored = storedWidth;
  // Equal widths are plain copies except for 8, whose two halves may be stored high half first and
  // have to be joined.
  if (stored == wanted) {
    switch (wantedWidth) {
      case 1:
      case 2:
      case 4:
        std::memcpy(dst, src, static_cast<size_t>(n * wanted));
        return;
      case 8:
        for (int64_t i = 0; i < n; ++i) {
          const uint64_t v = join64(src + i * 8, orderFlag);
          std::memcpy(dst + i * 8, &v, 8);
        }
        return;
      default:
        std::memset(dst, 0, static_cast<size_t>(n * wanted));
        return;
    }
  }
  // Clearing up front supplies the high bytes for the widening below and the result for widths
  // that are not handled.
  std::memset(dst, 0, static_cast<size_t>(n * wanted));
  if (stored < wanted) {
    // Zero extension: the stored bytes become the low-order bytes.
    if (stored != 1 && stored != 2 && stored != 4) return;
    // There is no sign extension: a stored byte FF widened to 4 bytes is FF 00 00 00, which is 255
    // and not -1.
    for (int64_t i = 0; i < n; ++i) std::memcpy(dst + i * wanted, src + i * stored, static_cast<size_t>(stored));
    return;
  }
  // Narrowing keeps the low-order (first) bytes of each stored element.
  if (wanted != 1 && wanted != 2 && wanted != 4) return;
  // arrayAt passes differing widths only with the order flag on. Stored 8-byte elements then have
  // their low half first, so their first 4 bytes are the low-order ones.
  for (int64_t i = 0; i < n; ++i) std::memcpy(dst + i * wanted, src + i * stored, static_cast<size_t>(wanted));
}

// ---- construction and storage ------------------------------------------------

MarshalBuffer::~MarshalBuffer() { release(); }

// Takes over the storage and leaves the source empty, so that only one of the two destructors
// frees the block.
MarshalBuffer::MarshalBuffer(MarshalBuffer&& other) noexcept
    : begin(other.begin),
      read(other.read),
      end(other.end),
      capacityEnd(other.capacityEnd),
      orderFlag(other.orderFlag),
      pendingCR(other.pendingCR) {
  other.begin = other.read = other.end = other.capacityEnd = nullptr;
  other.orderFlag = other.pendingCR = false;
}

MarshalBuffer& MarshalBuffer::operator=(MarshalBuffer&& other) noexcept {
  // Without this test a self-move would free the storage and then adopt the dangling pointers.
  if (this != &other) {
    release();
    begin = other.begin;
    read = other.read;
    end = other.end;
    capacityEnd = other.capacityEnd;
    orderFlag = other.orderFlag;
    pendingCR = other.pendingCR;
    other.begin = other.read = other.end = other.capacityEnd = nullptr;
    other.orderFlag = other.pendingCR = false;
  }
  return *this;
}

// The single place where the storage is freed. Nulling all four pointers makes a repeated call do
// nothing; the two flags are left for the caller to set.
void MarshalBuffer::release() {
  if (begin != nullptr) gen_free_hook(begin);
  begin = read = end = capacityEnd = nullptr;
}

// Capacity 0 or a failed allocation leaves all pointers null, a valid empty buffer that the first
// writer grows. The flags are reset too, so orderFlag has to be set after this call.
void MarshalBuffer::initForWrite(int32_t capacity) {
  release();
  if (capacity < 0) capacity = 0;
  if (capacity > 0) begin = static_cast<uint8_t*>(gen_calloc_hook(static_cast<uint64_t>(capacity), 1));
  if (begin == nullptr) capacity = 0;
  read = end = begin;
  capacityEnd = begin + capacity;
  orderFlag = pendingCR = false;
}

// Works on its own copy, so the caller's bytes may go away afterwards. They must not lie in this
// buffer's storage, which is released before the copy is made. orderFlag is cleared and has to be
// set after the call when the data uses it.
void MarshalBuffer::initForRead(const void* bytes, int32_t n) {
  release();
  if (n < 0) n = 0;
  begin = static_cast<uint8_t*>(gen_memdup(bytes, static_cast<uint64_t>(n)));
  if (begin == nullptr) n = 0;
  read = begin;
  end = capacityEnd = begin + n;
  orderFlag = pendingCR = false;
}

// Makes room so that `required` bytes fit, growing by the doubling rule with
// `need` as the writer's worst case. Returns false with nothing changed when
// the storage cannot grow, which only happens when a replaced allocation or
// exit hook returns instead of ending the program.
bool MarshalBuffer::growTo(int64_t need, int64_t required) {
  const int64_t c = capacityEnd - begin;
  if (required <= c) return true;
  if (required > kMaxBytes) {
    // Offsets are 32-bit; a buffer cannot hold more.
    gen_out_of_memory(static_cast<uint64_t>(required));
    return false;
  }
  // An empty buffer asked for 7 bytes gets 7 + 14 = 21; when that is too small, another request
  // for 7 gives 2 * 21 + 7 = 49. Doubling keeps the number of moves low over many small writes.
  int64_t wanted = c == 0 ? need + 14 : 2 * c + need;
  // Doubling can pass the limit while the required size still fits, for example from 1.5 billion
  // bytes; the capacity then stops at the limit.
  if (wanted > kMaxBytes) wanted = kMaxBytes;
  if (wanted < required) wanted = required;
  // Positions are saved as offsets because the reallocation may move the block, which would leave
  // read and end pointing into the old one.
  const int64_t readOff = read - begin;
  const int64_t endOff = end - begin;
  auto* p = static_cast<uint8_t*>(gen_realloc_hook(begin, wanted));
  if (p == nullptr) return false;
  // New storage is zeroed, so padding that alignEnd skips and gaps opened by seekWrite hold zeros
  // there instead of leftover heap bytes.
  std::memset(p + c, 0, static_cast<size_t>(wanted - c));
  begin = p;
  read = p + readOff;
  end = p + endOff;
  capacityEnd = p + wanted;
  return true;
}

// need counts from the current end and has to include the worst-case padding, since callers align
// only after this check.
bool MarshalBuffer::ensure(int64_t need) {
  if (need <= 0) return true;
  return growTo(need, (end - begin) + need);
}

// Does not check the capacity: the padding must already be covered by a preceding ensure. The
// skipped bytes are not written and keep what the storage held.
void MarshalBuffer::alignEnd(int32_t width) { end = begin + alignUp(end - begin, width); }

// ---- positioning ---------------------------------------------------------------

int32_t MarshalBuffer::seekWrite(int32_t n) {
  // The old length is returned so that a caller can go back to it, as patchArray does. Moving back
  // erases nothing, and a failed growth leaves the end where it was.
  const int32_t old = dataLength();
  if (n < 0) n = 0;
  const int64_t c = capacityEnd - begin;
  if (n > c && !growTo(n - c, n)) return old;
  end = begin + n;
  return old;
}

int32_t MarshalBuffer::seekRead(int32_t n) {
  const int32_t old = readOffset();
  if (n < 0) n = 0;
  // The limit is the capacity, not the data end. With 10 data bytes in 24 bytes of storage, 20 is
  // accepted and reads find nothing there, while 30 lands on 10.
  read = n > capacityEnd - begin ? end : begin + n;
  return old;
}

int32_t MarshalBuffer::skipRead(int32_t n) {
  const int32_t old = readOffset();
  // The 64-bit sum cannot overflow. Unlike seekRead, the result is held within the data; a
  // negative n steps back.
  int64_t to = static_cast<int64_t>(old) + n;
  const int64_t len = end - begin;
  if (to < 0) to = 0;
  if (to > len) to = len;
  read = begin + to;
  return old;
}

// Sets the data end n bytes after the read position. It can shorten the data or extend it over
// bytes already in storage, up to the capacity, but never grows the storage.
void MarshalBuffer::limitData(int32_t n) {
  int64_t to = (read - begin) + static_cast<int64_t>(n);
  const int64_t c = capacityEnd - begin;
  if (to > c) to = c;
  if (to < 0) to = 0;
  end = begin + to;
}

void MarshalBuffer::seekReadFromEnd(int32_t n) {
  const int64_t len = end - begin;
  // With 10 data bytes, n = 4 puts the read position at 6. An n above the length goes to the
  // start, a negative one to the end.
  int64_t to = len - static_cast<int64_t>(n);
  if (to < 0) to = 0;
  if (to > len) to = len;
  read = begin + to;
}

// ---- writers -------------------------------------------------------------------

void MarshalBuffer::putRaw(const void* bytes, int64_t n) {
  // Adds neither alignment nor a length; null bytes append n zeros. The source must not lie in
  // this buffer, because ensure may move the storage before the copy.
  if (n <= 0 || !ensure(n)) return;
  if (bytes != nullptr) {
    std::memcpy(end, bytes, static_cast<size_t>(n));
  } else {
    std::memset(end, 0, static_cast<size_t>(n));
  }
  end += n;
}

void MarshalBuffer::putU8(uint8_t v) {
  // As in the other scalar writers, a value that finds no room is dropped and the end stays put.
  if (!ensure(1)) return;
  *end++ = v;
}

void MarshalBuffer::putU16(uint16_t v) {
  // One byte of padding at most, plus the 2 bytes of the value.
  if (!ensure(3)) return;
  alignEnd(2);
  std::memcpy(end, &v, 2);
  end += 2;
}

void MarshalBuffer::putU32(uint32_t v) {
  // Three bytes of padding at most plus 4 of value. From offset 5 the value goes to 8 and the end
  // to 12.
  if (!ensure(7)) return;
  alignEnd(4);
  store32(end, v);
  end += 4;
}

// Written as two 32-bit words, so it is aligned to 4 and not to 8. u64At reads the halves back by
// the same flag.
void MarshalBuffer::putU64(uint64_t v) {
  const uint32_t lo = static_cast<uint32_t>(v);
  const uint32_t hi = static_cast<uint32_t>(v >> 32);
  putU32(orderFlag ? lo : hi);
  putU32(orderFlag ? hi : lo);
}

void MarshalBuffer::putFloat(float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, 4);
  putU32(bits);
}

void MarshalBuffer::putDouble(double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, 8);
  putU64(bits);
}

// Appends the characters without length or terminator. The returned end pointer holds only until
// the storage next grows or is released.
uint8_t* MarshalBuffer::putBytes(const char* text) {
  if (text != nullptr) putRaw(text, static_cast<int64_t>(std::strlen(text)));
  return end;
}

// The length includes the terminator: "abc" is stored as 4 and then four bytes. An empty string
// has length 1, which keeps it distinct from null, stored as length 0.
void MarshalBuffer::putString(const char* text) {
  if (text == nullptr) {
    putU32(0);
    return;
  }
  const int64_t n = static_cast<int64_t>(std::strlen(text)) + 1;
  putU32(static_cast<uint32_t>(n));
  putRaw(text, n);
}

// Expects the end to be aligned and the room ensured, as putArray does. Null data or a width other
// than 1, 2, 4 and 8 writes zeros, so the layout stays the same.
void MarshalBuffer::putElements(const void* data, int32_t count, int32_t width) {
  const int64_t bytes = static_cast<int64_t>(count) * width;
  if (bytes <= 0) return;
  if (data != nullptr && (width == 1 || width == 2 || width == 4)) {
    std::memcpy(end, data, static_cast<size_t>(bytes));
  } else if (data != nullptr && width == 8) {
    const auto* src = static_cast<const uint8_t*>(data);
    for (int64_t i = 0; i < count; ++i) {
      uint64_t v;
      std::memcpy(&v, src + i * 8, 8);
      split64(end + i * 8, v, orderFlag);
    }
  } else {
    std::memset(end, 0, static_cast<size_t>(bytes));
  }
  end += bytes;
}

void MarshalBuffer::putArray(const void* data, int32_t count, int32_t width) {
  if (count < 0) count = 0;
  if (width < 0) width = 0;
  // The width byte comes before the padding, and arrayAt reads in that order. With the flag on and
  // the end at 8, two 4-byte elements put the width at 8 and data at 12 to 19.
  if (orderFlag) putU8(static_cast<uint8_t>(width));
  // Elements plus at most width - 1 bytes of padding: 3 elements of 4 bytes ask for 15.
  const int64_t need = static_cast<int64_t>(count) * width + width - 1;
  if (!ensure(need)) return;
  alignEnd(width);
  putElements(data, count, width);
}

void MarshalBuffer::putCountedArray(const void* data, int32_t count, int32_t width) {
  // A zero count is still followed by putArray's width byte and padding, which countedArrayAt
  // consumes for empty arrays.
  putU32(static_cast<uint32_t>(count < 0 ? 0 : count));
  putArray(data, count, width);
}

// Overwrites a word in place and advances the caller's offset past it, without moving the data
// end, even when the word lies beyond it. Offset 5 writes at 8 and becomes 12. If growth fails,
// offset is unchanged.
int32_t MarshalBuffer::patchU32(int32_t& offset, uint32_t v) {
  const int64_t at = alignUp(offset < 0 ? 0 : offset, 4);
  const int64_t c = capacityEnd - begin;
  if (at + 4 > c && !growTo(at + 4 - c, at + 4)) return offset;
  store32(begin + at, v);
  offset = static_cast<int32_t>(at + 4);
  return offset;
}

int32_t MarshalBuffer::patchU64(int32_t& offset, uint64_t v) {
  const uint32_t lo = static_cast<uint32_t>(v);
  const uint32_t hi = static_cast<uint32_t>(v >> 32);
  patchU32(offset, orderFlag ? lo : hi);
  return patchU32(offset, orderFlag ? hi : lo);
}

int32_t MarshalBuffer::patchArray(int32_t& offset, const void* data, int32_t count, int32_t width) {
  // Borrows the append path by moving the end to the patch position and restoring it afterwards.
  // Elements that run past the old length are in storage but do not count as data.
  const int32_t oldLength = seekWrite(offset);
  putArray(data, count, width);
  offset = dataLength();
  seekWrite(oldLength);
  return offset;
}

// ---- readers -------------------------------------------------------------------
//
// The readers work on an offset; a short read leaves the offset at the data
// length. A negative offset, or one that alignment or seekRead put past the
// data end, has nothing left to read.

int64_t MarshalBuffer::leftAt(int64_t offset) const {
  // The bounds check behind all the readers: a negative offset or one at or past the data end
  // yields 0, so no caller has to test for these separately.
  const int64_t len = end - begin;
  return offset >= 0 && offset < len ? len - offset : 0;
}

uint8_t MarshalBuffer::u8At(int64_t& offset) const {
  if (leftAt(offset) < 1) {
    offset = end - begin;
    return 0;
  }
  return begin[offset++];
}

uint16_t MarshalBuffer::u16At(int64_t& offset) const {
  const int64_t at = alignUp(offset, 2);
  const int64_t left = leftAt(at);
  if (left >= 2) {
    uint16_t v;
    std::memcpy(&v, begin + at, 2);
    offset = at + 2;
    return v;
  }
  offset = end - begin;
  // A lone last byte is returned as the low byte. With 7 data bytes and offset 5, the read aligns
  // to 6, returns that byte and stops at 7.
  return left == 1 ? begin[at] : 0;
}

uint32_t MarshalBuffer::u32At(int64_t& offset) const {
  const int64_t at = alignUp(offset, 4);
  const int64_t left = leftAt(at);
  if (left >= 4) {
    offset = at + 4;
    return load32(begin + at);
  }
  offset = end - begin;
  // A two-byte tail is read with the lower byte first: 34 12 gives 0x1234.
  if (left == 2) return static_cast<uint32_t>(begin[at] | begin[at + 1] << 8);
  if (left == 1) return begin[at];
  return 0;
}

uint64_t MarshalBuffer::u64At(int64_t& offset) const {
  // Separate statements fix the order of the two reads, since each advances offset. If the data
  // ends after the first word, the second reads as 0.
  const uint64_t first = u32At(offset);
  const uint64_t second = u32At(offset);
  return orderFlag ? (second << 32 | first) : (first << 32 | second);
}

// The length word counts the terminator the writer put there; it is compared
// unsigned against the bytes present, so 0xFFFFFFFF is just "too long".
const char* MarshalBuffer::blockAt(int64_t& offset) const {
  // Both null results look alike, but the offset differs: an absent block leaves it just after the
  // length word, an oversized one moves it to the data end. A returned block points into the
  // storage, so growth, release or discardConsumed invalidates it.
  const uint32_t n = u32At(offset);
  if (n == 0) return nullptr;
  if (static_cast<uint64_t>(n) > static_cast<uint64_t>(leftAt(offset))) {
    offset = end - begin;
    return nullptr;
  }
  const char* block = reinterpret_cast<const char*>(begin + offset);
  offset += n;
  return block;
}

char* MarshalBuffer::stringAt(int64_t& offset) const {
  int64_t at = offset;
  const char* block = blockAt(at);
  if (block == nullptr) {
    offset = at;
    return nullptr;
  }
  // blockAt has already moved at past the block, so the distance from the block's start is its
  // stored length, terminator included.
  const int64_t length = at - (reinterpret_cast<const uint8_t*>(block) - begin);
  // One extra zero byte, so that a peer's string without its own NUL is still terminated.
  auto* copy = static_cast<char*>(gen_calloc_hook(static_cast<uint64_t>(length) + 1, 1));
  if (copy != nullptr) std::memcpy(copy, block, static_cast<size_t>(length));
  offset = at;
  return copy;
}

void MarshalBuffer::arrayAt(int64_t& offset, void* out, int32_t count, int32_t width) const {
  if (count < 0) count = 0;
  const int64_t wanted = width < 0 ? 0 : width;
  // With the order flag on, the width in the data governs alignment and size, and the caller's
  // width only shapes the output. Without it both sides must agree on the width.
  const int64_t stored = orderFlag ? u8At(offset) : wanted;
  const int64_t at = alignUp(offset, stored);
  const int64_t left = leftAt(at);
  const int64_t len = end - begin;
  const int64_t bytes = static_cast<int64_t>(count) * stored;
  // Clamped to the data end so that no pointer outside the storage is formed when alignment went
  // past it.
  const uint8_t* source = begin + (at >= 0 && at < len ? at : len);
  // The second condition concerns empty arrays: if their padding would run past the data, the
  // short path below stops the offset at the data end.
  if (bytes <= left && (bytes > 0 || at <= len)) {
    marshal_convert_array(out, static_cast<int32_t>(wanted), source, static_cast<int32_t>(stored), count, orderFlag);
    offset = at + bytes;
    return;
  }
  // Short: convert the whole elements that are there, clear the rest.
  const int64_t available = stored > 0 ? left / stored : 0;
  // With 10 bytes left and a stored width of 4, two elements are converted and the others cleared;
  // the odd 2 bytes are skipped.
  marshal_convert_array(out, static_cast<int32_t>(wanted), source, static_cast<int32_t>(stored),
                        static_cast<int32_t>(available), orderFlag);
  if (out != nullptr && count > available) {
    std::memset(static_cast<uint8_t*>(out) + available * wanted, 0,
                static_cast<size_t>((count - available) * wanted));
  }
  offset = len;
}

void* MarshalBuffer::countedArrayAt(int64_t& offset, int32_t& count, int32_t width) const {
  // A null result with count 0 stands for an empty array as well as for one that is cut short or
  // cannot be allocated. A returned block belongs to the caller.
  const uint32_t n = u32At(offset);
  count = 0;
  if (n == 0) {
    // An empty array still carries its width byte and alignment.
    arrayAt(offset, nullptr, 0, width);
    return nullptr;
  }
  // Check that the elements are present before allocating for them: a stored
  // width of 0 counts as 1, so no count is free.
  int64_t at = offset;
  int64_t stored = width < 0 ? 0 : width;
  // Only the local copy moves past the width byte, because arrayAt reads that byte again from
  // offset.
  if (orderFlag) stored = u8At(at);
  at = alignUp(at, stored);
  // The 64-bit product cannot wrap: 0x40000000 elements of 4 bytes are 4 GiB here, not 0, and fail
  // the comparison.
  const uint64_t wire = static_cast<uint64_t>(n) * static_cast<uint64_t>(stored > 0 ? stored : 1);
  if (wire > static_cast<uint64_t>(leftAt(at))) {
    offset = end - begin;
    return nullptr;
  }
  void* block = gen_calloc_hook(n, static_cast<uint64_t>(width < 0 ? 0 : width));
  if (block == nullptr) {
    offset = end - begin;
    return nullptr;
  }
  // The cast keeps the value, since n is no larger than the bytes left, which fit 32 bits.
  count = static_cast<int32_t>(n);
  arrayAt(offset, block, count, width);
  return block;
}

int32_t MarshalBuffer::cursor() const {
  // read may be past end (after seekRead), never past capacityEnd.
  return static_cast<int32_t>(read - begin);
}

// Takes the offset unchecked: the readers, started from cursor(), leave it no further than the
// data length.
void MarshalBuffer::setCursor(int64_t offset) { read = begin + offset; }

// The cursor getters run the shared reader on a local offset and store it back. A cursor that
// seekRead left past the data end thus returns to the end with the first read.
uint8_t MarshalBuffer::getU8() {
  int64_t o = cursor();
  const uint8_t v = u8At(o);
  setCursor(o);
  return v;
}

uint16_t MarshalBuffer::getU16() {
  int64_t o = cursor();
  const uint16_t v = u16At(o);
  setCursor(o);
  return v;
}

uint32_t MarshalBuffer::getU32() {
  int64_t o = cursor();
  const uint32_t v = u32At(o);
  setCursor(o);
  return v;
}

uint64_t MarshalBuffer::getU64() {
  int64_t o = cursor();
  const uint64_t v = u64At(o);
  setCursor(o);
  return v;
}

float MarshalBuffer::getFloat() {
  const uint32_t bits = getU32();
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

double MarshalBuffer::getDouble() {
  const uint64_t bits = getU64();
  double d;
  std::memcpy(&d, &bits, 8);
  return d;
}

char* MarshalBuffer::getString() {
  int64_t o = cursor();
  char* s = stringAt(o);
  setCursor(o);
  return s;
}

const char* MarshalBuffer::getBlock() {
  int64_t o = cursor();
  const char* b = blockAt(o);
  setCursor(o);
  return b;
}

// Returns a copy without the line feed or NUL that ended it, and steps over that byte. From
// "ab\ncd" the first call gives "ab"; the next gives "cd" only with keepPartial.
char* MarshalBuffer::getLine(bool keepPartial) {
  const int64_t from = cursor();
  const int64_t left = leftAt(from);
  for (int64_t i = 0; i < left; ++i) {
    const uint8_t c = begin[from + i];
    if (c == '\n' || c == '\0') {
      char* line = gen_strndup(reinterpret_cast<const char*>(begin + from), i);
      read = begin + from + i + 1;
      return line;
    }
  }
  // The cursor stays put here, so the same line can be tried again once more text has been
  // appended.
  if (!keepPartial || left < 1) return nullptr;
  char* rest = gen_strndup(reinterpret_cast<const char*>(begin + from), left);
  read = end;
  return rest;
}

void MarshalBuffer::getArray(void* out, int32_t count, int32_t width) {
  int64_t o = cursor();
  arrayAt(o, out, count, width);
  setCursor(o);
}

void* MarshalBuffer::getCountedArray(int32_t& count, int32_t width) {
  int64_t o = cursor();
  void* block = countedArrayAt(o, count, width);
  setCursor(o);
  return block;
}

// Explicit-offset twins: same readers on the caller's offset.
#define MARSHAL_AT(result, name, core)   \
  result MarshalBuffer::name(int32_t& offset) const { \
    int64_t o = offset;                  \
    const auto v = core(o);              \
    offset = static_cast<int32_t>(o);    \
    return v;                            \
  }
// These leave the read cursor alone and advance only the caller's offset. Its alignment still
// counts from begin.
MARSHAL_AT(uint8_t, getU8At, u8At)
MARSHAL_AT(uint16_t, getU16At, u16At)
MARSHAL_AT(uint32_t, getU32At, u32At)
MARSHAL_AT(uint64_t, getU64At, u64At)
MARSHAL_AT(char*, getStringAt, stringAt)
MARSHAL_AT(const char*, getBlockAt, blockAt)
#undef MARSHAL_AT

float MarshalBuffer::getFloatAt(int32_t& offset) const {
  const uint32_t bits = getU32At(offset);
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

double MarshalBuffer::getDoubleAt(int32_t& offset) const {
  const uint64_t bits = getU64At(offset);
  double d;
  std::memcpy(&d, &bits, 8);
  return d;
}

void MarshalBuffer::getArrayAt(int32_t& offset, void* out, int32_t count, int32_t width) const {
  int64_t o = offset;
  arrayAt(o, out, count, width);
  offset = static_cast<int32_t>(o);
}

void* MarshalBuffer::getCountedArrayAt(int32_t& offset, int32_t& count, int32_t width) const {
  int64_t o = offset;
  void* block = countedArrayAt(o, count, width);
  offset = static_cast<int32_t>(o);
  return block;
}

// ---- text conversion -------------------------------------------------------------

int32_t MarshalBuffer::appendText(const void* bytes, int32_t n) {
  // Starting at the old length confines the conversion to the new bytes, plus a carriage return
  // held from the previous call.
  const int32_t from = dataLength();
  // Text buffers never carry width bytes: the bytes go in as they are.
  putRaw(bytes, n);
  return crlfToLf(from);
}

int32_t MarshalBuffer::crlfToLf(int32_t from) {
  const int64_t len = end - begin;
  int64_t in = from < 0 ? 0 : (from > len ? len : from);
  // The held carriage return counts only while it is still the byte before
  // the new input; a reader may have taken it and discarded it meanwhile.
  bool pending = pendingCR && in > 0 && begin[in - 1] == '\r';
  // Starting on the held carriage return lets a line feed replace it: "a\r" followed by "\nb"
  // becomes "a\nb". The text shrinks in place, as out never overtakes the byte being read.
  int64_t out = pending ? in - 1 : in;
  for (; in < len; ++in) {
    const uint8_t c = begin[in];
    if (pending) {
      if (c == '\n') {
        begin[out++] = '\n';
        pending = false;
      } else if (c == '\r') {
        // The earlier carriage return is now known to stand alone and is kept, while the new one
        // becomes the pending one: "\r\r\n" gives "\r\n".
        begin[out++] = '\r';
      } else {
        begin[out++] = '\r';
        begin[out++] = c;
        pending = false;
      }
    } else if (c == '\r') {
      pending = true;
    } else {
      begin[out++] = c;
    }
  }
  // A final carriage return stays in the data, visible to readers, and pendingCR records that the
  // next call may still have to merge it.
  if (pending) begin[out++] = '\r';
  pendingCR = pending;
  end = begin + out;
  return static_cast<int32_t>(out);
}

int32_t MarshalBuffer::lfToCrlf(int32_t from) {
  const int64_t len = end - begin;
  const int64_t start = from < 0 ? 0 : (from > len ? len : from);
  // Counting first allows a single growth to the exact final length. Each line feed gets a
  // carriage return whatever precedes it, so a second pass over the same range adds another.
  int64_t lines = 0;
  for (int64_t i = start; i < len; ++i) lines += begin[i] == '\n';
  if (lines == 0) return static_cast<int32_t>(len);
  if (!growTo(lines, len + lines)) return static_cast<int32_t>(len);
  int64_t dst = len + lines;
  // Working from the back keeps unread bytes from being overwritten. "a\nb" grows from 3 to 4
  // bytes: b goes to 3, the line feed to 2, the carriage return to 1.
  for (int64_t src = len; src > start;) {
    const uint8_t c = begin[--src];
    begin[--dst] = c;
    if (c == '\n') begin[--dst] = '\r';
  }
  end = begin + len + lines;
  return dataLength();
}

void MarshalBuffer::discardConsumed() {
  const int64_t consumed = read - begin;
  if (consumed <= 0) return;
  const int64_t c = capacityEnd - begin;
  // Moves the whole rest of the storage, not just the data, so bytes beyond the end keep their
  // distance from it. The capacity is unchanged, and saved offsets and block pointers no longer
  // match their data.
  std::memmove(begin, read, static_cast<size_t>(c - consumed));
  const int64_t len = end - begin;
  read = begin;
  // read may have been past the data end; the end never goes below begin.
  end = begin + (len > consumed ? len - consumed : 0);
}
