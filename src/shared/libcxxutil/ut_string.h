// Counted strings: UTString is one pointer wide, copied by sharing and
// released by reference count. The characters sit in a counted block behind a
// 64-bit header word ((references * 32) + header size). A plain block (header
// size 8) fits its text exactly; the first change in place turns the string
// into a builder block (header size 24: end pointer, capacity-end pointer,
// header word) with room to grow, copying it first when it is shared.
// Two static blocks stand for the null and the empty string; neither is ever
// freed. Also offers the quoting rules used when texts are written for
// re-reading, word wrapping and formatting through the module's own engine.
//
// Reference counts are plain updates: a string and its sharers belong to one
// thread.
#pragma once

#include <cstdarg>
#include <cstdint>

class UTString {
 public:
  // Header sizes of the two block forms (low 5 bits of the header word).
  static constexpr uint64_t kPlainHeader = 8;
  static constexpr uint64_t kBuilderHeader = 24;
  static constexpr uint64_t kOneReference = 32;

  // Construction, copy and release.
  UTString();                                 // the null string
  UTString(const char* text);                 // null -> null string, "" -> empty string
  UTString(const char* chars, int32_t n);     // n bytes as they are
  UTString(const UTString& other);            // shares
  UTString(UTString&& other) noexcept;        // takes over; other becomes the null string
  ~UTString();
  UTString& operator=(const UTString& other);
  UTString& operator=(UTString&& other) noexcept;
  void clear();

  // Assignment. Each builds the new representation before releasing the old
  // one, so a source may lie inside the string's own text.
  void assign(const UTString& other);
  void assignCString(const char* text);
  void assignChars(const char* chars, int32_t n);
  void assignQuoted(const char* chars, int32_t n);
  void assignQuotedCString(const char* text);
  void concat(const char* a, const char* b);
  void concat(const char* a, const char* b, const char* c);
  // A new plain block of n + 9 zero bytes; the caller fills the characters.
  char* assignSpace(int32_t n);

  // Appending; the string becomes a builder with a single reference.
  char* appendSpace(int32_t n);
  void appendChars(const char* chars, int32_t n);
  void appendQuotedChars(const char* chars, int32_t n);
  void appendMaybeQuotedChars(const char* chars, int32_t n);
  void appendCString(const char* text);
  void appendQuotedCString(const char* text);
  void appendMaybeQuotedCString(const char* text);
  void appendChar(char c);
  void append(const UTString& other);
  void appendFormat(const char* format, ...);
  void appendFormatV(const char* format, va_list args);
  void format(const char* format, ...);
  void formatV(const char* format, va_list args);

  // Changes in place.
  void setChar(int32_t pos, char c);
  char replaceChar(int32_t pos, char c);
  void erase(int32_t pos, int32_t count);
  void replace(int32_t pos, int32_t count, const char* text);

  // Queries.
  const char* c_str() const { return chars; }
  int32_t length() const;
  bool isNull() const;
  bool isEmpty() const { return length() == 0; }
  static int compare(const char* a, const char* b);
  static bool less(const UTString& a, const UTString& b);
  static bool lessCString(const UTString& a, const char* text);
  bool equals(const UTString& other) const;
  bool equalsCString(const char* text) const;
  bool notEquals(const UTString& other) const { return !equals(other); }
  bool notEqualsCString(const char* text) const { return !equalsCString(text); }
  int compareTo(const UTString& other) const;
  int compareToCString(const char* text) const;
  UTString substr(int32_t pos, int32_t count) const;
  int32_t copyOut(char* buffer, int32_t max, int32_t pos) const;
  int32_t find(char c, int32_t from) const;
  int32_t findString(const char* text, int32_t from) const;
  int32_t rfindString(const char* text, int32_t before) const;
  uint32_t hash(uint32_t m) const;
  void wrap(UTString& result, int32_t width, const char* firstPrefix, const char* nextPrefix,
            int32_t* linesOut) const;
  void wrapInPlace(int32_t width, const char* firstPrefix, const char* nextPrefix,
                   int32_t* linesOut);

  // Quoting rules (shared with the text buffer).
  static bool needsQuotes(const char* chars, int32_t n);
  // Length of the quoted form of n characters, and the form itself written
  // to out. Exactly n characters are taken, NULs included.
  static int64_t quotedLength(const char* chars, int32_t n);
  static char* writeQuoted(char* out, const char* chars, int32_t n);

  // Inspection of the representation.
  uint64_t headerWord() const;
  bool isBuilder() const;
  // Capacity end of a builder, null for a plain string.
  const char* capacityEnd() const;

 private:
  char* chars;

  static char* makeChars(const char* chars, int64_t n);
  static char* newPlain(int64_t n);
  static char* newBuilder(int64_t length);
  static void addRef(char* chars);
  static void release(char* chars);
  void adopt(char* fresh);
  char* makeRoom(int32_t n, char** releaseLater);
  void makeSingleBuilder();
  void formatInto(bool keepText, const char* format, va_list args);
};

UTString operator+(const UTString& a, const UTString& b);
UTString operator+(const char* a, const UTString& b);
UTString operator+(const UTString& a, const char* b);
