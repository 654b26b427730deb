// STPTransport as one unit: queuing, framing of received bytes, delivery to
// listeners and queues, forwarding, closing, the request chains and the
// delivery gate, the waits, and the in-process link with hostile counters.
#include "shared/stp_transport/stp_transport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "shared/gen_switch.h"
#include "support/message_capture.h"
#include "support/stp_transport_test_util.h"

namespace {

using stp_test::FakePeer;
using stp_test::Header;
using stp_test::packet;
using stp_test::ProbeHandler;
using stp_test::RecordingListener;
using stp_test::textMessage;

// The same text is expected for lengths that cannot be framed and for peer counters that cannot be
// right.
const char kInvalidPacket[] = "[handleRead]: remote host sent invalid packet";

// Every test leaves the process-wide chain state as it found it.
class TransportTest : public ::testing::Test {
 protected:
  // The gate's answers depend on these counts, so one left raised would make a later test hold
  // back or pass other messages. A derived fixture that overrides this has to call it.
  void TearDown() override {
    EXPECT_EQ(STPTransport::getMessageDepth(), 0);
    EXPECT_EQ(STPTransport::getTagStackDepth(), 0);
    EXPECT_EQ(STPTransport::getSendInProgress(), 0);
    EXPECT_EQ(STPTransport::getStrictWaits(), 0);
  }
};

// A transport fed by a FakePeer, with a recording listener on (1, 2, ascii).
class FedTransportTest : public TransportTest {
 protected:
  // The transport is on the heap because it is reference-counted and ends with its last decRef.
  void SetUp() override {
    t = new STPTransport;
    peer.attach(t);
    t->addListener(1, 2, &listener, STP_TYPE_ASCII);
  }
  // The transport is released while the peer and the listener it points to still exist, since
  // members are destroyed only after TearDown. The chain counts are checked after that.
  void TearDown() override {
    if (t != nullptr) t->decRef();
    TransportTest::TearDown();
  }
  // One read takes everything the peer has pending and also runs delivery, so a test can check the
  // listener as soon as this returns.
  void feed(const std::vector<uint8_t>& bytes) {
    peer.put(bytes);
    t->handleRead();
  }

  STPTransport* t = nullptr;
  FakePeer peer;
  RecordingListener listener;
};

// The first vector is taken by value, so calls can be nested and the caller's own packet stays
// unchanged.
std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The other fields keep the helper's defaults, which address the fixture's listener on (1, 2,
// ascii).
Header withId(int32_t id) {
  Header h;
  h.messageId = id;
  return h;
}

// ---------------------------------------------------------------------------
// Queuing

TEST_F(TransportTest, QueuingStampsSerialsCopiesWholePacketsAndGrowsTheSendBuffer) {
  STPTransport* t = new STPTransport;
  STPTransportStatus st;

  STPMessage invalid(1, 2, STP_TYPE_INVALID, 0, 0, 0, 0, 1);
  // The refusal comes before anything is stored: no bytes are pending and there is no last sent
  // message to report. The return value 0 stands for failure, so no message gets 0 as its serial.
  EXPECT_EQ(t->enqueueMessage(&invalid), 0);
  EXPECT_EQ(t->getStatus()->code, 3);
  EXPECT_STREQ(t->getStatus()->message, "[enqueueMessage]: invalid message header");
  EXPECT_EQ(t->sendBuffer().pending, 0);
  EXPECT_FALSE(t->getLastSent(nullptr, nullptr));

  STPMessage empty(1, 2, STP_TYPE_ASCII, 9, 0, 0, 0, 1);
  EXPECT_EQ(t->enqueueMessage(&empty), 2);  // the counter starts at 1
  // An empty message still takes 48 bytes: the 44-byte header and the zero word that ends each
  // queued body.
  ASSERT_EQ(t->sendBuffer().pending, 48);
  const uint8_t* first = t->sendBuffer().data + t->sendBuffer().offset;
  // The words checked are the header length 44 at byte 0, the body length 4 at byte 4 (just the
  // zero word), the stamped serial 2 at byte 16 and the zero word itself behind the header.
  EXPECT_EQ(stpLoadWord(first), 44u);
  EXPECT_EQ(stpLoadWord(first + 4), 4u);
  EXPECT_EQ(stpLoadWord(first + 16), 2u);
  EXPECT_EQ(stpLoadWord(first + 44), 0u);

  // 40000 body bytes and the zero word do not fit behind 48 pending bytes of
  // a 32 KiB buffer: the buffer becomes pending + max(pending, size).
  STPMessage big(1, 2, STP_TYPE_BINARY, 11, 0, 0, 0, 1);
  for (int i = 0; i < 40000; ++i) big.buffer().putU8('a');
  EXPECT_EQ(t->enqueueMessage(&big), 3);
  // The second packet is 44 + 40000 + 4 = 40048 bytes. That is more than the 48 pending, so the
  // capacity becomes 48 + 40048 = 40096, which is filled exactly.
  EXPECT_EQ(t->sendBuffer().capacity, 48 + 40048);
  EXPECT_EQ(t->sendBuffer().pending, 48 + 40048);
  // The second packet starts right behind the 48 bytes of the first, with no gap.
  const uint8_t* second = t->sendBuffer().data + 48;
  EXPECT_EQ(stpLoadWord(second + 4), 40004u);
  EXPECT_EQ(second[44], 'a');
  EXPECT_EQ(stpLoadWord(t->sendBuffer().data), 44u) << "pending bytes moved to the start";

  int32_t type = 0;
  int32_t id = 0;
  // Only the latest queued message is remembered, so the values are those of the big one and not
  // of the empty one before it.
  EXPECT_TRUE(t->getLastSent(&type, &id));
  EXPECT_EQ(type, STP_TYPE_BINARY);
  EXPECT_EQ(id, 11);
  // Queuing does not need a link, so nothing was written or lost.
  EXPECT_FALSE(t->hasQueuedOutput());
  t->decRef();
}

// ---------------------------------------------------------------------------
// Framing

TEST_F(TransportTest, ReceivedBytesAreFramedIntoWholePacketsIncludingTheirPadBytes) {
  const std::vector<uint8_t> p = packet(withId(5), "hello");  // 44 + 5 + 3 pad = 52
  ASSERT_EQ(p.size(), 52u);
  // The three vectors run in parallel with one entry for each read. After 72 bytes, for example,
  // one packet of 52 is delivered and 20 bytes stay pending; 32 more make 52 and complete the
  // second.
  struct Row {
    const char* name;
    std::vector<size_t> chunks;      // bytes of the stream per read
    std::vector<size_t> delivered;   // messages seen after each read
    std::vector<int32_t> pending;    // receive pending after each read
  };
  // The stream is two equal packets, 104 bytes. Rows whose chunks add up to 52 use only the first.
  const std::vector<uint8_t> stream = concat(p, p);
  const Row rows[] = {
      {"seven bytes, then the rest", {7, 45}, {0, 1}, {7, 0}},
      {"split inside the header", {30, 22}, {0, 1}, {30, 0}},
      {"pad bytes not yet here", {49, 3}, {0, 1}, {49, 0}},
      {"one and a half packets, then the rest", {72, 32}, {1, 2}, {20, 0}},
      {"two packets in one read", {104}, {2}, {0}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row gets its own transport, so a partial packet or a recorded message cannot carry over
    // from the row before.
    STPTransport* t = new STPTransport;
    FakePeer peer;
    peer.attach(t);
    RecordingListener listener;
    t->addListener(1, 2, &listener, STP_TYPE_ASCII);
    size_t at = 0;
    for (size_t i = 0; i < row.chunks.size(); ++i) {
      peer.put(stream.data() + at, row.chunks[i]);
      at += row.chunks[i];
      t->handleRead();
      EXPECT_EQ(t->getStatus()->code, 0);
      EXPECT_EQ(listener.seen.size(), row.delivered[i]) << "after read " << i;
      EXPECT_EQ(t->receiveBuffer().pending, row.pending[i]) << "after read " << i;
      // The peer's bytes are taken even when they do not complete a packet. The incomplete part
      // waits in the transport's own receive buffer.
      EXPECT_EQ(peer.pending, 0);
    }
    for (const auto& r : listener.seen) {
      // The three pad bytes are consumed with the packet but are not part of the body the listener
      // sees.
      EXPECT_EQ(r.body, "hello");
      EXPECT_EQ(r.messageId, 5);
      // Exclusive is true because this is the only listener on the key and nobody awaits the
      // message.
      EXPECT_TRUE(r.exclusive);
    }
    EXPECT_EQ(t->unsolicitedCount(), 0);
    t->decRef();
  }
}

TEST_F(FedTransportTest, InvalidFramingClosesTheLinkAndDeliversNothing) {
  struct Row {
    int32_t headerLength, bodyLength;
  };
  // Too short, not a multiple of 4, too long, a negative body, and a body
  // whose rounded packet exceeds the largest packet accepted.
  const Row rows[] = {{28, 0}, {46, 0}, {132, 0}, {44, -1}, {44, STP_MAX_PACKET_BYTES - 40}};
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.headerLength << "/" << row.bodyLength);
    // The row before closed the link, so the same transport is attached to the peer again.
    if (!t->isConnected()) peer.attach(t);
    std::vector<uint8_t> bytes = packet(withId(1), std::string(4, 'b'));
    // Only the two length words of a valid packet are overwritten, so nothing but the framing
    // check can refuse it. In the last row 44 + (maximum - 40) is 4 bytes above the maximum.
    stpStoreWord(bytes.data(), static_cast<uint32_t>(row.headerLength));
    stpStoreWord(bytes.data() + 4, static_cast<uint32_t>(row.bodyLength));
    feed(bytes);
    EXPECT_EQ(t->getStatus()->code, 1);
    EXPECT_STREQ(t->getStatus()->message, kInvalidPacket);
    EXPECT_FALSE(t->isConnected());
    // After a bad length the start of the next packet cannot be known, so the buffered bytes are
    // dropped with the link.
    EXPECT_EQ(t->receiveBuffer().pending, 0);
    EXPECT_EQ(t->receiveBuffer().capacity, STPTransport::kDefaultBufferSize);
  }
  EXPECT_TRUE(listener.seen.empty());
}

// ---------------------------------------------------------------------------
// Dispatch

TEST_F(FedTransportTest, MessagesWithoutTakersLandInTheirQueuesAndControlTypesAreConsumed) {
  MessageSinkCapture messages;
  RecordingListener discardListener;
  t->addListener(1, 2, &discardListener, STP_TYPE_DISCARD);

  Header discard;
  discard.type = STP_TYPE_DISCARD;
  Header sync;
  sync.type = STP_TYPE_SYNC;
  sync.localRN = 4;
  sync.remoteRN = 6;
  Header channel;
  channel.type = STP_TYPE_CHANNEL;
  Header unsolicited;
  unsolicited.type = STP_TYPE_CONTROL;
  unsolicited.messageId = CTL_MID_NEGOTIATE;
  Header reply;
  reply.type = STP_TYPE_REPLY;
  reply.replyTo = 99;
  // All five packets arrive in one read, so each one also shows that the packets before it did not
  // stop the framing.
  feed(concat(concat(concat(packet(discard, ""), packet(sync, "")),
                     concat(packet(channel, ""), packet(unsolicited, "neg"))),
              packet(reply, "answer")));

  EXPECT_TRUE(discardListener.seen.empty()) << "type 4 is dropped before any listener";
  // A sync is remembered as its pair of numbers and used up when taken, so the second call finds
  // nothing.
  EXPECT_TRUE(t->takeSync(4, 6));
  EXPECT_FALSE(t->takeSync(4, 6));
  ASSERT_EQ(messages.messages().size(), 1u);
  EXPECT_EQ(messages.messages()[0].code, 4);
  EXPECT_EQ(messages.messages()[0].text, "Channels are not supported.");

  // A reply that nobody awaits and nobody listens for is kept for an awaiter.
  EXPECT_EQ(t->queuedReplyCount(), 1);
  // A queued reply is found by the serial it answers. Asking for 98 must leave the reply to 99 in
  // the queue.
  EXPECT_EQ(t->takeReply(98), nullptr);
  STPMessage* r = t->takeReply(99);
  ASSERT_NE(r, nullptr);
  // The body is the 6 bytes of the text. The 2 pad bytes that fill the packet up to 52 are not
  // counted.
  EXPECT_EQ(r->bodyLength(), 6);
  // Taking a reply out of the queue hands it to the caller, who has to delete it.
  delete r;

  // The control message waits until its listener exists.
  EXPECT_EQ(t->unsolicitedCount(), 1);
  // The type is part of the key: the ascii listener on the same pair of numbers must not be given
  // the queued control message.
  EXPECT_FALSE(t->deliverQueuedMessage(1, 2, STP_TYPE_ASCII));
  RecordingListener control;
  t->addListener(1, 2, &control, STP_TYPE_CONTROL);
  // Adding the listener alone delivers nothing here. The queued message moves when it is asked for
  // by its key.
  EXPECT_TRUE(t->deliverQueuedMessage(1, 2, STP_TYPE_CONTROL));
  ASSERT_EQ(control.seen.size(), 1u);
  EXPECT_EQ(control.seen[0].body, "neg");
  EXPECT_EQ(t->unsolicitedCount(), 0);
  EXPECT_TRUE(listener.seen.empty());
}

TEST_F(FedTransportTest, ARefusedMessageIsOfferedAgainWhileLaterPacketsFlow) {
  bool busy = true;
  // Only message 1 is refused, and only while busy is set, so the second packet shows whether a
  // refusal blocks the stream.
  listener.onHandle = [&](STPMessage* msg, bool) { return !(busy && msg->messageId() == 1); };
  feed(concat(packet(withId(1), "first"), packet(withId(2), "second")));
  // A refused message may be offered more than once during one read, so only a lower bound is
  // checked here, while the order of the first two offers is fixed.
  ASSERT_GE(listener.seen.size(), 2u);
  EXPECT_EQ(listener.seen[0].messageId, 1);
  EXPECT_EQ(listener.seen[1].messageId, 2) << "the refusal does not hold back later packets";
  EXPECT_EQ(t->deferredCount(), 1);
  EXPECT_TRUE(t->hasDeferredMessages());
  EXPECT_TRUE(t->hasPendingInput()) << "the gate allows the deferred message";

  busy = false;
  const size_t before = listener.seen.size();
  // Delivery alone is enough to offer the deferred message again, although the peer has sent
  // nothing since.
  t->deliverPackets();  // no new bytes
  ASSERT_EQ(listener.seen.size(), before + 1);
  EXPECT_EQ(listener.seen.back().messageId, 1);
  EXPECT_EQ(listener.seen.back().body, "first");
  EXPECT_EQ(t->deferredCount(), 0);

  // With the deferred list empty again, a new packet goes straight to the listener.
  feed(packet(withId(3), "third"));
  EXPECT_EQ(listener.seen.back().messageId, 3);
}

// A listener that behaves like an endpoint: it asks the gate, and while it
// handles a message the message's chain is on the stack.
TEST_F(FedTransportTest, ARequestDeferredDuringANestedReadIsAnsweredWhenTheHandlerReturns) {
  // The two requests have different tags and so belong to different chains. Both carry the flag
  // that defers a message inside a chain it does not belong to.
  Header outer = withId(1);
  outer.tag = 0x00010001;
  outer.depth = 1;
  outer.flags = STP_FLAG_DEFER_NESTED;
  Header unrelated = withId(2);
  unrelated.tag = 0x00020001;
  unrelated.depth = 1;
  unrelated.flags = STP_FLAG_DEFER_NESTED;

  std::vector<int32_t> handled;
  listener.onHandle = [&](STPMessage* msg, bool) {
    // The gate has to be asked before the depth is raised. At depth 0 the message passes; after
    // the increment the stack would still be empty and this flag would get it refused.
    if (!t->canDeliver(msg)) return false;
    STPTransport::incrementMessageDepth();
    STPTransport::pushTagContext(msg->tag(), msg->depth(), msg->flags());
    if (msg->messageId() == 1) {
      // The handler waits for something and meanwhile the unrelated
      // request comes in.
      peer.put(packet(unrelated, "later"));
      t->handleRead();
      EXPECT_EQ(t->deferredCount(), 1) << "held back inside the outer chain";
    }
    handled.push_back(msg->messageId());
    // Undone in the reverse order of the setup. Once the depth is back at 0 the gate lets the
    // deferred request through, and the delivery that called this handler offers it again.
    STPTransport::popTagContext();
    STPTransport::decrementMessageDepth();
    return true;
  };
  feed(packet(outer, "outer"));
  // A single feed handles both requests. The second is recorded after the first because it was
  // refused inside the first one's handler.
  EXPECT_EQ(handled, (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(t->deferredCount(), 0);
}

TEST_F(TransportTest, AnAwaitedReplyReachesItsAwaiterEvenWithAListenerOnItsKey) {
  STPTransport* a = nullptr;
  STPTransport* b = nullptr;
  ASSERT_TRUE(STPTransport::makeInProcessPair(&a, &b));
  RecordingListener replyListener;  // a's listener on the reply's key
  a->addListener(1, 2, &replyListener, STP_TYPE_REPLY);
  RecordingListener host;
  // The host answers as soon as it gets the request, with the request's serial as the replyTo that
  // the awaiter looks for.
  host.onHandle = [&](STPMessage* msg, bool) {
    STPMessage* reply = textMessage(1, 2, STP_TYPE_REPLY, -1, msg->serial(), 0, "done");
    // The reply is only queued here. It lies in b's send buffer until awaitResponse makes a read
    // it.
    EXPECT_NE(b->enqueueMessage(reply), 0);
    delete reply;
    return true;
  };
  b->addListener(2, 1, &host, STP_TYPE_ASCII);

  STPMessage* request = STPTransport::newRequest(2, 1, STP_TYPE_ASCII, 5, STP_FLAG_REPLY_WANTED);
  const int32_t serial = a->sendMessage(request);
  delete request;
  ASSERT_NE(serial, 0);
  // A request that wants a reply keeps the depth raised from the send until its awaitResponse
  // ends.
  EXPECT_EQ(STPTransport::getMessageDepth(), 1);
  b->handleRead();
  ASSERT_EQ(host.seen.size(), 1u);

  STPTransportStatus st;
  // No handler is passed and none is needed, because the reply is already there to be read.
  STPMessage* reply = a->awaitResponse(serial, nullptr, nullptr, &st);
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(st.code, 0);
  EXPECT_EQ(reply->replyTo(), serial);
  // The listener is shown the reply too, but the message itself goes to the awaiter and not into
  // the reply queue.
  ASSERT_EQ(replyListener.seen.size(), 1u);
  EXPECT_FALSE(replyListener.seen[0].exclusive) << "an awaited reply is never exclusive";
  EXPECT_FALSE(a->isAwaited(serial));
  EXPECT_EQ(a->queuedReplyCount(), 0);
  delete reply;
  a->decRef();
  b->decRef();
}

TEST_F(FedTransportTest, SeveralListenersWorkFromASnapshotAndSkipRemovedOnes) {
  RecordingListener second;
  RecordingListener third;
  // The first listener removes the second while the message is being handed round. The round goes
  // on with the list taken at its start, but passes over listeners that are no longer registered.
  listener.onHandle = [&](STPMessage*, bool) {
    t->removeListener(&second);
    return false;  // ignored when several listen
  };
  t->addListener(1, 2, &second, STP_TYPE_ASCII);
  t->addListener(1, 2, &third, STP_TYPE_ASCII);
  feed(packet(withId(1), "x"));
  ASSERT_EQ(listener.seen.size(), 1u);
  EXPECT_FALSE(listener.seen[0].exclusive);
  EXPECT_TRUE(second.seen.empty());
  ASSERT_EQ(third.seen.size(), 1u);
  // The first listener's refusal leaves no trace: the message is neither deferred nor queued,
  // unlike with a single listener.
  EXPECT_EQ(t->deferredCount(), 0);
  EXPECT_EQ(t->unsolicitedCount(), 0);
}

TEST_F(TransportTest, AHandlerMayDropTheLastReferenceWhileItsTransportDelivers) {
  // The test relies on this switch being on, as it is what makes a delivery hold its own reference
  // to the transport.
  ASSERT_TRUE(GSwitch_Get(&RefTransportForDeliver));
  STPTransport* t = new STPTransport;
  // The id is kept apart because the pointer must not be followed once the last reference is gone.
  const int32_t id = t->getId();
  FakePeer peer;
  peer.attach(t);
  RecordingListener listener;
  listener.onHandle = [&](STPMessage* msg, bool) {
    // From here only the delivery's own reference keeps the transport alive. The second packet of
    // the same read still has to be framed and handed over.
    if (msg->messageId() == 1) t->decRef();  // the only reference of its own
    EXPECT_EQ(STPTransport::findById(id), t) << "still alive inside the delivery";
    return true;
  };
  t->addListener(1, 2, &listener, STP_TYPE_ASCII);
  peer.put(concat(packet(withId(1), "a"), packet(withId(2), "b")));
  t->handleRead();
  EXPECT_EQ(listener.seen.size(), 2u) << "destroyed after the delivery, not under it";
  // The lookup goes by id and not through the pointer, so it can show that the transport is gone
  // without touching it.
  EXPECT_EQ(STPTransport::findById(id), nullptr);
}

TEST_F(FedTransportTest, CloseResetsBuffersAndSerialsButKeepsListenersAndQueues) {
  STPMessage m(2, 1, STP_TYPE_ASCII, 1, 0, 0, 0, 1);
  // The two messages use up serials 2 and 3, so the restart after the close can be told from a
  // counter that simply runs on.
  EXPECT_EQ(t->enqueueMessage(&m), 2);
  EXPECT_EQ(t->enqueueMessage(&m), 3);
  Header control;
  control.type = STP_TYPE_CONTROL;
  Header reply;
  reply.type = STP_TYPE_REPLY;
  reply.replyTo = 3;
  std::vector<uint8_t> partial = packet(withId(9), "zzz");
  // The packet would be 44 + 3 + 1 = 48 bytes. Cut to 20 it cannot be framed and stays in the
  // receive buffer until the close.
  partial.resize(20);
  feed(concat(concat(packet(control, ""), packet(reply, "")), partial));
  EXPECT_EQ(t->receiveBuffer().pending, 20);
  EXPECT_EQ(t->queuedReplyCount(), 1);

  STPTransportStatus st;
  // The status is filled beforehand, so the check proves that close writes a success and does not
  // just leave the object alone.
  st.set(7, "stale");
  t->close(&st);
  EXPECT_EQ(st.code, 0);
  EXPECT_STREQ(st.message, "");
  EXPECT_FALSE(t->isConnected());
  EXPECT_TRUE(t->isDown());
  for (const STPBuffer* b : {&t->sendBuffer(), &t->receiveBuffer()}) {
    EXPECT_EQ(b->pending, 0);
    EXPECT_EQ(b->offset, 0);
    EXPECT_EQ(b->capacity, STPTransport::kDefaultBufferSize);
  }
  // Serials start over after a close, so an old reply to serial 3 could be taken for the answer to
  // a new request with that number. Unsolicited messages name no serial and are kept.
  EXPECT_EQ(t->queuedReplyCount(), 0);
  EXPECT_EQ(t->unsolicitedCount(), 1);

  peer.attach(t);
  // The first serial on the new link is 2 again, as on a new transport.
  EXPECT_EQ(t->enqueueMessage(&m), 2);
  // If the 20 old bytes were still in the buffer, this packet would be framed from the wrong place
  // and would not reach the listener.
  feed(packet(withId(4), "again"));
  ASSERT_EQ(listener.seen.size(), 1u);
  EXPECT_EQ(listener.seen[0].messageId, 4);
}

TEST_F(FedTransportTest, ForwardedPacketsAreCopiedWholeWithZeroPadsAndNeverParsed) {
  STPTransport* target = new STPTransport;
  // Packets for remoteRN 9 go to the target. For any other number the null route leaves the packet
  // to this transport's own listeners.
  struct Router : STPForwarder {
    STPTransport* target;
    STPTransport* route(int32_t remoteRN) override { return remoteRN == 9 ? target : nullptr; }
  } router;
  router.target = target;
  t->setForwarder(&router);
  // This listener matches the forwarded packet's key, so its empty record shows that routing comes
  // before local delivery.
  RecordingListener routed;
  t->addListener(1, 9, &routed, STP_TYPE_ASCII);

  Header away = withId(7);
  away.remoteRN = 9;
  away.serial = 1234;
  const std::vector<uint8_t> bytes = packet(away, "hello", 'x');  // garbage pad bytes
  // 49 bytes are the 44-byte header and the 5 body bytes. The route is already known then, but
  // nothing may be forwarded until the 3 pad bytes make it 52.
  peer.put(bytes.data(), 49);
  t->handleRead();
  EXPECT_EQ(target->sendBuffer().pending, 0) << "the pad bytes are part of the packet";
  EXPECT_EQ(t->receiveBuffer().pending, 49);

  peer.put(bytes.data() + 49, 3);
  // A local packet follows the forwarded one in the same read, so the framing has to continue at
  // the right byte after the copy.
  peer.put(packet(withId(8), "local"));
  t->handleRead();
  ASSERT_EQ(target->sendBuffer().pending, 52);
  // The expected packet is the same one with zero pads, so the 'x' bytes sent as padding must not
  // be passed on.
  std::vector<uint8_t> expected = packet(away, "hello", 0);
  // The comparison covers the header too, so the packet keeps its serial 1234 and is not stamped
  // anew by the target.
  EXPECT_EQ(0, std::memcmp(target->sendBuffer().data, expected.data(), expected.size()));
  EXPECT_TRUE(routed.seen.empty());
  ASSERT_EQ(listener.seen.size(), 1u);
  EXPECT_EQ(listener.seen[0].messageId, 8);
  EXPECT_EQ(t->receiveBuffer().pending, 0);
  // The router is a local object, while the transport lives until TearDown, so it is taken off
  // before it goes out of scope.
  t->setForwarder(nullptr);
  target->decRef();
}

// ---------------------------------------------------------------------------
// Request chains

TEST_F(TransportTest, RequestsTakeTheirChainFromTheTagStackAndRepliesTheCurrentOne) {
  STPTransport* t = new STPTransport;  // the chain state lives while a transport does
  STPMessage* first = STPTransport::newRequest(2, 1, STP_TYPE_ASCII, 1, 0);
  STPMessage* second = STPTransport::newRequest(2, 1, STP_TYPE_ASCII, 1, 0);
  EXPECT_EQ(first->depth(), 1);
  EXPECT_EQ(first->replyTo(), 0);
  // The low 16 bits of a tag carry the running number of the chain, so they are compared alone.
  EXPECT_EQ(static_cast<uint16_t>(second->tag()), static_cast<uint16_t>(first->tag() + 1))
      << "each request of an empty stack starts a new chain";

  const int32_t tag = 0x00030011;
  // Stands for a message of depth 4 that is being handled. A request made now goes one deeper, to
  // 5, in the same chain, while a reply stays at 4.
  STPTransport::pushTagContext(tag, 4, STP_FLAG_STRICT_WAIT);
  STPMessage* nested = STPTransport::newRequest(2, 1, STP_TYPE_ASCII, 1, 0);
  EXPECT_EQ(nested->tag(), tag);
  EXPECT_EQ(nested->depth(), 5);
  STPMessage* reply = STPTransport::newReply(2, 1, 77, 0);
  EXPECT_EQ(reply->tag(), tag);
  EXPECT_EQ(reply->depth(), 4);
  EXPECT_EQ(reply->type(), STP_TYPE_REPLY);
  EXPECT_EQ(reply->messageId(), -1);
  EXPECT_EQ(reply->replyTo(), 77);
  STPTransport::popTagContext();
  EXPECT_EQ(STPTransport::currentTagContext()->sequence, 0) << "the default context after the last pop";

  // The sequence counter skips 0 when it wraps.
  uint16_t last = 0;
  // 65536 steps are one more than there are nonzero 16-bit values, so the step after 0xFFFF falls
  // inside the loop wherever the counter started.
  for (int i = 0; i < 0x10000; ++i) {
    const uint16_t next = STPTransport::newTagContext()->sequence;
    EXPECT_NE(next, 0);
    if (last == 0xFFFF) {
      EXPECT_EQ(next, 1);
    }
    last = next;
  }
  STPTransport::popTagContext();  // empty stack: nothing to pop
  for (STPMessage* m : {first, second, nested, reply}) delete m;
  t->decRef();
}

// The gate, asked in each situation it distinguishes. Contexts are built
// for real: a strict wait is an awaitResponse for a request with flag 0x40,
// a send in progress is a send whose bytes are still waiting for a socket.
class GateTest : public TransportTest {
 protected:
  // Each value is a situation that the test builds once. The process-wide counts, the tag stack
  // and the reply queue make the difference between them.
  enum class Context { DepthZero, Nested, InChain, QueuedReply, StrictWait, SendInProgress };
  // A row builds its message only when its context exists, since the strict wait's tag and depth
  // are not known before its request is made.
  struct Row {
    Context context;
    const char* name;
    // The message from the chain tag and depth of the context.
    std::function<Header(int32_t chainTag, int32_t chainDepth)> make;
    bool allowed;
  };

  static Header request(int32_t tag, int32_t depth, int32_t flags) {
    Header h;
    h.tag = tag;
    h.depth = depth;
    h.flags = flags;
    return h;
  }

  // Runs the rows of one context and passes over the rest. It has to be called while that context
  // is in force, for a wait that means from inside its handler.
  void check(STPTransport* t, Context context, int32_t chainTag, int32_t chainDepth) {
    for (const Row& row : rows) {
      if (row.context != context) continue;
      SCOPED_TRACE(row.name);
      const std::vector<uint8_t> bytes = packet(row.make(chainTag, chainDepth), "");
      // The message is built from the 44 header bytes alone, as a received one would be, so tag,
      // depth and flags are exactly those of the row.
      STPMessage msg(bytes.data(), 44, 0);
      EXPECT_EQ(t->canDeliver(&msg), row.allowed);
      ++checked;
    }
  }

  std::vector<Row> rows;
  // Compared with the number of rows at the end, so a row whose context was never built makes the
  // test fail instead of being passed over silently.
  int checked = 0;
};

TEST_F(GateTest, TheGateDecidesByTheFirstRuleThatApplies) {
  const int32_t F4 = STP_FLAG_DEFER_NESTED;
  const int32_t other = 0x00077777;
  // Some rows fit several rules, which fixes their order. The row with flag 0x10 also has 0x4 and
  // a foreign chain, each enough to hold it back during a strict wait, yet it must pass.
  rows = {
      {Context::SendInProgress, "a reply while a send is in progress",
       [](int32_t, int32_t) {
         // A reply passes even a strict wait in another row, so the refusal here can only come
         // from the send in progress.
         Header h;
         h.type = STP_TYPE_REPLY;
         h.replyTo = 5;
         return h;
       },
       false},
      {Context::DepthZero, "depth 0 lets even 0x4 of another chain pass",
       [&](int32_t, int32_t) { return request(other, 3, F4); }, true},
      {Context::StrictWait, "a reply passes a strict wait",
       [&](int32_t, int32_t) {
         // As a request, this foreign chain with 0x4 would be held back. Only the reply type lets
         // it through.
         Header h = request(other, 9, F4);
         h.type = STP_TYPE_REPLY;
         h.replyTo = 12345;
         return h;
       },
       true},
      {Context::QueuedReply, "same localRN and depth as a queued reply",
       [](int32_t, int32_t) { return request(0, 4, 0); }, false},
      {Context::QueuedReply, "a depth the queued reply does not have",
       [](int32_t, int32_t) { return request(0, 5, 0); }, true},
      {Context::StrictWait, "flag 0x10 passes a strict wait",
       [&](int32_t, int32_t) { return request(other, 1, STP_FLAG_DELIVER_NESTED | F4); }, true},
      {Context::Nested, "no 0x4 and no strict wait",
       [&](int32_t, int32_t) { return request(other, 1, 0); }, true},
      {Context::StrictWait, "an unrelated chain during a strict wait",
       [&](int32_t, int32_t) { return request(other, 7, 0); }, false},
      {Context::StrictWait, "the same chain, deeper",
       [](int32_t tag, int32_t depth) { return request(tag, depth + 1, F4); }, true},
      {Context::StrictWait, "the same chain at the same depth",
       [](int32_t tag, int32_t depth) { return request(tag, depth, F4); }, false},
      {Context::Nested, "0x4 with an empty stack", [&](int32_t, int32_t) { return request(other, 2, F4); },
       false},
      {Context::InChain, "0x4 of the same chain, deeper",
       [](int32_t tag, int32_t depth) { return request(tag, depth + 1, F4); }, true},
      {Context::InChain, "0x4 of another chain", [&](int32_t, int32_t) { return request(other, 9, F4); },
       false},
  };

  STPTransport* a = nullptr;
  STPTransport* b = nullptr;
  ASSERT_TRUE(STPTransport::makeInProcessPair(&a, &b));
  // Checked first, before anything raises the depth. At depth 0 the flag and the foreign chain do
  // not matter.
  check(a, Context::DepthZero, 0, 0);
  {
    // Holds the depth above 0 for the contexts of this block and gives it back at the closing
    // brace.
    STPMessageDepthScope nested;
    ASSERT_TRUE(nested.active);
    check(a, Context::Nested, 0, 0);

    const int32_t chain = 0x00050009;
    // Depth 3 is the chain's current level, so the row's message at 3 + 1 = 4 counts as nested
    // inside it and passes.
    STPTransport::pushTagContext(chain, 3, 0);
    check(a, Context::InChain, chain, 3);
    STPTransport::popTagContext();

    // A reply from localRN 1 at depth 0x10004 (low 16 bits 4), not taken yet.
    Header queued;
    queued.type = STP_TYPE_REPLY;
    queued.replyTo = 4242;
    queued.depth = 0x10004;
    const std::vector<uint8_t> bytes = packet(queued, "");
    // dispatchMessage takes over the message and the reply queue keeps it, so it is not deleted
    // here but after takeReply returns it.
    a->dispatchMessage(new STPMessage(bytes.data(), 44, 0));
    ASSERT_EQ(a->queuedReplyCount(), 1);
    // A request of depth 4 has to wait because it matches the low 16 bits of the queued reply's
    // depth, while one of depth 5 passes. Both come from the same localRN.
    check(a, Context::QueuedReply, 0, 0);
    delete a->takeReply(4242);
  }

  // A strict wait: the reply never comes, the handler gives up after one step.
  STPMessage* strict = STPTransport::newRequest(2, 1, STP_TYPE_ASCII, 1,
                                                STP_FLAG_REPLY_WANTED | STP_FLAG_STRICT_WAIT);
  // Tag and depth are read before the message is deleted, since the rows that belong to the same
  // chain are built from them.
  const int32_t strictTag = strict->tag();
  const int32_t strictDepth = strict->depth();
  const int32_t serial = a->sendMessage(strict);
  delete strict;
  ASSERT_NE(serial, 0);
  ProbeHandler probe;
  // The strict wait exists only while awaitResponse runs, so the gate has to be asked from the
  // handler it calls.
  probe.onWait = [&] {
    EXPECT_EQ(STPTransport::getStrictWaits(), 1);
    check(a, Context::StrictWait, strictTag, strictDepth);
  };
  STPTransportStatus st;
  EXPECT_EQ(a->awaitResponse(serial, &probe, nullptr, &st), nullptr);
  EXPECT_EQ(probe.waits, 1);
  EXPECT_EQ(st.code, 7);
  EXPECT_STREQ(st.message, "[awaitResponse]: reached timeout while waiting to receive response");
  a->decRef();
  b->decRef();

  // A send in progress: a packet larger than one write waits for the socket.
  STPTransport* client = nullptr;
  STPTransport* server = nullptr;
  stp_test::makeSocketPair(&client, &server);
  ASSERT_NE(client, nullptr);
  STPMessage big(1, 2, STP_TYPE_BINARY, 1, 0, STP_FLAG_REPLY_WANTED, 0, 1);
  // 3 MiB do not leave in one write and nobody reads at the other end, so the send is still
  // unfinished when the handler is called.
  for (int i = 0; i < 3 * 1024 * 1024; ++i) big.buffer().putU8(0x5A);
  ProbeHandler sending;
  sending.onWait = [&] {
    EXPECT_EQ(STPTransport::getSendInProgress(), 1);
    check(client, Context::SendInProgress, 0, 0);
  };
  // The handler gives up at its first wait, so sendMessage reports code 7 and returns 0 although
  // the packet had been queued and perhaps partly written.
  EXPECT_EQ(client->sendMessage(&big, &sending, &st), 0);
  EXPECT_EQ(st.code, 7);
  EXPECT_STREQ(st.message, "[sendMessage]: reached timeout while waiting to send message");
  EXPECT_EQ(STPTransport::getMessageDepth(), 0) << "a failed send leaves depth and stack as they were";
  EXPECT_EQ(STPTransport::getTagStackDepth(), 0);
  client->decRef();
  server->decRef();

  // Equal numbers mean that each row was asked in a context that really came about.
  EXPECT_EQ(checked, static_cast<int>(rows.size()));
}

TEST_F(TransportTest, DepthAndTagStackStayBalancedAroundSendsAndWaits) {
  STPTransport* a = nullptr;
  STPTransport* b = nullptr;
  ASSERT_TRUE(STPTransport::makeInProcessPair(&a, &b));
  STPTransportStatus st;

  SCOPED_TRACE("one-way");
  // Nobody will wait for an answer to a one-way message, so the send itself has to leave both
  // counts at 0.
  STPMessage* oneWay = STPTransport::newRequest(2, 1, STP_TYPE_ASCII, 1, STP_FLAG_ONE_WAY);
  EXPECT_NE(a->sendMessage(oneWay, nullptr, &st), 0);
  delete oneWay;
  EXPECT_EQ(STPTransport::getMessageDepth(), 0);
  EXPECT_EQ(STPTransport::getTagStackDepth(), 0);

  SCOPED_TRACE("refused when queued");
  // The header is refused when the message is queued. It asks for a reply, so a send that raised
  // the depth first has to lower it again.
  STPMessage invalid(2, 1, STP_TYPE_INVALID, 1, 0, STP_FLAG_REPLY_WANTED, 0, 1);
  EXPECT_EQ(a->sendMessage(&invalid, nullptr, &st), 0);
  EXPECT_EQ(st.code, 3);
  EXPECT_EQ(STPTransport::getMessageDepth(), 0);
  EXPECT_EQ(STPTransport::getTagStackDepth(), 0);

  SCOPED_TRACE("reply already queued");
  STPMessage* request = STPTransport::newRequest(2, 1, STP_TYPE_ASCII, 1, STP_FLAG_REPLY_WANTED);
  const int32_t serial = a->sendMessage(request, nullptr, &st);
  delete request;
  EXPECT_EQ(STPTransport::getMessageDepth(), 1) << "raised until the reply wait ends";
  EXPECT_EQ(STPTransport::getTagStackDepth(), 1);
  Header reply;
  reply.type = STP_TYPE_REPLY;
  reply.replyTo = serial;
  const std::vector<uint8_t> bytes = packet(reply, "r");
  // The reply is put straight into the queue without crossing the link, so it is there before the
  // wait begins.
  a->dispatchMessage(new STPMessage(bytes.data(), 44, 1));
  ProbeHandler never;
  STPMessage* got = a->awaitResponse(serial, &never, nullptr, &st);
  ASSERT_NE(got, nullptr);
  delete got;
  // A queued reply is found before any waiting, so the handler is not called, and both counts
  // still come back to 0.
  EXPECT_EQ(never.waits, 0);
  EXPECT_EQ(STPTransport::getMessageDepth(), 0);
  EXPECT_EQ(STPTransport::getTagStackDepth(), 0);

  SCOPED_TRACE("connection goes down during the wait");
  request = STPTransport::newRequest(2, 1, STP_TYPE_ASCII, 1, STP_FLAG_REPLY_WANTED);
  const int32_t lost = a->sendMessage(request, nullptr, &st);
  delete request;
  ProbeHandler closing;
  // The link is closed from inside the wait, which has to notice it after the handler returns.
  closing.onWait = [&] { a->close(); };
  // The handler agrees to go on waiting, so giving up with code 7 is ruled out and only the lost
  // connection can end the wait.
  closing.onRetry = [] { return true; };
  EXPECT_EQ(a->awaitResponse(lost, &closing, nullptr, &st), nullptr);
  EXPECT_EQ(st.code, 5);
  EXPECT_STREQ(st.message, "[awaitResponse]: connection closed while waiting to receive response");
  EXPECT_EQ(STPTransport::getMessageDepth(), 0);
  EXPECT_EQ(STPTransport::getTagStackDepth(), 0);
  a->decRef();
  b->decRef();
}

TEST_F(TransportTest, SyncWaitEndsWhenThePeersSwappedPairArrives) {
  STPTransport* a = nullptr;
  STPTransport* b = nullptr;
  ASSERT_TRUE(STPTransport::makeInProcessPair(&a, &b));
  // Sent before a starts to wait. The pair is swapped because the number that is local to one side
  // is remote to the other.
  b->sendSync(1, 2);
  STPTransportStatus st;
  a->awaitSync(2, 1, nullptr, &st);
  EXPECT_EQ(st.code, 0);
  // awaitSync has also sent a's own pair, which b can now read and take as (2, 1).
  b->handleRead();
  EXPECT_TRUE(b->takeSync(2, 1));

  ProbeHandler givesUp;
  // The first sync was used up and b sends no other, so this wait can end only when the handler
  // gives up.
  a->awaitSync(2, 1, &givesUp, &st);
  EXPECT_EQ(st.code, 7);
  EXPECT_STREQ(st.message, "[awaitSync]: reached timeout while waiting to receive sync packet");
  a->decRef();
  b->decRef();
}

// ---------------------------------------------------------------------------
// In-process link

TEST_F(TransportTest, APeerReplyingInsideTheNotifyHasItsReplyQueuedBeforeSendReturns) {
  STPTransport* module = new STPTransport;
  STPTransport* host = new STPTransport;
  STPReadCallback moduleRead = nullptr;
  STPReadCallback hostRead = nullptr;
  int32_t moduleId = 0;
  int32_t hostId = 0;
  // The callback is one static function for all transports, and the id tells it which one to read.
  // An id that names no transport does nothing, which a stored pointer could not offer.
  ASSERT_TRUE(module->getReadCallback(&moduleRead, &moduleId));
  ASSERT_TRUE(host->getReadCallback(&hostRead, &hostId));
  EXPECT_EQ(moduleRead, &STPTransport::readCallback);
  EXPECT_EQ(moduleId, module->getId());
  int32_t* offset;
  int32_t* pending;
  int32_t* capacity;
  uint8_t** data;
  host->getSendBufferCounters(&offset, &pending, &capacity, &data);
  // Each side gets the addresses of the other's live send counters, not copies, so bytes the
  // reader has consumed are at once gone from the sender's view.
  ASSERT_TRUE(module->attachSharedBuffers(offset, pending, capacity, data, hostRead, hostId));
  module->getSendBufferCounters(&offset, &pending, &capacity, &data);
  ASSERT_TRUE(host->attachSharedBuffers(offset, pending, capacity, data, moduleRead, moduleId));

  RecordingListener answering;
  answering.onHandle = [&](STPMessage* msg, bool) {
    // The handler puts the request's chain on the stack so that newReply takes its tag and depth
    // from there, and takes it off again after the flush.
    STPTransport::incrementMessageDepth();
    STPTransport::pushTagContext(msg->tag(), msg->depth(), msg->flags());
    STPMessage* reply = STPTransport::newReply(1, 2, msg->serial(), 0);
    reply->buffer().putU8('o');
    reply->buffer().putU8('k');
    EXPECT_NE(host->enqueueAndFlush(reply, 2), 0);
    delete reply;
    STPTransport::popTagContext();
    STPTransport::decrementMessageDepth();
    return true;
  };
  host->addListener(2, 1, &answering, STP_TYPE_ASCII);

  const uint8_t* dataBefore = module->sendBuffer().data;
  STPMessage* request = STPTransport::newRequest(2, 1, STP_TYPE_ASCII, 3, STP_FLAG_REPLY_WANTED);
  // The whole exchange happens inside this call: the flush notifies the host, the host reads and
  // answers, and the host's flush notifies the module. No awaitResponse runs yet, so the reply
  // goes into the queue.
  const int32_t serial = module->sendMessage(request);
  delete request;
  ASSERT_NE(serial, 0);
  ASSERT_EQ(answering.seen.size(), 1u);
  EXPECT_EQ(module->queuedReplyCount(), 1) << "queued inside sendMessage";
  // The host has consumed everything, so the counters are back at 0 while the block and its
  // capacity stay the same.
  EXPECT_EQ(module->sendBuffer().offset, 0);
  EXPECT_EQ(module->sendBuffer().pending, 0);
  EXPECT_EQ(module->sendBuffer().data, dataBefore);
  EXPECT_EQ(module->sendBuffer().capacity, STPTransport::kDefaultBufferSize);
  EXPECT_FALSE(module->hasQueuedOutput());

  ProbeHandler never;
  STPMessage* reply = module->awaitResponse(serial, &never);
  ASSERT_NE(reply, nullptr);
  // The reply was queued during the send, so no wait step is needed to get it.
  EXPECT_EQ(never.waits, 0);
  EXPECT_EQ(reply->bodyLength(), 8);  // "ok", pad, zero word
  EXPECT_EQ(reply->packetBytes()[44], 'o');
  delete reply;
  module->decRef();
  host->decRef();
}

TEST_F(FedTransportTest, ALargePendingBlockGrowsTheReaderOnceBeforeTheCopy) {
  // 102400 bytes, header included. The body is chosen so that the packet ends on a multiple of 4
  // and needs no padding.
  const int32_t total = 100 * 1024;
  peer.put(packet(withId(1), std::string(static_cast<size_t>(total - 44), 'p')));
  ASSERT_EQ(peer.pending, total);
  ASSERT_TRUE(t->wantsRead());
  t->handleRead();
  // The new capacity is the pending count plus one default size, 102400 + 32768 = 135168. Growing
  // in doubling steps would have ended at another value.
  EXPECT_EQ(t->receiveBuffer().capacity, total + STPTransport::kDefaultBufferSize);
  EXPECT_EQ(peer.pending, 0);
  EXPECT_EQ(peer.offset, 0);
  EXPECT_FALSE(t->wantsRead());
  ASSERT_EQ(listener.seen.size(), 1u);
  EXPECT_EQ(listener.seen[0].body.size(), static_cast<size_t>(total - 44));
}

// What the peer's counters say is outside input: a count or an offset that
// cannot describe its buffer is not copied from.
TEST_F(FedTransportTest, PeerCountersThatCannotBeRightAreNeverCopiedFrom) {
  // closes tells the two outcomes apart: a count of zero or less just means there is nothing to
  // read, while the other rows end the link.
  struct Row {
    const char* name;
    int32_t offset, pending;
    bool nullData;
    bool closes;
  };
  const Row rows[] = {
      {"nothing pending", 0, 0, false, false},
      {"a negative count", 0, -48, false, false},
      {"a count beyond the receive cap", 0, 0x7FFFFFFF, false, true},
      {"a negative offset", -4, 48, false, true},
      {"no data block", 0, 48, true, true},
  };
  bool busy = true;
  listener.onHandle = [&](STPMessage*, bool) { return !busy; };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (!t->isConnected()) peer.attach(t);
    // A refused message waits in the deferred list; the read must still
    // deliver it once the listener takes it.
    peer.offset = 0;
    peer.pending = 0;
    busy = true;
    // The listener refuses this message, so it sits in the deferred list before the bad counters
    // are set.
    feed(packet(withId(1), "deferred"));
    ASSERT_EQ(t->deferredCount(), 1);
    busy = false;
    // Clears the refused offers, so that the single entry expected below can only come from the
    // delivery after the bad read.
    listener.seen.clear();

    peer.data = row.nullData ? nullptr : peer.storage.data();
    peer.offset = row.offset;
    // The largest row value, 0x7FFFFFFF, would overflow a 32-bit int if a buffer size were added
    // to it, so it has to be refused before any growth is worked out.
    peer.pending = row.pending;
    t->handleRead();
    // The real block is put back before the next row feeds its packet through the same peer.
    peer.data = peer.storage.data();
    EXPECT_EQ(t->receiveBuffer().pending, 0);
    if (row.closes) {
      EXPECT_FALSE(t->isConnected());
      EXPECT_EQ(t->getStatus()->code, 1);
      EXPECT_STREQ(t->getStatus()->message, kInvalidPacket);
      EXPECT_TRUE(listener.seen.empty());
      t->deliverPackets();  // the deferred message survives the close
    } else {
      EXPECT_TRUE(t->isConnected());
      EXPECT_EQ(t->getStatus()->code, 0);
      // The negative count must not have been used to resize the buffer either.
      EXPECT_EQ(t->receiveBuffer().capacity, STPTransport::kDefaultBufferSize);
    }
    ASSERT_EQ(listener.seen.size(), 1u) << "delivery ran";
    EXPECT_EQ(listener.seen[0].body, "deferred");
    EXPECT_EQ(t->deferredCount(), 0);
  }
}

// Hosts keep offset, pending and data exact but need not maintain their
// capacity counter; a stale one must not cost them the link.
TEST_F(FedTransportTest, APeerWhoseCapacityCounterIsZeroIsStillReadFrom) {
  // The packet is 44 + 10 + 2 = 56 bytes, so offset and count reach 64 + 56 = 120. Checked against
  // a capacity of 0, that would refuse a valid packet.
  peer.capacity = 0;
  peer.offset = 64;  // a valid packet further into the peer's buffer
  feed(packet(withId(1), "still read"));
  EXPECT_TRUE(t->isConnected());
  EXPECT_EQ(t->getStatus()->code, 0);
  EXPECT_EQ(peer.pending, 0);
  ASSERT_EQ(listener.seen.size(), 1u);
  EXPECT_EQ(listener.seen[0].body, "still read");
}

TEST_F(TransportTest, TheRegistryNamesTransportsByIdUntilTheyAreGone) {
  STPTransport* first = new STPTransport;
  STPTransport* second = new STPTransport;
  EXPECT_GT(second->getId(), first->getId());
  EXPECT_EQ(STPTransport::findById(first->getId()), first);
  EXPECT_EQ(STPTransport::findById(first->getId()), first);  // from the cache
  EXPECT_EQ(STPTransport::findById(second->getId()), second);
  // Kept as a number, because the object cannot be asked for its id once it is gone.
  const int32_t gone = first->getId();
  first->incRef();
  EXPECT_EQ(first->getRefCount(), 2);
  // This release only undoes the extra reference. The next one is the last and removes the
  // transport from the registry, and from the lookup cache as well.
  first->decRef();
  first->decRef();
  EXPECT_EQ(STPTransport::findById(gone), nullptr);
  STPTransport::readCallback(gone);  // names no transport: nothing happens
  EXPECT_EQ(STPTransport::findById(0), nullptr);

  STPTransport* made = nullptr;
  // A missing out pointer makes the whole call fail, and the other pointer is left untouched, so
  // the caller has nothing to release.
  EXPECT_FALSE(STPTransport::makeInProcessPair(nullptr, &made));
  EXPECT_EQ(made, nullptr);
  EXPECT_FALSE(STPTransport::linkInProcessPair(second, nullptr));
  second->decRef();
}

TEST_F(FedTransportTest, TheSocketListenerHoldsAReferenceAndServesItsTransport) {
  {
    // The block bounds the listener's life, so that its reference can be seen to come and go.
    STPSocketListener socketListener(t);
    EXPECT_EQ(t->getRefCount(), 2);
    EXPECT_EQ(socketListener.getTransport(), t);
    EXPECT_FALSE(socketListener.isSocket()) << "an in-process link has no socket";
    EXPECT_FALSE(socketListener.isClosed());
    EXPECT_FALSE(socketListener.wantsRead());
    peer.put(packet(withId(6), "via loop"));
    // The answer follows from the peer's counters at the moment of the call, so no notification is
    // needed after the bytes are put there.
    EXPECT_TRUE(socketListener.wantsRead());
    // Stands for the loop's call. It leads to the same read and delivery as handleRead on the
    // transport itself.
    socketListener.onReadable();
    ASSERT_EQ(listener.seen.size(), 1u);
    EXPECT_EQ(listener.seen[0].messageId, 6);
    EXPECT_FALSE(socketListener.wantsWrite());
  }
  // The listener gave its reference back when the block ended, which leaves the fixture's own for
  // TearDown.
  EXPECT_EQ(t->getRefCount(), 1);
}

}  // namespace
