// UTTextBuffer: a growable, always NUL-terminated character buffer with a
// read cursor. Text is appended at the end and consumed from the cursor; the
// unread text runs from the cursor up to the end, and every byte from the end
// to the end of the block is NUL. Growth doubles the block plus what is
// short. detach hands the finished block over without a copy; after it the
// buffer may only be destroyed (any other use is an assertion failure).
//
// Positions and counts are relative to the cursor and signed 32-bit.
#pragma once

#include <cstdint>

class UTString;

class UTTextBuffer {
 public:
  UTTextBuffer();                              // 8 zero bytes
  explicit UTTextBuffer(int32_t capacity);     // at least 1 byte
  explicit UTTextBuffer(const char* text);     // exact-fit copy; null counts as empty
  UTTextBuffer(const char* chars, int32_t n);  // at most n characters, stopping at a NUL
  explicit UTTextBuffer(const UTString& string);
  // Exact-fit copy of the other's unread text.
  UTTextBuffer(const UTTextBuffer& other);
  UTTextBuffer& operator=(const UTTextBuffer&) = delete;
  ~UTTextBuffer();

  // Exact-fit copy of the other's unread text; other may be this buffer.
  void assign(const UTTextBuffer& other);
  // Exact-fit copy of the text (null counts as empty), which may lie inside this buffer.
  void assignCString(const char* text);
  // Hands the block (unread text moved to its start) to the caller, who
  // releases it through gen_free_hook. With deleteBuffer set the buffer
  // object, which must come from new, is deleted as well.
  char* detach(bool deleteBuffer);

  void reserve(int32_t n);
  void clear();

  void appendChar(char c);
  void appendNul();
  void appendChars(const char* chars, int32_t n);
  void appendCString(const char* text);
  void append(const UTString& string);
  void appendQuotedCString(const char* text);
  void appendQuotedChars(const char* chars, int32_t n);
  void appendMaybeQuotedCString(const char* text);
  void appendMaybeQuotedChars(const char* chars, int32_t n);

  char peek() const;
  char lastChar() const;
  void advance();
  void skip(int32_t n);
  void skipBlanks();
  void dropLastChar();
  void trimTrailingBlanks();
  void erase(int32_t pos, int32_t count);
  UTTextBuffer substr(int32_t pos, int32_t count) const;
  int32_t copyOut(char* buffer, int32_t max, int32_t pos) const;
  int32_t find(char c, int32_t from) const;
  int32_t findString(const char* text) const;

  // The unread text (NUL-terminated), its length and the block's capacity.
  const char* text() const;
  int32_t length() const;
  int32_t capacity() const;
  bool isDetached() const { return storage == nullptr; }

 private:
  char* storage;
  char* limit;
  char* cursor;
  char* end;

  struct ExactCopy {};
  UTTextBuffer(const char* bytes, int64_t n, ExactCopy);

  bool usable() const;
  void adoptCopy(const char* bytes, int64_t n);
  void grow(int64_t need);
  // Grows as grow does; a source pointer into the block follows it.
  void growKeeping(int64_t need, const char** source);
  void appendQuotedBytes(const char* chars, int64_t n);
};
