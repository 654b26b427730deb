// The test host's own side of the in-process link, checked against a small
// peer written here behind the four exports: counters and read callback,
// table exchange, replies, nested requests, the host function, and the
// breaches of the wire rules the host must report.
#include "test_host.h"

#include <cstring>

#include <gtest/gtest.h>

namespace test_host {
namespace {

// The peer's id for its read callback: deliberately not the service id.
constexpr int32_t kPeerReadId = 7;

struct Peer {
  // The host's counters and callbacks.
  int32_t* hOffset = nullptr;
  int32_t* hPending = nullptr;
  int32_t* hCapacity = nullptr;
  // Pointer to the host's data pointer, not a copy of it: the host moves its buffer on every send,
  // so the peer must read the pointer anew at each poll.
  uint8_t** hData = nullptr;
  ReadCallback hRead = nullptr;
  int32_t hId = 0;
  HostFunction hFn = nullptr;
  int32_t hArg = 0;
  // The peer's own send buffer.
  int32_t offset = 0;
  // Unread bytes start at data + offset and are pending bytes long. The host learns the addresses
  // of these fields in peer_initialize.
  int32_t pending = 0;
  int32_t capacity = 0;
  uint8_t* data = nullptr;

  std::vector<uint8_t> rx;
  // Raised before use, so the first packet the peer sends has serial 2.
  int32_t serial = 1;
  std::optional<NegotiateInfo> hostTable;
  std::vector<Packet> got;
  // Keyed by the serial of the peer's request that the reply answers.
  std::map<int32_t, Packet> replies;
  int wrongReadIds = 0;

  // Faults the host must notice.
  int32_t localRN = 2;
  // Raises the depth of the reply by 1; the tag itself stays right.
  bool wrongReplyTag = false;
  bool secondReply = false;
  // Cuts the last 4 bytes off the reply.
  bool partialPacket = false;
  bool changeHostCapacity = false;
  // Adds 1 to the id of "host_value". With the handlers of these tests that is id 1, which belongs
  // to "note", while the body still says "host_value".
  bool wrongHostId = false;
};

// The exports are plain functions without a context argument, so a test must set this before it
// calls them.
Peer* g_peer = nullptr;

// Appends behind the bytes still unread. The caller must stay within the buffer, which has 65536
// bytes in these tests. With notify the host may read, handle and answer before this function
// returns.
void peer_send(Peer& p, const std::vector<uint8_t>& bytes, bool notify) {
  std::memcpy(p.data + p.offset + p.pending, bytes.data(), bytes.size());
  p.pending += static_cast<int32_t>(bytes.size());
  if (notify) p.hRead(p.hId);
}

// Tag and depth come from the caller, so that replies and nested requests can stay in the chain
// they belong to. Route 1 is the host.
Header peer_header(Peer& p, int32_t type, int32_t id, int32_t flags, int32_t tag, int32_t depth) {
  Header h;
  h.localRN = p.localRN;
  h.remoteRN = 1;
  h.serial = ++p.serial;
  h.type = type;
  h.messageId = id;
  h.flags = flags;
  h.tag = tag;
  h.depth = depth;
  return h;
}

// -1 if the host's table has not arrived or lacks the name; as a message id, -1 means the message
// is looked up by name.
int32_t host_id_of(const Peer& p, const std::string& name) {
  if (!p.hostTable) return -1;
  for (const MessageEntry& m : p.hostTable->msgs)
    if (m.name == name) return m.id;
  return -1;
}

// peer_poll and peer_handle call each other, so one has to be declared ahead.
void peer_handle(Peer& p, const Packet& packet);

void peer_poll(Peer& p) {
  // The counters are set back to 0 before any packet is handled. Handling can make the host send
  // again and so lead back into this function, which would otherwise take the same bytes twice.
  const int32_t n = *p.hPending;
  if (n == 0) return;
  const uint8_t* from = *p.hData + *p.hOffset;
  p.rx.insert(p.rx.end(), from, from + n);
  *p.hPending = 0;
  *p.hOffset = 0;
  // Local, so that a nested poll works through its own list and leaves this one alone.
  std::vector<Packet> packets;
  take_packets(p.rx, packets);
  for (const Packet& packet : packets) peer_handle(p, packet);
}

void peer_read(int32_t id) {
  // A wrong id is only counted, and the read goes on. The test looks at the count later, since
  // this is a callback without a result.
  if (id != kPeerReadId) ++g_peer->wrongReadIds;
  peer_poll(*g_peer);
}

// Carries tag and depth of the request back and names its serial in replyTo, then applies the
// faults that are switched on.
void peer_reply(Peer& p, const Packet& request, const std::string& body, bool notify = true) {
  Header h = peer_header(p, kTypeReply, -1, 0, request.header.tag, request.header.depth);
  h.replyTo = request.header.serial;
  if (p.wrongReplyTag) h.depth += 1;
  std::vector<uint8_t> bytes = encode_packet(h, body);
  if (p.secondReply) {
    // The second reply is an exact copy, serial included, and goes out in the same send.
    std::vector<uint8_t> again = encode_packet(h, body);
    bytes.insert(bytes.end(), again.begin(), again.end());
  }
  if (p.partialPacket) bytes.resize(bytes.size() - 4);
  peer_send(p, bytes, notify);
}

void peer_handle(Peer& p, const Packet& packet) {
  // Everything received is recorded before it is sorted by type, so the tests can inspect control
  // packets and replies too.
  p.got.push_back(packet);
  const Header& h = packet.header;
  if (h.type == kTypeControl && h.messageId == kCtlNegotiate) {
    p.hostTable = decode_negotiate(packet.text());
    return;
  }
  if (h.type == kTypeReply) {
    p.replies[h.replyTo] = packet;
    return;
  }
  const std::optional<AsciiBody> body = parse_ascii(packet.text());
  // In this void function a failed ASSERT ends only the handling of this packet; the caller
  // carries on.
  ASSERT_TRUE(body);
  const std::string name = body->first_word();
  if (p.changeHostCapacity) *p.hCapacity += 1;
  AsciiWriter reply;
  if (name == "echo") {
    reply.named_u32("x", body->u32("x") + 1);
  } else if (name == "nest") {
    // Asks the host before answering, inside the request's chain.
    const int32_t id = p.wrongHostId ? host_id_of(p, "host_value") + 1 : host_id_of(p, "host_value");
    // The nested question keeps the tag of the request and goes one deeper: depth 1 becomes 2.
    const Header q = peer_header(p, kTypeAscii, id, kFlagsAsciiRequest, h.tag, h.depth + 1);
    peer_send(p, encode_packet(q, AsciiWriter().word("host_value").str()), true);
    // As a rule the reply has already come in during peer_send, through the host's callback and
    // peer_read. The few extra polls cover an answer that was queued silently, and their limit
    // turns a missing answer into v = 0 instead of an endless loop.
    for (int i = 0; i < 4 && p.replies.count(q.serial) == 0; ++i) peer_poll(p);
    uint32_t v = 0;
    if (p.replies.count(q.serial) != 0)
      if (auto r = parse_ascii(p.replies[q.serial].text())) v = r->u32("v");
    reply.named_u32("v", v);
  } else if (name == "later") {
    // A one-way note and the reply, both without telling the host.
    const Header q = peer_header(p, kTypeAscii, host_id_of(p, "note"), kFlagOneWay, h.tag, h.depth + 1);
    peer_send(p, encode_packet(q, AsciiWriter().word("note").str()), false);
    peer_reply(p, packet, reply.str(), false);
    return;
  }
  // A one-way message, sent without the flag, gets no reply.
  if (h.flags & kFlagReplyWanted) peer_reply(p, packet, reply.str());
}

int32_t peer_initialize(const char* service, int32_t* hostOffset, int32_t* hostPending,
                        int32_t* hostCapacity, uint8_t** hostData, ReadCallback hostRead,
                        int32_t hostId, int32_t** offsetOut, int32_t** pendingOut,
                        int32_t** capacityOut, uint8_t*** dataOut, ReadCallback* readOut,
                        int32_t* idOut, HostFunction hostFunction, int32_t hostArgument,
                        const char* programPath) {
  Peer& p = *g_peer;
  // Refuses before anything is written, so the caller's output pointers stay untouched.
  if (std::strcmp(service, "peer") != 0 || programPath == nullptr) return -1;
  p.hOffset = hostOffset;
  p.hPending = hostPending;
  p.hCapacity = hostCapacity;
  p.hData = hostData;
  p.hRead = hostRead;
  p.hId = hostId;
  p.hFn = hostFunction;
  p.hArg = hostArgument;
  *offsetOut = &p.offset;
  *pendingOut = &p.pending;
  *capacityOut = &p.capacity;
  *dataOut = &p.data;
  *readOut = &peer_read;
  *idOut = kPeerReadId;
  // The service id. It differs from kPeerReadId, so a host that mixes up the two shows in
  // wrongReadIds.
  return 1;
}

// Sends the peer's table first and then waits for the host's, giving up after four polls. The
// names are sorted and their ids are their positions, as the host's own table has them.
uint8_t peer_negotiate(int32_t id) {
  Peer& p = *g_peer;
  NegotiateInfo info;
  info.name = "server";
  info.vstamp = "1";
  info.msgs = {{0, "echo", 1}, {1, "later", 1}, {2, "nest", 1}};
  const Header h = peer_header(p, kTypeControl, kCtlNegotiate, kFlagOneWay, 0x10001, 1);
  peer_send(p, encode_packet(h, encode_negotiate(info)), true);
  for (int i = 0; i < 4 && !p.hostTable; ++i) peer_poll(p);
  return p.hostTable ? 1 : 0;
}

int32_t peer_drive_idle(int32_t id) {
  Peer& p = *g_peer;
  // Polling comes first, so that output produced by messages just read also counts as pending.
  peer_poll(p);
  return p.pending != 0 ? p.hFn(p.hArg) : 0;
}

// Does not use g_peer, which TearDown has already set to null by the time host_ is destroyed.
void peer_shutdown(int32_t id) {}

class TestHostWithPeer : public testing::Test {
 protected:
  void SetUp() override {
    g_peer = &peer_;
    // Must equal the size of buffer_, 65536 bytes.
    peer_.capacity = 1 << 16;
    peer_.data = buffer_.data();
    host_.use_exports({&peer_initialize, &peer_negotiate, &peer_drive_idle, &peer_shutdown});
  }
  void TearDown() override { g_peer = nullptr; }

  // Creates the peer service with the host's handlers and negotiates it.
  ServiceLink& negotiated(const CreateOptions& options = {}) {
    const int32_t id = host_.create("peer", options);
    EXPECT_EQ(id, 1);
    ServiceLink& link = host_.link(id);
    // The handlers are added before the negotiation because the table the host sends is made from
    // their names.
    link.handle("host_value", [](const Packet&, AsciiWriter& r) { r.named_u32("v", 42); });
    link.handle("note", [this](const Packet&, AsciiWriter&) { ++notes_; });
    EXPECT_TRUE(link.negotiate());
    return link;
  }

  // Declared before host_ and therefore destroyed after it, as is peer_, so the pointers the host
  // holds stay valid to its end.
  std::vector<uint8_t> buffer_ = std::vector<uint8_t>(1 << 16);
  Peer peer_;
  TestHost host_;
  int notes_ = 0;
};

TEST_F(TestHostWithPeer, NegotiatesAndGetsTheOneReplyToItsRequest) {
  ServiceLink& link = negotiated();
  ASSERT_TRUE(link.peer());
  EXPECT_EQ(link.peer()->name, "server");
  EXPECT_EQ(link.message_id("nest"), 2);
  EXPECT_EQ(link.message_id("absent"), -1);
  // The host's table: its handler names sorted, ids by position.
  ASSERT_TRUE(peer_.hostTable);
  EXPECT_EQ(peer_.hostTable->name, "client");
  const std::vector<MessageEntry> expected = {{0, "host_value", 1}, {1, "note", 1}};
  EXPECT_EQ(peer_.hostTable->msgs, expected);
  const Header sent = peer_.got.at(0).header;
  EXPECT_EQ(sent.type, kTypeControl);
  EXPECT_EQ(sent.flags, kFlagOneWay);
  EXPECT_EQ(sent.localRN, 1);
  EXPECT_EQ(sent.remoteRN, 2);
  // The host's serials start at 2 as well, so the request further down has 3.
  EXPECT_EQ(sent.serial, 2);
  EXPECT_EQ(sent.depth, 1);
  // The upper 16 bits of a tag name its origin. The cast to unsigned keeps the shift from
  // spreading a sign bit.
  EXPECT_EQ(static_cast<uint32_t>(sent.tag) >> 16, host_.tag_origin());

  const std::optional<Packet> reply = link.request("echo", AsciiWriter().named_u32("x", 4));
  ASSERT_TRUE(reply);
  // The peer's "echo" adds 1, so the result shows that the value was read and not just sent back.
  EXPECT_EQ(parse_ascii(reply->text())->u32("x"), 5u);
  const Header& request = peer_.got.back().header;
  EXPECT_EQ(request.messageId, 0);
  EXPECT_EQ(request.flags, kFlagsAsciiRequest);
  EXPECT_EQ(request.serial, 3);
  // Each request of the host starts a new chain with the next tag.
  EXPECT_EQ(request.tag, sent.tag + 1);
  EXPECT_EQ(peer_.wrongReadIds, 0);
  // The peer took everything; the host took everything back.
  EXPECT_EQ(link.host_pending(), 0);
  EXPECT_EQ(link.host_offset(), 0);
  EXPECT_EQ(peer_.pending, 0);
  EXPECT_TRUE(link.violations().empty()) << testing::PrintToString(link.violations());
}

TEST_F(TestHostWithPeer, AnswersARequestMadeWhileTheModuleHandlesItsOwn) {
  ServiceLink& link = negotiated();
  const std::optional<Packet> reply = link.request("nest");
  ASSERT_TRUE(reply);
  // 42 comes from the host's handler, passes through the nested reply and returns in the outer
  // one.
  EXPECT_EQ(parse_ascii(reply->text())->u32("v"), 42u);
  // The nested request came in the chain of the host's request, one deeper,
  // and its reply carried that chain back.
  const std::vector<Packet> asked = link.module_requests();
  ASSERT_FALSE(asked.empty());
  const Header& nested = asked.back().header;
  const Header outer = peer_.got.front().header;  // the host's table exchange
  EXPECT_EQ(nested.depth, 2);
  ASSERT_EQ(peer_.replies.count(nested.serial), 1u);
  const Header& answer = peer_.replies[nested.serial].header;
  EXPECT_EQ(answer.tag, nested.tag);
  EXPECT_EQ(answer.depth, 2);
  EXPECT_EQ(answer.type, kTypeReply);
  EXPECT_EQ(answer.messageId, -1);
  // Shows that the nested request belongs to the chain of "nest" and not to that of the earlier
  // table exchange.
  EXPECT_NE(answer.tag, outer.tag);
  EXPECT_TRUE(link.violations().empty()) << testing::PrintToString(link.violations());
}

TEST_F(TestHostWithPeer, OutputLeftUnreadReachesTheHostFunction) {
  CreateOptions options;
  options.hostArgument = 0x1234;
  options.hostFunctionResult = 99;
  ServiceLink& link = negotiated(options);
  EXPECT_EQ(link.drive_idle(), 0);
  EXPECT_TRUE(link.host_function_calls().empty());

  // The peer queues a note and its reply without a callback, so no handler has run yet. drive_idle
  // finds them pending, calls the host function with 0x1234 and returns its 99. Only read_now
  // brings the note to its handler.
  link.request("later", AsciiWriter(), kFlagsAsciiRequest, 0);
  EXPECT_EQ(notes_, 0);
  EXPECT_GT(link.module_pending(), 0);
  EXPECT_EQ(link.drive_idle(), 99);
  EXPECT_EQ(link.host_function_calls(), std::vector<int32_t>{0x1234});
  link.read_now();
  EXPECT_EQ(notes_, 1);
  EXPECT_EQ(link.module_pending(), 0);
  EXPECT_TRUE(link.violations().empty()) << testing::PrintToString(link.violations());
}

TEST_F(TestHostWithPeer, ReadCallbackCanLeaveTheModuleOutputPending) {
  ServiceLink& link = negotiated();
  link.set_read_on_notify(false);
  const int calls = link.read_callback_calls();
  const int32_t serial = link.send(Request{kTypeAscii, -1, kFlagsAsciiRequest, "echo x:0x1 "});
  // The callback is counted even when the host is told not to read.
  EXPECT_EQ(link.read_callback_calls(), calls + 1);
  EXPECT_FALSE(link.reply_to(serial));
  EXPECT_GT(link.module_pending(), 0);
  link.read_now();
  ASSERT_TRUE(link.reply_to(serial));
  EXPECT_EQ(parse_ascii(link.reply_to(serial)->text())->u32("x"), 2u);
}

TEST_F(TestHostWithPeer, SendBufferHoldsWholePacketsAndMovesOnEverySend) {
  ServiceLink& link = negotiated();
  const uint8_t* before = link.host_data();
  const std::vector<uint8_t> bytes = truncated_header(Header(), 12);
  link.send_bytes(bytes, false);
  // The data pointer has to change even though 12 bytes might have fitted, so a module that keeps
  // an old pointer is found out.
  EXPECT_NE(link.host_data(), before);
  EXPECT_EQ(link.host_pending(), 12);
  EXPECT_EQ(link.host_offset(), 0);
  EXPECT_EQ(std::vector<uint8_t>(link.host_data(), link.host_data() + 12), bytes);
  // Growth keeps the unread bytes in front.
  link.send_bytes(std::vector<uint8_t>(1000, 0xab), false);
  EXPECT_GE(link.host_capacity(), 1012);
  // 12 unread bytes and 1000 new ones.
  EXPECT_EQ(link.host_pending(), 1012);
  EXPECT_EQ(std::vector<uint8_t>(link.host_data(), link.host_data() + 12), bytes);
}

TEST_F(TestHostWithPeer, ReportsEveryBreachOfTheWireRules) {
  const struct {
    const char* what;
    void (*fault)(Peer&);
    const char* report;
  } cases[] = {
      {"route numbers", [](Peer& p) { p.localRN = 3; }, "route numbers"},
      {"reply chain", [](Peer& p) { p.wrongReplyTag = true; }, "differ from the request"},
      {"second reply", [](Peer& p) { p.secondReply = true; }, "second reply"},
      {"partial packet", [](Peer& p) { p.partialPacket = true; }, "partial packet"},
      {"host capacity", [](Peer& p) { p.changeHostCapacity = true; }, "capacity or data pointer"},
      {"message id", [](Peer& p) { p.wrongHostId = true; }, "id names"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> buffer(1 << 16);
    // Each fault gets its own peer and host, so no violation can carry over from the case before.
    Peer peer;
    peer.capacity = 1 << 16;
    peer.data = buffer.data();
    g_peer = &peer;
    TestHost host;
    host.use_exports({&peer_initialize, &peer_negotiate, &peer_drive_idle, &peer_shutdown});
    ASSERT_EQ(host.create("peer"), 1);
    ServiceLink& link = host.link(1);
    link.handle("host_value", [](const Packet&, AsciiWriter& r) { r.named_u32("v", 1); });
    link.handle("note", [](const Packet&, AsciiWriter&) {});
    ASSERT_TRUE(link.negotiate());
    // The fault is switched on only after the negotiation, so the report comes from the request
    // and not from the table exchange.
    c.fault(peer);
    // "nest" makes the peer both ask and reply, so one request reaches every fault. Its result is
    // ignored, since some faults spoil it.
    link.request("nest");
    std::string all;
    for (const std::string& v : link.violations()) all += v + "\n";
    EXPECT_NE(all.find(c.report), std::string::npos) << all;
    // The local peer ends with this round, so g_peer must not go on pointing to it.
    g_peer = &peer_;
  }
}

TEST_F(TestHostWithPeer, RefusedCreateKeepsNoLinkAndRecordsTheOutputs) {
  EXPECT_EQ(host_.create("unknown"), -1);
  EXPECT_FALSE(host_.has_link(-1));
  EXPECT_TRUE(host_.last_outputs().clear());
  EXPECT_EQ(host_.create("peer"), 1);
  // The recorded id is the one for the read callback, 7, and not the service id 1 that create
  // returned.
  EXPECT_EQ(host_.last_outputs().id, kPeerReadId);
  EXPECT_EQ(host_.last_outputs().offset, &peer_.offset);
}

TEST(TestHostLoad, ReportsAMissingFileAndMissingExports) {
  TestHost host;
  EXPECT_FALSE(host.load("no_such_module_file.bin"));
  EXPECT_FALSE(host.error().empty());
  EXPECT_FALSE(host.has_service_exports());
  // With nothing loaded, all four exports are listed, in a fixed order and separated by blanks.
  EXPECT_EQ(host.missing_exports(), "initializeService negotiate driveIdle shutdownService");
}

}  // namespace
}  // namespace test_host
