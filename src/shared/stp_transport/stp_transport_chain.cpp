// STPTransport: request chains (the tag-context stack and the message
// depth), the delivery gate, sending with a wait for the bytes to leave,
// waiting for replies, and sync packets.
#include <cstdint>

#include "shared/indgen_alloc.h"
#include "shared/libcxxutil/ut_retryhandler.h"
#include "shared/stp_transport/stp_transport.h"
#include "shared/stp_transport/stp_transport_internal.h"

namespace {

// The wait step of a wait without retry handler.
constexpr int32_t kServiceMs = 10000;

// Process-wide count of open handlers and requests, raised by depth scopes and by sendMessage. At
// 0, canDeliver skips its nesting rules.
int32_t g_message_depth = 0;
// Above 0 while a socket send pushes bytes out; canDeliver then refuses every message on every
// transport.
int32_t g_send_in_progress = 0;
// Number of running awaitResponse calls whose context carries STP_FLAG_STRICT_WAIT.
int32_t g_strict_waits = 0;
STPTagContext* g_top = nullptr;    // innermost context
STPTagContext* g_spare = nullptr;  // popped entries for reuse
int32_t g_stack_size = 0;
// Stands in when the stack is empty. Only its origin and sequence are written here, so a request
// that starts a chain gets depth 0 + 1 = 1.
STPTagContext g_default;
uint16_t g_sequence = 0;

void free_chain(STPTagContext** head) {
  while (*head != nullptr) {
    STPTagContext* next = (*head)->next;
    gen_free_hook(*head);
    *head = next;
  }
}

}  // namespace

// Pointers to stack entries obtained earlier from newTagContext or currentTagContext dangle after
// this. The default context and the depth counters are left as they are.
void stp_chain_release_stack() {
  free_chain(&g_top);
  free_chain(&g_spare);
  g_stack_size = 0;
}

// ---------------------------------------------------------------------------
// Depth scope

STPMessageDepthScope::STPMessageDepthScope() : active(stp_transport_registry_exists()) {
  // The destructor tests the remembered value, not the registry, so the depth stays balanced even
  // if the registry appears or goes away during the scope.
  if (active) STPTransport::incrementMessageDepth();
}

STPMessageDepthScope::~STPMessageDepthScope() {
  if (active) STPTransport::decrementMessageDepth();
}

// ---------------------------------------------------------------------------
// Message depth

void STPTransport::incrementMessageDepth() {
  if (g_message_depth < 0) {
    gen_error_exit(1, "Incrementing with negative message depth! %d", g_message_depth);
  }
  ++g_message_depth;
}

void STPTransport::decrementMessageDepth() {
  --g_message_depth;
  if (g_message_depth < 0) {
    gen_error_exit(1, "Decrement with negative message depth! %d", g_message_depth);
  }
}

int32_t STPTransport::getMessageDepth() { return g_message_depth; }
bool STPTransport::inNestedMessage() { return g_message_depth > 0; }
int32_t STPTransport::getSendInProgress() { return g_send_in_progress; }
int32_t STPTransport::getStrictWaits() { return g_strict_waits; }

// ---------------------------------------------------------------------------
// Tag contexts

STPTagContext* STPTransport::newTagContext() {
  // Requests made inside a chain share its tag; only one made with an empty stack starts a new
  // sequence.
  if (g_top != nullptr) return g_top;
  ++g_sequence;
  // 0 is kept for "no chain" (see popTagContext), so the counter goes from 65535 to 1.
  if (g_sequence == 0) g_sequence = 1;
  g_default.sequence = g_sequence;
  return &g_default;
}

// Unlike newTagContext, this never advances the sequence, so building a reply does not start a
// chain.
STPTagContext* STPTransport::currentTagContext() { return g_top != nullptr ? g_top : &g_default; }

void STPTransport::pushTagContext(int32_t tag, int32_t depth, int32_t flags) {
  STPTagContext* entry = g_spare;
  if (entry != nullptr) {
    g_spare = entry->next;
  } else {
    entry = static_cast<STPTagContext*>(gen_calloc_hook(1, sizeof(STPTagContext)));
  }
  // Reverses STPTagContext::tag(): 0x00020005 gives origin 2 and sequence 5. The unsigned type
  // keeps the shift from spreading a sign bit.
  const auto t = static_cast<uint32_t>(tag);
  entry->origin = static_cast<uint16_t>(t >> 16);
  entry->sequence = static_cast<uint16_t>(t & 0xFFFFu);
  entry->depth = static_cast<uint16_t>(static_cast<uint32_t>(depth) & 0xFFFFu);
  entry->flags = static_cast<uint32_t>(flags);
  entry->next = g_top;
  g_top = entry;
  ++g_stack_size;
}

// Does nothing on an empty stack. The popped entry moves to the spare list, and pushTagContext
// overwrites all its fields on reuse.
void STPTransport::popTagContext() {
  if (g_top == nullptr) return;
  STPTagContext* entry = g_top;
  g_top = entry->next;
  entry->next = g_spare;
  g_spare = entry;
  --g_stack_size;
  if (g_top == nullptr) g_default.sequence = 0;
}

int32_t STPTransport::getTagStackDepth() { return g_stack_size; }

void STPTransport::setTagOrigin(int32_t origin) {
  g_default.origin = static_cast<uint16_t>(static_cast<uint32_t>(origin) & 0xFFFFu);
}

// ---------------------------------------------------------------------------
// Requests and replies

STPMessage* STPTransport::newRequest(int32_t localRN, int32_t remoteRN, int32_t type,
                                     int32_t messageId, int32_t flags) {
  // Nothing is pushed here; sendMessage pushes the message's own tag and depth. With a context of
  // depth 2 on top, the request carries depth 3.
  const STPTagContext* context = newTagContext();
  return new STPMessage(localRN, remoteRN, type, messageId, 0, flags, context->tag(),
                        static_cast<int32_t>(context->depth) + 1);
}

STPMessage* STPTransport::newServiceRequest(int32_t localRN, int32_t remoteRN, int32_t type,
                                            int32_t messageId, int32_t flags) {
  return newRequest(localRN, remoteRN, type, messageId, flags);
}

STPMessage* STPTransport::newReply(int32_t localRN, int32_t remoteRN, int32_t replyTo,
                                   int32_t flags) {
  // A reply stays at the context's depth where a request goes one deeper: with depth 2 on top it
  // carries 2.
  const STPTagContext* context = currentTagContext();
  return new STPMessage(localRN, remoteRN, STP_TYPE_REPLY, -1, replyTo, flags, context->tag(),
                        context->depth);
}

STPMessage* STPTransport::newStandaloneReply(int32_t localRN, int32_t remoteRN, int32_t replyTo,
                                             int32_t flags) {
  return newReply(localRN, remoteRN, replyTo, flags);
}

// ---------------------------------------------------------------------------
// Delivery gate

bool STPTransport::canDeliver(const STPMessage* msg) {
  if (msg == nullptr || g_send_in_progress > 0) return false;
  // Replies pass at any depth, since a waiting request may depend on them.
  if (g_message_depth == 0 || msg->replyTo() != 0) return true;
  const uint32_t depth = static_cast<uint32_t>(msg->depth()) & 0xFFFFu;
  // A queued reply for the same localRN and depth has to be taken first; until then the message is
  // held back.
  for (UTPtrListNode* n = replies.head; n != nullptr; n = n->next) {
    const STPMessage* reply = UTValueList<STPMessage*>::valueOf(n);
    if (reply->localRN() == msg->localRN() &&
        (static_cast<uint32_t>(reply->depth()) & 0xFFFFu) == depth) {
      return false;
    }
  }
  const int32_t flags = msg->flags();
  // STP_FLAG_DELIVER_NESTED is tested first, so it wins over both the defer flag and strict waits.
  if ((flags & STP_FLAG_DELIVER_NESTED) != 0) return true;
  if ((flags & STP_FLAG_DEFER_NESTED) == 0 && g_strict_waits == 0) return true;
  // What remains is marked for deferral or meets a strict wait, and passes only as a deeper part
  // of the innermost chain. With tag 0x00020005 at depth 1 on top, the same tag at depth 2 passes;
  // depth 1 or another sequence waits. The stack can be empty here because depth scopes push no
  // context.
  if (g_top == nullptr) return false;
  const auto tag = static_cast<uint32_t>(msg->tag());
  return (tag >> 16) == g_top->origin && (tag & 0xFFFFu) == g_top->sequence &&
         g_top->depth < depth;
}

// ---------------------------------------------------------------------------
// Sending and waiting

int32_t STPTransport::sendMessage(STPMessage* msg, RetryHandler* handler, STPTransportStatus* st) {
  const int32_t serial = enqueueMessage(msg);
  // Returns before the chain is opened, so the caller must not follow a 0 with awaitResponse,
  // which would close a chain that is not its own.
  if (serial == 0) {
    copyStatus(st);
    return 0;
  }
  // The outcome is this send's: a code left by an earlier operation would
  // make a write that merely has to wait look like a failure.
  status->clear();
  // Opened before any byte leaves, because the in-process callback can run the peer's handleRead
  // inside this call, and requests made there must see this context.
  incrementMessageDepth();
  pushTagContext(msg->tag(), msg->depth(), msg->flags());
  int32_t result = serial;
  if (inProcess && notifyFunction != nullptr) {
    notifyFunction(notifyArgument);
  } else {
    // Closes the delivery gate while the wait below services the link. The in-process branch
    // leaves it open so the peer can deliver during the callback.
    ++g_send_in_progress;
    handleWrite(nullptr);
    if (status->code != STP_STATUS_OK) {
      result = 0;
    } else if (hasPendingOutput()) {
      if (handler != nullptr) handler->start();
      for (;;) {
        if (handler != nullptr) {
          handler->wait();
        } else {
          // Without a handler there is no overall limit: steps repeat until the output is gone or
          // the status shows an error.
          serviceOnce(kServiceMs, nullptr);
        }
        if (status->code != STP_STATUS_OK || !hasPendingOutput()) break;
        if (handler != nullptr && !handler->retryOp()) break;
      }
      if (handler != nullptr) handler->finish();
      if (hasPendingOutput() && status->code == STP_STATUS_OK) {
        status->set(STP_STATUS_TIMEOUT, "[sendMessage]: reached timeout while waiting to send message");
        result = 0;
      }
      if (status->code != STP_STATUS_OK) result = 0;
    }
    --g_send_in_progress;
  }
  // A failed or one-way send has no reply to wait for, so its chain ends here. Otherwise depth and
  // context stay raised until awaitResponse lowers them. The flags are read after the waits, so
  // msg must outlive the call.
  if (result == 0 || (msg->flags() & STP_FLAG_ONE_WAY) != 0) {
    decrementMessageDepth();
    popTagContext();
  }
  copyStatus(st);
  return result;
}

// Opens no chain and does not wait: it makes at most the given number of write attempts, and bytes
// left over are not an error. The in-process branch ignores attempts.
int32_t STPTransport::enqueueAndFlush(STPMessage* msg, int32_t attempts, STPTransportStatus* st) {
  status->clear();
  const int32_t serial = enqueueMessage(msg);
  if (inProcess && notifyFunction != nullptr) {
    notifyFunction(notifyArgument);
  } else {
    ++g_send_in_progress;
    for (int32_t i = 0; i < attempts && status->code == STP_STATUS_OK; ++i) {
      handleWrite(nullptr);
      if (!hasPendingOutput()) break;
    }
    --g_send_in_progress;
  }
  copyStatus(st);
  return serial;
}

STPMessage* STPTransport::awaitResponse(int32_t serial, RetryHandler* handler,
                                        RetryCondition* condition, STPTransportStatus* st) {
  status->clear();
  // The reply may already have come in during sendMessage; then no wait is set up, but the chain
  // is still closed below.
  STPMessage* reply = takeReply(serial);
  if (reply == nullptr) {
    // Kept in a local so that the decrement after the wait matches this increment.
    const bool strict = (currentTagContext()->flags & STP_FLAG_STRICT_WAIT) != 0;
    if (strict) ++g_strict_waits;
    // Must happen before the first service step, in which the reply can arrive.
    awaitedSerials.insert(serial);
    bool installed = false;
    if (handler != nullptr && condition != nullptr) {
      installed = handler->installRetryCondition(condition);
    }
    if (handler != nullptr) handler->start();
    for (;;) {
      if (handler != nullptr) {
        handler->wait();
      } else {
        serviceOnce(kServiceMs, nullptr);
      }
      if (status->code == STP_STATUS_OK) reply = takeReply(serial);
      // The reply is checked before retryOp, so one that arrives in the last step still counts.
      if (status->code != STP_STATUS_OK || reply != nullptr || isDown()) break;
      if (handler != nullptr && !handler->retryOp()) break;
    }
    if (handler != nullptr) handler->finish();
    // A successful find moves the serial to the root of the splay tree, which is what eraseRoot
    // removes.
    if (awaitedSerials.find(serial) != nullptr) awaitedSerials.eraseRoot();
    if (installed) handler->uninstallRetryCondition(condition);
    if (strict) --g_strict_waits;
  }
  // An error code set during the wait is kept; only a wait that ended without one is classed as
  // closed or timed out.
  if (reply == nullptr && status->code == STP_STATUS_OK) {
    if (isDown()) {
      status->set(STP_STATUS_CLOSED,
                  "[awaitResponse]: connection closed while waiting to receive response");
    } else {
      status->set(STP_STATUS_TIMEOUT, "[awaitResponse]: reached timeout while waiting to receive response");
    }
  }
  // Runs on every path, so call this exactly once per successful two-way sendMessage; an extra
  // call can drive the depth below zero, which is a fatal error.
  decrementMessageDepth();
  popTagContext();
  copyStatus(st);
  return reply;
}

// ---------------------------------------------------------------------------
// Sync packets

void STPTransport::sendSync(int32_t localRN, int32_t remoteRN) {
  // This only queues the packet; the bytes leave with a later write. The message is still owned
  // here after enqueueMessage and is deleted.
  STPMessage* msg = newRequest(localRN, remoteRN, STP_TYPE_SYNC, 0, 0);
  enqueueMessage(msg);
  delete msg;
}

void STPTransport::awaitSync(int32_t localRN, int32_t remoteRN, RetryHandler* handler,
                             STPTransportStatus* st) {
  status->clear();
  sendSync(localRN, remoteRN);
  if (handler != nullptr) handler->start();
  bool got = false;
  for (;;) {
    if (status->code != STP_STATUS_OK) break;
    // Both halves are needed: our own sync has left the buffer and the peer's has arrived.
    if (!hasPendingOutput() && got) break;
    if (handler != nullptr) {
      // Asked before each wait, unlike in sendMessage and awaitResponse, so a handler that refuses
      // at once times out without waiting.
      if (!handler->retryOp()) {
        status->set(STP_STATUS_TIMEOUT, "[awaitSync]: reached timeout while waiting to receive sync packet");
        break;
      }
      handler->wait();
    } else {
      serviceOnce(kServiceMs, nullptr);
    }
    // The pair is swapped because the peer's packet names the route numbers from its side:
    // awaitSync(5, 9) looks for (9, 5). Once got is true no further record is taken, leaving it
    // for a later call.
    got = got || takeSync(remoteRN, localRN);
  }
  if (handler != nullptr) handler->finish();
  copyStatus(st);
}
