/*
 * Turns service messages into packet bytes and back. Outgoing, an AsciiWriter collects
 * blank-separated text in its own buffer, and encode_packet puts a header of little-endian words
 * in front and zero padding behind. Incoming, take_packets cuts whole packets off a byte stream
 * with check_frame; Packet::text and parse_ascii then turn a body into a tree of named and unnamed
 * values. The table exchange is built on that same writer and parser, so a change to the text form
 * has to be made on both sides. The last functions build packets that break the framing or
 * termination rules on purpose.
 */
#include "wire.h"

#include <cstdio>

namespace test_host {

// ---- packet header ----------------------------------------------------------

void put_u32le(std::vector<uint8_t>& out, uint32_t value) {
  // Least significant byte first whatever the machine's byte order: 0x12345678 goes out as 78 56
  // 34 12.
  out.push_back(static_cast<uint8_t>(value));
  out.push_back(static_cast<uint8_t>(value >> 8));
  out.push_back(static_cast<uint8_t>(value >> 16));
  out.push_back(static_cast<uint8_t>(value >> 24));
}

// The caller must guarantee four readable bytes. Each byte is widened to unsigned before the
// shift, because a byte of 0x80 or more promoted to int and shifted by 24 would reach the sign
// bit.
uint32_t get_u32le(const uint8_t* bytes) {
  return static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
         (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
}

namespace {

// The array order is the order of the words on the wire. It must stay the same as in
// set_header_word, or fields would be swapped between sending and receiving. The index is not
// checked.
int32_t header_word(const Header& h, int i) {
  const int32_t words[kHeaderWords] = {h.headerLength, h.bodyLength, h.localRN, h.remoteRN,
                                       h.serial,       h.replyTo,    h.type,    h.messageId,
                                       h.flags,        h.tag,        h.depth};
  return words[i];
}

void set_header_word(Header& h, int i, int32_t v) {
  int32_t* words[kHeaderWords] = {&h.headerLength, &h.bodyLength, &h.localRN, &h.remoteRN,
                                  &h.serial,       &h.replyTo,    &h.type,    &h.messageId,
                                  &h.flags,        &h.tag,        &h.depth};
  *words[i] = v;
}

// Rounds up to a multiple of 4: 5 becomes 8, while 8 stays 8.
size_t round_up4(size_t n) { return (n + 3) & ~static_cast<size_t>(3); }

// The header is taken by value, so the caller's copy keeps its lengths while the two length fields
// here are overwritten. A body of 5 bytes is padded to 8 and gets the 4-byte zero word, so
// bodyLength is 12.
std::vector<uint8_t> packet_of(Header h, const uint8_t* body, size_t size) {
  // Padding to the boundary, then the zero word, all counted in the body.
  const size_t bodyLength = round_up4(size) + 4;
  h.headerLength = kHeaderBytes;
  h.bodyLength = static_cast<int32_t>(bodyLength);
  std::vector<uint8_t> out = encode_header(h);
  out.insert(out.end(), body, body + size);
  // One resize writes both the padding and the zero word, since the new bytes are filled with 0.
  out.resize(kHeaderBytes + bodyLength, 0);
  return out;
}

}  // namespace

// Writes the length fields just as they stand in the header; making them match the body is up to
// the caller.
std::vector<uint8_t> encode_header(const Header& h) {
  std::vector<uint8_t> out;
  out.reserve(kHeaderBytes);
  for (int i = 0; i < kHeaderWords; ++i) put_u32le(out, static_cast<uint32_t>(header_word(h, i)));
  return out;
}

std::vector<uint8_t> encode_packet(const Header& h, std::string_view body) {
  return packet_of(h, reinterpret_cast<const uint8_t*>(body.data()), body.size());
}

std::vector<uint8_t> encode_packet(const Header& h, const std::vector<uint8_t>& body) {
  return packet_of(h, body.data(), body.size());
}

// Neither corrects the lengths nor pads, so the header can announce a different size than the
// bytes that follow. The deliberately malformed packets below depend on this.
std::vector<uint8_t> encode_raw_packet(const Header& h, std::string_view bodyBytes) {
  std::vector<uint8_t> out = encode_header(h);
  out.insert(out.end(), bodyBytes.begin(), bodyBytes.end());
  return out;
}

// Judges the bytes at the start of data without consuming them. The two length words take 8 bytes,
// so with fewer nothing can be decided yet and the Frame is returned as constructed.
Frame check_frame(const uint8_t* data, size_t size) {
  Frame f;
  if (size < 8) return f;
  const int32_t headerLength = static_cast<int32_t>(get_u32le(data));
  const int32_t bodyLength = static_cast<int32_t>(get_u32le(data + 4));
  // Must come before the sum below: a negative length converted to size_t would turn into a huge
  // total, and the stream would wait for it instead of being reported as invalid.
  if (headerLength < kMinHeaderBytes || headerLength > kMaxHeaderBytes || headerLength % 4 != 0 ||
      bodyLength < 0) {
    f.status = FrameStatus::kInvalid;
    return f;
  }
  const size_t total = static_cast<size_t>(headerLength) + static_cast<size_t>(bodyLength);
  if (size < total) return f;
  // A header shorter than the known words fills only the fields it has, and the others keep their
  // defaults. Extra words of a longer header are skipped, because bodyOffset follows the announced
  // length.
  const int words = headerLength / 4 < kHeaderWords ? headerLength / 4 : kHeaderWords;
  for (int i = 0; i < words; ++i)
    set_header_word(f.header, i, static_cast<int32_t>(get_u32le(data + 4 * i)));
  f.status = FrameStatus::kComplete;
  // Packets start on 4-byte boundaries, so a total of 49 consumes 52. Only the unrounded total was
  // compared with size, so consumed can exceed the bytes at hand and the caller has to check it.
  f.consumed = round_up4(total);
  f.bodyOffset = static_cast<size_t>(headerLength);
  return f;
}

// Stops at the first zero byte, which drops the padding and the zero word. Without a zero byte the
// whole body is returned, so an unterminated body is not read past its end.
std::string Packet::text() const {
  size_t n = 0;
  while (n < body.size() && body[n] != 0) ++n;
  return std::string(reinterpret_cast<const char*>(body.data()), n);
}

// Stricter than check_frame, which accepts other header lengths and odd bodies: this wants the
// exact header size, a body in multiples of 4 and a final zero word.
bool Packet::well_formed() const {
  if (header.headerLength != kHeaderBytes || header.bodyLength < 4 || header.bodyLength % 4 != 0 ||
      body.size() != static_cast<size_t>(header.bodyLength))
    return false;
  // The bodyLength check above guarantees at least 4 bytes, so this subtraction cannot wrap.
  for (size_t i = body.size() - 4; i < body.size(); ++i)
    if (body[i] != 0) return false;
  return true;
}

// Moves the complete packets from the front of stream to out and leaves an unfinished one for the
// next call. False means invalid framing: packets before it are still delivered, but the bad bytes
// stay at the front, so a later call on the same stream fails again.
bool take_packets(std::vector<uint8_t>& stream, std::vector<Packet>& out) {
  size_t pos = 0;
  bool valid = true;
  while (pos < stream.size()) {
    const Frame f = check_frame(stream.data() + pos, stream.size() - pos);
    if (f.status == FrameStatus::kInvalid) {
      valid = false;
      break;
    }
    // The second condition covers a packet whose body is complete but whose padding is not, such
    // as 50 bytes of 52. Without it pos would run past the end and the erase below would be out of
    // range.
    if (f.status == FrameStatus::kNeedMore || f.consumed > stream.size() - pos) break;
    Packet p;
    p.header = f.header;
    const uint8_t* body = stream.data() + pos + f.bodyOffset;
    // Copies bodyLength bytes only; padding beyond that is skipped through consumed and does not
    // show up in the packet.
    p.body.assign(body, body + f.header.bodyLength);
    out.push_back(std::move(p));
    pos += f.consumed;
  }
  stream.erase(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(pos));
  return valid;
}

// ---- ascii writer -----------------------------------------------------------

namespace {

std::string hex32(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%x ", static_cast<unsigned>(v));
  return buf;
}

// The high half is printed without padding and the low half with eight digits, so 0x100000002
// keeps its inner zeros. A small value like 5 comes out as 0x000000005, which parse_number reads
// the same.
std::string hex64_text(uint64_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%x%08x ", static_cast<unsigned>(v >> 32),
                static_cast<unsigned>(v & 0xffffffffu));
  return buf;
}

}  // namespace

// Parser::string undoes exactly these escapes. Other bytes, tabs for example, pass through
// unchanged.
std::string escape_string(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
  return out;
}

// An empty word adds nothing, not even a blank. The text is not escaped, so a blank inside it
// makes the parser see two items.
AsciiWriter& AsciiWriter::word(std::string_view w) {
  if (!w.empty()) {
    out_.append(w);
    out_ += ' ';
  }
  return *this;
}

AsciiWriter& AsciiWriter::hex(uint32_t value) {
  out_ += hex32(value);
  return *this;
}

AsciiWriter& AsciiWriter::hex64(uint64_t value) {
  out_ += hex64_text(value);
  return *this;
}

AsciiWriter& AsciiWriter::named_u32(std::string_view name, uint32_t value) {
  out_.append(name);
  out_ += ':';
  return hex(value);
}

AsciiWriter& AsciiWriter::named_u64(std::string_view name, uint64_t value) {
  out_.append(name);
  out_ += ':';
  return hex64(value);
}

// Null and empty stay distinct: null is written as a bare word, which AsciiValue::string() reads
// back as no value, while an empty string is written as a pair of quotes.
AsciiWriter& AsciiWriter::string(const char* text) {
  if (text == nullptr) {
    out_ += "null ";
    return *this;
  }
  out_ += '"';
  out_ += escape_string(text);
  out_ += "\" ";
  return *this;
}

AsciiWriter& AsciiWriter::named_string(std::string_view name, const char* text) {
  out_.append(name);
  out_ += ':';
  return string(text);
}

// An empty text leaves just the name, colon and blank, which parses as an empty token.
AsciiWriter& AsciiWriter::named_raw(std::string_view name, std::string_view text) {
  out_.append(name);
  out_ += ':';
  out_.append(text);
  out_ += ' ';
  return *this;
}

AsciiWriter& AsciiWriter::named_quoted_raw(std::string_view name, std::string_view text) {
  out_.append(name);
  out_ += ':';
  return quoted_raw(text);
}

// The text must already be escaped: a quote inside it would end the string early for the parser.
AsciiWriter& AsciiWriter::quoted_raw(std::string_view text) {
  out_ += '"';
  out_.append(text);
  out_ += "\" ";
  return *this;
}

// Adds no trailing blank, so the caller has to supply the separator before the next item.
AsciiWriter& AsciiWriter::text(std::string_view text) {
  out_.append(text);
  return *this;
}

// A negative count leaves the count out. A count of 2 gives "(0x2 )[ ", where the blank before the
// parenthesis comes from hex32 and is trimmed by the parser. The count is not compared with the
// elements written later.
AsciiWriter& AsciiWriter::begin_array(int32_t count) {
  if (count >= 0) {
    out_ += '(';
    out_ += hex32(static_cast<uint32_t>(count));
    out_ += ')';
  }
  out_ += "[ ";
  return *this;
}

AsciiWriter& AsciiWriter::begin_named_array(std::string_view name, int32_t count) {
  out_.append(name);
  out_ += ':';
  return begin_array(count);
}

// The leading blank matters because a token runs up to the next blank: "a]" would be read as one
// word and the array would stay open.
AsciiWriter& AsciiWriter::end_array() {
  out_ += " ] ";
  return *this;
}

AsciiWriter& AsciiWriter::begin_struct() {
  out_ += "{ ";
  return *this;
}

AsciiWriter& AsciiWriter::begin_named_struct(std::string_view name) {
  out_.append(name);
  out_ += ':';
  return begin_struct();
}

AsciiWriter& AsciiWriter::end_struct() {
  out_ += " } ";
  return *this;
}

// ---- ascii parser -----------------------------------------------------------

std::optional<uint64_t> parse_number(std::string_view t) {
  // Takes decimal or lowercase "0x" digits after an optional sign, and the whole text must match:
  // "0x" alone, "-" and "12a" give no number. Values beyond 64 bits wrap around.
  bool negative = false;
  if (!t.empty() && (t[0] == '-' || t[0] == '+')) {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  uint64_t v = 0;
  if (t.size() > 2 && t[0] == '0' && t[1] == 'x') {
    for (char c : t.substr(2)) {
      int d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else return std::nullopt;
      v = v * 16 + static_cast<uint64_t>(d);
    }
  } else {
    if (t.empty()) return std::nullopt;
    for (char c : t) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<uint64_t>(c - '0');
    }
  }
  // Negatives are returned in two's complement, so "-1" becomes all ones and turns back into -1
  // when the caller casts it to int32_t.
  return negative ? uint64_t{0} - v : v;
}

std::optional<uint64_t> AsciiValue::number() const {
  if (kind != Kind::kToken) return std::nullopt;
  return parse_number(text);
}

std::optional<std::string> AsciiValue::string() const {
  if (kind != Kind::kString) return std::nullopt;
  return text;
}

namespace {

// Searches direct children only, and the first of duplicate names wins. The pointer refers into
// items and is good only while that vector is unchanged.
const AsciiValue* find_in(const std::vector<AsciiItem>& items, std::string_view name) {
  for (const AsciiItem& item : items)
    if (item.named && item.name == name) return &item.value;
  return nullptr;
}

// Recursive descent over one cursor, p_: items_until reads a sequence, value picks the form by its
// first character, and containers call items_until again. It holds only a view, so the text must
// outlive the parser.
class Parser {
 public:
  explicit Parser(std::string_view text) : t_(text) {}

  bool parse(std::vector<AsciiItem>& items) { return items_until(items, '\0'); }
  const std::string& error() const { return error_; }

 private:
  // Keeps the first error with its offset, and returns false so that callers can fail in one
  // statement.
  bool fail(const char* what) {
    if (error_.empty()) error_ = std::string(what) + " at " + std::to_string(p_);
    return false;
  }
  bool at_end() const { return p_ >= t_.size(); }
  void skip_blanks() {
    while (!at_end() && t_[p_] == ' ') ++p_;
  }
  // Every value is followed by a blank or the end of the text.
  bool value_end() {
    if (!at_end() && t_[p_] != ' ') return fail("value not followed by a blank");
    return true;
  }

  // Items up to the closing character (or the end of the text for '\0').
  bool items_until(std::vector<AsciiItem>& items, char closer) {
    for (;;) {
      skip_blanks();
      // Running out of text is the normal end at the top level but an error inside a container.
      if (at_end()) return closer == '\0' ? true : fail("container not closed");
      const char c = t_[p_];
      if (c == ']' || c == '}') {
        // At the top level closer is '\0', so a stray bracket or brace is rejected here as well as
        // a mismatched one.
        if (c != closer) return fail("unexpected closing character");
        ++p_;
        return value_end();
      }
      AsciiItem item;
      // Values that open with a quote or bracket are not searched for a name, so the colon in
      // "a:b" within quotes stays part of the string. In a bare a:b:c the name is a and the value
      // is b:c.
      if (c != '"' && c != '(' && c != '[' && c != '{') {
        // A name is the text up to a colon that comes before any blank.
        size_t q = p_;
        while (q < t_.size() && t_[q] != ' ' && t_[q] != ':') ++q;
        if (q < t_.size() && t_[q] == ':') {
          item.named = true;
          item.name = std::string(t_.substr(p_, q - p_));
          p_ = q + 1;
        }
      }
      if (!value(item.value)) return false;
      items.push_back(std::move(item));
    }
  }

  bool value(AsciiValue& v) {
    if (at_end()) {  // "name:" at the very end: an empty token
      v.kind = AsciiValue::Kind::kToken;
      return true;
    }
    const char c = t_[p_];
    if (c == '"') return string(v);
    if (c == '(' || c == '[') return array(v);
    if (c == '{') {
      v.kind = AsciiValue::Kind::kStruct;
      ++p_;
      return items_until(v.items, '}');
    }
    v.kind = AsciiValue::Kind::kToken;
    // A blank right after the colon gives an empty token, so in "x: 5" the 5 becomes a separate
    // unnamed item.
    const size_t start = p_;
    while (!at_end() && t_[p_] != ' ') ++p_;
    v.text = std::string(t_.substr(start, p_ - start));
    return true;
  }

  // Fills text with the unescaped characters and raw with the slice between the quotes as it was
  // sent.
  bool string(AsciiValue& v) {
    v.kind = AsciiValue::Kind::kString;
    const size_t start = ++p_;
    for (;;) {
      if (at_end()) return fail("string not closed");
      const char c = t_[p_];
      if (c == '"') break;
      if (c == '\\') {
        if (p_ + 1 >= t_.size()) return fail("string not closed");
        const char e = t_[p_ + 1];
        // Only n has a special meaning; a backslash before another character yields that
        // character.
        v.text += e == 'n' ? '\n' : e;
        p_ += 2;
        continue;
      }
      v.text += c;
      ++p_;
    }
    v.raw = std::string(t_.substr(start, p_ - start));
    ++p_;
    return value_end();
  }

  bool array(AsciiValue& v) {
    v.kind = AsciiValue::Kind::kArray;
    if (t_[p_] == '(') {
      const size_t close = t_.find(')', p_);
      if (close == std::string_view::npos) return fail("array count not closed");
      std::string_view count = t_.substr(p_ + 1, close - p_ - 1);
      while (!count.empty() && count.back() == ' ') count.remove_suffix(1);
      while (!count.empty() && count.front() == ' ') count.remove_prefix(1);
      const std::optional<uint64_t> n = parse_number(count);
      if (!n) return fail("array count is no number");
      // Keeps the low 32 bits, so a count sent as -1 is stored as 4294967295. It is not compared
      // with the number of items that follow.
      v.count = static_cast<int64_t>(*n & 0xffffffffu);
      p_ = close + 1;
      if (at_end() || t_[p_] != '[') return fail("array count not followed by '['");
    }
    // Here p_ stands on the opening bracket whether or not a count came before it.
    ++p_;
    return items_until(v.items, ']');
  }

  std::string_view t_;
  size_t p_ = 0;
  std::string error_;
};

}  // namespace

const AsciiValue* AsciiValue::find(std::string_view name) const { return find_in(items, name); }

const AsciiValue* AsciiBody::find(std::string_view name) const { return find_in(items, name); }

std::string AsciiBody::first_word() const {
  if (items.empty() || items[0].named || items[0].value.kind != AsciiValue::Kind::kToken) return "";
  return items[0].value.text;
}

// The fallback is also used when the field exists but is no number, for instance a quoted "5".
uint64_t AsciiBody::u64(std::string_view name, uint64_t fallback) const {
  const AsciiValue* v = find(name);
  if (v == nullptr) return fallback;
  return v->number().value_or(fallback);
}

std::optional<std::string> AsciiBody::string(std::string_view name) const {
  const AsciiValue* v = find(name);
  return v == nullptr ? std::nullopt : v->string();
}

std::optional<std::string> AsciiBody::token(std::string_view name) const {
  const AsciiValue* v = find(name);
  if (v == nullptr || v->kind != AsciiValue::Kind::kToken) return std::nullopt;
  return v->text;
}

// The error text is written only on failure, and items parsed before the fault are dropped. The
// result owns its strings, so it may outlive the text.
std::optional<AsciiBody> parse_ascii(std::string_view text, std::string* error) {
  AsciiBody body;
  Parser parser(text);
  if (!parser.parse(body.items)) {
    if (error != nullptr) *error = parser.error();
    return std::nullopt;
  }
  return body;
}

// ---- table exchange ---------------------------------------------------------

std::string encode_negotiate(const NegotiateInfo& info) {
  // With one tag "a" the tags field reads "tags:(0x1 )[ a  ] ". Names and tags go out unescaped,
  // so a blank in one would split it when decoded.
  AsciiWriter w;
  w.named_raw("name", info.name);
  // A missing vstamp is written as null and decodes to a missing one again, distinct from an empty
  // string.
  w.named_string("vstamp", info.vstamp ? info.vstamp->c_str() : nullptr);
  w.named_u32("flags", info.flags);
  w.begin_named_array("tags", static_cast<int32_t>(info.tags.size()));
  for (const std::string& tag : info.tags) w.word(tag);
  w.end_array();
  w.begin_named_array("msgs", static_cast<int32_t>(info.msgs.size()));
  for (const MessageEntry& m : info.msgs) {
    w.begin_struct();
    w.named_u32("id", static_cast<uint32_t>(m.id));
    w.named_raw("name", m.name);
    w.named_u32("flags", m.flags);
    w.end_struct();
  }
  w.end_array();
  return w.str();
}

std::optional<NegotiateInfo> decode_negotiate(std::string_view text, std::string* error) {
  std::string parseError;
  std::optional<AsciiBody> body = parse_ascii(text, &parseError);
  auto failed = [&](std::string why) -> std::optional<NegotiateInfo> {
    if (error != nullptr) *error = std::move(why);
    return std::nullopt;
  };
  if (!body) return failed(parseError);
  NegotiateInfo info;
  // Absent fields are tolerated: no name gives "", and no tags or msgs gives empty lists. A tags
  // or msgs field of the wrong kind, or one bad entry, fails the whole decode.
  info.name = body->token("name").value_or("");
  info.vstamp = body->string("vstamp");
  info.flags = body->u32("flags");
  if (const AsciiValue* tags = body->find("tags")) {
    if (tags->kind != AsciiValue::Kind::kArray) return failed("tags is no array");
    for (const AsciiItem& t : tags->items) {
      if (t.named || t.value.kind != AsciiValue::Kind::kToken) return failed("tag is no word");
      info.tags.push_back(t.value.text);
    }
  }
  if (const AsciiValue* msgs = body->find("msgs")) {
    if (msgs->kind != AsciiValue::Kind::kArray) return failed("msgs is no array");
    for (const AsciiItem& m : msgs->items) {
      if (m.value.kind != AsciiValue::Kind::kStruct) return failed("message entry is no struct");
      MessageEntry e;
      const AsciiValue* id = m.value.find("id");
      const AsciiValue* name = m.value.find("name");
      const AsciiValue* flags = m.value.find("flags");
      // The null tests come first so that number() and kind are not reached through a null
      // pointer.
      if (id == nullptr || !id->number() || name == nullptr ||
          name->kind != AsciiValue::Kind::kToken || flags == nullptr || !flags->number())
        return failed("message entry lacks id, name or flags");
      // Undoes the unsigned cast of encode_negotiate: an id of -1 travels as 0xffffffff and comes
      // back as -1.
      e.id = static_cast<int32_t>(*id->number());
      e.name = name->text;
      e.flags = static_cast<uint32_t>(*flags->number());
      info.msgs.push_back(std::move(e));
    }
  }
  return info;
}

// ---- hostile packets --------------------------------------------------------

std::vector<uint8_t> packet_without_zero_word(const Header& h, std::string_view text) {
  // The announced length is the bare text size. Five bytes of text are announced as 5 and followed
  // by three pad bytes, so check_frame accepts the packet while well_formed does not.
  Header raw = h;
  raw.headerLength = kHeaderBytes;
  raw.bodyLength = static_cast<int32_t>(text.size());
  std::vector<uint8_t> out = encode_raw_packet(raw, text);
  // The pad bytes a receiver consumes after an odd body: not zero, so that a
  // reader relying on a terminator finds none.
  while (out.size() % 4 != 0) out.push_back('x');
  return out;
}

std::vector<uint8_t> packet_with_body_length(const Header& h, int32_t bodyLength,
                                             std::string_view body) {
  // The announced length may disagree with the body: a negative one makes check_frame report
  // invalid framing, and one that is too large leaves the reader waiting for more.
  Header raw = h;
  raw.headerLength = kHeaderBytes;
  raw.bodyLength = bodyLength;
  return encode_raw_packet(raw, body);
}

std::vector<uint8_t> truncated_header(const Header& h, size_t bytes) {
  // The lengths are valid ones, so the missing bytes are the only fault. Asking for the full
  // header size or more returns the whole header without the body it announces.
  Header raw = h;
  raw.headerLength = kHeaderBytes;
  raw.bodyLength = 4;
  std::vector<uint8_t> out = encode_header(raw);
  if (bytes < out.size()) out.resize(bytes);
  return out;
}

}  // namespace test_host
