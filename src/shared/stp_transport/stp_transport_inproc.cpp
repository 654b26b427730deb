// STPTransport's in-process link: two transports in one process read each
// other's send buffers through the addresses of its four counters and tell
// each other of new bytes through read callbacks.
//
// The peer is outside input: its counters are checked before a byte is
// copied, so a peer with a negative offset, no data block or a count beyond
// the receive cap gets its connection closed as a link sending invalid data.
// The peer's capacity counter is kept but never read: hosts are free to leave
// it unmaintained.
#include <cstring>

#include "shared/stp_transport/stp_transport.h"

namespace {
const char kInvalidPacket[] = "[handleRead]: remote host sent invalid packet";
}  // namespace

bool STPTransport::attachSharedBuffers(int32_t* offset, int32_t* pending, int32_t* capacity,
                                       uint8_t** data, STPReadCallback notify, int32_t notifyArg) {
  peerOffset = offset;
  peerPending = pending;
  peerCapacity = capacity;
  peerData = data;
  notifyFunction = notify;
  notifyArgument = notifyArg;
  inProcess = true;
  connected = true;
  return true;
}

void STPTransport::getSendBufferCounters(int32_t** offset, int32_t** pending, int32_t** capacity,
                                         uint8_t*** data) {
  if (offset != nullptr) *offset = &sendBuf.offset;
  if (pending != nullptr) *pending = &sendBuf.pending;
  if (capacity != nullptr) *capacity = &sendBuf.capacity;
  if (data != nullptr) *data = &sendBuf.data;
}

bool STPTransport::getReadCallback(STPReadCallback* function, int32_t* idOut) {
  if (function != nullptr) *function = nullptr;
  if (idOut != nullptr) *idOut = 0;
  if (findById(id) != this) return false;
  if (function != nullptr) *function = &STPTransport::readCallback;
  if (idOut != nullptr) *idOut = id;
  return true;
}

void STPTransport::readCallback(int32_t id) {
  STPTransport* transport = findById(id);
  if (transport != nullptr) transport->handleRead(nullptr);
}

void STPTransport::readFromSharedBuffer() {
  if (peerPending == nullptr) return;
  const int32_t n = *peerPending;
  // Nothing, or a count no writer can have: nothing to copy.
  if (n <= 0) return;
  const int32_t from = peerOffset != nullptr ? *peerOffset : 0;
  const uint8_t* source = peerData != nullptr ? *peerData : nullptr;
  const bool counted = source != nullptr && from >= 0;
  if (!counted || !receiveRoomFor(n)) {
    close(nullptr);
    status->set(STP_STATUS_IO_ERROR, kInvalidPacket);
    return;
  }
  if (static_cast<int64_t>(recvBuf.offset) + recvBuf.pending + n > recvBuf.capacity) {
    const int64_t wanted = static_cast<int64_t>(n) + 2 * static_cast<int64_t>(recvBuf.pending) +
                           recvBuf.initialSize;
    replaceBuffer(&recvBuf, static_cast<int32_t>(wanted > kMaxBufferSize ? kMaxBufferSize : wanted));
  }
  std::memcpy(recvBuf.data + recvBuf.offset + recvBuf.pending, source + from,
              static_cast<size_t>(n));
  recvBuf.pending += n;
  *peerPending = 0;
  if (peerOffset != nullptr) *peerOffset = 0;
  partialPacket = false;
}

bool STPTransport::linkInProcessPair(STPTransport* first, STPTransport* second) {
  if (first == nullptr || second == nullptr) return false;
  int32_t* offset = nullptr;
  int32_t* pending = nullptr;
  int32_t* capacity = nullptr;
  uint8_t** data = nullptr;
  second->getSendBufferCounters(&offset, &pending, &capacity, &data);
  first->attachSharedBuffers(offset, pending, capacity, data, nullptr, 0);
  first->getSendBufferCounters(&offset, &pending, &capacity, &data);
  second->attachSharedBuffers(offset, pending, capacity, data, nullptr, 0);
  return true;
}

bool STPTransport::makeInProcessPair(STPTransport** first, STPTransport** second) {
  if (first == nullptr || second == nullptr) return false;
  *first = new STPTransport(kDefaultBufferSize);
  *second = new STPTransport(kDefaultBufferSize);
  return linkInProcessPair(*first, *second);
}
