// STPTransport: lifetime, the registry, the two buffers, framing, delivery
// to listeners and queues, forwarding, sync records and closing.
#include "shared/stp_transport/stp_transport.h"

#include <cstring>
#include <map>
#include <vector>

#include "shared/gen_switch.h"
#include "shared/genout.h"
#include "shared/indgen_alloc.h"
#include "shared/stp_transport/stp_socket_os.h"
#include "shared/stp_transport/stp_transport_internal.h"

// Switch read by the delivery loop.
GSWITCH_DEFINE(RefTransportForDeliver, 1);

namespace {

// Above this many queued bytes a queuing call writes once.
constexpr int32_t kFlushThreshold = 0x10000;
// At most this much per send call.
constexpr int32_t kMaxWriteChunk = 0x100000;
// A drained buffer above this size is cut back to it.
constexpr int32_t kShrinkSize = 0x400080;
// A forwarding target above this many unsent bytes holds its source back.
constexpr int32_t kForwardingLimit = 0xA00000;
// Free bytes a read wants behind the pending bytes.
constexpr int32_t kReadReserve = 1024;

const char kInvalidPacket[] = "[handleRead]: remote host sent invalid packet";

using Registry = std::map<int32_t, STPTransport*>;
// Created by the first constructor and deleted with the last transport, so lookups must expect
// null.
Registry* g_registry = nullptr;
int32_t g_last_id = 0;
// The last successful findById. The destructor resets it when it names the dying transport, or the
// next lookup of that id would return a dangling pointer.
struct {
  int32_t id;
  STPTransport* transport;
} g_cache = {-1, nullptr};
// Every transport in creation order, for the life of the process.
UTValueList<STPTransport*> g_all_transports;

// Rounds up to a multiple of 4: 45 becomes 48, 48 stays 48. The 64-bit type keeps the addition
// from overflowing for sizes near the 32-bit limit.
int64_t round_up4(int64_t n) { return (n + 3) & ~int64_t{3}; }

// A grown size: the wanted size, but never beyond the cap (the caller has
// checked that what must fit does fit).
int32_t capped(int64_t wanted) {
  return static_cast<int32_t>(wanted > STPTransport::kMaxBufferSize ? STPTransport::kMaxBufferSize
                                                                    : wanted);
}

uint8_t* new_zeroed(int32_t size) {
  return static_cast<uint8_t*>(gen_calloc_hook(static_cast<uint64_t>(size > 0 ? size : 1), 1));
}

// Relies on find moving a hit to the root of the splay tree, so eraseRoot removes exactly that
// key. An absent key leaves the set's members alone.
void set_erase(SplayPtrSet* set, void* key) {
  if (set->find(key) != nullptr) set->eraseRoot();
}

}  // namespace

bool stp_transport_registry_exists() { return g_registry != nullptr && !g_registry->empty(); }

ResponseListener::~ResponseListener() = default;
STPForwarder::~STPForwarder() = default;

// ---------------------------------------------------------------------------
// Lifetime

STPTransport::STPTransport(int32_t initialSize) : status(new STPTransportStatus) {
  // Below 1024 bytes a grown receive buffer could leave no room to read into;
  // a quarter of the cap keeps every growth formula within 32 bits.
  if (initialSize < kReadReserve) initialSize = kReadReserve;
  if (initialSize > kMaxBufferSize / 4) initialSize = kMaxBufferSize / 4;
  sendBuf.initialSize = recvBuf.initialSize = initialSize;
  freshBuffer(&sendBuf);
  freshBuffer(&recvBuf);
  if (g_registry == nullptr) g_registry = new Registry;
  // The counter is not reset when the registry is deleted, so a transport created later does not
  // take over the id of a destroyed one.
  id = ++g_last_id;
  (*g_registry)[id] = this;
  g_all_transports.appendValue(this);
  wsaStarted = stp_os_startup();
}

// Closes first, while status, buffers and sockets still exist, then leaves the registry and frees
// the queued messages. The socket library's cleanup comes after the close and only when this
// object's startup succeeded.
STPTransport::~STPTransport() {
  close(nullptr);
  // close leaves the relations of a connected transport; a transport that was
  // only ever a forwarding target may still be in some.
  unlinkForwarding();
  if (g_registry != nullptr) {
    g_registry->erase(id);
    if (g_cache.transport == this) {
      g_cache.id = -1;
      g_cache.transport = nullptr;
    }
    if (g_registry->empty()) {
      delete g_registry;
      g_registry = nullptr;
      stp_chain_release_stack();
    }
  }
  gen_free_ptr(&sendBuf.data);
  gen_free_ptr(&recvBuf.data);
  freeMessages(&replies);
  freeMessages(&unsolicited);
  freeMessages(&deferred);
  awaitedSerials.clear();
  listeners.clear();
  syncList.clear();
  _forwarding_blocked_by_set.clear();
  _forwarding_blocking_set.clear();
  delete status;
  status = nullptr;
  if (wsaStarted) stp_os_cleanup();
  g_all_transports.removeValue(this);
}

// Ignored once destruction has begun. The destructor's own calls can therefore take and drop
// references without starting a second delete.
void STPTransport::incRef() {
  if (!destroying) ++refCount;
}

// The drop to zero deletes the object, so a caller must not touch the transport afterwards unless
// it holds another reference. destroying is set before the delete so that nested calls return at
// once.
void STPTransport::decRef() {
  if (destroying) return;
  --refCount;
  if (refCount <= 0) {
    destroying = true;
    delete this;
  }
}

STPTransport* STPTransport::findById(int32_t id) {
  // A miss further down is not cached, so an unknown id costs a map lookup each time.
  if (g_cache.id == id && g_cache.transport != nullptr) return g_cache.transport;
  if (g_registry == nullptr) return nullptr;
  auto it = g_registry->find(id);
  if (it == g_registry->end()) return nullptr;
  g_cache.id = id;
  g_cache.transport = it->second;
  return it->second;
}

// ---------------------------------------------------------------------------
// Helpers

void STPTransport::copyStatus(STPTransportStatus* st) const {
  // Besides null, the transport's own status may be passed in; copying it onto itself is skipped.
  if (st != nullptr && st != status) *st = *status;
}

// Moves the pending bytes to the front of a new block, which also reclaims the space before
// offset. newCapacity must be at least pending, since the copy does not check it. Pointers into
// the old block are invalid afterwards.
void STPTransport::replaceBuffer(STPBuffer* buffer, int32_t newCapacity) {
  uint8_t* data = new_zeroed(newCapacity);
  if (buffer->pending > 0 && buffer->data != nullptr) {
    std::memcpy(data, buffer->data + buffer->offset, static_cast<size_t>(buffer->pending));
  }
  gen_free_hook(buffer->data);
  buffer->data = data;
  buffer->capacity = newCapacity;
  buffer->offset = 0;
}

// Discards the contents and leaves offset alone, so it may be called only with nothing pending and
// offset already 0, as both callers arrange.
void STPTransport::shrinkDrainedBuffer(STPBuffer* buffer) {
  if (buffer->capacity > kShrinkSize) {
    gen_free_hook(buffer->data);
    buffer->data = new_zeroed(kShrinkSize);
    buffer->capacity = kShrinkSize;
  }
}

// Throws away pending bytes and returns to the initial size, whatever the buffer had grown to.
void STPTransport::freshBuffer(STPBuffer* buffer) {
  gen_free_hook(buffer->data);
  buffer->data = new_zeroed(buffer->initialSize);
  buffer->capacity = buffer->initialSize;
  buffer->offset = 0;
  buffer->pending = 0;
}

// Lets go of the sources this transport holds back as a forwarding target. The relation is stored
// on both sides, so this object is removed from each source's set before its own set is cleared; a
// source with no other blocking target may then read again.
void STPTransport::releaseForwardingBlocks() {
  for (SplayPtrSet::Node* n = _forwarding_blocking_set.first(); n != _forwarding_blocking_set.end();
       n = n->next) {
    auto* source = static_cast<STPTransport*>(n->entry());
    set_erase(&source->_forwarding_blocked_by_set, this);
  }
  _forwarding_blocking_set.clear();
}

// Ends both roles: first as a target holding sources back, then as a source held back by targets.
// Without it the other transports would keep pointers to this one.
void STPTransport::unlinkForwarding() {
  releaseForwardingBlocks();
  for (SplayPtrSet::Node* n = _forwarding_blocked_by_set.first();
       n != _forwarding_blocked_by_set.end(); n = n->next) {
    auto* target = static_cast<STPTransport*>(n->entry());
    set_erase(&target->_forwarding_blocking_set, this);
  }
  _forwarding_blocked_by_set.clear();
}

// The list nodes hold bare pointers, so the messages are deleted one by one before the nodes are
// cleared.
void STPTransport::freeMessages(UTPtrList* list) {
  for (UTPtrListNode* n = list->head; n != nullptr; n = n->next) {
    delete UTValueList<STPMessage*>::valueOf(n);
  }
  list->clear();
}

void STPTransport::queueMessage(UTPtrList* list, STPMessage* msg) {
  UTValueList<STPMessage*>::appendValue(list, msg);
}

// ---------------------------------------------------------------------------
// Queries

bool STPTransport::hasPendingOutput() const { return connected && !inProcess && sendBuf.pending > 0; }

// Unlike hasPendingOutput this also counts the bytes of an in-process transport, which handleWrite
// does not send.
bool STPTransport::hasQueuedOutput() const { return connected && sendBuf.pending > 0; }

// Reports work that can go ahead without another read: buffered bytes not known to be an
// incomplete packet, or a deferred message that canDeliver now accepts.
bool STPTransport::hasPendingInput() {
  if (isDown() || getSendInProgress() > 0) return false;
  if (recvBuf.pending >= 40 && !partialPacket) return true;
  for (UTPtrListNode* n = deferred.head; n != nullptr; n = n->next) {
    if (canDeliver(UTValueList<STPMessage*>::valueOf(n))) return true;
  }
  return false;
}

bool STPTransport::wantsRead() const {
  if (inProcess) return peerPending != nullptr && *peerPending != 0;
  // A source held back by a full target stops asking for reads, so its input waits with the sender
  // instead of piling up here.
  if (!_forwarding_blocked_by_set.empty()) return false;
  return !isDown();
}

// Describes the last message put into the send buffer, which may not have been written yet.
bool STPTransport::getLastSent(int32_t* type, int32_t* messageId) const {
  if (type != nullptr) *type = lastSentType;
  if (messageId != nullptr) *messageId = lastSentMessageId;
  return sentAny;
}

bool STPTransport::isAwaited(int32_t serial) { return awaitedSerials.find(serial) != nullptr; }

// ---------------------------------------------------------------------------
// Listeners

void STPTransport::addListener(int32_t localRN, int32_t remoteRN, ResponseListener* listener,
                               int32_t type) {
  if (listener == nullptr) return;
  listeners.emplace(STPListenerKey{localRN, remoteRN, type}, listener);
}

// Drops every registration of the listener, under whatever key. erase returns the next iterator,
// so the walk goes on safely past a removed entry.
void STPTransport::removeListener(ResponseListener* listener) {
  for (auto it = listeners.begin(); it != listeners.end();) {
    if (it->second == listener) {
      it = listeners.erase(it);
    } else {
      ++it;
    }
  }
}

int32_t STPTransport::listenerCount(const STPListenerKey& key) const {
  return static_cast<int32_t>(listeners.count(key));
}

bool STPTransport::hasListener(const STPListenerKey& key, ResponseListener* listener) const {
  auto range = listeners.equal_range(key);
  for (auto it = range.first; it != range.second; ++it) {
    if (it->second == listener) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Packet flow

int32_t STPTransport::enqueueMessage(STPMessage* msg) {
  if (msg == nullptr || msg->type() == STP_TYPE_INVALID) {
    status->set(STP_STATUS_BAD_STATE, "[enqueueMessage]: invalid message header");
    return 0;
  }
  // The number is drawn before the size check, so a refused message still uses one up.
  const int32_t serial = stpNextSerial(&serialCounter);
  msg->setSerial(serial);
  const int64_t length = msg->packetLength();
  const int64_t size = round_up4(static_cast<int64_t>(msg->headerLength()) + msg->bodyLength());
  // length must not exceed size, because the difference is the count of pad bytes cleared below.
  // Subtracting pending from the cap, rather than adding it to size, keeps the comparison from
  // overflowing.
  if (length < 0 || length > size || size > static_cast<int64_t>(kMaxBufferSize) - sendBuf.pending) {
    status->set(STP_STATUS_BAD_STATE, "[enqueueMessage]: message does not fit the send buffer");
    return 0;
  }
  // Offset counts here because the bytes already sent still occupy the front. With 1000 bytes
  // pending and a 40-byte packet the new capacity is 2000; with a 3000-byte packet it is 4000,
  // just enough for both.
  if (sendBuf.offset + sendBuf.pending + size > sendBuf.capacity) {
    const int64_t pending = sendBuf.pending;
    replaceBuffer(&sendBuf, capped(pending + (pending > size ? pending : size)));
  }
  uint8_t* at = sendBuf.data + sendBuf.offset + sendBuf.pending;
  std::memcpy(at, msg->packetBytes(), static_cast<size_t>(length));
  std::memset(at + length, 0, static_cast<size_t>(size - length));
  sendBuf.pending += static_cast<int32_t>(size);
  sentAny = true;
  lastSentType = msg->type();
  lastSentMessageId = msg->messageId();
  // A burst of sends is written out early, once more than 65536 bytes wait. A failure of this
  // write shows in status, not in the returned serial.
  if (hasPendingOutput() && sendBuf.pending > kFlushThreshold) handleWrite(nullptr);
  return serial;
}

// Makes one send call of at most 1 MiB; a partial send advances offset and leaves the rest for the
// next call. A socket that would block changes neither the buffer nor status.
void STPTransport::handleWrite(STPTransportStatus* st) {
  if (connected && sendBuf.pending > 0 && !inProcess) {
    const int32_t chunk = sendBuf.pending < kMaxWriteChunk ? sendBuf.pending : kMaxWriteChunk;
    const int64_t n = stp_os_send(socket, sendBuf.data + sendBuf.offset, chunk);
    if (n < 0) {
      const int32_t error = stp_os_last_error();
      if (error != STP_WSAEWOULDBLOCK) {
        // close clears status, so the error has to be set after it. The same order is kept
        // wherever a failure closes the connection.
        close(nullptr);
        status->set(STP_STATUS_IO_ERROR, stp_write_error_text(error));
      }
    } else if (n == 0) {
      close(nullptr);
      status->set(STP_STATUS_CLOSED, "[handleWrite]: peer has closed connection");
    } else if (n >= sendBuf.pending) {
      sendBuf.offset = 0;
      sendBuf.pending = 0;
      shrinkDrainedBuffer(&sendBuf);
      status->clear();
    } else {
      sendBuf.offset += static_cast<int32_t>(n);
      sendBuf.pending -= static_cast<int32_t>(n);
      status->clear();
    }
  }
  // Checked even when nothing was sent, since an in-process transport skips the block above.
  // Sources were held back above 0xA00000 bytes and are let go once fewer than that remain.
  if (sendBuf.pending < kForwardingLimit && !_forwarding_blocking_set.empty()) {
    releaseForwardingBlocks();
  }
  copyStatus(st);
}

bool STPTransport::receiveRoomFor(int64_t incoming) {
  return incoming >= 0 && recvBuf.pending + incoming <= kMaxBufferSize;
}

// Does one read and delivers what became complete. A listening transport only notes that a
// connection is waiting; an unconnected one returns a cleared status.
void STPTransport::handleRead(STPTransportStatus* st) {
  status->clear();
  if (listening) {
    acceptPending = true;
    copyStatus(st);
    return;
  }
  if (!connected) {
    copyStatus(st);
    return;
  }
  // With an initial size of 4096 and 3500 bytes pending, 3500 + 1024 reaches the capacity, so the
  // new size is 2 * 3500 + 4096 = 11096 and 7596 bytes are free for the read.
  if (static_cast<int64_t>(recvBuf.offset) + recvBuf.pending + kReadReserve >= recvBuf.capacity) {
    replaceBuffer(&recvBuf, capped(2 * static_cast<int64_t>(recvBuf.pending) + recvBuf.initialSize));
  }
  if (inProcess) {
    readFromSharedBuffer();
    if (!connected) {  // the peer's counters were unusable
      copyStatus(st);
      return;
    }
  } else {
    const int32_t room = recvBuf.capacity - recvBuf.offset - recvBuf.pending;
    if (room <= 0) {
      // Only a buffer held at the cap by undelivered bytes gets here: no
      // packet this transport accepts can be that large.
      close(nullptr);
      status->set(STP_STATUS_IO_ERROR, kInvalidPacket);
      copyStatus(st);
      return;
    }
    const int64_t n = stp_os_recv(socket, recvBuf.data + recvBuf.offset + recvBuf.pending, room);
    if (n < 0) {
      const int32_t error = stp_os_last_error();
      if (error != STP_WSAEWOULDBLOCK) {
        close(nullptr);
        status->set(STP_STATUS_IO_ERROR, stp_read_error_text(error));
        copyStatus(st);
        return;
      }
    } else if (n == 0) {
      close(nullptr);
      status->set(STP_STATUS_CLOSED, "[handleRead]: peer has closed connection");
      copyStatus(st);
      return;
    } else {
      recvBuf.pending += static_cast<int32_t>(n);
      // New bytes may complete the packet that stopped the last loop; while the flag is set
      // deliverPackets does not look at the buffer.
      partialPacket = false;
    }
  }
  deliverPackets(st);
}

bool STPTransport::deliverDeferred() {
  // A message that a listener refuses although the gate allows it is offered
  // once per walk, so a walk always ends.
  SplayPtrSet offered;
  bool any = false;
  for (UTPtrListNode* n = deferred.head; n != nullptr;) {
    STPMessage* msg = UTValueList<STPMessage*>::valueOf(n);
    if (offered.find(msg) == nullptr && canDeliver(msg)) {
      offered.insert(msg);
      // Taken off the list before dispatch, because a handler may run a nested walk that would
      // otherwise deliver it twice. A refusal appends it again at the end.
      deferred.erase(n);
      dispatchMessage(msg);
      any = true;
      // Handlers can change the list, so the saved position is not trusted and the walk restarts
      // at the head.
      n = deferred.head;
    } else {
      n = n->next;
    }
  }
  offered.clear();
  return any;
}

// Offers deferred messages first, so that older ones go ahead of new packets, then takes packets
// off the receive buffer until it is empty, incomplete or invalid.
void STPTransport::deliverPackets(STPTransportStatus* st) {
  // Read once into a local, so the reference taken and the one dropped stay paired even if the
  // switch changes during a handler. The reference keeps the transport alive when a listener
  // releases it.
  const bool holdReference = GSwitch_Get(&RefTransportForDeliver);
  if (holdReference) incRef();

  deliverDeferred();

  bool invalid = false;
  while (recvBuf.pending > 0 && !partialPacket) {
    STPFrame frame;
    const STPFrameStatus check = stpCheckFrame(recvBuf.data + recvBuf.offset, recvBuf.pending, &frame);
    if (check == STPFrameStatus::Partial) {
      partialPacket = true;
      break;
    }
    if (check == STPFrameStatus::Invalid) {
      close(nullptr);
      status->set(STP_STATUS_IO_ERROR, kInvalidPacket);
      invalid = true;
      break;
    }
    if (forwarder != nullptr) {
      // The route is read straight from the header, before a message object is built, so forwarded
      // packets cost no allocation here and do not reach dispatchMessage.
      const auto remoteRN = static_cast<int32_t>(stpLoadWord(recvBuf.data + recvBuf.offset + 12));
      STPTransport* target = forwarder->route(remoteRN);
      if (target != nullptr) {
        const int32_t before = recvBuf.pending;
        forwardPacket(target, frame.headerLength, frame.bodyLength);
        // forwardPacket returns nothing; an unchanged pending count is how it says that the packet
        // was not taken.
        if (recvBuf.pending == before) {
          // The target cannot take the packet now; it stays here until the
          // target has drained and this transport reads again.
          partialPacket = true;
          break;
        }
        continue;
      }
    }
    auto* msg = new STPMessage(recvBuf.data + recvBuf.offset, frame.headerLength, frame.bodyLength);
    // The packet is consumed before dispatch, since a handler may read and deliver on this
    // transport again and would otherwise find the same packet. If the handler closes the
    // connection, the fresh buffer has nothing pending and the loop ends.
    recvBuf.offset += frame.consumed;
    recvBuf.pending -= frame.consumed;
    dispatchMessage(msg);
  }

  if (!invalid) {
    // Messages deferred while the packets above were handled (a nested wait
    // ended meanwhile) are offered again now, not only when bytes arrive.
    deliverDeferred();
    if (recvBuf.pending == 0) {
      recvBuf.offset = 0;
      shrinkDrainedBuffer(&recvBuf);
      partialPacket = false;
    }
  }
  // Must come before decRef, which may delete this object together with its status.
  copyStatus(st);
  if (holdReference) decRef();
}

// Takes ownership of msg: it ends up deleted or in one of the queues deferred, replies and
// unsolicited.
void STPTransport::dispatchMessage(STPMessage* msg) {
  if (msg == nullptr) return;
  switch (msg->type()) {
    case STP_TYPE_DISCARD:
      delete msg;
      return;
    case STP_TYPE_SYNC:
      recordSync(msg);
      delete msg;
      return;
    case STP_TYPE_CHANNEL:
      gen_warning("Channels are not supported.");
      delete msg;
      return;
    default:
      break;
  }
  // Found out before any listener runs, because a handler may finish waits and change the set; the
  // decision to queue below must match what the listener was told through exclusive.
  const bool awaited = awaitedSerials.find(msg->replyTo()) != nullptr;
  const STPListenerKey key{msg->localRN(), msg->remoteRN(), msg->type()};
  const int32_t n = listenerCount(key);
  const bool exclusive = n == 1 && !awaited;
  if (n == 1) {
    ResponseListener* listener = listeners.find(key)->second;
    // A lone listener may refuse for now, and deliverDeferred offers the message again later. With
    // several listeners the results are ignored, since some may already have handled it.
    if (!listener->handle(msg, exclusive)) {
      queueMessage(&deferred, msg);
      return;
    }
  } else if (n > 1) {
    // Handlers may add or remove registrations, which could invalidate the range. The walk
    // therefore uses a copy and checks that each listener is still registered before calling it.
    std::vector<ResponseListener*> snapshot;
    auto range = listeners.equal_range(key);
    for (auto it = range.first; it != range.second; ++it) snapshot.push_back(it->second);
    for (ResponseListener* listener : snapshot) {
      if (hasListener(key, listener)) listener->handle(msg, exclusive);
    }
  }
  // An awaited reply is queued even after a listener saw it, so that the waiting sender can fetch
  // it with takeReply.
  if (n == 0 || awaited) {
    queueMessage(msg->replyTo() != 0 ? &replies : &unsolicited, msg);
    return;
  }
  delete msg;
}

// Dispatches at most one match per call. The listener should be registered beforehand: without
// one, dispatchMessage puts the message back at the end of the queue and the result is still true.
bool STPTransport::deliverQueuedMessage(int32_t localRN, int32_t remoteRN, int32_t type) {
  for (UTPtrListNode* n = unsolicited.head; n != nullptr; n = n->next) {
    STPMessage* msg = UTValueList<STPMessage*>::valueOf(n);
    if (msg->localRN() == localRN && msg->remoteRN() == remoteRN && msg->type() == type) {
      unsolicited.erase(n);
      dispatchMessage(msg);
      return true;
    }
  }
  return false;
}

// Passes ownership to the caller. The serial stays in awaitedSerials; this call does not end the
// wait.
STPMessage* STPTransport::takeReply(int32_t serial) {
  for (UTPtrListNode* n = replies.head; n != nullptr; n = n->next) {
    STPMessage* msg = UTValueList<STPMessage*>::valueOf(n);
    if (msg->replyTo() == serial) {
      replies.erase(n);
      return msg;
    }
  }
  return nullptr;
}

void STPTransport::dropQueuedReplies() {
  freeMessages(&replies);
  awaitedSerials.clear();
}

// ---------------------------------------------------------------------------
// Forwarding

void STPTransport::forwardPacket(STPTransport* target, int32_t headerLength, int32_t bodyLength) {
  if (target == nullptr || headerLength < 0 || bodyLength < 0) return;
  const int64_t size = static_cast<int64_t>(headerLength) + bodyLength;
  const int64_t rounded = round_up4(size);
  // Only a packet whose pad bytes are here too is complete.
  if (rounded > recvBuf.pending) return;
  STPBuffer& out = target->sendBuf;
  if (rounded > static_cast<int64_t>(kMaxBufferSize) - out.pending) {
    // The target is far above the forwarding limit: hold this source back.
    _forwarding_blocked_by_set.insert(target);
    target->_forwarding_blocking_set.insert(this);
    return;
  }
  if (out.offset + out.pending + rounded > out.capacity) {
    const int64_t pending = out.pending;
    target->replaceBuffer(&out, capped(pending + (pending > rounded ? pending : rounded)));
  }
  uint8_t* at = out.data + out.offset + out.pending;
  std::memcpy(at, recvBuf.data + recvBuf.offset, static_cast<size_t>(size));
  std::memset(at + size, 0, static_cast<size_t>(rounded - size));
  out.pending += static_cast<int32_t>(rounded);
  // This packet was still accepted; the block only stops further reads. Both sets are updated
  // together so that either transport can undo the relation.
  if (out.pending > kForwardingLimit) {
    _forwarding_blocked_by_set.insert(target);
    target->_forwarding_blocking_set.insert(this);
  }
  recvBuf.offset += static_cast<int32_t>(rounded);
  recvBuf.pending -= static_cast<int32_t>(rounded);
}

// ---------------------------------------------------------------------------
// Sync records

void STPTransport::recordSync(STPMessage* msg) {
  if (msg == nullptr) return;
  // One entry per arrival, so two sync packets for the same pair satisfy two takeSync calls.
  syncList.prependValue(STPSyncPair{msg->localRN(), msg->remoteRN()});
}

// Consumes one matching record and does not wait; false means that none has arrived for the pair.
bool STPTransport::takeSync(int32_t localRN, int32_t remoteRN) {
  for (UTPtrListNode* n = syncList.head; n != nullptr; n = n->next) {
    const STPSyncPair pair = UTValueList<STPSyncPair>::valueOf(n);
    if (pair.localRN == localRN && pair.remoteRN == remoteRN) {
      syncList.erase(n);
      return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------------------
// Closing

void STPTransport::close(STPTransportStatus* st) {
  status->clear();
  copyStatus(st);
  if (!connected) return;
  if (!inProcess) stp_close_socket(socket, closeWithoutShutdown);
  resetConnection();
  peerAddress[0] = '\0';
  peerHostAddress[0] = '\0';
  localAddress[0] = '\0';
  unlinkForwarding();
}

// Queued replies and awaited serials go because numbering restarts here, and an old reply could
// otherwise match a new request. Unsolicited and deferred messages stay queued, while unsent and
// unread bytes are lost.
void STPTransport::resetConnection() {
  if (!connected) return;
  dropQueuedReplies();
  serialCounter = 1;
  socket = STP_NO_SOCKET;
  connected = false;
  freshBuffer(&sendBuf);
  freshBuffer(&recvBuf);
  partialPacket = false;
}
