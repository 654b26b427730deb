// STPMessage: packet construction, stamping, the header words on the wire and
// the framing check of received packets.
#include "shared/stp_transport/stp_bmsg.h"

#include <cstring>

#include "shared/gen_switch.h"

// Switch read by the binary body reader.
GSWITCH_DEFINE(FixOutOfOrderSTPTagFinding, 1);

namespace {

// Storage of a new outgoing packet: the header and a small body.
constexpr int32_t kOutgoingCapacity = 108;
// Zero bytes kept behind a received packet's data.
constexpr int32_t kTerminatorBytes = 4;

int64_t roundUp4(int64_t n) { return (n + 3) & ~static_cast<int64_t>(3); }

}  // namespace

uint32_t stpLoadWord(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void stpStoreWord(uint8_t* p, uint32_t word) {
  p[0] = static_cast<uint8_t>(word);
  p[1] = static_cast<uint8_t>(word >> 8);
  p[2] = static_cast<uint8_t>(word >> 16);
  p[3] = static_cast<uint8_t>(word >> 24);
}

STPFrameStatus stpCheckFrame(const uint8_t* bytes, int32_t available, STPFrame* frame) {
  STPFrame f;
  if (bytes == nullptr || available < 8) {
    if (frame != nullptr) *frame = f;
    return STPFrameStatus::Partial;
  }
  f.headerLength = static_cast<int32_t>(stpLoadWord(bytes));
  f.bodyLength = static_cast<int32_t>(stpLoadWord(bytes + 4));
  STPFrameStatus status = STPFrameStatus::Complete;
  if (f.headerLength < STP_MIN_HEADER_BYTES || f.headerLength > STP_MAX_HEADER_BYTES ||
      f.headerLength % 4 != 0 || f.bodyLength < 0) {
    status = STPFrameStatus::Invalid;
  } else {
    // 64-bit sums: a body length near 2^31 must not wrap into a small size.
    const int64_t length = static_cast<int64_t>(f.headerLength) + f.bodyLength;
    const int64_t rounded = roundUp4(length);
    if (rounded > STP_MAX_PACKET_BYTES) {
      status = STPFrameStatus::Invalid;
    } else {
      f.packetLength = static_cast<int32_t>(length);
      f.consumed = static_cast<int32_t>(rounded);
      // The pad bytes belong to the packet: consuming it before they are
      // here would leave the buffer's pending count below zero.
      if (available < f.consumed) status = STPFrameStatus::Partial;
    }
  }
  if (frame != nullptr) *frame = f;
  return status;
}

int32_t stpNextSerial(int32_t* counter) {
  // Unsigned: the step from INT32_MAX to INT32_MIN is a plain wrap.
  uint32_t next = static_cast<uint32_t>(*counter) + 1u;
  if (next == 0) next = 1;
  *counter = static_cast<int32_t>(next);
  return *counter;
}

STPMessage::STPMessage(int32_t localRN, int32_t remoteRN, int32_t type, int32_t messageId,
                       int32_t replyTo, int32_t flags, int32_t tag, int32_t depth)
    : localRN_(localRN),
      remoteRN_(remoteRN),
      replyTo_(replyTo),
      type_(type),
      messageId_(messageId),
      flags_(flags),
      tag_(tag),
      depth_(depth) {
  buffer_.initForWrite(kOutgoingCapacity);
  buffer_.seekWrite(STP_HEADER_BYTES);
  buffer_.seekRead(STP_HEADER_BYTES);
  buffer_.orderFlag = (flags & STP_FLAG_BODY_ORDER) != 0;
  packetLength_ = STP_HEADER_BYTES;
}

STPMessage::STPMessage(const uint8_t* packet, int32_t headerLength, int32_t bodyLength) {
  int64_t length = static_cast<int64_t>(headerLength < 0 ? 0 : headerLength) +
                   (bodyLength < 0 ? 0 : bodyLength);
  if (packet == nullptr || length > STP_MAX_PACKET_BYTES) length = 0;
  const auto n = static_cast<int32_t>(length);
  // The storage is zero-filled, so the bytes behind the data read as a zero
  // word however the peer ended its body.
  buffer_.initForWrite(n + kTerminatorBytes);
  buffer_.seekWrite(n);
  if (n > 0 && buffer_.begin != nullptr) std::memcpy(buffer_.begin, packet, static_cast<size_t>(n));

  int32_t words[STP_HEADER_WORDS] = {};
  int32_t available = headerLength / 4;
  if (available > STP_HEADER_WORDS) available = STP_HEADER_WORDS;
  if (available > n / 4) available = n / 4;
  for (int32_t i = 0; i < available; ++i) {
    words[i] = static_cast<int32_t>(stpLoadWord(buffer_.begin + 4 * i));
  }
  headerLength_ = words[0];
  bodyLength_ = words[1];
  localRN_ = words[2];
  remoteRN_ = words[3];
  serial_ = words[4];
  replyTo_ = words[5];
  type_ = words[6];
  messageId_ = words[7];
  flags_ = words[8];
  tag_ = words[9];
  depth_ = words[10];
  buffer_.orderFlag = (flags_ & STP_FLAG_BODY_ORDER) != 0;

  int32_t bodyStart = headerLength < 0 ? 0 : headerLength;
  if (bodyStart > n) bodyStart = n;
  buffer_.seekRead(bodyStart);
  receivedHeaderLength_ = headerLength;
  packetLength_ = n;
  textCursor_ = bodyStart;
  windowStart_ = bodyStart;
  windowEnd_ = n;
}

void STPMessage::setFlags(int32_t v) {
  flags_ = v;
  buffer_.orderFlag = (v & STP_FLAG_BODY_ORDER) != 0;
}

void STPMessage::writeHeaderWords() {
  if (buffer_.dataLength() < STP_HEADER_BYTES) return;
  const int32_t words[STP_HEADER_WORDS] = {headerLength_, bodyLength_, localRN_, remoteRN_,
                                           serial_,       replyTo_,    type_,    messageId_,
                                           flags_,        tag_,        depth_};
  for (int32_t i = 0; i < STP_HEADER_WORDS; ++i) {
    stpStoreWord(buffer_.begin + 4 * i, static_cast<uint32_t>(words[i]));
  }
}

void STPMessage::setSerial(int32_t serial) {
  serial_ = serial;
  // Explicit zero pad bytes: the bytes behind the write position need not be
  // zero when a writer moved it back.
  while (buffer_.dataLength() % 4 != 0) buffer_.putU8(0);
  buffer_.putU32(0);
  rewriteHeader();
}

void STPMessage::rewriteHeader() {
  if (buffer_.dataLength() < STP_HEADER_BYTES) buffer_.seekWrite(STP_HEADER_BYTES);
  headerLength_ = STP_HEADER_BYTES;
  bodyLength_ = buffer_.dataLength() - STP_HEADER_BYTES;
  receivedHeaderLength_ = STP_HEADER_BYTES;
  packetLength_ = buffer_.dataLength();
  writeHeaderWords();
}
