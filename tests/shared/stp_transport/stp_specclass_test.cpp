// The protocol endpoint: construction and attachment, lookups, reference
// counts, the send checks of generated senders, delivery with its reply,
// nested requests, the delivery gate's refusals and lifetimes.
#include "shared/stp_transport/stp_specclass.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "shared/stp_transport/stp_ascii.h"
#include "shared/stp_transport/stp_retryhandler.h"
#include "support/fake_log_host.h"
#include "support/message_capture.h"
#include "support/stp_specclass_test_util.h"

using ep_test::LinkedPair;
using ep_test::RecordingLog;
using ep_test::TestEndpoint;

namespace {

// The service side (route numbers 2 and 1 by default) and the client side.
const STPMessageSpec kServiceHandled[] = {
    {"alpha", "a:%num% | r:%num% ", 0, 0x1},
    {"beta", "", 1, 0x1},
    {"defer_me", "", 2, 0x2 | 0x4},
    {"gamma", "", 3, 0x2},
    {"raise", "", 4, 0x1 | 0x80},
};
// The rows match kClientHandled in name, order and id, so what the service sends has a handler on
// the client side. ask_host has flag 0x1 and is sent as a request with a reply; note_host has 0x2.
const STPMessageSpec kServiceSends[] = {
    {"ask_host", "", 0, 0x1},
    {"note_host", "", 1, 0x2},
};
const STPMessageSpec kClientHandled[] = {
    {"ask_host", "", 0, 0x1},
    {"note_host", "", 1, 0x2},
};
// The ids here are the client's own positions and differ from the service's after defer_me: gamma
// is 4 here but 3 in kServiceHandled, raise is 5 against 4, and delta has no row there at all.
// Only negotiation can bring them together, so a test that skips it should keep to alpha, beta and
// defer_me, whose ids agree in both tables.
const STPMessageSpec kClientSends[] = {
    {"alpha", "", 0, 0x1}, {"beta", "", 1, 0x1},  {"defer_me", "", 2, 0x2},
    {"delta", "", 3, 0x1}, {"gamma", "", 4, 0x2}, {"raise", "", 5, 0x1},
};
// The values index kClientSends, so a row added or moved in the table needs the same change here.
// The same holds for ServiceSend and kServiceSends.
enum ClientSend { kAlpha, kBeta, kDeferMe, kDelta, kGamma, kRaise };
enum ServiceSend { kAskHost, kNoteHost };

// The counts are written out by hand and must follow the table lengths; a sixth handled row would
// stay unseen while handledCount is 5. The route numbers are left at the defaults of Tables, which
// give local 2 and remote 1.
TestEndpoint::Tables serviceTables() {
  TestEndpoint::Tables t;
  t.handled = kServiceHandled;
  t.handledCount = 5;
  t.sends = kServiceSends;
  t.sendCount = 2;
  return t;
}

// The route numbers are the service's swapped round, so each side's local number is the other's
// remote one. They apply when attachTransport() is given 0, 0.
TestEndpoint::Tables clientTables() {
  TestEndpoint::Tables t;
  t.role = "client";
  t.handled = kClientHandled;
  t.handledCount = 2;
  t.sends = kClientSends;
  t.sendCount = 6;
  t.defaultLocal = 1;
  t.defaultRemote = 2;
  return t;
}

// The cast to 64 bits makes PRIx64 right whatever the pointer size. The longest result is "0x", 16
// digits and the terminator, 19 bytes of the 40.
std::string hexAddress(const void* p) {
  char text[40];
  std::snprintf(text, sizeof text, "0x%" PRIx64,
                static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)));
  return text;
}

// A service endpoint and a client endpoint over a linked pair, negotiated.
class EndpointPair : public ::testing::Test {
 protected:
  // Both ends run on one thread, so the order matters: the client's negotiation must be on the
  // link before service->negotiate() looks for it, and the client takes the answer last. A fatal
  // failure here skips the test body but not TearDown.
  void SetUp() override {
    service = new TestEndpoint(serviceTables());
    client = new TestEndpoint(clientTables());
    service->attachTransport(pair.a, 0, 0);
    client->attachTransport(pair.b, 0, 0);
    STPTransportStatus st;
    client->sendNegotiate(true, nullptr, &st);
    ASSERT_EQ(st.code, 0) << st.message;
    service->negotiate(nullptr, &st);
    ASSERT_EQ(st.code, 0) << st.message;
    client->awaitTags(nullptr, &st);
    ASSERT_EQ(st.code, 0) << st.message;
    ASSERT_TRUE(service->isNegotiated());
    ASSERT_TRUE(client->isNegotiated());
  }
  // The endpoints are released before the member pair is destroyed, so the pair still holds its
  // own transport references while they let go of theirs.
  void TearDown() override {
    if (service != nullptr) service->release();
    if (client != nullptr) client->release();
  }

  LinkedPair pair;
  TestEndpoint* service = nullptr;
  TestEndpoint* client = nullptr;
};

}  // namespace

// ---------------------------------------------------------------------------
// Construction and attachment

TEST(STPSpecClassTest, NewEndpointIsUpUnattachedAndNamedByAddress) {
  auto* ep = new TestEndpoint(serviceTables());
  // The name of an unattached endpoint contains the object's own address, so the expected text has
  // to be built from ep at run time.
  EXPECT_EQ(std::string(ep->getConnectionName()), "Uninitialized STPSpecClass: " + hexAddress(ep));
  // Both directions start enabled: a new endpoint can send once negotiated.
  EXPECT_FALSE(ep->isSendDown());
  EXPECT_FALSE(ep->isReceiveDown());
  EXPECT_FALSE(ep->isConnectionDown());
  EXPECT_FALSE(ep->isNegotiated());
  EXPECT_EQ(ep->getRefCount(), 1);
  EXPECT_EQ(ep->getTransport(), nullptr);
  EXPECT_EQ(ep->getHandlerDepth(), 0u);
  EXPECT_EQ(ep->getDelayedCount(), 0);
  // The retry handler exists from construction on, with a null transport. The cast also checks its
  // kind, since the getter returns the base type.
  auto* rt = dynamic_cast<STPRetryHandler*>(ep->getRetryHandler());
  ASSERT_NE(rt, nullptr);
  EXPECT_EQ(rt->getTransport(), nullptr);
  EXPECT_EQ(ep->getSendLog(), ep->defaultLogObject());
  EXPECT_EQ(ep->getRecvLog(), ep->defaultLogObject());
  // Handled messages get the prefix msg_ and sent ones send_, each indexed by its own table. The
  // route numbers show as question marks until a transport is attached.
  EXPECT_STREQ(ep->msgScopeName(0), "Test[?,?]::msg_alpha");
  EXPECT_STREQ(ep->sendScopeName(1), "Test[?,?]::send_note_host");
  ep->release();
}

TEST(STPSpecClassTest, AttachNamesConnectionAndScopesAndMovesTransportReferences) {
  LinkedPair pair;
  auto* ep = new TestEndpoint(serviceTables());
  // Zero for a route number means the table's default, here 2 and 1; the last argument is the log
  // id. Nonzero numbers, as in the second attachment below, are taken as given.
  ep->attachTransport(pair.a, 0, 0, 7);
  EXPECT_EQ(ep->getLocalRN(), 2);
  EXPECT_EQ(ep->getRemoteRN(), 1);
  EXPECT_EQ(ep->getLogId(), 7);
  EXPECT_STREQ(ep->getConnectionName(), "STP__Test [2,1]");
  EXPECT_STREQ(ep->msgScopeName(4), "Test[2,1]::msg_raise");
  EXPECT_STREQ(ep->sendScopeName(0), "Test[2,1]::send_ask_host");
  // One reference belongs to the pair and one to the endpoint.
  EXPECT_EQ(pair.a->getRefCount(), 2);
  auto* rt = dynamic_cast<STPRetryHandler*>(ep->getRetryHandler());
  ASSERT_NE(rt, nullptr);
  EXPECT_EQ(rt->getTransport(), pair.a);

  // A second transport: the first loses its listener and its reference.
  ep->attachTransport(pair.b, 5, 6);
  EXPECT_EQ(pair.a->getRefCount(), 1);
  EXPECT_EQ(pair.b->getRefCount(), 2);
  EXPECT_STREQ(ep->getConnectionName(), "STP__Test [5,6]");
  EXPECT_STREQ(ep->msgScopeName(0), "Test[5,6]::msg_alpha");
  // The packet goes in at pair.b and comes out at pair.a, the transport the endpoint has left. If
  // the endpoint still listened there it would take the sync itself, and the unsolicited count
  // would stay 0. The message remains the caller's to delete once it is queued.
  STPMessage* stray =
      STPTransport::newRequest(2, 1, STP_TYPE_CONTROL, CTL_MID_SYNC, STP_FLAG_ONE_WAY);
  pair.b->enqueueMessage(stray);
  delete stray;
  pair.a->handleRead();
  EXPECT_EQ(pair.a->unsolicitedCount(), 1);  // nobody listens on the first any more
  EXPECT_FALSE(ep->isSyncPending());

  // A custom retry handler survives later attachments.
  auto* custom = new STPRetryHandler();
  ep->setRetryHandler(custom);
  ep->attachTransport(pair.a, 0, 0);
  EXPECT_EQ(ep->getRetryHandler(), custom);
  ep->release();
  // Both counts are back to the pair's own reference: pair.b was given up when pair.a was attached
  // again, pair.a by the release.
  EXPECT_EQ(pair.a->getRefCount(), 1);
  EXPECT_EQ(pair.b->getRefCount(), 1);
}

TEST(STPSpecClassTest, NullGroupNamesConnectionUnknownGroup) {
  TestEndpoint::Tables t = serviceTables();
  // With no group name a fixed text takes its place, both in the connection name and in the scope
  // names.
  t.group = nullptr;
  LinkedPair pair;
  auto* ep = new TestEndpoint(t);
  ep->attachTransport(pair.a, 3, 4);
  EXPECT_STREQ(ep->getConnectionName(), "STP__UnknownGroupName [3,4]");
  EXPECT_STREQ(ep->msgScopeName(1), "UnknownGroupName[3,4]::msg_beta");
  ep->release();
}

TEST(STPSpecClassTest, TableLookups) {
  auto* ep = new TestEndpoint(serviceTables());
  struct Case {
    const char* text;
    int32_t length;
    int32_t id;
  };
  // The length decides how much of the text counts, and the match must be whole: "defer_me extra"
  // cut to 8 characters is found as 2, while "alph" is only a prefix of alpha and "alphax" is
  // longer than it, so both give -1. A zero or negative length finds nothing, even if the text
  // itself is a known name.
  const Case cases[] = {
      {"alpha", 5, 0},  {"defer_me extra", 8, 2}, {"alph", 4, -1}, {"alphax", 6, -1},
      {"alpha", 0, -1}, {"alpha", -3, -1},        {"raise", 5, 4}, {"zeta", 4, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + "/" + std::to_string(c.length));
    EXPECT_EQ(ep->findMessageId(c.text, c.length), c.id);
  }
  EXPECT_EQ(ep->findHandledId("gamma"), 3);
  EXPECT_EQ(ep->findHandledId(""), -1);
  EXPECT_EQ(ep->findHandledId(nullptr), -1);
  EXPECT_STREQ(ep->handledMessageName(1), "beta");
  // 5 is the first index past the table. Out of range on either side gives an empty string and not
  // null, so callers can print the result unchecked.
  EXPECT_STREQ(ep->handledMessageName(5), "");
  EXPECT_STREQ(ep->handledMessageName(-1), "");
  ASSERT_NE(ep->findOutgoing("note_host"), nullptr);
  EXPECT_EQ(ep->findOutgoing("note_host")->id, 1);
  // ask_host is row 0, so the entry found has the same address as the table itself. The result
  // points into the endpoint's table and is no copy.
  EXPECT_EQ(ep->findOutgoingCounted("ask_hostXYZ", 8), ep->getSendMessages());
  EXPECT_EQ(ep->findOutgoingCounted("ask_host", 0), nullptr);
  EXPECT_EQ(ep->findOutgoing(""), nullptr);
  // alpha is a message the service handles, not one it sends; the two tables are searched
  // separately.
  EXPECT_EQ(ep->findOutgoing("alpha"), nullptr);
  ep->release();
}

// ---------------------------------------------------------------------------
// Reference counts and connection state

TEST(STPSpecClassTest, LastReleaseDestroysOnceAndCountsStandStillWhileDestroying) {
  bool destroyed = false;
  auto* ep = new TestEndpoint(serviceTables());
  ep->destroyed = &destroyed;
  // A start value that no count can have tells a callback that never ran from one that saw 0.
  int32_t countSeen = -5;
  // The callback runs during destruction. Its addRef() must leave the count at 0, because a count
  // raised to 1 would let the release() after it reach zero again and start a second destruction.
  ep->onDestroy = [&](TestEndpoint& self) {
    self.addRef();
    countSeen = self.getRefCount();
    self.release();  // must not delete a second time
  };
  ep->addRef();
  EXPECT_EQ(ep->getRefCount(), 2);
  ep->release();
  EXPECT_FALSE(destroyed);
  ep->release();
  EXPECT_TRUE(destroyed);
  EXPECT_EQ(countSeen, 0);
}

TEST(STPSpecClassTest, ConnectionDownNotifiesOnceAndEndsRetryCondition) {
  auto* ep = new TestEndpoint(serviceTables());
  // The condition takes a reference of its own, which raises the count from 1 to 2.
  auto* condition = new STP_RetryCondition(ep);
  EXPECT_EQ(ep->getRefCount(), 2);
  EXPECT_TRUE(condition->allowsRetry());

  // With only the sending direction down the connection does not count as down, so waiting for a
  // reply may go on. It takes connectionDown() to end the retries.
  ep->disableSend();
  EXPECT_TRUE(ep->isSendDown());
  EXPECT_FALSE(ep->isConnectionDown());
  EXPECT_TRUE(condition->allowsRetry());
  ep->connectionDown();
  EXPECT_TRUE(ep->isConnectionDown());
  EXPECT_FALSE(condition->allowsRetry());
  // disableSend() and connectionDown() together have reported one change, and a repeated
  // connectionDown() adds none.
  EXPECT_EQ(ep->stateChanges, 1);
  ep->connectionDown();
  EXPECT_EQ(ep->stateChanges, 1);

  ep->release();  // the condition's reference keeps it alive
  EXPECT_EQ(ep->getRefCount(), 1);
  delete condition;  // and its destruction lets it go
}

// ---------------------------------------------------------------------------
// Send checks

TEST(STPSpecClassSendTest, ChecksDecideInOrderAndLogFailures) {
  struct Case {
    const char* name;
    bool attach;
    bool negotiated;
    bool sendDown;
    bool receiveDown;
    bool closeTransport;
    int32_t entry;  // kAlpha wants a reply, kGamma is one-way
    int32_t entryId;
    // This matters when entryId is -1, the mark of a message the peer did not list: with 0 the
    // send ends with status 8, with 1 it goes through.
    uint32_t peerFlags;
    int32_t code;
    const char* text;
  };
  // Several rows carry more than one obstacle, so that the code shows which check comes first.
  // "send down" also has a closed transport and id -1, yet gives 1 and not 5 or 8; "physical down"
  // also has id -1, yet gives 5. "not negotiated" wins over a disabled send in the same way.
  const Case cases[] = {
      {"no transport", false, true, false, false, false, kAlpha, 0, 0, 3,
       "Attempted send on NULL transport."},
      {"not negotiated", true, false, true, false, false, kAlpha, 0, 0, 3,
       "Attempted send before negotiation is complete."},
      {"send down", true, true, true, false, true, kAlpha, -1, 0, 1,
       "[send]: virtual connection is down"},
      {"reply wanted, receive down", true, true, false, true, false, kAlpha, 0, 0, 1,
       "[send]: virtual connection is down"},
      {"one-way, receive down", true, true, false, true, false, kGamma, 4, 0, 0, ""},
      {"physical down", true, true, false, false, true, kAlpha, -1, 0, 5,
       "[send]: physical connection is down"},
      {"peer lacks it", true, true, false, false, false, kAlpha, -1, 0, 8,
       "[send]: sending a message the other side does not support"},
      {"peer takes unlisted", true, true, false, false, false, kAlpha, -1, 1, 0, ""},
      {"plain", true, true, false, false, false, kAlpha, 0, 0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LinkedPair pair;
    auto* ep = new TestEndpoint(clientTables());
    RecordingLog log;
    ep->setLog(&log);
    if (c.attach) ep->attachTransport(pair.b, 0, 0);
    ep->setNegotiated(c.negotiated);
    if (c.sendDown) ep->disableSend();
    if (c.receiveDown) ep->disableReceive();
    if (c.closeTransport) pair.b->close();
    ep->setPeerFlags(c.peerFlags);
    // The id is set by hand because no negotiation takes place here; setNegotiated() only sets the
    // state.
    ep->sendEntry(c.entry)->id = c.entryId;

    STPTransportStatus st;
    // It starts null so that the result can be read from it: a successful send fills in the
    // endpoint's own handler, a refused one leaves it alone.
    RetryHandler* rt = nullptr;
    const bool ok = ep->send(ep->sendEntry(c.entry), false, &rt, nullptr, &st);
    EXPECT_EQ(ok, c.code == 0);
    EXPECT_EQ(st.code, c.code);
    EXPECT_STREQ(st.message, c.text);
    const std::string name = ep->sendEntry(c.entry)->name;
    if (c.code != 0) {
      ASSERT_EQ(log.lines.size(), 1u);
      EXPECT_EQ(log.lines[0], "SEND FAILED: " + name + " (" + c.text + ")\n");
      EXPECT_EQ(rt, nullptr);
    } else {
      // The line is begun for the caller to complete.
      EXPECT_TRUE(log.lines.empty());
      // A line reaches log.lines only when it is ended. Until then the text is found in the log's
      // buffer, where the caller would append the arguments.
      EXPECT_EQ(std::string(log.getText()), "SEND: " + name + ": ");
      EXPECT_EQ(rt, ep->getRetryHandler());
      log.logEnd(ep->logOriginator(), 1);
    }
    // The depth stays 0 even after a successful send, because false was passed for waiting. The
    // next test passes true and sees 1.
    EXPECT_EQ(ep->getHandlerDepth(), 0u);
    ep->release();
  }
}

TEST(STPSpecClassSendTest, WaitingSendInstallsConditionAndSendDoneUndoesIt) {
  LinkedPair pair;
  auto* ep = new TestEndpoint(clientTables());
  RecordingLog log;
  ep->setLog(&log);
  ep->attachTransport(pair.b, 0, 0);
  ep->setNegotiated(true);

  // An empty wait() keeps the handler from ever pausing the test.
  struct Counting : RetryHandler {
    void wait() override {}
  };
  auto* own = new Counting;
  RetryHandler* rt = own;  // a caller's own handler is kept
  auto* condition = new STP_RetryCondition(ep);
  // Passing true makes this a send that waits for its reply, which raises the handler depth and
  // installs the condition on the handler in rt. Each such send needs a sendDone() with the same
  // handler and condition to undo both.
  ASSERT_TRUE(ep->send(ep->sendEntry(kAlpha), true, &rt, condition, nullptr));
  EXPECT_EQ(rt, own);
  EXPECT_EQ(ep->getHandlerDepth(), 1u);
  {
    MessageSinkCapture capture;
    EXPECT_FALSE(own->installRetryCondition(condition));  // already installed
    EXPECT_EQ(capture.messages().size(), 1u);
  }
  log.logEnd(ep->logOriginator(), 1);

  // The last argument is the transport's result: 0 means that nothing was sent and makes
  // sendDone() return false, while a positive value such as the 12 below is success. The depth and
  // the condition are undone even on failure.
  EXPECT_FALSE(ep->sendDone(ep->sendEntry(kAlpha), true, rt, condition, 0));
  EXPECT_EQ(ep->getHandlerDepth(), 0u);
  EXPECT_FALSE(own->uninstallRetryCondition(condition));  // sendDone took it off
  // The first line is the SEND line ended above, the second the failure written by sendDone().
  ASSERT_EQ(log.lines.size(), 2u);
  EXPECT_EQ(log.lines[1], "\tFAILED TO SEND: alpha, transport indicates error\n");

  // A message marked not to be logged writes nothing, whatever happens.
  STPMessageSpec quiet = {"quiet", "", 9, 0x100 | 0x2};
  // 0x100 in the flags is what silences the log. Handler, condition and status may all be null in
  // a send that does not wait.
  EXPECT_TRUE(ep->send(&quiet, false, nullptr, nullptr, nullptr));
  EXPECT_FALSE(ep->sendDone(&quiet, false, nullptr, nullptr, 0));
  EXPECT_TRUE(ep->sendDone(&quiet, false, nullptr, nullptr, 12));
  EXPECT_EQ(log.lines.size(), 2u);
  EXPECT_EQ(log.getLength(), 0u);

  // The condition goes first because it holds a reference to ep; the release() below is then the
  // last one and destroys the endpoint.
  delete condition;
  delete own;
  ep->release();
}

// ---------------------------------------------------------------------------
// Delivery

TEST_F(EndpointPair, RequestGetsExactlyOneReplyBuiltByTheEndpoint) {
  RecordingLog serviceLog;
  service->setLog(&serviceLog);
  int32_t handlerRuns = 0;
  service->onAscii = [&](STPMessage* msg, STPMessage* reply, int32_t id) {
    ++handlerRuns;
    EXPECT_EQ(id, 0);
    int32_t length = 0;
    asciiGetRaw(msg, &length);  // the name, as generated dispatchers take it
    EXPECT_EQ(length, 5);
    EXPECT_EQ(asciiGetNamedU32(msg, "a"), 5u);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->type(), STP_TYPE_REPLY);
    asciiPutNamedU32(reply, "r", 6);
  };
  // call() puts the message name in front of the arguments, so the service receives "alpha a:0x5
  // ". The handler reads 5 and writes 6, and the reply comes back as "r:0x6 ". All of it happens
  // on this thread, inside the client's wait.
  const TestEndpoint::CallResult result = client->call(kAlpha, "a:0x5 ");
  ASSERT_TRUE(result.sent) << result.status.message;
  EXPECT_EQ(result.status.code, 0) << result.status.message;
  ASSERT_TRUE(result.reply.has_value());
  EXPECT_EQ(*result.reply, "r:0x6 ");
  EXPECT_EQ(handlerRuns, 1);
  ASSERT_EQ(service->calls.size(), 1u);
  EXPECT_TRUE(service->calls[0].hadReply);
  EXPECT_EQ(service->calls[0].body, "alpha a:0x5 ");
  // Nothing else came back: no second reply queued, nothing unsolicited.
  EXPECT_EQ(pair.b->queuedReplyCount(), 0);
  EXPECT_EQ(pair.b->unsolicitedCount(), 0);
  EXPECT_EQ(pair.b->receiveBuffer().pending, 0);
  // Both depths are static and shared by all transports. One left above 0 would make later
  // deliveries look nested, and a message marked for deferral would then be refused.
  EXPECT_EQ(STPTransport::getMessageDepth(), 0);
  EXPECT_EQ(STPTransport::getTagStackDepth(), 0);
  EXPECT_EQ(service->getHandlerDepth(), 0u);
  EXPECT_EQ(client->getHandlerDepth(), 0u);
  EXPECT_EQ(service->getRefCount(), 1);
  EXPECT_EQ(client->getRefCount(), 1);

  // One-way: the handler gets no reply and nothing is sent back.
  service->onAscii = nullptr;
  const TestEndpoint::CallResult oneWay = client->call(kGamma, "g:0x1 ");
  ASSERT_TRUE(oneWay.sent);
  EXPECT_FALSE(oneWay.reply.has_value());
  ASSERT_EQ(service->calls.size(), 2u);
  // 3 is the service's own id for gamma. The client's table started with 4, so the id on the wire
  // is the one learned in negotiation.
  EXPECT_EQ(service->calls[1].id, 3);
  EXPECT_FALSE(service->calls[1].hadReply);
  EXPECT_EQ(pair.b->receiveBuffer().pending + pair.a->sendBuffer().pending, 0);
  EXPECT_EQ(STPTransport::getMessageDepth(), 0);
}

TEST_F(EndpointPair, ReplyIsNotSentWhileSendingIsDisabled) {
  service->disableSend();
  // Queuing a packet advances the transport's serial counter, so an unchanged value proves that no
  // reply went out, not merely that none arrived.
  const int32_t before = pair.a->getSerialCounter();
  STPMessage* msg =
      ep_test::receivedPacket(1, 2, 40, STP_TYPE_ASCII, 1, STP_FLAG_REPLY_WANTED, "beta ");
  // Calling deliver() directly bypasses the link. True means the endpoint is finished with the
  // message; the caller still has to delete it.
  EXPECT_TRUE(service->deliver(msg, STP_TYPE_ASCII, 1));
  delete msg;
  ASSERT_EQ(service->calls.size(), 1u);
  EXPECT_TRUE(service->calls[0].hadReply);        // built and handed to the handler
  EXPECT_EQ(pair.a->getSerialCounter(), before);  // but never queued
}

TEST_F(EndpointPair, UnresolvedIdIsTakenFromTheFirstWord) {
  struct Case {
    const char* body;
    int32_t type;
    int32_t expectedId;
  };
  // Each row is delivered with id -1 in its header. A first word found in the handled table gives
  // the id, for commands as for ASCII messages. An unknown word leaves it at -1, and the message
  // still reaches the handler, which has to cope with that id.
  const Case cases[] = {
      {"beta x:0x1 ", STP_TYPE_ASCII, 1},
      {"gamma ", STP_TYPE_ASCII, 3},
      {"nosuch x:0x1 ", STP_TYPE_ASCII, -1},
      {"beta __action:0x3 ", STP_TYPE_COMMAND, 1},
  };
  MessageSinkCapture capture;  // the command has no handler of its own
  int32_t serial = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    service->calls.clear();
    STPMessage* msg = ep_test::receivedPacket(1, 2, ++serial, c.type, -1, STP_FLAG_ONE_WAY, c.body);
    EXPECT_TRUE(service->deliver(msg, c.type, -1));
    // The id that was found is written back into the message, so later readers of the header see
    // it too.
    EXPECT_EQ(msg->messageId(), c.expectedId);
    ASSERT_EQ(service->calls.size(), 1u);
    EXPECT_EQ(service->calls[0].id, c.expectedId);
    EXPECT_EQ(service->calls[0].headerId, c.expectedId);
    EXPECT_EQ(service->calls[0].body, c.body);  // the first word is still there to read
    delete msg;
  }
}

TEST_F(EndpointPair, CommandReplyAlwaysCarriesRet) {
  MessageSinkCapture capture;
  // Without a handler of its own the endpoint warns and answers 0.
  STPMessage* msg = ep_test::receivedPacket(1, 2, 60, STP_TYPE_COMMAND, 1, STP_FLAG_REPLY_WANTED,
                                            "beta __action:0x7 ");
  EXPECT_TRUE(service->deliver(msg, STP_TYPE_COMMAND, 1));
  delete msg;
  EXPECT_EQ(service->lastAction, 7u);
  STPMessage* reply = pair.b->takeReply(60);  // the client's transport read it at once
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(ep_test::bodyText(reply), "__ret:0x0 ");
  delete reply;
  ASSERT_EQ(capture.messages().size(), 1u);
  EXPECT_EQ(capture.messages()[0].code, 4);
  EXPECT_EQ(capture.messages()[0].text, "unexpected stp command message");

  // Over the link, with a handler that answers.
  service->onCommand = [](STPMessage*, STPMessage*, int32_t, uint32_t action) {
    // The answer is a single byte: 0x29 gives 0x2a, but an action of 0xff would wrap round to 0.
    return static_cast<uint8_t>(action + 1);
  };
  const TestEndpoint::CallResult result =
      client->call(kBeta, "__action:0x29 ", true, STP_TYPE_COMMAND);
  ASSERT_TRUE(result.reply.has_value()) << result.status.message;
  EXPECT_EQ(*result.reply, "__ret:0x2a ");
}

TEST_F(EndpointPair, NestedRequestFromTheHandlerIsAnswered) {
  client->onAscii = [&](STPMessage*, STPMessage* reply, int32_t id) {
    EXPECT_EQ(id, 0);  // ask_host
    ASSERT_NE(reply, nullptr);
    asciiPutNamedU32(reply, "answer", 42);
  };
  std::string nestedReply;
  service->onAscii = [&](STPMessage*, STPMessage* reply, int32_t id) {
    EXPECT_EQ(id, 1);  // beta
    // The service asks the client while the client waits for this reply.
    const TestEndpoint::CallResult inner = service->call(kAskHost, "q:0x1 ");
    EXPECT_EQ(inner.status.code, 0) << inner.status.message;
    nestedReply = inner.reply.value_or("<none>");
    asciiPutNamedU32(reply, "outer", 1);
  };
  // Two requests are open at once on one thread. The client waits for beta; inside that wait the
  // service's handler sends ask_host and waits itself; the client answers 42, which is 0x2a, from
  // within its outer wait; only then does beta's reply go out. Each reply must reach its own wait,
  // or one would be left in a queue and show in the last check.
  const TestEndpoint::CallResult outer = client->call(kBeta, "");
  EXPECT_EQ(outer.status.code, 0) << outer.status.message;
  EXPECT_EQ(nestedReply, "answer:0x2a ");
  EXPECT_EQ(outer.reply.value_or("<none>"), "outer:0x1 ");
  ASSERT_EQ(client->calls.size(), 1u);
  EXPECT_EQ(client->calls[0].body, "ask_host q:0x1 ");
  EXPECT_EQ(STPTransport::getMessageDepth(), 0);
  EXPECT_EQ(STPTransport::getTagStackDepth(), 0);
  EXPECT_EQ(pair.a->queuedReplyCount() + pair.b->queuedReplyCount(), 0);
}

TEST_F(EndpointPair, GateFlagsAreMergedByTypeAndId) {
  struct Case {
    int32_t type;
    int32_t id;
    const char* body;
    // The flags deliver() adds to the message's own. For ASCII messages they come from the handled
    // table: defer_me carries 0x4 and gets the defer flag, beta does not, and id 77 lies outside
    // the table and adds nothing.
    int32_t addedFlags;
  };
  const Case cases[] = {
      {STP_TYPE_CONTROL, 1, "", STP_FLAG_DELIVER_NESTED},
      {STP_TYPE_CONTROL, 8, "", STP_FLAG_DELIVER_NESTED},
      {STP_TYPE_CONTROL, 9, "", STP_FLAG_DEFER_NESTED},
      {STP_TYPE_ASCII, 2, "defer_me ", STP_FLAG_DEFER_NESTED},
      {STP_TYPE_ASCII, 1, "beta ", 0},
      {STP_TYPE_ASCII, 77, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + "/" + std::to_string(c.id));
    STPMessage* msg = ep_test::receivedPacket(1, 2, 70, c.type, c.id, STP_FLAG_ONE_WAY, c.body);
    if (c.type == STP_TYPE_CONTROL && c.id == 1) {
      // A negotiation body that changes nothing the fixture set up.
      delete msg;
      // The list gives ask_host id 0 with flags 0x1 and note_host id 1 with 0x2, the values
      // already in the service's send table.
      msg = ep_test::receivedPacket(
          1, 2, 70, c.type, c.id, STP_FLAG_ONE_WAY,
          "name:client vstamp:\"1\" flags:0x0 tags:(0x0 )[  ] msgs:(0x2 )[ "
          "{ id:0x0 name:ask_host flags:0x1  } { id:0x1 name:note_host flags:0x2  }  ] ");
    }
    EXPECT_TRUE(service->deliver(msg, c.type, c.id));
    EXPECT_EQ(msg->flags(), STP_FLAG_ONE_WAY | c.addedFlags);
    delete msg;
  }
  // Unknown packet types are still taken, with a warning.
  MessageSinkCapture capture;
  STPMessage* odd = ep_test::receivedPacket(1, 2, 71, 16, 0, 0, "");
  // Returning true matters here: false would tell the transport to keep the packet and offer it
  // again.
  EXPECT_TRUE(service->deliver(odd, 16, 0));
  delete odd;
  ASSERT_EQ(capture.messages().size(), 1u);
  EXPECT_EQ(capture.messages()[0].text, "Unknown STP message type received");
}

TEST_F(EndpointPair, RefusedManyTimesIsOwedOnce) {
  FakeLogHost host;
  host.register_table();
  const int32_t refs = service->getRefCount();
  // The last argument appears in the log notes as the second number in the brackets: 0x00050006 is
  // 5 * 65536 + 6 = 327686. The first is the serial, 81.
  STPMessage* msg = ep_test::receivedPacket(1, 2, 81, STP_TYPE_ASCII, 2, STP_FLAG_ONE_WAY,
                                            "defer_me ", 0x00050006);
  {
    STPMessageDepthScope nested;  // another handler is running
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      // The first refusal marks the message as delayed, counts it and takes one reference on the
      // endpoint. Later refusals find the mark and only log, so the single delivery at the end
      // balances the count and the reference exactly.
      EXPECT_FALSE(service->deliver(msg, STP_TYPE_ASCII, 2));
      EXPECT_TRUE(msg->delayed());
      EXPECT_EQ(service->getDelayedCount(), 1);
      EXPECT_EQ(service->getRefCount(), refs + 1);
    }
  }
  EXPECT_TRUE(service->calls.empty());
  EXPECT_TRUE(service->deliver(msg, STP_TYPE_ASCII, 2));
  EXPECT_EQ(service->getDelayedCount(), 0);
  EXPECT_EQ(service->getRefCount(), refs);
  ASSERT_EQ(service->calls.size(), 1u);
  delete msg;

  std::vector<std::string> notes;
  for (const DecodedLogRecord& r : host.records_with_category("STP__Test [2,1]"))
    notes.push_back(r.text);
  // Three refusals, one delivery and one note that nothing more is owed.
  ASSERT_EQ(notes.size(), 5u);
  EXPECT_EQ(notes[0], "Note: Delaying delivery of defer_me (81,327686)");
  EXPECT_EQ(notes[2], notes[0]);
  EXPECT_EQ(notes[3], "Note: Delivered delayed message defer_me (81,327686)");
  EXPECT_EQ(notes[4], "Note: Finished delivering all delayed messages on connection");
}

TEST_F(EndpointPair, DeferredMessageIsDeliveredWhenTheNestedWorkEnds) {
  // Queued only: the service reads it while another handler runs.
  ASSERT_TRUE(client->call(kDeferMe, "d:0x1 ", false).sent);
  {
    STPMessageDepthScope nested;
    // The endpoint refuses the message, so the transport moves it to its deferred list. The second
    // read offers it again and is refused again without being counted twice.
    pair.a->handleRead();
    EXPECT_EQ(pair.a->deferredCount(), 1);
    EXPECT_EQ(service->getDelayedCount(), 1);
    pair.a->handleRead();
    EXPECT_EQ(service->getDelayedCount(), 1);
    EXPECT_TRUE(service->calls.empty());
  }
  // No new bytes have come in. This read offers the deferred message once more, and with the depth
  // back at 0 it is taken.
  pair.a->handleRead();
  EXPECT_EQ(pair.a->deferredCount(), 0);
  EXPECT_EQ(service->getDelayedCount(), 0);
  EXPECT_EQ(service->getRefCount(), 1);
  ASSERT_EQ(service->calls.size(), 1u);
  EXPECT_EQ(service->calls[0].body, "defer_me d:0x1 ");
}

TEST(STPSpecClassLifetimeTest, LastDelayedDeliveryDestroysAReleasedEndpointAndItsTransport) {
  FakeLogHost host;
  host.register_table();
  LinkedPair pair;
  bool serviceGone = false;
  auto* service = new TestEndpoint(serviceTables());
  auto* client = new TestEndpoint(clientTables());
  service->destroyed = &serviceGone;
  service->attachTransport(pair.a, 0, 0);
  client->attachTransport(pair.b, 0, 0);
  service->skipNegotiation(nullptr);
  client->skipNegotiation(nullptr);
  const int32_t idA = pair.idA;
  STPTransport* a = pair.a;
  a->incRef();  // the test drives a after the pair's reference is gone
  // From here on the transports live only by the endpoints' references and the extra one just
  // taken on a.
  pair.drop();

  ASSERT_TRUE(client->call(kDeferMe, "", false).sent);
  {
    STPMessageDepthScope nested;
    a->handleRead();
  }
  ASSERT_EQ(service->getDelayedCount(), 1);
  service->release();  // only the endpoint's own hold on its owed message is left
  EXPECT_FALSE(serviceGone);
  EXPECT_EQ(service->getRefCount(), 1);

  // After this call a must not be used any more; the transport is looked up by its id instead,
  // which gives null once it is gone.
  a->decRef();  // now only the endpoint holds the transport
  ASSERT_NE(STPTransport::findById(idA), nullptr);
  std::vector<std::string> notes;
  STPTransport* reader = STPTransport::findById(idA);
  // Delivering the owed message drops the endpoint's last reference, and the endpoint's
  // destruction drops the transport's last one, all inside this call. The transport has to survive
  // until its own handleRead() returns; afterwards reader and service both dangle.
  reader->handleRead();
  EXPECT_TRUE(serviceGone);
  EXPECT_EQ(STPTransport::findById(idA), nullptr);
  for (const DecodedLogRecord& r : host.records_with_category("STP__Test [2,1]"))
    notes.push_back(r.text);
  ASSERT_FALSE(notes.empty());
  EXPECT_EQ(notes.back(),
            "Note: Destroying STPSpecClass after delivering last delayed message on connection");
  client->release();
}

TEST(STPSpecClassLifetimeTest, EndpointReleasedInsideItsHandlerStillAnswers) {
  LinkedPair pair;
  bool serviceGone = false;
  auto* service = new TestEndpoint(serviceTables());
  auto* client = new TestEndpoint(clientTables());
  service->destroyed = &serviceGone;
  service->attachTransport(pair.a, 0, 0);
  client->attachTransport(pair.b, 0, 0);
  service->skipNegotiation(nullptr);
  client->skipNegotiation(nullptr);
  service->onAscii = [&](STPMessage*, STPMessage* reply, int32_t) {
    // The delivery holds a reference of its own, so the count does not reach zero here. The
    // endpoint goes only after its reply has been sent, which is why the client still receives
    // "still:0x1 ".
    service->release();  // the owner lets go while the handler runs
    EXPECT_FALSE(serviceGone);
    asciiPutNamedU32(reply, "still", 1);
  };
  const TestEndpoint::CallResult result = client->call(kAlpha, "");
  EXPECT_EQ(result.reply.value_or("<none>"), "still:0x1 ");
  EXPECT_TRUE(serviceGone);
  // Only the pair's reference is left, so the destroyed endpoint gave back its own.
  EXPECT_EQ(pair.a->getRefCount(), 1);
  client->release();
  EXPECT_EQ(pair.b->getRefCount(), 1);
}

TEST(STPSpecClassLifetimeTest, ReferencesBringDownEndpointsAndTransports) {
  // The flags are written when the endpoints are destroyed, after the block below has ended, so
  // they have to be declared outside it.
  bool serviceGone = false;
  bool clientGone = false;
  int32_t idA = 0;
  int32_t idB = 0;
  TestEndpoint* service = nullptr;
  TestEndpoint* client = nullptr;
  {
    LinkedPair pair;
    // The ids are saved because the pair, and its pointers with it, are gone when the transports
    // are looked up again.
    idA = pair.idA;
    idB = pair.idB;
    service = new TestEndpoint(serviceTables());
    client = new TestEndpoint(clientTables());
    service->destroyed = &serviceGone;
    client->destroyed = &clientGone;
    service->attachTransport(pair.a, 0, 0);
    client->attachTransport(pair.b, 0, 0);
    client->sendNegotiate(true, nullptr, nullptr);
    service->negotiate();
    ASSERT_TRUE(service->isNegotiated());
    ASSERT_TRUE(client->isNegotiated());
    service->onAscii = [](STPMessage*, STPMessage* reply, int32_t) {
      asciiPutNamedU32(reply, "ok", 1);
    };
    ASSERT_TRUE(client->call(kAlpha, "").reply.has_value());
  }
  // The pair's references are gone; each endpoint holds its transport.
  ASSERT_NE(STPTransport::findById(idA), nullptr);
  ASSERT_NE(STPTransport::findById(idB), nullptr);
  EXPECT_EQ(STPTransport::findById(idA)->getRefCount(), 1);
  // This endpoint holds the last reference to its transport, so both disappear together. The
  // client is then released with its peer already gone and must still take down its own transport.
  service->release();
  EXPECT_TRUE(serviceGone);
  EXPECT_EQ(STPTransport::findById(idA), nullptr);
  client->release();
  EXPECT_TRUE(clientGone);
  EXPECT_EQ(STPTransport::findById(idB), nullptr);
}
