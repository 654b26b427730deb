// STPSpecClass: the control messages CTL_MID_NEGOTIATE (exchange and merge
// of the message and field tables), CTL_MID_INTERFACE (field specs of the
// messages) and CTL_MID_SYNC (a rendezvous).
//
// The peer's lists are outside input: every merge loop ends at the closing
// bracket or at the end of the text, whatever count the peer wrote, and
// names are compared as counted tokens in place.
#include <cstdint>
#include <cstring>

#include "shared/genout.h"
#include "shared/indgen_alloc.h"
#include "shared/indgen_string.h"
#include "shared/stp_transport/stp_ascii.h"
#include "shared/stp_transport/stp_specclass.h"

namespace {

// Passed to serviceOnce for each pass of waitUntil that has no retry handler; it bounds one pass,
// not the whole wait.
constexpr int32_t kServiceMs = 10000;
constexpr int32_t kNegotiateFlags = STP_FLAG_ONE_WAY;
// The only one of the three that wants a reply, because requestInterface waits for one by serial.
// Negotiate and sync are answered, if at all, by the peer's own message of the same kind.
constexpr int32_t kInterfaceFlags = STP_FLAG_REPLY_WANTED;
constexpr int32_t kSyncFlags = STP_FLAG_ONE_WAY;

const char kTimedOut[] = "awaitNegotiate: timed out waiting for reply.";
// A literal, so it can be the format itself: the message handler adds a
// newline only after a format that lacks one, and passing this text through
// "%s" would put a second newline on standard error.
#define STP_SYNC_WARNING \
  "Received synchronize when we already have a pending unhandled synchronize.\n"

const char* groupOrNull(const char* group) { return group != nullptr ? group : "NULL groupName"; }

// Byte-order comparison of the counted token with a whole name (null sorts
// first).
int compareToken(const char* token, int32_t length, const char* name) {
  if (name == nullptr) return 1;
  const size_t nameLength = std::strlen(name);
  const size_t n =
      static_cast<size_t>(length) < nameLength ? static_cast<size_t>(length) : nameLength;
  const int c = std::memcmp(token, name, n);
  if (c != 0) return c;
  if (static_cast<size_t>(length) == nameLength) return 0;
  return static_cast<size_t>(length) < nameLength ? -1 : 1;
}

// Whether the next item of the array being read can be one: the cursor is
// not at the array's end, a level's end or the end of the text.
bool moreItems(STPMessage* msg, char first) {
  const char* at = asciiSkipBlanks(asciiCursor(msg));
  if (at == nullptr || *at == '\0' || *at == ']' || *at == '}') return false;
  return first == '\0' || *at == first;
}

}  // namespace

// ---------------------------------------------------------------------------
// Negotiation

void STPSpecClass::negotiate(RetryHandler* rt, STPTransportStatus* status) {
  STPTransportStatus local;
  if (status == nullptr) status = &local;
  status->clear();
  // A host may drop its last reference from inside the send (its read
  // callback runs at once on the in-process link): the endpoint must live
  // until the wait for the peer's tables is over.
  addRef();
  sendNegotiate(true, rt, status);
  if (status->code == STP_STATUS_OK) awaitTags(rt, status);
  release();
}

// Writes the packet that the peer's handleNegotiate reads. With waitForWrite the packet is flushed
// and status receives the outcome; otherwise it is only queued and status stays untouched. status
// may be null here, unlike in waitUntil.
void STPSpecClass::sendNegotiate(bool waitForWrite, RetryHandler*, STPTransportStatus* status) {
  addRef();
  if (transport == nullptr) {
    if (status != nullptr)
      status->set(STP_STATUS_BAD_STATE, "[sendNegotiate]: cannot send with NULL transport");
  } else if (isSendDown()) {
    if (status != nullptr)
      status->set(STP_STATUS_IO_ERROR, "[sendNegotiate]: virtual connection is down");
  } else {
    STPMessage* packet = STPTransport::newRequest(localRN, remoteRN, STP_TYPE_CONTROL,
                                                  CTL_MID_NEGOTIATE, kNegotiateFlags);
    asciiPutNamedRaw(packet, "name", roleName != nullptr ? roleName : "");
    asciiPutNamedString(packet, "vstamp", vstamp);
    asciiPutNamedU32(packet, "flags", negotiateFlags);
    asciiBeginNamedArray(packet, "tags", tagCount);
    // Tags carry no explicit id: the position in this list is the number the peer's mergeTags
    // stores, so the order must be that of tagNames, and sorted.
    for (int32_t i = 0; i < tagCount; ++i) asciiPutWord(packet, tagNames[i]);
    asciiEndArray(packet);
    asciiBeginNamedArray(packet, "msgs", handledCount);
    for (int32_t i = 0; i < handledCount; ++i) {
      asciiBeginStruct(packet);
      // The id is the index into handledMessages. The peer copies it into its own send table, so
      // the two sides need not hold the same messages at the same index.
      asciiPutNamedU32(packet, "id", static_cast<uint32_t>(i));
      asciiPutNamedRaw(packet, "name", handledMessages[i].name);
      asciiPutNamedU32(packet, "flags", handledMessages[i].flags);
      asciiEndStruct(packet);
    }
    asciiEndArray(packet);
    if (waitForWrite) {
      ++handlerDepth;
      transport->enqueueAndFlush(packet, 1, status);
      --handlerDepth;
    } else {
      transport->enqueueMessage(packet);
    }
    // Both ways of queuing leave the packet with this method, which deletes it.
    delete packet;
  }
  release();
}

// Records a message the peer handles but this side does not send. The name is copied because the
// token points into the received packet; spec stays null until mergeInterface finds a format for
// it. The capacity goes 0, 8, 16 and so on.
void STPSpecClass::appendPeerOnly(const char* name, int32_t length, int32_t id, uint32_t flags) {
  if (peerOnlyCount == peerOnlyCapacity) {
    const int32_t capacity = peerOnlyCapacity > 0 ? 2 * peerOnlyCapacity : 8;
    peerOnlyMessages = static_cast<STPMessageSpec*>(gen_realloc_array(
        peerOnlyMessages, static_cast<uint64_t>(capacity), sizeof(STPMessageSpec)));
    peerOnlyCapacity = capacity;
  }
  peerOnlyMessages[peerOnlyCount++] = {gen_strndup(name, length), nullptr, id, flags};
}

// Fills tagMap, which leads from an own tag index to the peer's. Own tags A, C against the peer's
// A, B, C give 0 and 2: B passes A, stops before C and is dropped, then C matches at j = 2. Own
// tags without a partner are not written, so they keep the -1 that handleNegotiate put there.
void STPSpecClass::mergeTags(STPMessage* msg) {
  int32_t saved = 0;
  const int32_t n = asciiGetNamedArray(msg, &saved, "tags");
  int32_t i = 0;  // carries over: both lists are sorted
  for (int32_t j = 0; j < n && moreItems(msg, '\0'); ++j) {
    int32_t length = 0;
    const char* token = asciiGetRaw(msg, &length);
    // An empty token is skipped but still uses up its j, so the numbers of the tags after it stay
    // right.
    if (length <= 0) continue;
    while (i < tagCount) {
      const int c = compareToken(token, length, tagNames[i]);
      if (c == 0) {
        tagMap[i] = j;
        break;
      }
      if (c < 0) break;
      ++i;  // the peer lacks this own name
    }
  }
  asciiEndGetArray(msg, saved);
}

// Gives every entry of sendMessages the peer's id, or -1 when the peer does not handle it, and
// collects the rest of the peer's list as peer-only. Own a, c against the peer's b (id 0), c (id
// 1): b sorts after a, so a gets -1; b sorts before c, so it becomes peer-only; c then matches and
// gets id 1.
void STPSpecClass::mergeMessages(STPMessage* msg) {
  int32_t saved = 0;
  const int32_t n = asciiGetNamedArray(msg, &saved, "msgs");
  int32_t s = 0;  // carries over: both tables are sorted
  for (int32_t k = 0; k < n && moreItems(msg, '{'); ++k) {
    int32_t inner = 0;
    asciiGetStruct(msg, &inner);
    const auto id = static_cast<int32_t>(asciiGetNamedU32(msg, "id"));
    const uint32_t flags = asciiGetNamedU32(msg, "flags");
    int32_t length = 0;
    const char* name = asciiGetNamedRaw(msg, "name", &length);
    asciiEndGetStruct(msg, inner);
    if (length <= 0) continue;
    bool matched = false;
    while (s < sendCount) {
      const int c = compareToken(name, length, sendMessages[s].name);
      if (c == 0) {
        sendMessages[s].id = id;
        sendMessages[s].flags = flags;
        // Steps past the matched entry, so that neither the next item nor the closing loop can
        // overwrite its id with -1.
        ++s;
        matched = true;
        break;
      }
      if (c < 0) break;
      sendMessages[s].id = -1;  // the peer lacks it
      ++s;
    }
    if (!matched) appendPeerOnly(name, length, id, flags);
  }
  asciiEndGetArray(msg, saved);
  // Own names that sort after the peer's last one were never reached by the walk; they are missing
  // on the peer's side too.
  for (; s < sendCount; ++s) sendMessages[s].id = -1;
}

// Runs when the peer's tables arrive, whether or not anyone is waiting in awaitTags.
void STPSpecClass::handleNegotiate(STPMessage* msg) {
  if (recvLog != nullptr) {
    recvLog->logStart(&originator, 0);
    recvLog->printf("RECV: CTL_MID_NEGOTIATE from service %s. localRN: 0x%x, remoteRN: 0x%x: ",
                    groupOrNull(groupName), localRN, remoteRN);
  }
  // A repeated negotiation replaces everything the previous one learnt.
  gen_free_ptr(&peerName);
  gen_free_ptr(&peerVstamp);
  freePeerOnly();
  // Needed because mergeTags writes matches only: a tag the peer has since dropped would otherwise
  // keep its old number. The send ids need no such reset, as mergeMessages sets each of them.
  for (int32_t i = 0; i < tagCount; ++i) tagMap[i] = -1;

  int32_t length = 0;
  const char* name = asciiGetNamedRaw(msg, "name", &length);
  peerName = gen_strndup(name, length);
  peerVstamp = asciiGetNamedString(msg, "vstamp");
  peerFlags = asciiGetNamedU32(msg, "flags");
  if (recvLog != nullptr) {
    recvLog->printf("name: \"%s\", vstamp: \"%s\", flags: %d\n", peerName, peerVstamp,
                    static_cast<int32_t>(peerFlags));
    recvLog->logEnd(&originator, 0);
  }
  mergeTags(msg);
  mergeMessages(msg);
  // Set last, since this is the flag awaitTags waits on: whoever sees it true finds both tables
  // merged.
  negotiated = true;
}

// Takes the peer's tables to be the same as the own ones, index for index, and so stands in for a
// merge. It is right only if the peer's handled messages match sendMessages in content and order.
void STPSpecClass::mapIdentically() {
  for (int32_t i = 0; i < tagCount; ++i) tagMap[i] = i;
  for (int32_t s = 0; s < sendCount; ++s) sendMessages[s].id = s;
  negotiated = true;
}

void STPSpecClass::skipNegotiation(RetryHandler*) { mapIdentically(); }

// Blocks until *done becomes true; done points at a member that a message handler sets meanwhile.
// With a retry handler, that object does the waiting and decides when to give up, which is
// reported as a timeout. Without one there is no overall limit: the loop services the transport
// until the flag is set, the transport is gone or its status is no longer OK. A flag that is
// already set costs no pass, though start and finish still run. status must not be null.
void STPSpecClass::waitUntil(const bool* done, RetryHandler* rt, STPTransportStatus* status) {
  ++handlerDepth;
  if (rt != nullptr) rt->start();
  while (!*done) {
    if (rt != nullptr) {
      if (!rt->retryOp()) {
        status->set(STP_STATUS_TIMEOUT, kTimedOut);
        break;
      }
      rt->wait();
    } else {
      // Tested on each pass, because the messages handled during the previous one may have changed
      // the member.
      if (transport == nullptr) break;
      transport->serviceOnce(kServiceMs, status);
      if (transport->getStatus()->code != STP_STATUS_OK) break;
    }
  }
  if (rt != nullptr) rt->finish();
  --handlerDepth;
}

// Both route numbers are passed to deliverQueuedMessage with the peer's first, the reverse of the
// order newRequest takes, because the queued packet was sent from the other side.
void STPSpecClass::awaitTags(RetryHandler* rt, STPTransportStatus* status) {
  STPTransportStatus local;
  if (status == nullptr) status = &local;
  addRef();
  if (transport == nullptr) {
    status->set(STP_STATUS_BAD_STATE, "[awaitTags]: cannot receive tags on NULL transport");
  } else if (isReceiveDown()) {
    status->set(STP_STATUS_IO_ERROR, "[awaitTags]: virtual connection is down");
  } else {
    // A negotiation that arrived before the listener existed is queued.
    transport->deliverQueuedMessage(remoteRN, localRN, STP_TYPE_CONTROL);
    waitUntil(&negotiated, rt, status);
  }
  release();
}

// ---------------------------------------------------------------------------
// Interface messages

void STPSpecClass::handleInterface(STPMessage*, STPMessage* reply) {
  const char* group = groupOrNull(groupName);
  if (recvLog != nullptr) {
    recvLog->logStart(&originator, 0);
    recvLog->printf("RECV: %s: localRN: 0x%x, remoteRN: 0x%x. Got CTL_MID_INTERFACE\n", group,
                    localRN, remoteRN);
    recvLog->logEnd(&originator, 0);
  }
  if (reply == nullptr) return;
  asciiBeginNamedArray(reply, "msgs", handledCount);
  for (int32_t i = 0; i < handledCount; ++i) {
    asciiBeginStruct(reply);
    asciiPutNamedRaw(reply, "name", handledMessages[i].name);
    asciiPutNamedQuotedRaw(reply, "fmt",
                           handledMessages[i].spec != nullptr ? handledMessages[i].spec : "");
    asciiEndStruct(reply);
  }
  asciiEndArray(reply);
  if (sendLog != nullptr) {
    sendLog->logStart(&originator, 1);
    sendLog->append("SEND: msgs:");
    sendLog->printf("(%d)[", handledCount);
    for (int32_t i = 0; i < handledCount; ++i) {
      sendLog->printf("{ name:%s fmt:\"%s\"  } ", handledMessages[i].name,
                      handledMessages[i].spec != nullptr ? handledMessages[i].spec : "");
    }
    // The trailing blank matters: logEnd turns it into the newline that ends the written line.
    sendLog->append(" ] ");
    sendLog->logEnd(&originator, 1);
  }
}

// Attaches the peer's formats to the messages both sides know, and to the peer-only ones. Each
// name is looked up in sendMessages first and then in peerOnlyMessages, which mergeMessages filled
// in the peer's order; a name found in neither is ignored.
void STPSpecClass::mergeInterface(STPMessage* reply) {
  int32_t saved = 0;
  const int32_t n = asciiGetNamedArray(reply, &saved, "msgs");
  int32_t s = 0;  // both walks carry over: the lists are sorted
  int32_t p = 0;
  for (int32_t k = 0; k < n && moreItems(reply, '{'); ++k) {
    int32_t inner = 0;
    asciiGetStruct(reply, &inner);
    int32_t nameLength = 0;
    const char* name = asciiGetNamedRaw(reply, "name", &nameLength);
    int32_t fmtLength = 0;
    const char* fmt = asciiGetNamedQuotedRaw(reply, "fmt", &fmtLength);
    asciiEndGetStruct(reply, inner);
    if (nameLength <= 0) continue;
    bool matched = false;
    while (s < sendCount) {
      const int c = compareToken(name, nameLength, sendMessages[s].name);
      if (c == 0) {
        // ownedSendSpecs runs parallel to sendMessages and holds just the copies made here.
        // Freeing through it, and not through spec, leaves alone a format that the table was set
        // up with. It starts zeroed, so the first free of a slot gets null.
        if (ownedSendSpecs == nullptr) {
          ownedSendSpecs =
              static_cast<char**>(gen_calloc_hook(static_cast<uint64_t>(sendCount), sizeof(char*)));
        }
        gen_free_hook(ownedSendSpecs[s]);
        ownedSendSpecs[s] = gen_strndup(fmt, fmtLength);
        sendMessages[s].spec = ownedSendSpecs[s];
        // s stays on the match, unlike in mergeMessages, so a repeated name replaces the copy just
        // stored.
        matched = true;
        break;
      }
      if (c < 0) break;
      ++s;
    }
    if (matched) continue;
    while (p < peerOnlyCount) {
      const int c = compareToken(name, nameLength, peerOnlyMessages[p].name);
      if (c == 0) {
        // Here spec can be freed directly: it is either null from appendPeerOnly or an earlier
        // copy from this loop.
        gen_free_hook(const_cast<char*>(peerOnlyMessages[p].spec));
        peerOnlyMessages[p].spec = gen_strndup(fmt, fmtLength);
        break;
      }
      if (c < 0) break;
      ++p;
    }
  }
  asciiEndGetArray(reply, saved);
}

// Asks for the peer's formats and blocks until the reply is merged. interfaceReceived is set only
// when a reply came; on failure it keeps its value and status tells the cause.
void STPSpecClass::requestInterface(RetryHandler* rt, STPTransportStatus* status) {
  STPTransportStatus local;
  if (status == nullptr) status = &local;
  status->clear();
  addRef();
  if (transport == nullptr) {
    status->set(STP_STATUS_BAD_STATE, "[requestInterface]: cannot send with NULL transport");
    release();
    return;
  }
  STPMessage* request = STPTransport::newRequest(localRN, remoteRN, STP_TYPE_CONTROL,
                                                 CTL_MID_INTERFACE, kInterfaceFlags);
  ++handlerDepth;
  const int32_t serial = transport->sendMessage(request, rt, status);
  --handlerDepth;
  delete request;
  STPMessage* reply = nullptr;
  // A send that failed has already left its request chain; there is no
  // reply to wait for.
  if (serial != 0) {
    // Serial 0 can mean failure because stpNextSerial skips it when numbering packets.
    ++handlerDepth;
    reply = transport->awaitResponse(serial, rt, nullptr, status);
    --handlerDepth;
  }
  if (reply != nullptr) {
    mergeInterface(reply);
    interfaceReceived = true;
    delete reply;
  }
  release();
}

// ---------------------------------------------------------------------------
// Synchronisation

void STPSpecClass::synchronize(RetryHandler* rt, STPTransportStatus* status) {
  STPTransportStatus local;
  if (status == nullptr) status = &local;
  status->clear();
  addRef();
  if (send(&kSynchronizeSpec, false, nullptr, nullptr, status)) {
    STPMessage* packet =
        STPTransport::newRequest(localRN, remoteRN, STP_TYPE_CONTROL, CTL_MID_SYNC, kSyncFlags);
    if (sendLog != nullptr) {
      sendLog->logStart(&originator, 1);
      sendLog->printf("SEND: %s localRN: 0x%x, remoteRN: 0x%x. Sending CTL_MID_SYNC\n",
                      groupOrNull(groupName), localRN, remoteRN);
      sendLog->logEnd(&originator, 1);
    }
    transport->enqueueMessage(packet);
    delete packet;
    sendDone(&kSynchronizeSpec, false, nullptr, nullptr, 1);
    waitUntil(&syncPending, rt, status);
    // Uses up the peer's sync, so the next call waits for a new one. After a timeout or error the
    // flag is left as it is.
    if (status->code == STP_STATUS_OK) syncPending = false;
  }
  release();
}

// Notes the peer's sync for synchronize to pick up, now or in a later call.
void STPSpecClass::handleSync() {
  if (recvLog != nullptr) {
    recvLog->logStart(&originator, 0);
    recvLog->printf("RECV: %s: localRN 0x%x, remoteRN: 0x%x. Got CTL_MID_SYNC\n",
                    groupOrNull(groupName), localRN, remoteRN);
    recvLog->logEnd(&originator, 0);
  }
  // The flag cannot count: two syncs that arrive before a synchronize release only one wait, hence
  // the warning.
  if (syncPending) {
    gen_warning(STP_SYNC_WARNING);
    if (recvLog != nullptr) {
      recvLog->logStart(&originator, 0);
      recvLog->printf("WARNING: " STP_SYNC_WARNING);
      recvLog->logEnd(&originator, 0);
    }
  }
  syncPending = true;
}
