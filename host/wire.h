// The test host's own STP wire code: packet headers of eleven little-endian
// words, framing of a byte stream into packets, an ascii body writer and a
// strict ascii body parser, and the control message that exchanges message
// tables. It is written from the wire rules alone and shares no code with the
// module, so that a fault in the module's encoder or decoder shows up as a
// disagreement instead of cancelling out.
//
//   test_host::AsciiWriter w;
//   w.word("ping").named_u32("count", 3);
//   std::vector<uint8_t> bytes = test_host::encode_packet(header, w.str());
//   std::optional<test_host::AsciiBody> body = test_host::parse_ascii(text);
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace test_host {

// ---- packet header ----------------------------------------------------------

constexpr int32_t kHeaderBytes = 44;     // header length of every packet we send
constexpr int32_t kMinHeaderBytes = 32;  // smallest header length a receiver accepts
constexpr int32_t kMaxHeaderBytes = 128; // largest header length a receiver accepts
constexpr int kHeaderWords = 11;

// Packet types (header word 6).
constexpr int32_t kTypeReply = -1;
constexpr int32_t kTypeInvalid = 0;
constexpr int32_t kTypeDiscard = 4;
constexpr int32_t kTypeSync = 5;
constexpr int32_t kTypeChannel = 6;
constexpr int32_t kTypeControl = 12;
constexpr int32_t kTypeCommand = 13;
constexpr int32_t kTypeAscii = 14;
constexpr int32_t kTypeBinary = 15;

// Message ids of control packets.
constexpr int32_t kCtlNegotiate = 1;
constexpr int32_t kCtlInterface = 2;
constexpr int32_t kCtlSync = 3;

// Flag bits (header word 8).
constexpr int32_t kFlagReplyWanted = 0x1;
constexpr int32_t kFlagOneWay = 0x2;
constexpr int32_t kFlagDeferWhileNested = 0x4;
constexpr int32_t kFlagDeliverWhileNested = 0x10;
constexpr int32_t kFlagStrictWait = 0x40;
constexpr int32_t kFlagBodyOrder = 0x200;
// Flags of a request of the flash-driver protocol.
constexpr int32_t kFlagsAsciiRequest = kFlagReplyWanted | kFlagStrictWait;

// The eleven header words in wire order.
struct Header {
  int32_t headerLength = kHeaderBytes;
  int32_t bodyLength = 0;
  int32_t localRN = 0;
  int32_t remoteRN = 0;
  int32_t serial = 0;
  int32_t replyTo = 0;
  int32_t type = 0;
  int32_t messageId = 0;
  int32_t flags = 0;
  int32_t tag = 0;
  int32_t depth = 0;

  bool operator==(const Header&) const = default;
};

void put_u32le(std::vector<uint8_t>& out, uint32_t value);
uint32_t get_u32le(const uint8_t* bytes);

// The 44 header bytes of h, each word exactly as given (no length fix-up).
std::vector<uint8_t> encode_header(const Header& h);

// A packet as this system sends it: header length 44, the body, zero padding
// to the next 4-byte boundary and one zero word; body length counts padding
// and the zero word. h.headerLength and h.bodyLength are ignored.
std::vector<uint8_t> encode_packet(const Header& h, std::string_view body);
std::vector<uint8_t> encode_packet(const Header& h, const std::vector<uint8_t>& body);

// The header words exactly as given in h followed by bodyBytes as they are:
// no padding, no zero word, no fix-up of either length. For hostile packets.
std::vector<uint8_t> encode_raw_packet(const Header& h, std::string_view bodyBytes);

// Framing of the front of a byte stream.
enum class FrameStatus { kNeedMore, kInvalid, kComplete };

struct Frame {
  FrameStatus status = FrameStatus::kNeedMore;
  Header header;      // words beyond the header length read as 0
  size_t consumed = 0;  // header + body rounded up to a multiple of 4 (kComplete)
  size_t bodyOffset = 0;  // = header length
};

// Fewer than 8 bytes, or fewer than header + body length: kNeedMore. A header
// length below 32, above 128 or not divisible by 4, or a negative body length:
// kInvalid. Otherwise kComplete. consumed may exceed size when the pad bytes
// after an odd body have not arrived; the caller then waits for them.
Frame check_frame(const uint8_t* data, size_t size);

// One received packet: its header and its body bytes (body length bytes,
// padding and zero word included as the sender counted them).
struct Packet {
  Header header;
  std::vector<uint8_t> body;

  // The body up to its first zero byte (the ascii text).
  std::string text() const;
  // True when the body ends in the zero word on a 4-byte boundary and the
  // header length is 44, as every packet of this system must.
  bool well_formed() const;
};

// Cuts every complete packet off the front of stream; returns false (and
// leaves the rest of stream in place) at an invalid frame.
bool take_packets(std::vector<uint8_t>& stream, std::vector<Packet>& out);

// ---- ascii bodies -----------------------------------------------------------

// Writes ascii body items in the exact forms of the wire format.
class AsciiWriter {
 public:
  AsciiWriter& word(std::string_view word);  // nothing for an empty word
  AsciiWriter& hex(uint32_t value);
  AsciiWriter& hex64(uint64_t value);
  AsciiWriter& named_u32(std::string_view name, uint32_t value);
  AsciiWriter& named_u64(std::string_view name, uint64_t value);
  AsciiWriter& string(const char* text);  // null writes "null "
  AsciiWriter& named_string(std::string_view name, const char* text);
  AsciiWriter& named_raw(std::string_view name, std::string_view text);
  AsciiWriter& named_quoted_raw(std::string_view name, std::string_view text);
  AsciiWriter& quoted_raw(std::string_view text);
  AsciiWriter& text(std::string_view text);  // appended as it is
  AsciiWriter& begin_array(int32_t count = -1);  // a negative count writes none
  AsciiWriter& begin_named_array(std::string_view name, int32_t count = -1);
  AsciiWriter& end_array();
  AsciiWriter& begin_struct();
  AsciiWriter& begin_named_struct(std::string_view name);
  AsciiWriter& end_struct();

  const std::string& str() const { return out_; }

 private:
  std::string out_;
};

// Escapes a text as a quoted string's characters (no quotes).
std::string escape_string(std::string_view text);

// Parses a number token: optional sign, "0x" and hexadecimal digits or decimal
// digits, the whole token; values wrap at 64 bits. nullopt for anything else.
std::optional<uint64_t> parse_number(std::string_view token);

struct AsciiItem;

struct AsciiValue {
  enum class Kind { kToken, kString, kArray, kStruct };
  Kind kind = Kind::kToken;
  std::string text;  // token: the token; string: the characters, escapes undone
  std::string raw;   // string: the characters between the quotes as written
  int64_t count = -1;  // array: the written count, -1 when none was written
  std::vector<AsciiItem> items;  // array elements or struct items

  bool is_null() const { return kind == Kind::kToken && text == "null"; }
  std::optional<uint64_t> number() const;  // tokens only
  // The string's text, nullopt for "null" or a value that is no string.
  std::optional<std::string> string() const;
  // The named item of a struct (first match), or null.
  const AsciiValue* find(std::string_view name) const;
};

struct AsciiItem {
  bool named = false;
  std::string name;
  AsciiValue value;
};

// A parsed body: its top-level items in order.
struct AsciiBody {
  std::vector<AsciiItem> items;

  const AsciiValue* find(std::string_view name) const;
  // The first item when it is an unnamed token (the message name), else "".
  std::string first_word() const;
  // The named number, or fallback when absent or no number.
  uint64_t u64(std::string_view name, uint64_t fallback = 0) const;
  uint32_t u32(std::string_view name, uint32_t fallback = 0) const {
    return static_cast<uint32_t>(u64(name, fallback));
  }
  std::optional<std::string> string(std::string_view name) const;
  std::optional<std::string> token(std::string_view name) const;
};

// Parses a body strictly: every value must end in a blank or the end of the
// text, strings and containers must be closed. nullopt (and *error set) for a
// malformed text.
std::optional<AsciiBody> parse_ascii(std::string_view text, std::string* error = nullptr);

// ---- table exchange ---------------------------------------------------------

struct MessageEntry {
  int32_t id = 0;
  std::string name;
  uint32_t flags = 0;
  bool operator==(const MessageEntry&) const = default;
};

// The content of a table-exchange control message.
struct NegotiateInfo {
  std::string name;                   // role name
  std::optional<std::string> vstamp;  // nullopt is written "null "
  uint32_t flags = 0;
  std::vector<std::string> tags;      // sorted field names
  std::vector<MessageEntry> msgs;     // handled messages
  bool operator==(const NegotiateInfo&) const = default;
};

std::string encode_negotiate(const NegotiateInfo& info);
// nullopt when the body does not parse or a list is not an array.
std::optional<NegotiateInfo> decode_negotiate(std::string_view body, std::string* error = nullptr);

// ---- hostile packets --------------------------------------------------------
// Each returns the bytes to place in a send buffer as they are.

// A packet whose body text has no zero word (and no padding) after it; the
// body length counts just the text.
std::vector<uint8_t> packet_without_zero_word(const Header& h, std::string_view text);
// A valid header that announces bodyLength bytes while only the given body
// follows.
std::vector<uint8_t> packet_with_body_length(const Header& h, int32_t bodyLength,
                                             std::string_view body);
// The first `bytes` bytes of a well-formed packet's header (fewer than 44).
std::vector<uint8_t> truncated_header(const Header& h, size_t bytes);

}  // namespace test_host
