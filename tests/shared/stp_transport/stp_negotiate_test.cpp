// Negotiation and the interface and synchronisation messages: the body an
// endpoint sends, the merge of a peer's tables (by name, over sorted lists),
// hostile and repeated negotiations, the waits and their failures, and two
// endpoints negotiating over an in-process link.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "shared/libcxxutil/ut_retryhandler.h"
#include "shared/stp_transport/stp_ascii.h"
#include "shared/stp_transport/stp_specclass.h"
#include "support/message_capture.h"
#include "support/stp_specclass_test_util.h"

using ep_test::LinkedPair;
using ep_test::RecordingLog;
using ep_test::TestEndpoint;

namespace {

// ---- an endpoint with the send table {a, b, c, d} and the tags {x, y, z}
const STPMessageSpec kFourSends[] = {
    {"a", "", 0, 0x1}, {"b", "", 1, 0x1}, {"c", "", 2, 0x1}, {"d", "", 3, 0x1}};
// Keep these names, and those in kFourSends, in ascending byte order when adding to them: the
// merge walks both sides' lists as sorted ones, so a misplaced name could miss its match.
const char* const kXyz[] = {"x", "y", "z"};

// The counts are written by hand, so they must change together with the arrays. The handled table
// stays unset, which is why a body sent by such an endpoint lists no messages.
TestEndpoint::Tables fourSendTables() {
  TestEndpoint::Tables t;
  t.sends = kFourSends;
  t.sendCount = 4;
  t.tags = kXyz;
  t.tagCount = 3;
  return t;
}

// A peer's negotiation body, written out by hand in the wire form.
struct PeerMsg {
  const char* name;
  uint32_t id;
  uint32_t flags;
};
// Numbers travel as lower-case hex without padding: 18 becomes 0x12 and 0 becomes 0x0. The longest
// result, 0xffffffff, takes 11 bytes with its terminator, so 16 is enough.
std::string hex(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", v);
  return text;
}
// The counts come from the vectors, so they always agree with the lists; tests that need a false
// count write the body out themselves. The stamp is inserted as given, so the caller supplies its
// quotes. Tags {"y", "z"} give "tags:(0x2 )[ y z  ] ", with two spaces before the bracket. Callers
// list names in ascending byte order.
std::string negotiateBody(const std::vector<const char*>& tags, const std::vector<PeerMsg>& msgs,
                          const char* name = "peer", const char* stamp = "\"1\"",
                          uint32_t flags = 0) {
  std::string body = std::string("name:") + name + " vstamp:" + stamp + " flags:" + hex(flags) +
                     " tags:(" + hex(static_cast<uint32_t>(tags.size())) + " )[ ";
  for (const char* t : tags) body += std::string(t) + " ";
  body += " ] msgs:(" + hex(static_cast<uint32_t>(msgs.size())) + " )[ ";
  for (const PeerMsg& m : msgs) {
    body += "{ id:" + hex(m.id) + " name:" + m.name + " flags:" + hex(m.flags) + "  } ";
  }
  return body + " ] ";
}

// Hands the body straight to handleNegotiate, so no link is needed. The message is deleted before
// the test looks at the endpoint, so a name or stamp read afterwards has to be the endpoint's own
// copy and not a pointer into the packet.
void handleBody(STPSpecClass* ep, const std::string& body) {
  STPMessage* msg =
      ep_test::receivedPacket(1, 2, 9, STP_TYPE_CONTROL, CTL_MID_NEGOTIATE, STP_FLAG_ONE_WAY, body);
  ep->handleNegotiate(msg);
  delete msg;
}

// Element i belongs to the endpoint's own send i and holds the id the peer uses for it, or -1 if
// the peer does not handle that message.
std::vector<int32_t> sendIds(const STPSpecClass* ep) {
  std::vector<int32_t> ids;
  for (int32_t i = 0; i < ep->getSendCount(); ++i) ids.push_back(ep->getSendMessages()[i].id);
  return ids;
}
// Element i belongs to the endpoint's own tag i and holds the position of that name in the peer's
// list, or -1.
std::vector<int32_t> tagMap(const STPSpecClass* ep) {
  return std::vector<int32_t>(ep->getTagMap(), ep->getTagMap() + ep->getTagCount());
}
// Copies the names into strings, because the entries themselves are freed when a later negotiation
// replaces them.
std::vector<std::string> peerOnlyNames(const STPSpecClass* ep) {
  std::vector<std::string> names;
  for (int32_t i = 0; i < ep->getPeerOnlyCount(); ++i)
    names.emplace_back(ep->getPeerOnlyMessages()[i].name);
  return names;
}

// A retry handler whose steps run test code.
class StepHandler : public RetryHandler {
 public:
  // Stands in for whatever would make progress during a wait, such as reading the link. It may
  // stay empty; wait() tests for that, since calling an empty std::function throws.
  std::function<void()> onWait;
  // False makes the waiting operation give up, which the tests see as status code 7.
  bool allow = true;
  int32_t waits = 0;
  void wait() override {
    ++waits;
    if (onWait) onWait();
  }
  bool retryOp() override { return allow; }
};

}  // namespace

// ---------------------------------------------------------------------------
// The body this side sends

TEST(STPNegotiateTest, BodyBeginsWithRoleStampFlagsTagsAndHandledTable) {
  // A server table in the shape of the flash driver's: 18 handled messages.
  std::vector<std::string> names = {"asynchronous_erase", "blank_map"};
  // Starting at 10 keeps every number at two digits, so the names stay in byte order; "m2" would
  // sort after "m10". The last name is m25, at index 17.
  for (int i = 0; i < 16; ++i) names.push_back("m" + std::to_string(10 + i));
  // The specs keep pointers from c_str(), so names must be complete before this loop and must
  // outlive the endpoint. Growing it later could move the strings and leave the pointers dangling.
  std::vector<STPMessageSpec> handled;
  for (size_t i = 0; i < names.size(); ++i)
    handled.push_back({names[i].c_str(), "", static_cast<int32_t>(i), 0x1});
  TestEndpoint::Tables t;
  t.group = "FlashDriver";
  t.handled = handled.data();
  // Two named entries plus the sixteen generated ones.
  t.handledCount = 18;

  LinkedPair pair(false);
  // Endpoints are reference counted and start with one reference, so each test ends with release()
  // and not with delete.
  auto* ep = new TestEndpoint(t);
  ep->attachTransport(pair.a, 0, 0);
  STPTransportStatus st;
  ep->sendNegotiate(false, nullptr, &st);
  STPFrame frame;
  const std::string body = ep_test::firstQueuedBody(pair.a, &frame);
  // Points into the link's own send buffer, so use it before anything else is sent on pair.a.
  const uint8_t* header = pair.a->sendBuffer().data + pair.a->sendBuffer().offset;
  EXPECT_EQ(stpLoadWord(header + 8), 2u);   // localRN
  EXPECT_EQ(stpLoadWord(header + 12), 1u);  // remoteRN
  EXPECT_EQ(stpLoadWord(header + 24), static_cast<uint32_t>(STP_TYPE_CONTROL));
  EXPECT_EQ(stpLoadWord(header + 28), static_cast<uint32_t>(CTL_MID_NEGOTIATE));
  EXPECT_EQ(stpLoadWord(header + 32), 0x2u);
  // Counts and ids are in hex: 18 entries show as 0x12, and the last one, index 17, as 0x11. Only
  // the start and the end of the body are compared.
  const std::string begins =
      "name:server vstamp:\"1\" flags:0x0 tags:(0x0 )[  ] msgs:(0x12 )[ { id:0x0 "
      "name:asynchronous_erase "
      "flags:0x1  } { id:0x1 name:blank_map flags:0x1  } ";
  EXPECT_EQ(body.substr(0, begins.size()), begins);
  const std::string ends = "{ id:0x11 name:m25 flags:0x1  }  ] ";
  // Stops the test on a short body; otherwise the subtraction below would wrap around and substr
  // would throw.
  ASSERT_GE(body.size(), ends.size());
  EXPECT_EQ(body.substr(body.size() - ends.size()), ends);
  ep->release();
}

TEST(STPNegotiateTest, BodyWritesTagsEmptyRoleAndNullStamp) {
  TestEndpoint::Tables t = fourSendTables();
  LinkedPair pair(false);
  auto* ep = new TestEndpoint(t);
  // A null stamp goes out as the bare word null, while a real one is quoted, so the receiver can
  // tell no stamp from a stamp that reads "null". An empty role leaves nothing after "name:".
  ep->setRoleAndStamp("", nullptr);
  ep->attachTransport(pair.a, 0, 0);
  ep->sendNegotiate(false, nullptr, nullptr);
  // The four sends do not appear here: the body announces the messages an endpoint handles, not
  // those it sends.
  EXPECT_EQ(ep_test::firstQueuedBody(pair.a),
            "name: vstamp:null flags:0x0 tags:(0x3 )[ x y z  ] msgs:(0x0 )[  ] ");
  ep->release();
}

// ---------------------------------------------------------------------------
// Merging the peer's tables

TEST(STPNegotiateTest, MergeMatchesSortedListsByName) {
  struct Case {
    const char* name;
    std::vector<const char*> tags;
    std::vector<PeerMsg> msgs;
    // One id for each of the sends a, b, c and d, in that order.
    std::vector<int32_t> ids;
    std::vector<int32_t> map;
    // Messages the peer listed that the endpoint's own send table lacks. Unknown tags have no such
    // list and are dropped.
    std::vector<std::string> peerOnly;
  };
  // In "peer has one more", a sorts before b and gets -1, b matches and takes id 4, c and d sort
  // before e and get -1, and e is left over as peer-only. Tag y is the peer's second, so it maps
  // to 1. Send ids are read from the entries while tag numbers are positions, which "peer has all"
  // shows with ids running 3 to 0 and tags 0 to 2. "Only others" puts strangers before, between
  // and after the own names.
  const std::vector<Case> cases = {
      {"peer has the middle",
       {"y", "z"},
       {{"b", 7, 0x11}, {"c", 9, 0x2}},
       {-1, 7, 9, -1},
       {-1, 0, 1},
       {}},
      {"peer has one more",
       {"a", "y"},
       {{"b", 4, 0x1}, {"e", 5, 0x2}},
       {-1, 4, -1, -1},
       {-1, 1, -1},
       {"e"}},
      {"peer has all",
       {"x", "y", "z"},
       {{"a", 3, 1}, {"b", 2, 1}, {"c", 1, 1}, {"d", 0, 1}},
       {3, 2, 1, 0},
       {0, 1, 2},
       {}},
      {"peer has none", {}, {}, {-1, -1, -1, -1}, {-1, -1, -1}, {}},
      {"peer has only others",
       {"w"},
       {{"0", 1, 1}, {"aa", 2, 1}, {"zz", 3, 1}},
       {-1, -1, -1, -1},
       {-1, -1, -1},
       {"0", "aa", "zz"}},
      // Byte order: upper case sorts before lower case.
      {"byte order", {"Y", "y"}, {{"B", 6, 1}, {"b", 8, 1}}, {-1, 8, -1, -1}, {-1, 1, -1}, {"B"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new endpoint for each case, so no mapping from an earlier case can hide a missing one.
    auto* ep = new TestEndpoint(fourSendTables());
    handleBody(ep, negotiateBody(c.tags, c.msgs));
    EXPECT_TRUE(ep->isNegotiated());
    EXPECT_EQ(sendIds(ep), c.ids);
    EXPECT_EQ(tagMap(ep), c.map);
    EXPECT_EQ(peerOnlyNames(ep), c.peerOnly);
    ep->release();
  }
  // Flags come with the ids; a peer-only entry keeps the peer's id and flags.
  auto* ep = new TestEndpoint(fourSendTables());
  handleBody(ep, negotiateBody({}, {{"b", 7, 0x11}, {"e", 5, 0x12}}, "other", "\"9\"", 1));
  // The peer's flags replace the 0x1 from the endpoint's own table.
  EXPECT_EQ(ep->getSendMessages()[1].flags, 0x11u);
  ASSERT_EQ(ep->getPeerOnlyCount(), 1);
  EXPECT_EQ(ep->getPeerOnlyMessages()[0].id, 5);
  EXPECT_EQ(ep->getPeerOnlyMessages()[0].flags, 0x12u);
  // A negotiation carries no specs; they come with an interface reply, so the pointer is null
  // until then.
  EXPECT_EQ(ep->getPeerOnlyMessages()[0].spec, nullptr);
  // The lookup covers peer-only entries too and returns the stored entry itself, so the pointer is
  // good only until the next negotiation replaces the list.
  EXPECT_EQ(ep->findOutgoing("e"), &ep->getPeerOnlyMessages()[0]);
  EXPECT_STREQ(ep->getPeerName(), "other");
  EXPECT_STREQ(ep->getPeerVstamp(), "9");
  EXPECT_EQ(ep->getPeerFlags(), 1u);
  ep->release();
}

TEST(STPNegotiateTest, MissingFieldsAndNullStamp) {
  auto* ep = new TestEndpoint(fourSendTables());
  RecordingLog log;
  ep->setLog(&log);
  // An empty body still completes the negotiation: the name becomes empty, the stamp null and the
  // flags 0. Each send turns into -1, so the endpoint does not fall back to its own ids.
  handleBody(ep, "");
  EXPECT_TRUE(ep->isNegotiated());
  EXPECT_STREQ(ep->getPeerName(), "");
  EXPECT_EQ(ep->getPeerVstamp(), nullptr);
  EXPECT_EQ(ep->getPeerFlags(), 0u);
  EXPECT_EQ(sendIds(ep), (std::vector<int32_t>{-1, -1, -1, -1}));

  handleBody(ep, "name:peer vstamp:null flags:0x0 ");
  EXPECT_EQ(ep->getPeerVstamp(), nullptr);
  // Each body logs one line, so index 1 belongs to the second one. The null stamp is printed as
  // "(null)" and is not passed on as a null string.
  ASSERT_EQ(log.lines.size(), 2u);
  EXPECT_EQ(log.lines[1],
            "RECV: CTL_MID_NEGOTIATE from service Test. localRN: 0x0, remoteRN: 0x0: "
            "name: \"peer\", vstamp: \"(null)\", flags: 0\n");
  ep->release();
}

TEST(STPNegotiateTest, RepeatedNegotiationReplacesWhatTheFirstLearnt) {
  auto* ep = new TestEndpoint(fourSendTables());
  handleBody(ep, negotiateBody({"x", "y"}, {{"b", 1, 1}, {"e", 2, 1}}, "first", "\"1\""));
  EXPECT_EQ(peerOnlyNames(ep), std::vector<std::string>{"e"});
  // The old name, stamp and peer-only entries are freed (the leak check
  // would report them), and the second list alone decides.
  handleBody(ep, negotiateBody({"z"}, {{"c", 3, 1}, {"f", 4, 1}}, "second", "\"2\""));
  EXPECT_STREQ(ep->getPeerName(), "second");
  EXPECT_STREQ(ep->getPeerVstamp(), "2");
  // b had id 1 after the first body and must fall back to -1, as must tags x and y. A merge that
  // wrote only the matches would leave the old ids behind.
  EXPECT_EQ(sendIds(ep), (std::vector<int32_t>{-1, -1, 3, -1}));
  EXPECT_EQ(tagMap(ep), (std::vector<int32_t>{-1, -1, 0}));
  EXPECT_EQ(peerOnlyNames(ep), std::vector<std::string>{"f"});
  ep->release();
}

TEST(STPNegotiateTest, HostileListsStopAtTheirEndWhateverTheCount) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<int32_t> ids;
    std::vector<int32_t> map;
    int32_t peerOnly;
  };
  // The count is only an upper limit, and the list also ends at its bracket or at the end of the
  // text. 0x40000000 is over a billion, so it must not be used to size a table. A count of 1 with
  // two entries takes the first only. An entry cut off after its name still counts, as c with id 5
  // shows, but one cut before any name is dropped and does not become a peer-only entry.
  const std::vector<Case> cases = {
      {"huge tag count, no closing bracket",
       "name:p vstamp:\"1\" flags:0x0 tags:(0x40000000 )[ y",
       {-1, -1, -1, -1},
       {-1, 0, -1},
       0},
      {"huge message count, no closing bracket",
       "name:p flags:0x0 tags:(0x0 )[  ] msgs:(0x40000000 )[ { id:0x4 name:b flags:0x1 } { id:0x5 "
       "name:c",
       {-1, 4, 5, -1},
       {-1, -1, -1},
       0},
      // The stray word after the bracket would be taken as a further tag.
      {"tag count above the names", "tags:(0x40000000 )[ y ] z ", {-1, -1, -1, -1}, {-1, 0, -1}, 0},
      {"message count above the entries",
       "msgs:(0x40000000 )[ { id:0x1 name:b flags:0x1 }  ] ",
       {-1, 1, -1, -1},
       {-1, -1, -1},
       0},
      {"count below the entries",
       "msgs:(0x1 )[ { id:0x1 name:a flags:0x1 } { id:0x2 name:b flags:0x1 }  ] ",
       {1, -1, -1, -1},
       {-1, -1, -1},
       0},
      {"struct without its brace",
       "msgs:(0x3 )[ id:0x1 name:a flags:0x1 ",
       {-1, -1, -1, -1},
       {-1, -1, -1},
       0},
      {"cut in a name", "msgs:(0x2 )[ { id:0x1 name:", {-1, -1, -1, -1}, {-1, -1, -1}, 0},
      {"cut after a colon", "tags:(0x2 )[ x msgs:", {-1, -1, -1, -1}, {0, -1, -1}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto* ep = new TestEndpoint(fourSendTables());
    // The received copy ends where the body ends (no zero word was sent), so
    // reading on would leave the block.
    handleBody(ep, c.body);
    EXPECT_EQ(sendIds(ep), c.ids);
    EXPECT_EQ(tagMap(ep), c.map);
    EXPECT_EQ(ep->getPeerOnlyCount(), c.peerOnly);
    ep->release();
  }
}

TEST(STPNegotiateTest, HostileNegotiationOverTheLinkLeavesSendsRefused) {
  LinkedPair pair(false);
  auto* ep = new TestEndpoint(fourSendTables());
  ep->attachTransport(pair.a, 0, 0);
  STPMessage* packet =
      STPTransport::newRequest(1, 2, STP_TYPE_CONTROL, CTL_MID_NEGOTIATE, STP_FLAG_ONE_WAY);
  // Neither list is closed, the second opens where tag names are expected, and the last entry
  // stops after its name.
  asciiPutText(packet, "name:evil tags:(0x40000000 )[ msgs:(0x40000000 )[ { id:0x1 name:zzz");
  // The link does not take over the packet; the caller still deletes it.
  pair.b->enqueueMessage(packet);
  delete packet;
  STPTransportStatus st;
  ep->awaitTags(nullptr, &st);
  EXPECT_EQ(st.code, 0) << st.message;
  EXPECT_TRUE(ep->isNegotiated());
  // A malformed body is not a link failure: the connection stays up and the negotiation counts as
  // done, only with no send mapped.
  EXPECT_TRUE(pair.a->isConnected());
  EXPECT_EQ(sendIds(ep), (std::vector<int32_t>{-1, -1, -1, -1}));
  // Index 1 is b, now mapped to -1, so the call is refused on this side with code 8.
  const TestEndpoint::CallResult result = ep->call(1, "");
  EXPECT_FALSE(result.sent);
  EXPECT_EQ(result.status.code, 8);
  ep->release();
}

// ---------------------------------------------------------------------------
// The waits and their failures

TEST(STPNegotiateTest, WaitFailuresEndWithStatusAndRestoreHandlerDepth) {
  struct Case {
    const char* name;
    bool attach;
    bool sendDown;
    bool receiveDown;
    bool closeTransport;
    bool refusingHandler;
    int32_t code;
    const char* text;  // null: any text
  };
  // negotiate() sends first and then waits, so the name in the text shows how far it got: a
  // missing transport or a disabled send stops in sendNegotiate, a disabled receive only in
  // awaitTags. Code 3 means no transport, 1 a connection that is down, and 7 a handler that
  // refused to go on.
  const Case cases[] = {
      {"no transport", false, false, false, false, false, 3,
       "[sendNegotiate]: cannot send with NULL transport"},
      {"send down", true, true, false, false, false, 1,
       "[sendNegotiate]: virtual connection is down"},
      {"receive down", true, false, true, false, false, 1,
       "[awaitTags]: virtual connection is down"},
      {"transport fails", true, false, false, true, false, 1, nullptr},
      {"handler refuses", true, false, false, false, true, 7,
       "awaitNegotiate: timed out waiting for reply."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LinkedPair pair(false);
    auto* ep = new TestEndpoint(fourSendTables());
    if (c.attach) ep->attachTransport(pair.a, 0, 0);
    if (c.sendDown) ep->disableSend();
    if (c.receiveDown) ep->disableReceive();
    if (c.closeTransport) pair.a->close();
    StepHandler refusing;
    refusing.allow = false;
    STPTransportStatus st;
    ep->negotiate(c.refusingHandler ? &refusing : nullptr, &st);
    EXPECT_EQ(st.code, c.code);
    // EXPECT_STREQ would treat a null expectation as a demand for a null message, so those cases
    // are skipped.
    if (c.text != nullptr) {
      EXPECT_STREQ(st.message, c.text);
    }
    EXPECT_FALSE(ep->isNegotiated());
    // Whatever the wait put on the handler stack, and the extra reference negotiate holds while it
    // runs, must be undone on the failure paths as well. A depth above 0 would leave a handler
    // installed, and a count above 1 would keep the endpoint alive after release().
    EXPECT_EQ(ep->getHandlerDepth(), 0u);
    EXPECT_EQ(ep->getRefCount(), 1);
    ep->release();
  }
  // awaitTags on its own without a transport.
  auto* ep = new TestEndpoint(fourSendTables());
  STPTransportStatus st;
  ep->awaitTags(nullptr, &st);
  EXPECT_EQ(st.code, 3);
  EXPECT_STREQ(st.message, "[awaitTags]: cannot receive tags on NULL transport");
  ep->release();
}

TEST(STPNegotiateTest, SkipNegotiationMapsIdentically) {
  auto* ep = new TestEndpoint(fourSendTables());
  // Needs neither a transport nor a peer's body: each send and tag maps to its own index, as if
  // both sides had been built with the same tables.
  ep->skipNegotiation(nullptr);
  EXPECT_TRUE(ep->isNegotiated());
  EXPECT_EQ(sendIds(ep), (std::vector<int32_t>{0, 1, 2, 3}));
  EXPECT_EQ(tagMap(ep), (std::vector<int32_t>{0, 1, 2}));
  ep->release();
}

// ---------------------------------------------------------------------------
// Two endpoints over a link

namespace {

const STPMessageSpec kServerHandled[] = {
    {"close", "h:%num% ", 0, 0x1}, {"open", "name:%str% | h:%num% ", 1, 0x1}, {"read", "", 2, 0x1}};
const STPMessageSpec kServerSends[] = {{"progress", "", 0, 0x2}, {"query_host", "", 1, 0x1}};
const STPMessageSpec kClientHandled[] = {{"progress", "p:%num% ", 0, 0x2}, {"shout", "", 1, 0x2}};
// The client knows "erase", which the server lacks, and not "read".
const STPMessageSpec kClientSends[] = {
    {"close", "", 0, 0x1}, {"erase", "", 1, 0x1}, {"open", "", 2, 0x1}};
const char* const kServerTags[] = {"count", "handle", "name"};
// "handle" and "name" are on both sides but at shifted positions, so an identity mapping would
// fail the checks. "count" and "size" each have no partner.
const char* const kClientTags[] = {"handle", "name", "size"};

// Role and default numbers are left as Tables sets them, which gives the role "server", local
// number 2 and remote number 1.
TestEndpoint* newServer() {
  TestEndpoint::Tables t;
  t.handled = kServerHandled;
  t.handledCount = 3;
  t.sends = kServerSends;
  t.sendCount = 2;
  t.tags = kServerTags;
  t.tagCount = 3;
  return new TestEndpoint(t);
}
TestEndpoint* newClient() {
  TestEndpoint::Tables t;
  t.role = "client";
  t.handled = kClientHandled;
  t.handledCount = 2;
  t.sends = kClientSends;
  t.sendCount = 3;
  t.tags = kClientTags;
  t.tagCount = 3;
  // The mirror image of the server's numbers: what is local here is remote there, so each side's
  // packets are addressed to the other.
  t.defaultLocal = 1;
  t.defaultRemote = 2;
  return new TestEndpoint(t);
}

}  // namespace

TEST(STPNegotiateLinkTest, TwoEndpointsMergeTablesByName) {
  LinkedPair pair;
  TestEndpoint* server = newServer();
  TestEndpoint* client = newClient();
  // The client's negotiation arrives before the server listens: it is
  // queued and taken when the server waits for it.
  client->attachTransport(pair.b, 0, 0);
  client->sendNegotiate(true, nullptr, nullptr);
  EXPECT_EQ(pair.a->unsolicitedCount(), 1);
  server->attachTransport(pair.a, 0, 0);
  // Attaching does not by itself take the queued negotiation; the wait inside negotiate() does.
  EXPECT_FALSE(server->isNegotiated());
  STPTransportStatus st;
  server->negotiate(nullptr, &st);
  EXPECT_EQ(st.code, 0) << st.message;
  client->awaitTags(nullptr, &st);
  EXPECT_EQ(st.code, 0) << st.message;
  ASSERT_TRUE(client->isNegotiated());

  EXPECT_STREQ(server->getPeerName(), "client");
  EXPECT_STREQ(client->getPeerName(), "server");
  EXPECT_STREQ(client->getPeerVstamp(), "1");
  // Client sends {close, erase, open} against server handled {close, open, read}.
  EXPECT_EQ(sendIds(client), (std::vector<int32_t>{0, -1, 1}));
  EXPECT_EQ(peerOnlyNames(client), std::vector<std::string>{"read"});
  // The client has no slot of its own for "read", but can look it up by name and gets the server's
  // id 2.
  EXPECT_EQ(client->findOutgoing("read")->id, 2);
  // Server sends {progress, query_host} against client handled {progress, shout}.
  EXPECT_EQ(sendIds(server), (std::vector<int32_t>{0, -1}));
  EXPECT_EQ(peerOnlyNames(server), std::vector<std::string>{"shout"});
  // Field names: own index -> the peer's index of the same name.
  EXPECT_EQ(tagMap(server), (std::vector<int32_t>{-1, 0, 1}));
  // The two maps are inverses where the names agree: "handle" is 1 on the server and 0 on the
  // client, "name" is 2 and 1.
  EXPECT_EQ(tagMap(client), (std::vector<int32_t>{1, 2, -1}));

  // A mapped message goes out with the peer's id and reaches its handler.
  server->onAscii = [](STPMessage*, STPMessage* reply, int32_t) {
    asciiPutNamedU32(reply, "h", 3);
  };
  // Index 2 in the client's table is "open". The server handles it under id 1, and that is the id
  // it records below.
  TestEndpoint::CallResult opened = client->call(2, "name:\"f\" ");
  EXPECT_EQ(opened.reply.value_or("<none>"), "h:0x3 ");
  ASSERT_EQ(server->calls.size(), 1u);
  EXPECT_EQ(server->calls[0].id, 1);
  // One the peer lacks is refused before anything is sent.
  const int32_t serials = pair.b->getSerialCounter();
  TestEndpoint::CallResult erased = client->call(1, "");
  EXPECT_FALSE(erased.sent);
  EXPECT_EQ(erased.status.code, 8);
  EXPECT_STREQ(erased.status.message, "[send]: sending a message the other side does not support");
  // An unchanged serial counter shows that the refusal came before a packet was numbered, not just
  // before it was delivered.
  EXPECT_EQ(pair.b->getSerialCounter(), serials);
  EXPECT_EQ(server->calls.size(), 1u);

  server->release();
  client->release();
}

// A log that runs a hook on each finished line: the peer's receive log
// runs it while the negotiation is being delivered, inside the send.
class HookLog : public RecordingLog {
 public:
  std::function<void()> hook;

 protected:
  void writeLine(const char* line) override {
    RecordingLog::writeLine(line);
    if (hook) {
      // The hook is moved out and the member cleared before the call, because the hook may cause
      // another line to be logged and so enter here again. Clearing is needed as well: a
      // moved-from std::function is not guaranteed to be empty.
      auto once = std::move(hook);
      hook = nullptr;
      once();
    }
  }
};

TEST(STPNegotiateLinkTest, PeerReleasingTheEndpointDuringTheSendLeavesNegotiateSafe) {
  LinkedPair pair;
  TestEndpoint* server = newServer();
  TestEndpoint* client = newClient();
  bool destroyed = false;
  // The flag lives in the test, so it can be checked after the server is gone.
  server->destroyed = &destroyed;
  client->attachTransport(pair.b, 0, 0);
  client->sendNegotiate(true, nullptr, nullptr);  // queued for the server
  server->attachTransport(pair.a, 0, 0);

  // The peer drops the last reference while it handles the server's
  // negotiation, before the server has waited for the peer's tables.
  HookLog peerLog;
  // This gives up the test's only reference, so there is no server->release() at the end, and the
  // pointer must not be used once negotiate() returns.
  peerLog.hook = [&] { server->release(); };
  client->setLog(&peerLog);
  STPTransportStatus st;
  server->negotiate(nullptr, &st);
  // The wait still succeeds after the release, since the client's negotiation was already queued
  // and negotiate's own reference keeps the server alive.
  EXPECT_EQ(st.code, 0) << st.message;
  EXPECT_TRUE(destroyed);  // gone once negotiate let go of it
  client->setLog(nullptr);
  client->release();
}

TEST(STPNegotiateLinkTest, InterfaceReplyCarriesSpecsIntoThePeersTables) {
  LinkedPair pair;
  TestEndpoint* server = newServer();
  TestEndpoint* client = newClient();
  server->attachTransport(pair.a, 0, 0);
  client->attachTransport(pair.b, 0, 0);
  client->sendNegotiate(true, nullptr, nullptr);
  server->negotiate();
  ASSERT_TRUE(client->isNegotiated());

  RecordingLog serverLog;
  // Set only after the negotiation, so the log holds just the two interface lines.
  server->setLog(&serverLog);
  STPTransportStatus st;
  client->requestInterface(nullptr, &st);
  EXPECT_EQ(st.code, 0) << st.message;
  EXPECT_TRUE(client->isInterfaceReceived());
  // The client's own table has empty specs; the text comes from the server's handled table and is
  // matched by name, so "open" at index 2 gets the spec of the server's index 1.
  EXPECT_STREQ(client->getSendMessages()[0].spec, "h:%num% ");
  EXPECT_STREQ(client->getSendMessages()[1].spec, "");  // erase: the server has none
  EXPECT_STREQ(client->getSendMessages()[2].spec, "name:%str% | h:%num% ");
  ASSERT_EQ(client->getPeerOnlyCount(), 1);
  // After the reply an entry without a spec holds an empty string, where a negotiation alone
  // leaves a null pointer.
  EXPECT_STREQ(client->getPeerOnlyMessages()[0].spec, "");
  ASSERT_EQ(serverLog.lines.size(), 2u);
  EXPECT_EQ(serverLog.lines[0], "RECV: Test: localRN: 0x2, remoteRN: 0x1. Got CTL_MID_INTERFACE\n");
  // The log form differs from the wire form: the count is decimal and the spacing tighter.
  EXPECT_EQ(serverLog.lines[1],
            "SEND: msgs:(3)[{ name:close fmt:\"h:%num% \"  } { name:open fmt:\"name:%str% | "
            "h:%num% \"  } "
            "{ name:read fmt:\"\"  }  ]\n");
  // A second reply replaces the copies.
  client->requestInterface(nullptr, &st);
  EXPECT_STREQ(client->getSendMessages()[0].spec, "h:%num% ");
  server->release();
  client->release();

  // Without a transport nothing is sent.
  TestEndpoint* lone = newClient();
  lone->requestInterface(nullptr, &st);
  // st still held 0 from the last request, so the 3 was set by this call.
  EXPECT_EQ(st.code, 3);
  lone->release();
}

TEST(STPNegotiateTest, InterfaceReplyBody) {
  struct Case {
    const char* name;
    std::vector<STPMessageSpec> handled;
    const char* body;
  };
  // A null spec is written as empty quotes, so the receiver cannot tell it from an empty one.
  const std::vector<Case> cases = {
      {"none", {}, "msgs:(0x0 )[  ] "},
      {"two",
       {{"bi", "bi:%lnum% block:%num% | done:%num% ", 0, 1}, {"nospec", nullptr, 1, 1}},
       "msgs:(0x2 )[ { name:bi fmt:\"bi:%lnum% block:%num% | done:%num% \"  } { name:nospec "
       "fmt:\"\"  }  ] "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestEndpoint::Tables t;
    t.handled = c.handled.data();
    t.handledCount = static_cast<int32_t>(c.handled.size());
    auto* ep = new TestEndpoint(t);
    STPMessage reply(STPMessage::OutgoingText{}, "");
    ep->handleInterface(nullptr, &reply);
    // The packet starts with its header, so the body begins after it and its length is the data
    // length less the header. Passing the length means no terminator is needed.
    const auto* bytes = reinterpret_cast<const char*>(reply.packetBytes()) + STP_HEADER_BYTES;
    EXPECT_EQ(
        std::string(bytes, static_cast<size_t>(reply.buffer().dataLength() - STP_HEADER_BYTES)),
        c.body);
    ep->handleInterface(nullptr, nullptr);  // no reply wanted: nothing to write
    ep->release();
  }
}

TEST(STPNegotiateLinkTest, SynchronizeWaitsForThePeersSync) {
  LinkedPair pair;
  TestEndpoint* server = newServer();
  TestEndpoint* client = newClient();
  server->attachTransport(pair.a, 0, 0);
  client->attachTransport(pair.b, 0, 0);
  RecordingLog log;
  server->setLog(&log);

  // Before negotiation the send check refuses.
  STPTransportStatus st;
  server->synchronize(nullptr, &st);
  // The same code as for a missing transport, so only the text tells the two apart.
  EXPECT_EQ(st.code, 3);
  EXPECT_STREQ(st.message, "Attempted send before negotiation is complete.");
  server->skipNegotiation(nullptr);
  client->skipNegotiation(nullptr);
  // Drops anything logged so far, so that the indices below count from the real exchange.
  log.lines.clear();

  // The client's sync is queued (not pushed); the server's wait reads it.
  STPMessage* sync =
      STPTransport::newRequest(1, 2, STP_TYPE_CONTROL, CTL_MID_SYNC, STP_FLAG_ONE_WAY);
  pair.b->enqueueMessage(sync);
  delete sync;
  StepHandler reader;
  // Plays the part of the loop that would read the link: the client's sync reaches the server only
  // during the wait.
  reader.onWait = [&] { pair.a->handleRead(); };
  server->synchronize(&reader, &st);
  EXPECT_EQ(st.code, 0) << st.message;
  // One wait is enough, because the pending sync is looked for again after the read.
  EXPECT_EQ(reader.waits, 1);
  EXPECT_FALSE(server->isSyncPending());  // consumed
  EXPECT_EQ(server->getHandlerDepth(), 0u);
  ASSERT_EQ(log.lines.size(), 2u);  // the built-in entry writes no SEND line of its own
  EXPECT_EQ(log.lines[0], "SEND: Test localRN: 0x2, remoteRN: 0x1. Sending CTL_MID_SYNC\n");
  EXPECT_EQ(log.lines[1], "RECV: Test: localRN 0x2, remoteRN: 0x1. Got CTL_MID_SYNC\n");
  // The server's own sync waits in the client's input.
  pair.b->handleRead();
  // A sync that arrives while nobody waits stays pending until the client synchronises.
  EXPECT_TRUE(client->isSyncPending());

  // A refusing handler gives up with the timeout code.
  StepHandler refusing;
  refusing.allow = false;
  // The earlier sync was used up, so this call needs a new one; none comes and the handler
  // refuses.
  server->synchronize(&refusing, &st);
  EXPECT_EQ(st.code, 7);
  EXPECT_STREQ(st.message, "awaitNegotiate: timed out waiting for reply.");
  EXPECT_EQ(server->getHandlerDepth(), 0u);
  server->release();
  client->release();
}

TEST(STPNegotiateTest, SecondSyncBeforeTheFirstIsConsumedWarnsOnce) {
  auto* ep = new TestEndpoint(fourSendTables());
  RecordingLog log;
  ep->setLog(&log);
  ScopedProgramName program(nullptr);
  StderrCapture stderrBytes;
  // Forwarding passes the message on after recording it, so the same warning can be checked both
  // here and on descriptor 2.
  MessageSinkCapture capture(MessageSinkCapture::Forward::Yes);
  ep->handleSync();
  EXPECT_TRUE(capture.messages().empty());
  ep->handleSync();
  // Pending is a yes or no state and not a count: two syncs leave just one to consume.
  EXPECT_TRUE(ep->isSyncPending());
  // Exactly one newline reaches descriptor 2.
  EXPECT_EQ(stderrBytes.stop(),
            "warning: Received synchronize when we already have a pending unhandled "
            "synchronize.\n");
  ASSERT_EQ(capture.messages().size(), 1u);
  EXPECT_EQ(capture.messages()[0].code, 4);
  // The recorded text already ends in a newline and has no "warning: " prefix; the output on
  // descriptor 2 has the prefix and adds no second newline.
  EXPECT_EQ(capture.messages()[0].text,
            "Received synchronize when we already have a pending unhandled synchronize.\n");
  // The warning is the last of the three lines, after what the two calls log for themselves.
  ASSERT_EQ(log.lines.size(), 3u);
  EXPECT_EQ(
      log.lines[2],
      "WARNING: Received synchronize when we already have a pending unhandled synchronize.\n");
  ep->release();
}
