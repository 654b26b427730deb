// STPTransport over real loopback sockets: connecting, listening and
// accepting, the state checks, exchanges, peer close and reset, writes to a
// closed peer, chunked writes and buffer cut-back, forwarding back-pressure.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "shared/stp_transport/stp_socket_os.h"
#include "shared/stp_transport/stp_transport.h"
#include "stp_transport_test_os.h"
#include "support/message_capture.h"
#include "support/stp_transport_test_util.h"

namespace {

using stp_test::makeSocketPair;
using stp_test::ProbeHandler;
using stp_test::pumpUntil;
using stp_test::RecordingListener;
using stp_test::textMessage;

// Capacity in bytes, 4 MiB plus 128 (4194304 + 128 = 4194432), that both buffers must have again
// once a larger packet has passed through.
constexpr int32_t kCutBack = 0x400080;

// Each test owns one reference to each end. A test that releases an end early has to set its
// pointer to nullptr, because TearDown releases whatever is left.
class SocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    makeSocketPair(&client, &server);
    ASSERT_NE(client, nullptr);
  }
  void TearDown() override {
    if (client != nullptr) client->decRef();
    if (server != nullptr) server->decRef();
    // Both counts are process-wide, so a value left over here would change how later tests send
    // and deliver.
    EXPECT_EQ(STPTransport::getMessageDepth(), 0);
    EXPECT_EQ(STPTransport::getTagStackDepth(), 0);
  }
  STPTransport* client = nullptr;
  STPTransport* server = nullptr;
};

TEST(StpSocketTest, ConnectingToAClosedPortIsRefusedAndLeavesTheTransportDown) {
  STPTransport* t = new STPTransport;
  STPTransportStatus st;
  int32_t port = 0;
  const stp_socket listenSocket = STPTransport::getEphemeralListenSocket(&port, &st);
  ASSERT_EQ(st.code, 0) << st.message;
  ASSERT_GT(port, 0);
  // Binding and then closing gives a port number on which nothing listens any more, so the connect
  // has a target that refuses.
  STPTransport::closeSocket(listenSocket, &st);
  t->connect("127.0.0.1", port, &st);
  EXPECT_EQ(st.code, 1);
  EXPECT_STREQ(st.message, "[ConnectToServer]: connection refused");
  EXPECT_TRUE(t->isDown());
  EXPECT_EQ(t->getSocket(), STP_NO_SOCKET);

  // A null host name is reported as unresolvable. The status object still holds the refusal from
  // before, so the check also shows that the text is replaced.
  t->connect(nullptr, port, &st);
  EXPECT_STREQ(st.message, "[connectToServer]: Unable to resolve host");
  t->decRef();
}

TEST(StpSocketTest, ListenSocketsBindTheLoopbackAddressUnlessAskedForAny) {
  STPTransport* t = new STPTransport;  // keeps the socket library started
  STPTransportStatus st;
  char text[64] = {};
  // Port 0 lets the system choose a free port, so the two sockets of this test cannot collide.
  const stp_socket local = STPTransport::getListenSocket(0, &st);
  ASSERT_EQ(st.code, 0) << st.message;
  ASSERT_TRUE(stp_os_local_address(local, text, sizeof text));
  EXPECT_STREQ(text, "127.0.0.1");
  const stp_socket any = STPTransport::getListenSocket(0, &st, false);
  ASSERT_EQ(st.code, 0) << st.message;
  ASSERT_TRUE(stp_os_local_address(any, text, sizeof text));
  EXPECT_STREQ(text, "0.0.0.0");
  STPTransport::closeSocket(local, &st);
  STPTransport::closeSocket(any, &st);
  t->decRef();
}

TEST(StpSocketTest, OperationsThatDoNotFitTheStateAreRefusedWithTheirTexts) {
  STPTransport* listening = new STPTransport;
  STPTransportStatus st;
  int32_t port = 0;
  const stp_socket listenSocket = STPTransport::getEphemeralListenSocket(&port, &st);
  ASSERT_EQ(st.code, 0) << st.message;
  listening->startListenOnFD(listenSocket, &st);
  ASSERT_TRUE(listening->isListening());

  STPTransport* client = nullptr;
  STPTransport* server = nullptr;
  makeSocketPair(&client, &server);
  ASSERT_NE(client, nullptr);
  STPTransport* down = new STPTransport;

  // One refused call: the expected text, the transport it is made on and the call itself. The
  // transports are shared between rows, so a call that changed one would spoil the rows after it.
  struct Row {
    const char* expected;
    STPTransport* transport;
    std::function<void(STPTransport*, STPTransportStatus*)> op;
  };
  const Row rows[] = {
      {"[connect]: Already listening as server", listening,
       [&](STPTransport* t, STPTransportStatus* s) { t->connect("127.0.0.1", port, s); }},
      {"[listen]: Already listening as server", listening,
       [](STPTransport* t, STPTransportStatus* s) { t->listen(0, nullptr, s); }},
      {"[startListenOnFD]: Already listening as server", listening,
       [](STPTransport* t, STPTransportStatus* s) { t->startListenOnFD(STP_NO_SOCKET, s); }},
      {"[bindFD]: Already listening", listening,
       [](STPTransport* t, STPTransportStatus* s) { t->bindFD(STP_NO_SOCKET, s); }},
      {"[connect]: Already connected", client,
       [&](STPTransport* t, STPTransportStatus* s) { t->connect("127.0.0.1", port, s); }},
      {"[listen]: Already connected", client,
       [](STPTransport* t, STPTransportStatus* s) { t->listen(0, nullptr, s); }},
      {"[startListenOnFD]: Already connected", client,
       [](STPTransport* t, STPTransportStatus* s) { t->startListenOnFD(STP_NO_SOCKET, s); }},
      {"[bindFD]: Already bound", client,
       [](STPTransport* t, STPTransportStatus* s) { t->bindFD(STP_NO_SOCKET, s); }},
      {"[tryAccept]: Already connected", client,
       [](STPTransport* t, STPTransportStatus* s) { EXPECT_FALSE(t->tryAccept(true, s)); }},
      {"[tryAccept]: Not listening as server", down,
       [](STPTransport* t, STPTransportStatus* s) { EXPECT_FALSE(t->tryAccept(true, s)); }},
  };
  // The rows that pass STP_NO_SOCKET still expect the text about the state, so the state has to be
  // checked before the socket argument is used.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.expected);
    const bool wasListening = row.transport->isListening();
    const bool wasConnected = row.transport->isConnected();
    row.op(row.transport, &st);
    EXPECT_EQ(st.code, 3);
    EXPECT_STREQ(st.message, row.expected);
    // A refusal must leave the transport as it was, which is compared with the state read just
    // before the call.
    EXPECT_EQ(row.transport->isListening(), wasListening);
    EXPECT_EQ(row.transport->isConnected(), wasConnected);
  }

  // Without a waiting client nothing is accepted and the transport listens on.
  EXPECT_FALSE(listening->tryAccept(false, &st));
  EXPECT_TRUE(listening->isListening());
  // A wait for a client that its handler gives up.
  STPTransport* waiting = new STPTransport;
  ProbeHandler givesUp;
  // This second transport waits on the same listen socket. No client ever comes, so the handler's
  // one wait is all that happens before code 7.
  waiting->listenOnFD(listenSocket, false, &givesUp, &st);
  EXPECT_EQ(st.code, 7);
  EXPECT_STREQ(st.message, "[listenOnFD]: timed out waiting for client");
  EXPECT_EQ(givesUp.waits, 1);

  waiting->decRef();
  listening->decRef();  // close leaves a listen socket to its creator
  STPTransport::closeSocket(listenSocket, &st);
  down->decRef();
  client->decRef();
  server->decRef();
}

TEST(StpSocketTest, ServiceStepsOnADownTransportFailAtOnce) {
  STPTransport* t = new STPTransport;
  STPTransportStatus st;
  // With neither a link nor a listen socket there is nothing to wait for, so the result is code 1
  // and not a timeout.
  t->serviceOnce(10000, &st);
  EXPECT_EQ(st.code, 1);
  EXPECT_STREQ(st.message, "[serviceOnce]: not bound and not listening.");
  SplayPtrSet set;
  set.insert(t);
  STPTransport::serviceFirst(10000, &set, &st);
  EXPECT_EQ(st.code, 1);
  EXPECT_STREQ(st.message, "[serviceFirst]: not bound and not listening.");
  // Emptied first, so that the set no longer names the transport when its last reference goes.
  set.clear();
  t->decRef();
}

TEST(StpSocketTest, AFailedAcceptReportsAndLeavesTheTransportDown) {
  STPTransport* t = new STPTransport;
  const stp_socket plain = stp_os_new_stream_socket();  // never listens
  ASSERT_NE(plain, STP_NO_SOCKET);
  STPTransportStatus st;
  t->startListenOnFD(plain, &st);
  t->handleRead(&st);  // a readable listen socket only marks the accept
  EXPECT_TRUE(t->isListening());
  // The system refuses to accept on a socket that never listened. Unlike the case of no waiting
  // client, which leaves a transport listening, this failure takes it down.
  EXPECT_FALSE(t->tryAccept(true, &st));
  EXPECT_EQ(st.code, 1);
  EXPECT_STREQ(st.message, "[acceptClient]: Could not accept");
  EXPECT_TRUE(t->isDown());
  t->decRef();
}

TEST_F(SocketTest, MessagesTravelBothWaysAndAPeerCloseEndsTheReadWithCode5) {
  EXPECT_STREQ(client->getPeerAddress(false), "127.0.0.1");
  EXPECT_STREQ(client->getLocalAddress(false), "127.0.0.1");
  EXPECT_NE(server->getPeerHostAddress(false), nullptr);

  RecordingListener atServer;
  server->addListener(1, 2, &atServer, STP_TYPE_ASCII);
  RecordingListener atClient;
  client->addListener(2, 1, &atClient, STP_TYPE_ASCII);

  // Sent one-way, so no reply wait is opened and the depth is still 0 when TearDown looks.
  STPMessage* ping = textMessage(1, 2, STP_TYPE_ASCII, 1, 0, STP_FLAG_ONE_WAY, "ping");
  STPTransportStatus st;
  EXPECT_NE(client->sendMessage(ping, nullptr, &st), 0);
  delete ping;
  EXPECT_EQ(st.code, 0) << st.message;
  ASSERT_TRUE(pumpUntil([&] { return !atServer.seen.empty(); }, {client, server}));
  // A sent body ends in a zero word, so what the listener recorded is longer than the text and
  // only the first four bytes are compared.
  EXPECT_EQ(atServer.seen[0].body.substr(0, 4), "ping");

  STPMessage* pong = textMessage(2, 1, STP_TYPE_ASCII, 2, 0, 0, "pong");
  EXPECT_NE(server->enqueueAndFlush(pong, 2, &st), 0);
  delete pong;
  ASSERT_TRUE(pumpUntil([&] { return !atClient.seen.empty(); }, {client, server}));
  EXPECT_EQ(atClient.seen[0].body.substr(0, 4), "pong");

  // This was the last reference, so the client's socket closes. The pointer is cleared so that
  // TearDown does not release it a second time.
  client->decRef();
  client = nullptr;
  server->serviceOnce(10000, &st);
  EXPECT_EQ(st.code, 5);
  EXPECT_STREQ(st.message, "[handleRead]: peer has closed connection");
  EXPECT_TRUE(server->isDown());
  EXPECT_EQ(server->getPeerAddress(true), nullptr);
}

TEST_F(SocketTest, AResetByThePeerGivesTheResetTextAndPrintsNothing) {
  // Unread bytes at close and a zero linger time: the close resets.
  STPMessage unread(2, 1, STP_TYPE_ASCII, 1, 0, 0, 0, 1);
  ASSERT_NE(server->enqueueAndFlush(&unread, 1), 0);
  bool readable = false;
  bool writable = false;
  // The byte has to have reached the client before the close. Without unread data the test would
  // rest on the linger setting alone.
  ASSERT_EQ(stp_os_wait_one(client->getSocket(), false, 10000, &readable, &writable), 1);
  stpTestSetLingerZero(client->getSocket());
  // A shutdown before the close would end the stream in an orderly way, and the server would then
  // read an end of stream instead of a reset.
  client->setCloseWithoutShutdown();
  client->close();
  StderrCapture err;
  STPTransportStatus st;
  server->handleRead(&st);
  // Code 5 is let through only where the platform helper says that a reset reads as a close.
  // Elsewhere it fails the check below.
  if (st.code == 5 && stpTestResetReadsAsClose()) {
    GTEST_SKIP() << "the socket emulation reports the reset as a close";
  }
  EXPECT_EQ(st.code, 1);
  EXPECT_STREQ(st.message, "[handleRead] read failed, closing connection, caused by: Virtual circuit reset");
  EXPECT_TRUE(server->isDown());
  EXPECT_EQ(err.stop(), "") << "the shutdown of a reset socket is not reported";
}

TEST_F(SocketTest, AWriteToAClosedPeerFailsWithoutEndingTheProgram) {
  // Under the default action a write to a broken connection ends the process unless the transport
  // guards against it, so reaching the checks below is part of the result.
  stpTestDefaultBrokenPipeAction();
  server->decRef();
  server = nullptr;
  STPTransportStatus st;
  STPMessage m(1, 2, STP_TYPE_ASCII, 1, 0, 0, 0, 1);
  // The first writes can still succeed, because the system takes the bytes before it learns that
  // the peer is gone. The loop therefore queues and writes until a status turns up, at most 1000
  // times.
  for (int i = 0; i < 1000 && st.code == 0; ++i) {
    ASSERT_NE(client->enqueueMessage(&m), 0);
    client->handleWrite(&st);
    if (st.code == 0 && client->hasPendingOutput()) client->serviceOnce(100, &st);
  }
  EXPECT_EQ(st.code, 1);
  const std::string text = st.message;
  // Either the write or the read inside serviceOnce may meet the broken connection first,
  // depending on timing, so the texts of both are accepted.
  EXPECT_TRUE(text == "[handleWrite]: The socket has been shut down" ||
              text == "[handleWrite]: Virtual circuit reset" ||
              text == "[handleRead] read failed, closing connection, caused by: Virtual circuit reset")
      << text;
  EXPECT_TRUE(client->isDown());
}

TEST_F(SocketTest, ABigPacketGoesOutInChunksAndBothBuffersAreCutBackAfterwards) {
  RecordingListener atServer;
  server->addListener(1, 2, &atServer, STP_TYPE_BINARY);
  // 6 MiB is more than the cut-back capacity, so both buffers have to grow past it before they can
  // shrink.
  const int32_t body = 6 * 1024 * 1024;
  STPMessage big(1, 2, STP_TYPE_BINARY, 1, 0, 0, 0, 1);
  // The pattern i * 7 modulo 256 repeats only after 256 bytes, so bytes shifted by anything but a
  // multiple of 256 show up in the comparison.
  for (int32_t i = 0; i < body; ++i) big.buffer().putU8(static_cast<uint8_t>(i * 7));
  ASSERT_NE(client->enqueueMessage(&big), 0);
  EXPECT_GT(client->sendBuffer().capacity, kCutBack);
  // Waits for the delivery and for an empty send side, since the capacities below are expected
  // only when both ends have finished.
  ASSERT_TRUE(pumpUntil([&] { return !atServer.seen.empty() && !client->hasPendingOutput(); },
                        {client, server}));
  EXPECT_EQ(client->sendBuffer().capacity, kCutBack);
  EXPECT_EQ(server->receiveBuffer().capacity, kCutBack);
  EXPECT_EQ(server->receiveBuffer().pending, 0);
  const std::string& got = atServer.seen[0].body;
  // The extra 4 bytes are the zero word added when the message is queued: 6291456 + 4 = 6291460.
  ASSERT_EQ(got.size(), static_cast<size_t>(body + 4));
  bool same = true;
  for (int32_t i = 0; i < body && same; ++i) same = static_cast<uint8_t>(got[i]) == static_cast<uint8_t>(i * 7);
  EXPECT_TRUE(same);
}

TEST_F(SocketTest, AServiceStepDeliversWorkAlreadyBufferedBeforeItWaits) {
  bool busy = true;
  RecordingListener atServer;
  // While busy is set the listener refuses, which moves the message into the deferred list instead
  // of consuming it.
  atServer.onHandle = [&](STPMessage*, bool) { return !busy; };
  server->addListener(1, 2, &atServer, STP_TYPE_ASCII);
  STPMessage* m = textMessage(1, 2, STP_TYPE_ASCII, 1, 0, STP_FLAG_ONE_WAY, "held");
  STPTransportStatus st;
  EXPECT_NE(client->sendMessage(m, nullptr, &st), 0);
  delete m;
  ASSERT_TRUE(pumpUntil([&] { return server->deferredCount() == 1; }, {server}));
  busy = false;
  // The socket has nothing more to read, yet the deferred message counts as pending input. That is
  // what lets the next step deliver it without waiting.
  ASSERT_TRUE(server->hasPendingInput());
  // Refused offers are recorded as well and their number may vary, so the check counts only from
  // here.
  const size_t before = atServer.seen.size();
  server->serviceOnce(10000, &st);  // nothing arrives: returns after the zero-time poll
  EXPECT_EQ(st.code, 0);
  EXPECT_EQ(atServer.seen.size(), before + 1);
  EXPECT_EQ(server->deferredCount(), 0);
}

TEST_F(SocketTest, ForwardingAboveTenMiBStopsReadingUntilTheTargetDrains) {
  STPTransport* target = nullptr;
  STPTransport* beyond = nullptr;
  // The target's output stays in its send buffer until beyond reads it, so the test decides when
  // the target drains.
  ASSERT_TRUE(STPTransport::makeInProcessPair(&target, &beyond));
  // Only packets for remoteRN 9 are forwarded. A null route leaves a packet to the server itself.
  struct Router : STPForwarder {
    STPTransport* target;
    STPTransport* route(int32_t remoteRN) override { return remoteRN == 9 ? target : nullptr; }
  } router;
  router.target = target;
  server->setForwarder(&router);

  STPMessage big(1, 9, STP_TYPE_BINARY, 1, 0, 0, 0, 1);
  for (int32_t i = 0; i < 11 * 1024 * 1024; ++i) big.buffer().putU8(0x33);
  ASSERT_NE(client->enqueueMessage(&big), 0);
  ASSERT_TRUE(pumpUntil([&] { return target->sendBuffer().pending > 0; }, {client, server}));
  EXPECT_GT(target->sendBuffer().pending, 0xA00000);
  // The forwarded 11 MiB (11534336 bytes) lie above the limit of 0xA00000 (10485760), so the
  // server stops asking for reads while its link stays up.
  EXPECT_FALSE(server->wantsRead());
  EXPECT_TRUE(server->isConnected());

  // Reading on the in-process link takes the bytes straight out of the target's send buffer, so
  // its pending count falls to 0 without a step by the target.
  beyond->handleRead();  // the target's peer takes the bytes
  EXPECT_EQ(target->sendBuffer().pending, 0);
  EXPECT_EQ(beyond->unsolicitedCount(), 1) << "the forwarded packet arrives whole";
  EXPECT_FALSE(server->wantsRead()) << "released only by the target's write step";
  // There is nothing left to write, but this step is what notices the drained buffer and lets the
  // server read again.
  target->handleWrite();
  EXPECT_TRUE(server->wantsRead());

  // The router lives in this function, while the server lives until TearDown, so the pointer to it
  // has to be removed first.
  server->setForwarder(nullptr);
  target->decRef();
  beyond->decRef();
}

}  // namespace
