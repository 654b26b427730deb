/*
 * Implements both ends of a small ASCII request protocol for exercising the transport: a service
 * that answers echo, note and relay, and a client that sends them and answers ask_host. The two
 * message tables are shared, with each end handling what the other sends. Requests with a reply go
 * through send_and_wait, which writes the message name, then the fields, and blocks for the
 * response. Relay nests this: while the client waits for its relay reply, the service sends
 * ask_host back and waits for the client's handler. The counters echoes, notes and asked record
 * what each handler has seen.
 */
#include "support/test_service_module/test_service.h"

#include "shared/indgen_alloc.h"
#include "shared/stp_transport/stp_ascii.h"

// Senders pick an entry by position while handlers switch on the id in the third field, so
// position and id must stay equal. In each format the request fields stand before the bar and the
// reply fields after it; the handlers and senders below must read and write them in that order.
const STPMessageSpec kTestServiceHandled[3] = {
    {"echo", "text:%str% value:%num% items:*(count)[%num%] | id:%num% text:%str% value:%num% "
             "notes:%num% count:%num% sum:%num% ",
     0, STP_SPEC_REPLY_WANTED},
    {"note", "text:%str% ", 1, STP_SPEC_ONE_WAY},
    {"relay", "question:%num% | answer:%num% ok:%num% ", 2, STP_SPEC_REPLY_WANTED},
};

const STPMessageSpec kTestServiceSends[1] = {
    {"ask_host", "question:%num% | answer:%num% ", 0, STP_SPEC_REPLY_WANTED},
};

namespace {

// Ascii requests of this protocol, as the flash protocol sends them.
constexpr int32_t kRequestFlags = STP_FLAG_REPLY_WANTED | STP_FLAG_STRICT_WAIT;

// A request that waits for its reply, in the order generated senders use:
// checks, packet, send, wait through the endpoint's handler, reply.
template <class Write, class Read>
bool send_and_wait(STPSpecClass* ep, int32_t index, Write write, Read read,
                   STPTransportStatus* status) {
  bool got = false;
  // This reference is held until after the condition built on ep is deleted, so ep outlives the
  // whole wait.
  ep->addRef();
  auto* condition = new STP_RetryCondition(ep);
  RetryHandler* rt = nullptr;
  const STPMessageSpec* entry = &ep->getSendMessages()[index];
  // send fills in rt, and the same handler then serves the transport send, sendDone and the wait.
  if (ep->send(entry, true, &rt, condition, status)) {
    if (ep->getSendLog() != nullptr) {
      ep->getSendLog()->append("\n");
      ep->getSendLog()->logEnd(ep->logOriginator(), 1);
    }
    STPMessage* msg = STPTransport::newRequest(ep->getLocalRN(), ep->getRemoteRN(), STP_TYPE_ASCII,
                                               entry->id, kRequestFlags);
    asciiPutWord(msg, entry->name);
    write(msg);
    const int32_t serial = ep->getTransport()->sendMessage(msg, rt, status);
    // sendMessage leaves the packet with the caller, so it is deleted here whether or not the send
    // succeeded.
    delete msg;
    if (ep->sendDone(entry, true, rt, condition, serial)) {
      // The handler depth is raised only around the wait and lowered before the reply is checked,
      // so it stays balanced when no reply comes.
      ep->raiseHandlerDepth();
      STPMessage* reply = ep->getTransport()->awaitResponse(serial, rt, condition, status);
      ep->lowerHandlerDepth();
      if (reply != nullptr) {
        ep->logActivity(false);
        read(reply);
        delete reply;
        // True is returned only after read has run; on false, read never ran and the caller's
        // outputs are untouched.
        got = true;
      }
    }
  }
  delete condition;
  ep->release();
  return got;
}

}  // namespace

// ---------------------------------------------------------------------------
// TestService

TestService::TestService(STPTransport* t, int32_t local, int32_t remote) {
  setIdentity("TestService", "server", "1", 0);
  installHandledTable(kTestServiceHandled, 3);
  installSendTable(kTestServiceSends, 1);
  // The transport is attached last, once the identity and both tables are in place.
  attachTransport(t, local, remote);
}

TestService::~TestService() = default;

void TestService::handleAsciiMessage(STPMessage* msg, STPMessage* reply, int32_t id) {
  int32_t length = 0;
  // Senders put the message name first, so it is taken off before the named fields even when id is
  // already known. An id of -1 asks for a lookup by that name.
  char* word = asciiGetRaw(msg, &length);
  if (id == -1) id = findMessageId(word, length);
  switch (id) {
    case kTestEcho: {
      ++echoes;
      char* text = asciiGetNamedString(msg, "text");
      const uint32_t value = asciiGetNamedU32(msg, "value");
      // The count is bounded by the body, so it may size a block.
      int32_t saved = 0;
      const int32_t count = asciiGetNamedArray(msg, &saved, "items");
      uint32_t sum = 0;
      if (count > 0) {
        auto* items = static_cast<uint32_t*>(
            gen_calloc_hook(static_cast<uint64_t>(count), sizeof(uint32_t)));
        for (int32_t i = 0; i < count; ++i) items[i] = asciiGetU32(msg);
        // The sum wraps modulo 2^32: items 0xFFFFFFFF and 2 give 1. An empty array skips the block
        // and leaves 0.
        for (int32_t i = 0; i < count; ++i) sum += items[i];
        gen_free_hook(items);
      }
      // saved, filled in when the array was opened, is handed back to close it.
      asciiEndGetArray(msg, saved);
      if (reply != nullptr) {
        asciiPutNamedU32(reply, "id", static_cast<uint32_t>(id));
        asciiPutNamedString(reply, "text", text);
        asciiPutNamedU32(reply, "value", value);
        // A note has no reply of its own, so this count is how a client learns how many have
        // arrived.
        asciiPutNamedU32(reply, "notes", static_cast<uint32_t>(notes));
        asciiPutNamedU32(reply, "count", static_cast<uint32_t>(count));
        asciiPutNamedU32(reply, "sum", sum);
      }
      // The text belongs to this handler and is freed only after the reply has been written from
      // it.
      gen_free_hook(text);
      break;
    }
    case kTestNote:
      ++notes;
      break;
    case kTestRelay: {
      const uint32_t question = asciiGetNamedU32(msg, "question");
      uint32_t answer = 0;
      // This blocks inside the handler until the client answers. No status is passed on; a failure
      // reaches the client as answer 0 and ok 0.
      const bool ok = askHost(question, &answer, nullptr);
      if (reply != nullptr) {
        asciiPutNamedU32(reply, "answer", answer);
        asciiPutNamedU32(reply, "ok", ok ? 1 : 0);
      }
      break;
    }
    default:
      break;
  }
}

// answer must not be null, and it is written only when a reply arrives.
bool TestService::askHost(uint32_t question, uint32_t* answer, STPTransportStatus* status) {
  return send_and_wait(
      this, 0, [&](STPMessage* msg) { asciiPutNamedU32(msg, "question", question); },
      [&](STPMessage* reply) { *answer = asciiGetNamedU32(reply, "answer"); }, status);
}

// ---------------------------------------------------------------------------
// TestServiceClient

TestServiceClient::TestServiceClient() {
  setIdentity("TestService", "client", "1", 0);
  // The tables are swapped relative to TestService: what the service sends is handled here, and
  // what it handles is sent from here.
  installHandledTable(kTestServiceSends, 1);
  installSendTable(kTestServiceHandled, 3);
}

TestServiceClient::~TestServiceClient() = default;

void TestServiceClient::handleAsciiMessage(STPMessage* msg, STPMessage* reply, int32_t id) {
  int32_t length = 0;
  char* word = asciiGetRaw(msg, &length);
  if (id == -1) id = findMessageId(word, length);
  // ask_host has id 0 and is the only message served; others return before asked is raised.
  if (id != 0) return;
  ++asked;
  const uint32_t question = asciiGetNamedU32(msg, "question");
  if (reply != nullptr) asciiPutNamedU32(reply, "answer", question + kAskHostOffset);
}

bool TestServiceClient::echo(const char* text, uint32_t value, const std::vector<uint32_t>& items,
                             EchoReply* out, STPTransportStatus* status) {
  return send_and_wait(
      this, kTestEcho,
      [&](STPMessage* msg) {
        asciiPutNamedString(msg, "text", text);
        asciiPutNamedU32(msg, "value", value);
        // The announced size must match the number of items that follow, since the handler reads
        // exactly that many.
        asciiBeginNamedArray(msg, "items", static_cast<int32_t>(items.size()));
        for (uint32_t item : items) asciiPutHex(msg, item);
        asciiEndArray(msg);
      },
      [&](STPMessage* reply) {
        // A null out discards the reply's contents, yet the call still returns true.
        if (out == nullptr) return;
        out->id = static_cast<int32_t>(asciiGetNamedU32(reply, "id"));
        char* echoed = asciiGetNamedString(reply, "text");
        out->text = echoed != nullptr ? echoed : "";
        gen_free_hook(echoed);
        out->value = asciiGetNamedU32(reply, "value");
        out->notes = asciiGetNamedU32(reply, "notes");
        out->count = asciiGetNamedU32(reply, "count");
        out->sum = asciiGetNamedU32(reply, "sum");
      },
      status);
}

// One-way: no condition is created and no response awaited, so true means the send went through,
// not that the service has handled the note.
bool TestServiceClient::note(const char* text, STPTransportStatus* status) {
  const STPMessageSpec* entry = &getSendMessages()[kTestNote];
  addRef();
  bool sent = false;
  RetryHandler* rt = nullptr;
  // Sent with sendMessage (waits true), so the peer is told at once.
  if (send(entry, true, &rt, nullptr, status)) {
    if (getSendLog() != nullptr) {
      getSendLog()->append("\n");
      getSendLog()->logEnd(logOriginator(), 1);
    }
    STPMessage* msg =
        STPTransport::newRequest(getLocalRN(), getRemoteRN(), STP_TYPE_ASCII, entry->id,
                                 STP_FLAG_ONE_WAY);
    asciiPutWord(msg, entry->name);
    asciiPutNamedString(msg, "text", text);
    const int32_t serial = getTransport()->sendMessage(msg, rt, status);
    delete msg;
    sent = sendDone(entry, true, rt, nullptr, serial);
  }
  release();
  return sent;
}

bool TestServiceClient::relay(uint32_t question, uint32_t* answer, uint32_t* ok,
                              STPTransportStatus* status) {
  // Two results are kept apart: the return value tells whether the service replied, and *ok
  // whether its own question to this client was answered. With question 5, a full round trip gives
  // answer 5 + kAskHostOffset and ok 1.
  return send_and_wait(
      this, kTestRelay,
      [&](STPMessage* msg) { asciiPutNamedU32(msg, "question", question); },
      [&](STPMessage* reply) {
        if (answer != nullptr) *answer = asciiGetNamedU32(reply, "answer");
        if (ok != nullptr) *ok = asciiGetNamedU32(reply, "ok");
      },
      status);
}
