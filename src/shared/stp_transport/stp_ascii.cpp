// Ascii bodies: the writers, the value skipper every lookup is built on, the
// named and positional readers and the container levels.
//
// Positions are pointers into the message's text, which always ends in a NUL
// inside the storage (received and text messages keep zero bytes behind their
// data), so every scan below stops at the latest at that terminator. The
// lookup position (the message's text cursor) is kept as an offset.
#include "shared/stp_transport/stp_ascii.h"

#include <cstring>

#include "shared/genout.h"
#include "shared/indgen_alloc.h"
#include "shared/indgen_string.h"

namespace {

// Deeper nesting than this is not a body of this system; the skipper treats
// the rest of the text as the value instead of recursing without bound.
constexpr int kMaxNesting = 256;

// An empty text for absent tokens. Callers may terminate a token in place and
// put the character back, so it is writable.
char gEmptyText[1] = {'\0'};

bool readable(const STPMessage* msg) { return msg != nullptr && msg->buffer().begin != nullptr; }

const char* skipBlanks(const char* p) {
  while (*p == ' ') ++p;
  return p;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool endsLevel(char c) { return c == '\0' || c == ']' || c == '}'; }

const char* cursorOf(const STPMessage* msg) { return reinterpret_cast<const char*>(msg->buffer().read); }

void setCursor(STPMessage* msg, const char* p) {
  msg->buffer().read = reinterpret_cast<uint8_t*>(const_cast<char*>(p));
}

const char* scanOf(const STPMessage* msg) {
  return reinterpret_cast<const char*>(msg->buffer().begin) + msg->textCursor();
}

int32_t offsetOf(const STPMessage* msg, const char* p) {
  return static_cast<int32_t>(reinterpret_cast<const uint8_t*>(p) - msg->buffer().begin);
}

void setScan(STPMessage* msg, const char* p) { msg->setTextCursor(offsetOf(msg, p)); }

int32_t bodyStartOffset(const STPMessage* msg) {
  int32_t start = msg->receivedHeaderLength();
  if (start < 0) start = 0;
  if (start > msg->buffer().dataLength()) start = msg->buffer().dataLength();
  return start;
}

// The end of the body: the zero word behind it. A peer's packet that lacks
// that word ends at the first NUL from there, at the latest in the zero bytes
// kept behind the data.
const char* bodyEnd(const STPMessage* msg) {
  const MarshalBuffer& b = msg->buffer();
  int32_t at = b.dataLength() - 4;
  if (at < bodyStartOffset(msg)) at = bodyStartOffset(msg);
  const char* p = reinterpret_cast<const char*>(b.begin) + at;
  while (*p != '\0') ++p;
  return p;
}

void toBodyEnd(STPMessage* msg) {
  const char* end = bodyEnd(msg);
  setCursor(msg, end);
  setScan(msg, end);
}

// Bytes of data from p to the data end: what the rest of the body can hold.
int64_t bytesLeft(const STPMessage* msg, const char* p) {
  const int64_t left = static_cast<int64_t>(msg->buffer().dataLength()) - offsetOf(msg, p);
  return left > 0 ? left : 0;
}

const char* skipValueAt(const char* p, int depth) {
  // A count in front of an array: past ")" and its blanks, then the array.
  while (*p == '(') {
    const char* close = std::strchr(p, ')');
    if (close == nullptr) return p + std::strlen(p);
    p = skipBlanks(close + 1);
  }
  switch (*p) {
    case '\0':
      return p;
    case '"':
      ++p;
      while (*p != '\0' && *p != '"') {
        if (*p == '\\' && (p[1] == '\\' || p[1] == '"' || p[1] == 'n')) {
          p += 2;
        } else {
          ++p;
        }
      }
      if (*p == '"') ++p;
      return skipBlanks(p);
    case '{':
      if (depth >= kMaxNesting) return p + std::strlen(p);
      p = skipBlanks(p + 1);
      for (;;) {
        const char c = *p;
        if (c == '\0') return p;
        if (c == '}') return skipBlanks(p + 1);
        if (c == '"' || c == '{' || c == '[') {
          p = skipValueAt(p, depth + 1);
        } else {
          ++p;
        }
      }
    case '[':
      if (depth >= kMaxNesting) return p + std::strlen(p);
      p = skipBlanks(p + 1);
      for (;;) {
        if (*p == '\0') return p;
        if (*p == ']') return skipBlanks(p + 1);
        p = skipValueAt(p, depth + 1);
      }
    default:
      // A token: its first character always belongs to it.
      ++p;
      while (*p != '\0' && *p != ' ' && *p != ']' && *p != '}') ++p;
      return skipBlanks(p);
  }
}

// One item of a level, named ("name:value") or a plain value, and the blanks
// after it. Used to leave a level, so it never steps over the level's end.
const char* skipItem(const char* p) {
  const char* q = p;
  while (*q != '\0' && *q != ':' && *q != ' ' && *q != '"' && *q != '(' && *q != '[' &&
         *q != ']' && *q != '{' && *q != '}') {
    ++q;
  }
  if (*q == ':') {
    p = skipBlanks(q + 1);
    if (endsLevel(*p)) return p;
  }
  return asciiSkipValue(p);
}

// The lookup of asciiFindField; inOrder tells whether the field was the next
// one at scanPos (only then does scanPos move past it).
const char* findField(STPMessage* msg, const char* name, bool* inOrder) {
  *inOrder = false;
  if (!readable(msg)) return nullptr;
  if (name == nullptr) name = "";
  const size_t length = std::strlen(name);
  const char* p = skipBlanks(scanOf(msg));
  const char* c = skipBlanks(cursorOf(msg));
  bool ordered = true;
  if (p != c) {
    setCursor(msg, p);
    ordered = false;
  }
  for (;;) {
    if (endsLevel(*p)) return nullptr;
    if (std::strncmp(p, name, length) == 0 && p[length] == ':') {
      const char* value = skipBlanks(p + length + 1);
      setCursor(msg, value);
      if (ordered) setScan(msg, asciiSkipValue(value));
      *inOrder = ordered;
      return value;
    }
    // Past this item, named or not, but never past the level's closer: the
    // next ":" may belong to an item of an outer level.
    ordered = false;
    p = skipItem(p);
  }
}

// The number at the cursor; *digits (when asked) tells whether any digit
// was read.
uint64_t parseNumber(STPMessage* msg, bool* digits = nullptr) {
  const char* p = skipBlanks(cursorOf(msg));
  bool negative = false;
  if (*p == '-') {
    negative = true;
    ++p;
  } else if (*p == '+') {
    ++p;
  }
  uint64_t value = 0;
  const char* first = p;
  if (p[0] == '0' && p[1] == 'x' && hexValue(p[2]) >= 0) {
    p += 2;
    for (int d; (d = hexValue(*p)) >= 0; ++p) value = value * 16 + static_cast<uint64_t>(d);
  } else {
    for (; *p >= '0' && *p <= '9'; ++p) value = value * 10 + static_cast<uint64_t>(*p - '0');
  }
  if (digits != nullptr) *digits = p != first;
  setCursor(msg, p);
  return negative ? 0 - value : value;
}

// Token at the cursor; the position after it and its blanks becomes the
// cursor and/or scanPos as asked.
char* takeToken(STPMessage* msg, int32_t* length, bool moveCursor, bool moveScan) {
  const char* p = skipBlanks(cursorOf(msg));
  const char* q = p;
  while (*q != '\0' && *q != ' ') ++q;
  const char* after = skipBlanks(q);
  if (moveCursor) setCursor(msg, after);
  if (moveScan) setScan(msg, after);
  if (length != nullptr) *length = static_cast<int32_t>(q - p);
  return const_cast<char*>(p);
}

char* emptyText(int32_t* length) {
  if (length != nullptr) *length = 0;
  return gEmptyText;
}

char* takeQuotedRaw(STPMessage* msg, int32_t* length, bool moveScan) {
  const char* p = skipBlanks(cursorOf(msg));
  if (*p != '"') return emptyText(length);
  const char* start = p + 1;
  const char* q = start;
  while (*q != '\0' && *q != '"') ++q;
  if (length != nullptr) *length = static_cast<int32_t>(q - start);
  const char* after = skipBlanks(*q == '"' ? q + 1 : q);
  setCursor(msg, after);
  if (moveScan) setScan(msg, after);
  return const_cast<char*>(start);
}

// Enters the array whose value stands at v (null: absent).
int32_t enterArray(STPMessage* msg, const char* v) {
  if (v == nullptr) {
    toBodyEnd(msg);
    return 0;
  }
  v = skipBlanks(v);
  if (*v == '(') {
    char* numberEnd = nullptr;
    const uint32_t count = gen_strtoul(v + 1, &numberEnd, 0);
    const char* p = numberEnd != nullptr ? numberEnd : v + 1;
    p = skipBlanks(p);
    if (*p != '\0') ++p;  // the closing ")", whatever stands there
    p = skipBlanks(p);
    const bool bracket = *p == '[';
    if (bracket) ++p;
    // The count comes from the peer: no more elements than the rest of the
    // body can hold at two characters each, before anyone allocates for it.
    const int64_t most = bytesLeft(msg, p) / 2;
    const int32_t result = static_cast<int32_t>(static_cast<int64_t>(count) > most ? most : count);
    if (bracket) {
      setCursor(msg, p);
      setScan(msg, p);
    } else {
      toBodyEnd(msg);
    }
    return result;
  }
  if (*v == '[') {
    if (*skipBlanks(v + 1) != ']') gen_warning("unspecified stp ascii array size");
    setCursor(msg, v + 1);
    setScan(msg, v + 1);
    return 0;
  }
  toBodyEnd(msg);
  return 0;
}

void enterStruct(STPMessage* msg, const char* v) {
  if (v != nullptr) v = skipBlanks(v);
  if (v != nullptr && *v == '{') {
    setCursor(msg, v + 1);
    setScan(msg, v + 1);
  } else {
    toBodyEnd(msg);
  }
}

// Leaves an array or struct: whole items up to the closer, then the enclosing
// level's lookup position back.
void leaveLevel(STPMessage* msg, int32_t saved, char closer) {
  if (!readable(msg)) return;
  const char* p = skipBlanks(cursorOf(msg));
  for (;;) {
    if (*p == '\0') {
      setCursor(msg, bodyEnd(msg));
      break;
    }
    if (*p == closer) {
      setCursor(msg, p + 1);
      break;
    }
    p = skipItem(p);
  }
  msg->setTextCursor(saved);
}

// ---- writing ------------------------------------------------------------------

void appendBytes(STPMessage* msg, const char* bytes, size_t n) {
  if (msg == nullptr || bytes == nullptr || n == 0) return;
  MarshalBuffer& b = msg->buffer();
  const int64_t old = b.dataLength();
  const int64_t want = old + static_cast<int64_t>(n);
  if (want > INT32_MAX) return;
  b.seekWrite(static_cast<int32_t>(want));
  if (b.dataLength() != want) return;  // could not grow (a replaced hook returned)
  std::memcpy(b.begin + old, bytes, n);
}

void appendText(STPMessage* msg, const char* text) {
  if (text != nullptr) appendBytes(msg, text, std::strlen(text));
}

void appendChar(STPMessage* msg, char c) { appendBytes(msg, &c, 1); }

void appendName(STPMessage* msg, const char* name) {
  appendText(msg, name);
  appendChar(msg, ':');
}

// "0x" and the digits of value without leading zeros (at least minDigits).
char* hexDigits(char* out, uint32_t value, int minDigits) {
  static const char kDigits[] = "0123456789abcdef";
  char reversed[8];
  int n = 0;
  do {
    reversed[n++] = kDigits[value & 0xF];
    value >>= 4;
  } while (value != 0);
  while (n < minDigits) reversed[n++] = '0';
  while (n > 0) *out++ = reversed[--n];
  return out;
}

}  // namespace

// ---- text functions ------------------------------------------------------------

const char* asciiSkipBlanks(const char* text) { return text == nullptr ? nullptr : skipBlanks(text); }

const char* asciiSkipPastColon(const char* text) {
  if (text == nullptr) return nullptr;
  const char* colon = std::strchr(text, ':');
  return colon == nullptr ? text + std::strlen(text) : skipBlanks(colon + 1);
}

const char* asciiSkipValue(const char* text) { return text == nullptr ? nullptr : skipValueAt(text, 0); }

// ---- writers --------------------------------------------------------------------

void asciiPutWord(STPMessage* msg, const char* word) {
  if (word == nullptr || *word == '\0') return;
  appendText(msg, word);
  appendChar(msg, ' ');
}

void asciiPutHex(STPMessage* msg, uint32_t value) {
  char text[16] = {'0', 'x'};
  char* end = hexDigits(text + 2, value, 1);
  *end++ = ' ';
  appendBytes(msg, text, static_cast<size_t>(end - text));
}

void asciiPutHex64(STPMessage* msg, uint64_t value) {
  char text[24] = {'0', 'x'};
  char* end = hexDigits(text + 2, static_cast<uint32_t>(value >> 32), 1);
  end = hexDigits(end, static_cast<uint32_t>(value), 8);
  *end++ = ' ';
  appendBytes(msg, text, static_cast<size_t>(end - text));
}

void asciiPutNamedU32(STPMessage* msg, const char* name, uint32_t value) {
  appendName(msg, name);
  asciiPutHex(msg, value);
}

void asciiPutNamedU64(STPMessage* msg, const char* name, uint64_t value) {
  appendName(msg, name);
  asciiPutHex64(msg, value);
}

void asciiPutString(STPMessage* msg, const char* text) {
  if (text == nullptr) {
    appendText(msg, "null ");
    return;
  }
  appendChar(msg, '"');
  const char* run = text;
  for (const char* p = text; *p != '\0'; ++p) {
    const char escape = *p == '\n' ? 'n' : (*p == '"' || *p == '\\') ? *p : '\0';
    if (escape == '\0') continue;
    appendBytes(msg, run, static_cast<size_t>(p - run));
    appendChar(msg, '\\');
    appendChar(msg, escape);
    run = p + 1;
  }
  appendText(msg, run);
  appendText(msg, "\" ");
}

void asciiPutNamedString(STPMessage* msg, const char* name, const char* text) {
  appendName(msg, name);
  asciiPutString(msg, text);
}

void asciiPutNamedRaw(STPMessage* msg, const char* name, const char* text) {
  appendName(msg, name);
  appendText(msg, text);
  appendChar(msg, ' ');
}

void asciiPutNamedQuotedRaw(STPMessage* msg, const char* name, const char* text) {
  appendText(msg, name);
  appendText(msg, ":\"");
  appendText(msg, text);
  appendText(msg, "\" ");
}

void asciiPutQuotedRaw(STPMessage* msg, const char* text) {
  appendChar(msg, '"');
  appendText(msg, text);
  appendText(msg, "\" ");
}

void asciiPutText(STPMessage* msg, const char* text) { appendText(msg, text); }

void asciiPutBytes(STPMessage* msg, const void* bytes, int32_t count) {
  if (msg == nullptr || bytes == nullptr || *static_cast<const uint8_t*>(bytes) == 0) return;
  msg->buffer().putArray(bytes, count, 1);
}

void asciiBeginArray(STPMessage* msg, int32_t count) {
  if (count >= 0) {
    appendChar(msg, '(');
    asciiPutHex(msg, static_cast<uint32_t>(count));
    appendChar(msg, ')');
  }
  appendText(msg, "[ ");
}

void asciiBeginNamedArray(STPMessage* msg, const char* name, int32_t count) {
  appendName(msg, name);
  asciiBeginArray(msg, count);
}

void asciiEndArray(STPMessage* msg) { appendText(msg, " ] "); }

void asciiBeginStruct(STPMessage* msg) { appendText(msg, "{ "); }

void asciiBeginNamedStruct(STPMessage* msg, const char* name) {
  appendName(msg, name);
  asciiBeginStruct(msg);
}

void asciiEndStruct(STPMessage* msg) { appendText(msg, " } "); }

// ---- readers --------------------------------------------------------------------

const char* asciiFindField(STPMessage* msg, const char* name) {
  bool inOrder;
  return findField(msg, name, &inOrder);
}

uint32_t asciiGetNamedU32(STPMessage* msg, const char* name) {
  bool inOrder;
  return findField(msg, name, &inOrder) == nullptr ? 0 : static_cast<uint32_t>(parseNumber(msg));
}

uint64_t asciiGetNamedU64(STPMessage* msg, const char* name) {
  bool inOrder;
  return findField(msg, name, &inOrder) == nullptr ? 0 : parseNumber(msg);
}

uint32_t asciiGetU32(STPMessage* msg) { return readable(msg) ? static_cast<uint32_t>(parseNumber(msg)) : 0; }

uint64_t asciiGetU64(STPMessage* msg) { return readable(msg) ? parseNumber(msg) : 0; }

bool asciiGetElementU32(STPMessage* msg, uint32_t* value) {
  if (!readable(msg)) return false;
  const char* start = cursorOf(msg);
  if (endsLevel(*skipBlanks(start))) return false;
  bool digits = false;
  const uint32_t number = static_cast<uint32_t>(parseNumber(msg, &digits));
  // The whole token or nothing: "12ab" or a body cut inside "0x1f" is no
  // element.
  const char after = *cursorOf(msg);
  if (!digits || (after != ' ' && after != ']' && after != '}')) {
    setCursor(msg, start);
    return false;
  }
  if (value != nullptr) *value = number;
  return true;
}

char* asciiGetString(STPMessage* msg) {
  if (!readable(msg)) return nullptr;
  const char* p = skipBlanks(cursorOf(msg));
  if (std::strncmp(p, "null ", 5) == 0) {
    setCursor(msg, p + 5);
    return nullptr;
  }
  if (*p != '"') return nullptr;
  const char* start = p + 1;
  const char* q = start;
  bool escaped = false;
  while (*q != '\0' && *q != '"') {
    if (*q == '\\') {
      escaped = true;
      if (q[1] == '\0') {
        ++q;  // a backslash at the end of the text stays in the string
        break;
      }
      q += 2;
    } else {
      ++q;
    }
  }
  char* text;
  if (!escaped) {
    text = gen_strndup(start, q - start);
  } else {
    text = static_cast<char*>(gen_calloc_hook(static_cast<uint64_t>(q - start) + 1, 1));
    char* out = text;
    for (const char* s = start; s < q; ++s) {
      if (*s == '\\' && s + 1 < q) {
        ++s;
        *out++ = *s == 'n' ? '\n' : *s;
      } else {
        *out++ = *s;
      }
    }
  }
  setCursor(msg, *q == '"' ? q + 1 : q);
  return text;
}

char* asciiGetNamedString(STPMessage* msg, const char* name) {
  bool inOrder;
  const char* value = findField(msg, name, &inOrder);
  if (value == nullptr) return nullptr;
  if (*value != '"' && std::strncmp(value, "null ", 5) != 0) return nullptr;
  return asciiGetString(msg);
}

char* asciiGetRaw(STPMessage* msg, int32_t* length) {
  if (!readable(msg)) return emptyText(length);
  return takeToken(msg, length, true, true);
}

char* asciiPeekWord(STPMessage* msg, int32_t* length) {
  if (!readable(msg)) return emptyText(length);
  return takeToken(msg, length, false, true);
}

// A lookup out of order leaves scanPos where it was, so that the fields
// before this one stay readable; in order it moves past the token.
char* asciiGetNamedRaw(STPMessage* msg, const char* name, int32_t* length) {
  bool inOrder;
  if (findField(msg, name, &inOrder) == nullptr) return emptyText(length);
  return takeToken(msg, length, true, inOrder);
}

char* asciiGetQuotedRaw(STPMessage* msg, int32_t* length) {
  if (!readable(msg)) return emptyText(length);
  return takeQuotedRaw(msg, length, true);
}

char* asciiGetNamedQuotedRaw(STPMessage* msg, const char* name, int32_t* length) {
  bool inOrder;
  if (findField(msg, name, &inOrder) == nullptr) return emptyText(length);
  return takeQuotedRaw(msg, length, inOrder);
}

int32_t asciiGetNamedArray(STPMessage* msg, int32_t* saved, const char* name) {
  if (!readable(msg)) {
    if (saved != nullptr) *saved = 0;
    return 0;
  }
  bool inOrder;
  const char* value = findField(msg, name, &inOrder);
  if (saved != nullptr) *saved = msg->textCursor();
  return enterArray(msg, value);
}

int32_t asciiGetArray(STPMessage* msg, int32_t* saved) {
  if (!readable(msg)) {
    if (saved != nullptr) *saved = 0;
    return 0;
  }
  if (saved != nullptr) *saved = msg->textCursor();
  return enterArray(msg, cursorOf(msg));
}

void asciiEndGetArray(STPMessage* msg, int32_t saved) { leaveLevel(msg, saved, ']'); }

void asciiGetNamedStruct(STPMessage* msg, int32_t* saved, const char* name) {
  if (!readable(msg)) {
    if (saved != nullptr) *saved = 0;
    return;
  }
  bool inOrder;
  const char* value = findField(msg, name, &inOrder);
  if (saved != nullptr) *saved = msg->textCursor();
  enterStruct(msg, value);
}

void asciiGetStruct(STPMessage* msg, int32_t* saved) {
  if (!readable(msg)) {
    if (saved != nullptr) *saved = 0;
    return;
  }
  if (saved != nullptr) *saved = msg->textCursor();
  enterStruct(msg, cursorOf(msg));
}

void asciiEndGetStruct(STPMessage* msg, int32_t saved) { leaveLevel(msg, saved, '}'); }

const char* asciiNextField(STPMessage* msg, const char** name) {
  if (name != nullptr) *name = nullptr;
  if (!readable(msg)) return nullptr;
  const char* p = skipBlanks(scanOf(msg));
  if (endsLevel(*p)) return nullptr;
  if (name != nullptr) *name = p;
  const char* q = p;
  while (*q != '\0' && *q != ':' && *q != ' ') ++q;
  const char* value = *q == ':' ? skipBlanks(q + 1) : q + std::strlen(q);
  setCursor(msg, value);
  setScan(msg, asciiSkipValue(value));
  return value;
}

const char* asciiNextValue(STPMessage* msg) {
  if (!readable(msg)) return nullptr;
  const char* p = skipBlanks(scanOf(msg));
  if (endsLevel(*p)) return nullptr;
  setCursor(msg, p);
  setScan(msg, asciiSkipValue(p));
  return p;
}

void asciiSkipOpenBrace(STPMessage* msg) {
  if (!readable(msg)) return;
  const char* p = skipBlanks(cursorOf(msg));
  if (*p == '{') {
    setCursor(msg, p + 1);
    setScan(msg, p + 1);
  }
}

const char* asciiBodyText(const STPMessage* msg) {
  if (!readable(msg)) return nullptr;
  return reinterpret_cast<const char*>(msg->buffer().begin) + bodyStartOffset(msg);
}

const char* asciiCursor(const STPMessage* msg) { return readable(msg) ? cursorOf(msg) : nullptr; }

// ---- text messages ----------------------------------------------------------------

STPMessage::STPMessage(OutgoingText, const char* firstWord) {
  buffer_.initForWrite(108);
  buffer_.seekWrite(STP_HEADER_BYTES);
  buffer_.seekRead(STP_HEADER_BYTES);
  if (buffer_.begin != nullptr) stpStoreWord(buffer_.begin, STP_HEADER_BYTES);
  asciiPutWord(this, firstWord);
  // A zero word behind the text, outside the data, keeps it terminated.
  const int32_t length = buffer_.dataLength();
  buffer_.putU32(0);
  buffer_.seekWrite(length);
  packetLength_ = length;
}

STPMessage::STPMessage(IncomingText, const char* text) {
  const size_t n = text == nullptr ? 0 : std::strlen(text);
  const int32_t length = n > static_cast<size_t>(INT32_MAX - 8) ? 0 : static_cast<int32_t>(n);
  buffer_.initForWrite(length + 4);
  buffer_.seekWrite(length + 4);  // the text and its zero word
  if (length > 0 && buffer_.begin != nullptr) std::memcpy(buffer_.begin, text, static_cast<size_t>(length));
  headerLength_ = 0;
  receivedHeaderLength_ = 0;
  packetLength_ = length + 4;
  textCursor_ = 0;
}
