// STPMessage: one STP packet while it is built, queued, received and decoded.
// A packet is eleven little-endian 32-bit header words followed by a body; the
// whole packet, header included, lives in one MarshalBuffer. This unit also
// offers the framing check a transport runs on the front of its receive
// buffer and the rule by which a transport numbers the packets it queues.
//
// The header words are always written and read as explicit little-endian
// words at offset 0, whatever the buffer's order flag says; the order flag
// mirrors bit STP_FLAG_BODY_ORDER of the flags word and governs the body only.
#pragma once

#include <cstdint>

#include "shared/libcxxutil/ut_marshal.h"

// Packet types (header word 6).
constexpr int32_t STP_TYPE_REPLY = -1;
constexpr int32_t STP_TYPE_INVALID = 0;
constexpr int32_t STP_TYPE_DISCARD = 4;
constexpr int32_t STP_TYPE_SYNC = 5;
constexpr int32_t STP_TYPE_CHANNEL = 6;
constexpr int32_t STP_TYPE_CONTROL = 12;
constexpr int32_t STP_TYPE_COMMAND = 13;
constexpr int32_t STP_TYPE_ASCII = 14;
constexpr int32_t STP_TYPE_BINARY = 15;

// Message ids of the control type.
constexpr int32_t CTL_MID_NEGOTIATE = 1;
constexpr int32_t CTL_MID_INTERFACE = 2;
constexpr int32_t CTL_MID_SYNC = 3;

// Flag bits (header word 8).
constexpr int32_t STP_FLAG_REPLY_WANTED = 0x1;
constexpr int32_t STP_FLAG_ONE_WAY = 0x2;
constexpr int32_t STP_FLAG_DEFER_NESTED = 0x4;
constexpr int32_t STP_FLAG_DELIVER_NESTED = 0x10;
constexpr int32_t STP_FLAG_ROUTER = 0x20;
constexpr int32_t STP_FLAG_STRICT_WAIT = 0x40;
constexpr int32_t STP_FLAG_BODY_ORDER = 0x200;

// Header geometry.
constexpr int32_t STP_HEADER_WORDS = 11;
constexpr int32_t STP_HEADER_BYTES = 44;      // what this system always sends
constexpr int32_t STP_MIN_HEADER_BYTES = 32;  // what it accepts, in steps of 4
constexpr int32_t STP_MAX_HEADER_BYTES = 128;
// Largest packet (header plus body, rounded up to 4) a receiver accepts. A
// peer's header cannot make a transport buffer or copy more than this, and
// twice this plus a buffer's initial size still fits the signed 32-bit sizes.
constexpr int32_t STP_MAX_PACKET_BYTES = 0x10000000;

// Result of the framing check on the bytes at the front of a receive buffer.
enum class STPFrameStatus {
  Partial,   // wait for more bytes
  Complete,  // a whole packet, pad bytes included, is buffered
  Invalid,   // the header cannot start a packet: close the connection
};

struct STPFrame {
  int32_t headerLength = 0;  // words 0 and 1 as read (0 while fewer than 8 bytes)
  int32_t bodyLength = 0;
  int32_t packetLength = 0;  // header plus body
  int32_t consumed = 0;      // packet length rounded up to 4: what the packet occupies
};

// Checks the packet at bytes, of which available bytes are buffered. frame
// (may be null) receives the lengths whenever the first two words are there.
STPFrameStatus stpCheckFrame(const uint8_t* bytes, int32_t available, STPFrame* frame);

// The next serial of a transport's counter: one more, 0 skipped (so after -1
// comes 1). The counter is stored back and the serial returned.
int32_t stpNextSerial(int32_t* counter);

// Little-endian header words at p.
uint32_t stpLoadWord(const uint8_t* p);
void stpStoreWord(uint8_t* p, uint32_t word);

class STPMessage {
 public:
  // Outgoing packet: empty 108-byte buffer, write position past the 44
  // reserved header bytes, header length 44, body length 0, serial 0.
  STPMessage(int32_t localRN, int32_t remoteRN, int32_t type, int32_t messageId, int32_t replyTo,
             int32_t flags, int32_t tag, int32_t depth);
  // Received packet over a private copy of headerLength + bodyLength bytes,
  // followed by four zero bytes that are not part of the data, so that a body
  // read as text is terminated even when the peer left out its zero word. The
  // caller has run stpCheckFrame. The read position and the text cursor start
  // at the body.
  STPMessage(const uint8_t* packet, int32_t headerLength, int32_t bodyLength);

  // Text messages (ascii bodies without a transport).
  struct OutgoingText {};
  struct IncomingText {};
  // 108-byte storage, header of zero words but header length 44, then the
  // word and a blank when the word is not empty; the text stays terminated.
  STPMessage(OutgoingText, const char* firstWord);
  // All-zero header, no header bytes: the text followed by a zero word, the
  // cursor and the text cursor at its first character.
  STPMessage(IncomingText, const char* text);

  ~STPMessage() = default;
  STPMessage(const STPMessage&) = delete;
  STPMessage& operator=(const STPMessage&) = delete;

  // Stamps the packet for queuing: stores the serial, appends the zero word
  // at the next 4-byte boundary (pad bytes zero), sets header length 44 and
  // the body length from the data, and rewrites the header words at offset 0
  // without moving the write position.
  void setSerial(int32_t serial);
  // The same header rewrite without serial and without the trailing word.
  void rewriteHeader();

  // Packet view for copying into a send buffer.
  const uint8_t* packetBytes() const { return buffer_.begin; }

  // Header words.
  int32_t headerLength() const { return headerLength_; }
  int32_t bodyLength() const { return bodyLength_; }
  int32_t localRN() const { return localRN_; }
  int32_t remoteRN() const { return remoteRN_; }
  int32_t serial() const { return serial_; }
  int32_t replyTo() const { return replyTo_; }
  int32_t type() const { return type_; }
  int32_t messageId() const { return messageId_; }
  int32_t flags() const { return flags_; }
  int32_t tag() const { return tag_; }
  int32_t depth() const { return depth_; }
  void setHeaderLength(int32_t v) { headerLength_ = v; }
  void setBodyLength(int32_t v) { bodyLength_ = v; }
  void setLocalRN(int32_t v) { localRN_ = v; }
  void setRemoteRN(int32_t v) { remoteRN_ = v; }
  void setReplyTo(int32_t v) { replyTo_ = v; }
  void setType(int32_t v) { type_ = v; }
  void setMessageId(int32_t v) { messageId_ = v; }
  // Also sets the buffer's order flag from STP_FLAG_BODY_ORDER.
  void setFlags(int32_t v);
  void setTag(int32_t v) { tag_ = v; }
  void setDepth(int32_t v) { depth_ = v; }

  bool delayed() const { return delayed_; }
  void setDelayed(bool v) { delayed_ = v; }

  // Received packets: header length and packet length as received (44 and
  // the data length for outgoing ones), and the text cursor, an offset into
  // the buffer at which the ascii decoder's next lookup starts.
  int32_t receivedHeaderLength() const { return receivedHeaderLength_; }
  int32_t packetLength() const { return packetLength_; }
  int32_t textCursor() const { return textCursor_; }
  void setTextCursor(int32_t offset) { textCursor_ = offset; }

  // Binary body reader's window (stp_binary.h): the offset at which the next
  // field search begins and the offset at which the current level ends.
  // Received packets start with the whole body.
  int32_t windowStart() const { return windowStart_; }
  int32_t windowEnd() const { return windowEnd_; }
  void setWindow(int32_t start, int32_t end) {
    windowStart_ = start;
    windowEnd_ = end;
  }

  MarshalBuffer& buffer() { return buffer_; }
  const MarshalBuffer& buffer() const { return buffer_; }

 private:
  void writeHeaderWords();

  MarshalBuffer buffer_;
  int32_t headerLength_ = STP_HEADER_BYTES;
  int32_t bodyLength_ = 0;
  int32_t localRN_ = 0;
  int32_t remoteRN_ = 0;
  int32_t serial_ = 0;
  int32_t replyTo_ = 0;
  int32_t type_ = 0;
  int32_t messageId_ = 0;
  int32_t flags_ = 0;
  int32_t tag_ = 0;
  int32_t depth_ = 0;
  bool delayed_ = false;
  int32_t receivedHeaderLength_ = STP_HEADER_BYTES;
  int32_t packetLength_ = 0;
  int32_t textCursor_ = STP_HEADER_BYTES;
  int32_t windowStart_ = STP_HEADER_BYTES;
  int32_t windowEnd_ = STP_HEADER_BYTES;
};
