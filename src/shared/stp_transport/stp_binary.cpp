// Binary body encoding: tagged field writers and the window-based field search.
#include "shared/stp_transport/stp_binary.h"

#include <climits>
#include <cstring>

#include "shared/gen_switch.h"
#include "shared/genout.h"

namespace {

// The low byte keeps the type code and the upper 24 bits the index: index 3 with STP_BIN_U4 gives
// 0x324, and tagIndex shifts it back to 3.
uint32_t tagWord(int32_t index, uint32_t code) { return static_cast<uint32_t>(index) << 8 | code; }

// The field index of a tag, read back with sign: index -1 never matches.
int32_t tagIndex(uint32_t tag) { return static_cast<int32_t>(tag) >> 8; }

// The length word goes out as 0 because the size is not known yet. The mark is taken right after
// it, so endContainer finds the word at mark - 4.
void beginContainer(STPMessage* msg, int32_t index, uint32_t code, int32_t* mark) {
  MarshalBuffer& b = msg->buffer();
  b.putU32(tagWord(index, code));
  b.putU32(0);
  if (mark != nullptr) *mark = b.dataLength();
}

void endContainer(STPMessage* msg, int32_t mark) {
  MarshalBuffer& b = msg->buffer();
  int32_t at = mark - 4;
  if (at < 0) return;
  // The length covers everything written since the mark, nested containers included, so an inner
  // container must be ended before the one around it.
  b.patchU32(at, static_cast<uint32_t>(b.dataLength() - mark));
}

// Narrows the readable data to length bytes from the read position.
void limitTo(MarshalBuffer& b, int64_t length) {
  if (length < 0) length = 0;
  // A string length of INT32_MAX becomes INT32_MAX + 4 in findTag; without this cap the cast would
  // turn it negative.
  if (length > INT32_MAX) length = INT32_MAX;
  b.limitData(static_cast<int32_t>(length));
}

// The next whole tag word at a 4-byte boundary, 0 at the end of the level (a
// partial word included); *offset receives where it lay.
uint32_t nextTag(MarshalBuffer& b, int32_t* offset) {
  // A one-byte value can leave the read position at 13; the next tag then lies at 16. A zero word
  // there also ends the search, such as the one STPMessage::setSerial appends.
  const int32_t at = (b.readOffset() + 3) & ~3;
  if (at < b.readOffset() || static_cast<int64_t>(at) + 4 > b.dataLength()) return 0;
  b.seekRead(at);
  *offset = at;
  return b.getU32();
}

uint32_t enter(STPMessage* msg, int32_t index, STPBinWindow* saved) {
  const uint32_t tag = findTag(msg, index);
  // Saved after findTag, not before: an in-order match has already moved the window start past
  // this container, and leave must restore that later start. For an absent field the new window is
  // empty, so lookups inside it find nothing.
  if (saved != nullptr) *saved = {msg->windowStart(), msg->windowEnd()};
  const MarshalBuffer& b = msg->buffer();
  const int32_t start = b.readOffset();
  int32_t end = b.dataLength();
  if (end < start) end = start;
  msg->setWindow(start, end);
  return tag;
}

void leave(STPMessage* msg, const STPBinWindow& saved) {
  // Goes to the container's end, however much of it was read. After an in-order entry this equals
  // saved.start, so the next lookup counts as in order again.
  msg->buffer().seekRead(msg->windowEnd());
  msg->setWindow(saved.start, saved.end);
}

}  // namespace

// ---- writers -------------------------------------------------------------------

void binPutString(STPMessage* msg, int32_t index, const char* text) {
  // The code's low four bits are 0, so the reader expects a length word next; putString supplies
  // it, and no mark is needed.
  msg->buffer().putU32(tagWord(index, STP_BIN_STRING));
  msg->buffer().putString(text);
}

void binPutU1(STPMessage* msg, int32_t index, uint8_t value) {
  msg->buffer().putU32(tagWord(index, STP_BIN_U1));
  msg->buffer().putU8(value);
}

void binPutU2(STPMessage* msg, int32_t index, uint16_t value) {
  msg->buffer().putU32(tagWord(index, STP_BIN_U2));
  msg->buffer().putU16(value);
}

void binPutU4(STPMessage* msg, int32_t index, uint32_t value) {
  msg->buffer().putU32(tagWord(index, STP_BIN_U4));
  msg->buffer().putU32(value);
}

void binPutU8(STPMessage* msg, int32_t index, uint64_t value) {
  msg->buffer().putU32(tagWord(index, STP_BIN_U8));
  msg->buffer().putU64(value);
}

void binPutFloat(STPMessage* msg, int32_t index, float value) {
  msg->buffer().putU32(tagWord(index, STP_BIN_FLOAT));
  msg->buffer().putFloat(value);
}

void binPutDouble(STPMessage* msg, int32_t index, double value) {
  msg->buffer().putU32(tagWord(index, STP_BIN_DOUBLE));
  msg->buffer().putDouble(value);
}

void binBeginStruct(STPMessage* msg, int32_t index, int32_t* mark) {
  beginContainer(msg, index, STP_BIN_STRUCT, mark);
}
// Even with index 0 the tag is 0x40, not 0, so nextTag does not take it for the end of the level.
void binBeginStruct(STPMessage* msg, int32_t* mark) { beginContainer(msg, 0, STP_BIN_STRUCT, mark); }
void binEndStruct(STPMessage* msg, int32_t mark) { endContainer(msg, mark); }
void binBeginArray(STPMessage* msg, int32_t index, int32_t* mark) {
  beginContainer(msg, index, STP_BIN_ARRAY, mark);
}
void binBeginArray(STPMessage* msg, int32_t* mark) { beginContainer(msg, 0, STP_BIN_ARRAY, mark); }
void binEndArray(STPMessage* msg, int32_t mark) { endContainer(msg, mark); }

void binPutArray(STPMessage* msg, int32_t index, const void* data, int32_t count, int32_t width) {
  int32_t mark = 0;
  beginContainer(msg, index, STP_BIN_ARRAY, &mark);
  msg->buffer().putArray(data, count, width);
  endContainer(msg, mark);
}

// The field length includes the count word: three elements of width 2 give 4 + 6 = 10.
void binPutCountedArray(STPMessage* msg, int32_t index, const void* data, int32_t count,
                        int32_t width) {
  int32_t mark = 0;
  beginContainer(msg, index, STP_BIN_ARRAY, &mark);
  msg->buffer().putCountedArray(data, count, width);
  endContainer(msg, mark);
}

// ---- the field search ------------------------------------------------------------

uint32_t findTag(STPMessage* msg, int32_t index) {
  MarshalBuffer& b = msg->buffer();
  bool inOrder = b.readOffset() == msg->windowStart();
  if (!inOrder) b.seekRead(msg->windowStart());
  // Undoes the narrowing left by the previous lookup; otherwise the search would stop at the end
  // of that value.
  b.seekWrite(msg->windowEnd());
  // Tags already taken carry index -1, so a search for it would match them.
  if (index == -1) {
    b.limitData(0);
    return 0;
  }
  bool firstTag = true;
  for (;;) {
    int32_t tagOffset = 0;
    const uint32_t tag = nextTag(b, &tagOffset);
    if (tag == 0) {
      b.limitData(0);
      return 0;
    }
    int64_t length = tag & 0xF;
    if (length == 0) length = static_cast<int32_t>(b.getU32());
    if (tagIndex(tag) == index) {
      if (GSwitch_Get(&FixOutOfOrderSTPTagFinding)) {
        // Sets the index to -1 in the message itself but keeps the code, so 0x324 becomes
        // 0xFFFFFF24 and later searches can still skip the field by its length. Looking up the
        // same index again finds the next field with it, or none.
        const uint32_t taken = tag | 0xFFFFFF00u;
        std::memcpy(b.begin + tagOffset, &taken, 4);
      }
      if ((tag & 0xF0) == STP_BIN_STRING) {
        // The string reader wants its length word too. A length that leaves
        // nothing to read gives an empty window: the string reads as null.
        b.skipRead(-4);
        // A text length of 6 gives a window of 10 bytes, counting the length word.
        length = length + 4 > 0 ? length + 4 : 0;
      } else if (length <= 0) {
        gen_warning("findTag: Length is %d\n", static_cast<int32_t>(length));
      }
      limitTo(b, length);
      // Must follow limitTo, since dataLength() is now the end of this field. Once the value is
      // fully read, the read position equals the new window start and the next lookup is in order.
      if (inOrder && firstTag) msg->setWindow(b.dataLength(), msg->windowEnd());
      return tag;
    }
    if (length < 0) {
      // A negative length would move the search backwards, perhaps for ever.
      b.limitData(0);
      return 0;
    }
    b.skipRead(length > INT32_MAX ? INT32_MAX : static_cast<int32_t>(length));
    inOrder = false;
    firstTag = false;
  }
}

uint32_t binFind(STPMessage* msg, int32_t index) { return findTag(msg, index); }

uint8_t binGetU1(STPMessage* msg, int32_t index) {
  findTag(msg, index);
  return msg->buffer().getU8();
}

uint16_t binGetU2(STPMessage* msg, int32_t index) {
  findTag(msg, index);
  return msg->buffer().getU16();
}

uint32_t binGetU4(STPMessage* msg, int32_t index) {
  findTag(msg, index);
  return msg->buffer().getU32();
}

uint64_t binGetU8(STPMessage* msg, int32_t index) {
  findTag(msg, index);
  return msg->buffer().getU64();
}

float binGetFloat(STPMessage* msg, int32_t index) {
  findTag(msg, index);
  return msg->buffer().getFloat();
}

double binGetDouble(STPMessage* msg, int32_t index) {
  findTag(msg, index);
  return msg->buffer().getDouble();
}

// getString reads the length word itself, which is why findTag steps back over it for strings.
char* binGetString(STPMessage* msg, int32_t index) {
  findTag(msg, index);
  return msg->buffer().getString();
}

const char* binGetBlock(STPMessage* msg, int32_t index) {
  findTag(msg, index);
  return msg->buffer().getBlock();
}

// A result of 0 means the field is absent, but the window has changed all the same, so the
// matching end call is still needed.
uint32_t binGetStruct(STPMessage* msg, int32_t index, STPBinWindow* saved) {
  return enter(msg, index, saved);
}
uint32_t binGetStruct(STPMessage* msg, STPBinWindow* saved) { return enter(msg, 0, saved); }
void binEndGetStruct(STPMessage* msg, const STPBinWindow& saved) { leave(msg, saved); }
uint32_t binGetArray(STPMessage* msg, int32_t index, STPBinWindow* saved) {
  return enter(msg, index, saved);
}
// Successive index 0 elements are reached by repeating this call after each matching end, as
// findTag passes over those already taken.
uint32_t binGetArray(STPMessage* msg, STPBinWindow* saved) { return enter(msg, 0, saved); }
void binEndGetArray(STPMessage* msg, const STPBinWindow& saved) { leave(msg, saved); }

void binGetArrayInto(STPMessage* msg, int32_t index, void* destination, int32_t count,
                     int32_t width) {
  findTag(msg, index);
  MarshalBuffer& b = msg->buffer();
  b.getArray(destination, count, width);
  // Moves past elements the caller did not ask for: with 16 bytes sent and 8 read, the position
  // still ends at 16, where an in-order lookup continues.
  b.seekRead(b.dataLength());
}

void* binGetCountedArray(STPMessage* msg, int32_t index, int32_t* count, int32_t width) {
  findTag(msg, index);
  MarshalBuffer& b = msg->buffer();
  // The marshalling buffer checks the count against the bytes of the narrowed
  // field before it allocates.
  int32_t n = 0;
  void* block = b.getCountedArray(n, width);
  b.seekRead(b.dataLength());
  if (count != nullptr) *count = n;
  return block;
}
