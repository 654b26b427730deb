// Helpers of the transport tests: raw packet bytes, a peer that feeds bytes
// to a transport through the in-process counters, a recording listener, and a
// retry handler whose steps run test code.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "shared/libcxxutil/ut_retryhandler.h"
#include "shared/stp_transport/stp_bmsg.h"
#include "shared/stp_transport/stp_transport.h"

namespace stp_test {

struct Header {
  int32_t localRN = 1;
  int32_t remoteRN = 2;
  int32_t serial = 7;
  int32_t replyTo = 0;
  int32_t type = STP_TYPE_ASCII;
  int32_t messageId = 3;
  int32_t flags = 0;
  int32_t tag = 0;
  int32_t depth = 0;
};

// A 44-byte header and the body, followed by pad bytes (padByte) up to the
// next multiple of 4; the body length word is the body's size as given.
inline std::vector<uint8_t> packet(const Header& h, const std::string& body,
                                   uint8_t padByte = 0) {
  const int32_t words[11] = {44,          static_cast<int32_t>(body.size()),
                             h.localRN,   h.remoteRN,
                             h.serial,    h.replyTo,
                             h.type,      h.messageId,
                             h.flags,     h.tag,
                             h.depth};
  std::vector<uint8_t> bytes(44);
  for (int i = 0; i < 11; ++i) stpStoreWord(bytes.data() + 4 * i, static_cast<uint32_t>(words[i]));
  bytes.insert(bytes.end(), body.begin(), body.end());
  while (bytes.size() % 4 != 0) bytes.push_back(padByte);
  return bytes;
}

// The other side of an in-process link, played by the test: its send buffer
// is a vector whose counters the transport reads.
struct FakePeer {
  int32_t offset = 0;
  int32_t pending = 0;
  int32_t capacity = 0;
  uint8_t* data = nullptr;
  std::vector<uint8_t> storage;

  explicit FakePeer(size_t size = 1 << 20) : storage(size) {
    data = storage.data();
    capacity = static_cast<int32_t>(size);
  }
  void attach(STPTransport* t, STPReadCallback notify = nullptr, int32_t arg = 0) {
    ASSERT_TRUE(t->attachSharedBuffers(&offset, &pending, &capacity, &data, notify, arg));
  }
  // Appends bytes behind the pending ones.
  void put(const std::vector<uint8_t>& bytes) { put(bytes.data(), bytes.size()); }
  void put(const uint8_t* bytes, size_t n) {
    ASSERT_LE(static_cast<size_t>(offset + pending) + n, storage.size());
    std::copy(bytes, bytes + n, storage.begin() + offset + pending);
    pending += static_cast<int32_t>(n);
  }
};

struct Received {
  int32_t type, messageId, serial, replyTo, tag, depth, flags;
  bool exclusive;
  std::string body;
};

class RecordingListener : public ResponseListener {
 public:
  // Decides the result of handle; the default takes every message.
  std::function<bool(STPMessage*, bool)> onHandle;
  std::vector<Received> seen;

  bool handle(STPMessage* msg, bool exclusive) override {
    const auto* bytes = msg->packetBytes();
    std::string body;
    if (msg->packetLength() > msg->receivedHeaderLength()) {
      body.assign(reinterpret_cast<const char*>(bytes) + msg->receivedHeaderLength(),
                  static_cast<size_t>(msg->bodyLength()));
    }
    seen.push_back({msg->type(), msg->messageId(), msg->serial(), msg->replyTo(), msg->tag(),
                    msg->depth(), msg->flags(), exclusive, body});
    return onHandle ? onHandle(msg, exclusive) : true;
  }
  const char* groupName() override { return "Test"; }
  const char* messageName(STPMessage*) override { return nullptr; }
};

// A retry handler whose wait step and retry answer come from the test.
class ProbeHandler : public RetryHandler {
 public:
  std::function<void()> onWait;
  std::function<bool()> onRetry;
  int32_t waits = 0;

  void wait() override {
    ++waits;
    if (onWait) onWait();
  }
  bool retryOp() override { return onRetry ? onRetry() : false; }
};

// An outgoing message with a short text body.
inline STPMessage* textMessage(int32_t localRN, int32_t remoteRN, int32_t type, int32_t id,
                               int32_t replyTo, int32_t flags, const char* text, int32_t tag = 0,
                               int32_t depth = 1) {
  auto* msg = new STPMessage(localRN, remoteRN, type, id, replyTo, flags, tag, depth);
  for (const char* p = text; *p != '\0'; ++p) msg->buffer().putU8(static_cast<uint8_t>(*p));
  return msg;
}

// A connected pair over loopback: client connected, server accepted.
// Both stay null when a step fails (the failure is reported).
inline void makeSocketPair(STPTransport** client, STPTransport** server) {
  *client = nullptr;
  *server = nullptr;
  auto* s = new STPTransport;
  auto* c = new STPTransport;
  STPTransportStatus st;
  int32_t port = 0;
  const stp_socket listenSocket = STPTransport::getEphemeralListenSocket(&port, &st);
  bool ok = st.code == 0 && listenSocket != STP_NO_SOCKET;
  EXPECT_TRUE(ok) << st.message;
  if (ok) {
    s->startListenOnFD(listenSocket, &st);
    c->connect("127.0.0.1", port, &st);
    ok = st.code == 0 && c->isConnected();
    EXPECT_TRUE(ok) << st.message;
  }
  if (ok) {
    s->serviceOnce(10000, &st);  // the listen socket turns readable
    ok = s->tryAccept(true, &st) && s->isConnected();
    EXPECT_TRUE(ok) << st.message;
  }
  if (!ok) {
    c->decRef();
    s->decRef();
    return;
  }
  *client = c;
  *server = s;
}

// Services the transports until done() or a bound on the turns.
inline bool pumpUntil(const std::function<bool()>& done, std::vector<STPTransport*> transports) {
  SplayPtrSet set;
  for (STPTransport* t : transports) set.insert(t);
  bool reached = done();
  for (int turn = 0; turn < 100000 && !reached; ++turn) {
    STPTransportStatus st;
    STPTransport::serviceFirst(1000, &set, &st);
    reached = done();
    if (st.code != 0) break;
  }
  set.clear();
  return reached;
}

}  // namespace stp_test
