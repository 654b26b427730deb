// MarshalBuffer: the growable byte buffer every STP packet lives in, header and
// body. It offers typed little-endian writers with natural alignment (64-bit
// values as two 32-bit halves in the order the order flag selects), length-
// prefixed strings, arrays with an optional width byte, patching at offsets,
// readers that give partial values or null when data runs out (never reading
// past the data, never allocating more than the data can fill), explicit-offset
// readers, and the CR/LF conversions and line reader used for child output.
#pragma once

#include <cstdint>

// Packets are little-endian like every host this module runs on, so a header
// word taken from raw received bytes is already in host order.
inline uint32_t ut_host_u32(uint32_t word) { return word; }

class MarshalBuffer {
 public:
  // Storage owned by the buffer (null when there is none); data is
  // [begin, end), end is also the write position.
  uint8_t* begin = nullptr;
  uint8_t* read = nullptr;
  uint8_t* end = nullptr;
  uint8_t* capacityEnd = nullptr;
  // Set: 64-bit values go low half first and arrays carry a width byte.
  bool orderFlag = false;
  // The last data byte is a carriage return held back by crlfToLf.
  bool pendingCR = false;

  MarshalBuffer() = default;
  ~MarshalBuffer();
  MarshalBuffer(const MarshalBuffer&) = delete;
  MarshalBuffer& operator=(const MarshalBuffer&) = delete;
  // Moving hands the storage over; the source is left empty.
  MarshalBuffer(MarshalBuffer&& other) noexcept;
  MarshalBuffer& operator=(MarshalBuffer&& other) noexcept;

  // Any storage held before is released first.
  void initForWrite(int32_t capacity);
  void initForRead(const void* bytes, int32_t n);

  // Offsets from begin.
  int32_t dataLength() const { return static_cast<int32_t>(end - begin); }
  int32_t readOffset() const { return static_cast<int32_t>(read - begin); }
  int32_t capacity() const { return static_cast<int32_t>(capacityEnd - begin); }
  // Bytes between the read position and the data end; 0 when read is past it.
  int32_t remaining() const { return read < end ? static_cast<int32_t>(end - read) : 0; }

  // Positioning.
  int32_t seekWrite(int32_t n);
  int32_t seekRead(int32_t n);
  int32_t skipRead(int32_t n);
  void limitData(int32_t n);
  void seekReadFromEnd(int32_t n);

  // Writers.
  void putU8(uint8_t v);
  void putU16(uint16_t v);
  void putU32(uint32_t v);
  void putU64(uint64_t v);
  void putFloat(float f);
  void putDouble(double d);
  uint8_t* putBytes(const char* text);
  void putString(const char* text);
  void putArray(const void* data, int32_t count, int32_t width);
  void putCountedArray(const void* data, int32_t count, int32_t width);
  int32_t patchU32(int32_t& offset, uint32_t v);
  int32_t patchU64(int32_t& offset, uint64_t v);
  int32_t patchArray(int32_t& offset, const void* data, int32_t count, int32_t width);

  // Cursor readers. Strings, lines and counted arrays are new blocks the
  // caller releases through gen_free_hook; getBlock points into the buffer.
  uint8_t getU8();
  uint16_t getU16();
  uint32_t getU32();
  uint64_t getU64();
  float getFloat();
  double getDouble();
  char* getString();
  const char* getBlock();
  char* getLine(bool keepPartial);
  void getArray(void* out, int32_t count, int32_t width);
  void* getCountedArray(int32_t& count, int32_t width);

  // Explicit-offset readers: read at offset (in and out) and leave read alone.
  uint8_t getU8At(int32_t& offset) const;
  uint16_t getU16At(int32_t& offset) const;
  uint32_t getU32At(int32_t& offset) const;
  uint64_t getU64At(int32_t& offset) const;
  float getFloatAt(int32_t& offset) const;
  double getDoubleAt(int32_t& offset) const;
  char* getStringAt(int32_t& offset) const;
  const char* getBlockAt(int32_t& offset) const;
  void getArrayAt(int32_t& offset, void* out, int32_t count, int32_t width) const;
  void* getCountedArrayAt(int32_t& offset, int32_t& count, int32_t width) const;

  // Text conversion.
  int32_t appendText(const void* bytes, int32_t n);
  int32_t crlfToLf(int32_t from);
  int32_t lfToCrlf(int32_t from);
  void discardConsumed();

 private:
  void release();
  bool growTo(int64_t need, int64_t required);
  bool ensure(int64_t need);
  void alignEnd(int32_t width);
  void putRaw(const void* bytes, int64_t n);
  void putElements(const void* data, int32_t count, int32_t width);
  int32_t cursor() const;
  void setCursor(int64_t offset);
  int64_t leftAt(int64_t offset) const;
  uint8_t u8At(int64_t& offset) const;
  uint16_t u16At(int64_t& offset) const;
  uint32_t u32At(int64_t& offset) const;
  uint64_t u64At(int64_t& offset) const;
  const char* blockAt(int64_t& offset) const;
  char* stringAt(int64_t& offset) const;
  void arrayAt(int64_t& offset, void* out, int32_t count, int32_t width) const;
  void* countedArrayAt(int64_t& offset, int32_t& count, int32_t width) const;
};

// Converts count elements of storedWidth bytes at source into elements of
// wantedWidth bytes at out: zero extension when widening, the low-order bytes
// when narrowing, halves assembled in the order flag's order for width 8.
void marshal_convert_array(void* out, int32_t wantedWidth, const void* source, int32_t storedWidth,
                           int32_t count, bool orderFlag);
