// The plugin endpoint against the fake router over loopback: negotiation
// and the field map, every handled message reaching its handler with the
// router's field ids, the bytes and header flags of every sender, the three
// requests with their replies, the log lines, and the refusals (unknown id,
// no negotiation, a message the router lacks).
#include "services/servicerouter_proxy/servicerouter_plugin_impl.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "services/servicerouter_proxy/fake_router.h"
#include "shared/gen_path.h"
#include "shared/gen_progdir.h"
#include "shared/indgen_alloc.h"
#include "shared/indgen_string.h"
#include "shared/stp_transport/stp_transport.h"

namespace {

using sr_test::BodyWriter;
using sr_test::FakeRouter;
using sr_test::LineLog;
using sr_test::LoopbackLink;
using sr_test::pid;
using sr_test::PumpHandler;

// Puts text in quotes but gives null as the bare word null, so an expected call can tell a null
// argument from an empty string: null gives null, "" gives a pair of quotes.
std::string q(const char* text) {
  return text != nullptr ? "\"" + std::string(text) + "\"" : "null";
}

// Renders count elements through q(), so a null element stays visible: {"prog", nullptr, "-x"}
// becomes ["prog",null,"-x"], and a count of 0 gives [] without touching data.
std::string list(const CountedStringArray& a) {
  std::string out = "[";
  for (int32_t i = 0; i < a.count; ++i) out += (i ? "," : "") + q(a.data[i]);
  return out + "]";
}

// Records each handler call as text.
class RecordingPlugin : public ServiceRouter_plugin_Impl {
 public:
  // One entry for each handler call, in order of arrival. The text is built inside the handler, so
  // the recording holds no pointer into the message. Tests clear it before a send and then pump
  // until it fills.
  std::vector<std::string> calls;
  void add(const std::string& s) { calls.push_back(s); }

  // std::to_string turns a bool into 0 or 1 and the 64-bit size into decimal, so a size of
  // 0x100000002 appears as 4294967298; losing the high half would leave just 2.
  void msg_RequestLogDump(const char* reason, bool trace, const char* file, const char* dir,
                          uint64_t size) override {
    add("RequestLogDump(" + q(reason) + "," + std::to_string(trace) + "," + q(file) + "," + q(dir) +
        "," + std::to_string(size) + ")");
  }
  void msg_LocationEvent(const char* host, int32_t port) override {
    add("LocationEvent(" + q(host) + "," + std::to_string(port) + ")");
  }
  void msg_PluginId(int32_t id) override { add("PluginId(" + std::to_string(id) + ")"); }
  void msg_ConnectionRequestedEvent(int32_t a, int32_t b, int32_t c, int32_t d,
                                    CountedStringArray pairs, bool direct, int32_t port,
                                    const char* addr) override {
    add("ConnectionRequestedEvent(" + std::to_string(a) + "," + std::to_string(b) + "," +
        std::to_string(c) + "," + std::to_string(d) + "," + list(pairs) + "," +
        std::to_string(direct) + "," + std::to_string(port) + "," + q(addr) + ")");
  }
  void msg_ConnectionDroppedEvent(int32_t s, int32_t r) override {
    add("ConnectionDroppedEvent(" + std::to_string(s) + "," + std::to_string(r) + ")");
  }
  // The three flags are written side by side with no commas, so found=true, so=false, acc=true
  // reads 101. The cookie is signed here: 0xFFFFFFFF on the wire appears as -1.
  void msg_ConnectionReplyEvent(const char* name, int32_t l, bool found, bool so, bool acc,
                                int32_t srn, int32_t id, int32_t ppid, const char* so_name,
                                int32_t cookie, const char* err) override {
    add("ConnectionReplyEvent(" + q(name) + "," + std::to_string(l) + "," + std::to_string(found) +
        std::to_string(so) + std::to_string(acc) + "," + std::to_string(srn) + "," +
        std::to_string(id) + "," + std::to_string(ppid) + "," + q(so_name) + "," +
        std::to_string(cookie) + "," + q(err) + ")");
  }
  void msg_PluginIdForServiceReplyEvent(int32_t cookie, const char* name, int32_t id,
                                        bool found) override {
    add("PluginIdForServiceReplyEvent(" + std::to_string(cookie) + "," + q(name) + "," +
        std::to_string(id) + "," + std::to_string(found) + ")");
  }
  // Copies the numbers into text one by one up to rns.count, so both the count and the order of
  // the elements are part of what a test compares.
  void msg_RNBlockReservedEvent(CountedU4Array rns) override {
    std::string s = "RNBlockReservedEvent([";
    for (int32_t i = 0; i < rns.count; ++i) s += (i ? "," : "") + std::to_string(rns.data[i]);
    add(s + "])");
  }
  void msg_PluginConnectedEvent(int32_t cookie, int32_t id, const char* errors) override {
    add("PluginConnectedEvent(" + std::to_string(cookie) + "," + std::to_string(id) + "," +
        q(errors) + ")");
  }
  void msg_ForwardedRequestValueOfNameOnPlugin(int32_t from, int32_t mine,
                                               const char* name) override {
    add("ForwardedRequestValueOfNameOnPlugin(" + std::to_string(from) + "," + std::to_string(mine) +
        "," + q(name) + ")");
  }
  void msg_ValueOfNameOnPluginEvent(int32_t id, const char* name, const char* value) override {
    add("ValueOfNameOnPluginEvent(" + std::to_string(id) + "," + q(name) + "," + q(value) + ")");
  }
  void msg_StartPlugin(CountedStringArray args, int32_t cookie, const char* dir,
                       CountedStringArray envs) override {
    add("StartPlugin(" + list(args) + "," + std::to_string(cookie) + "," + q(dir) + "," +
        list(envs) + ")");
  }
  void msg_StartLogging(bool full) override { add("StartLogging(" + std::to_string(full) + ")"); }
  void msg_ShutdownNowEvent(const char* text) override { add("ShutdownNowEvent(" + q(text) + ")"); }
};

// Joins a RecordingPlugin and a FakeRouter over one loopback link and drives both from the test's
// thread through pump. SetUp leaves a negotiated pair with an empty log; a test that needs other
// router options or no negotiation calls reconnect(), which tears the pair down and builds a new
// one.
class PluginEndpointTest : public ::testing::Test {
 protected:
  void SetUp() override { connect(FakeRouter::Options()); }
  void TearDown() override {
    // The log is a member of the fixture, not a heap object, so the endpoint is made to let go of
    // it before it is released.
    plugin->setLog(nullptr);
    plugin->release();
    router->release();
    // The depth is a static of the transport class and outlives this link, so a send or wait that
    // left it raised would carry over into later tests.
    EXPECT_EQ(STPTransport::getMessageDepth(), 0);
  }

  // Builds link, endpoints and pump in that order, since each needs the ones before. The ASSERT
  // lines return from this function only: after SetUp gtest then skips the test body, but a test
  // that called reconnect() runs on. With negotiate false the endpoints are attached but no
  // NEGOTIATE is sent.
  void connect(const FakeRouter::Options& options, bool negotiate = true) {
    log.lines.clear();
    link = std::make_unique<LoopbackLink>();
    plugin = new RecordingPlugin;
    router = new FakeRouter(options);
    // Both ends pass 0 for the route numbers instead of choosing them here. The fake router's
    // defaults are 2 local and 1 remote, and the first test expects the plugin's scope names to
    // read [1,2].
    plugin->attachTransport(link->plugin, 0, 0);
    router->attachTransport(link->router, 0, 0);
    // The pump gets both transports because one thread plays both ends: a wait that serviced just
    // one side would leave the other's packets unread.
    pump = std::make_unique<PumpHandler>(std::vector<STPTransport*>{link->plugin, link->router});
    plugin->setLog(&log);
    if (!negotiate) return;
    STPTransportStatus st;
    // The plugin's NEGOTIATE has to be sent before the router starts its blocking half, because
    // nothing else on this thread could send it while the router waits. awaitTags() then lets the
    // plugin take in the router's answer.
    plugin->sendNegotiate(true, nullptr, &st);
    ASSERT_EQ(st.code, 0) << st.message;
    router->negotiate(pump.get(), &st);
    ASSERT_EQ(st.code, 0) << st.message;
    plugin->awaitTags(pump.get(), &st);
    ASSERT_EQ(st.code, 0) << st.message;
    ASSERT_TRUE(plugin->isNegotiated());
    // Drops whatever negotiation logged, so tests can compare the whole log or look at its first
    // line.
    log.lines.clear();
  }

  // Replaces the fixture's pair with one to a router built with options.
  void reconnect(const FakeRouter::Options& options, bool negotiate = true) {
    // Teardown goes against the order of building: endpoints first, then the pump, which holds
    // bare pointers to the transports, then the link, whose destructor gives up its references to
    // them. connect() overwrites the plugin and router pointers, so both must be released before
    // it runs.
    plugin->setLog(nullptr);
    plugin->release();
    router->release();
    pump.reset();
    link.reset();
    connect(options, negotiate);
  }

  // Declared before pump and therefore destroyed after it, so the pump's bare transport pointers
  // do not outlive the link.
  std::unique_ptr<LoopbackLink> link;
  // The two endpoints are plain pointers ended with release(), in TearDown or reconnect(); no
  // smart pointer looks after them.
  RecordingPlugin* plugin = nullptr;
  FakeRouter* router = nullptr;
  std::unique_ptr<PumpHandler> pump;
  LineLog log;
};

// Checks what each side learnt from the other's NEGOTIATE, first with a router that knows
// everything the plugin uses and then with one that lacks a field and a message.
TEST_F(PluginEndpointTest, NegotiationCarriesTheIdentityAndMatchesFieldsByName) {
  EXPECT_STREQ(router->getPeerName(), "plugin");
  EXPECT_STREQ(router->getPeerVstamp(), "1");
  EXPECT_EQ(router->getPeerFlags(), 0u);
  // The router learnt the 14 handled messages with their positions and flags.
  for (int32_t i = 0; i < router->getSendCount(); ++i) {
    SCOPED_TRACE(router->getSendMessages()[i].name);
    // These ids came from the plugin during negotiation. They equal the position because the fake
    // router lists its sends in the same order as the plugin's handled table.
    EXPECT_EQ(router->getSendMessages()[i].id, i);
    EXPECT_EQ(router->getSendMessages()[i].flags, 0x12u);
  }
  // Every plugin field maps to the router's id of the same name.
  ASSERT_EQ(plugin->getTagCount(), SRF_COUNT);
  for (int32_t i = 0; i < SRF_COUNT; ++i) {
    // The map is indexed by the plugin's field id and yields the router's. For example, "message"
    // is 33 for the plugin and 35 for the router, because "AAA_first" and "m_between" sort before
    // it.
    EXPECT_EQ(plugin->getTagMap()[i], router->rid(kSRFieldNames[i])) << kSRFieldNames[i];
    // "AAA_first" sorts ahead of every plugin name, so each router id is at least one higher.
    // Without that shift, code that ignored the map would still pass the body tests.
    EXPECT_NE(plugin->getTagMap()[i], i) << "the fake router's ids must differ";
  }
  // Send entries take the router's ids; scope names carry the route numbers.
  EXPECT_EQ(plugin->getSendMessages()[SROUT_ShutdownNow].id, SROUT_ShutdownNow);
  EXPECT_STREQ(plugin->msgScopeName(SRIN_PluginId), "ServiceRouter[1,2]::msg_PluginId");
  EXPECT_STREQ(plugin->sendScopeName(SROUT_ReleaseRN), "ServiceRouter[1,2]::send_ReleaseRN");

  // A router that lacks a field name and a message.
  FakeRouter::Options options;
  // Leaving out one name of each kind shows the two effects: the absent entry becomes -1, and
  // those after it move down. DebugPlugin, second in the router's full list, gets id 0 once
  // ConnectionAcceptedEvent is gone.
  options.missingFields = {"trace"};
  options.missingMessages = {"ConnectionAcceptedEvent"};
  reconnect(options);
  EXPECT_EQ(plugin->getTagMap()[SRF_trace], -1);
  EXPECT_EQ(plugin->getSendMessages()[SROUT_ConnectionAcceptedEvent].id, -1);
  EXPECT_EQ(plugin->getSendMessages()[SROUT_DebugPlugin].id, 0);
}

// Sends each message from the router as a handwritten body and compares the one resulting handler
// call as text. The bodies use the router's ids, so a handler gets the right values only if the
// plugin translates them through its map.
TEST_F(PluginEndpointTest, EveryHandledMessageReachesItsHandler) {
  // Looks up the id in the current router on each call. Ids taken from one router must not be used
  // with another built from different options, since its list may be numbered differently.
  auto r = [this](const char* name) { return router->rid(name); };
  const int32_t n = r("count");
  const int32_t d = r("data");
  // A message name, the body to send and the exact text RecordingPlugin should record for it.
  struct Row {
    const char* name;
    BodyWriter body;
    std::string call;
  };
  // The values are picked to expose mix-ups: wasAccepted is sent as 7 and must arrive as true,
  // error_msg has length 0 and arrives as null, while errors is an empty string of length 1 and
  // arrives as "". StartPlugin carries a null in the middle of its list and an empty second list.
  const std::vector<Row> rows = {
      {"ConnectionDroppedEvent", BodyWriter().u4(r("serviceRN"), 5).u4(r("remoteRN"), 6),
       "ConnectionDroppedEvent(5,6)"},
      {"ConnectionReplyEvent",
       BodyWriter()
           .str(r("serviceName"), "svc")
           .u4(r("localRN"), 3)
           .u1(r("wasFound"), 1)
           .u1(r("is_shared_object"), 0)
           .u1(r("wasAccepted"), 7)
           .u4(r("serviceRN"), 9)
           .u4(r("plugin_id"), 4)
           .u4(r("plugin_pid"), 1234)
           .str(r("shared_object_name"), "lib.so")
           .u4(r("client_cookie"), 0xFFFFFFFF)
           .str(r("error_msg"), nullptr),
       "ConnectionReplyEvent(\"svc\",3,101,9,4,1234,\"lib.so\",-1,null)"},
      {"ConnectionRequestedEvent",
       BodyWriter()
           .u4(r("requesting_plugin_id"), 1)
           .u4(r("requesting_plugin_pid"), 2)
           .u4(r("serviceRN"), 3)
           .u4(r("remoteRN"), 4)
           .texts(r("name_value_pairs"), n, d, {"cwd", "/x"})
           .u1(r("direct_connect"), 1)
           .u4(r("direct_connect_port"), 4000)
           .str(r("direct_connect_addr"), "127.0.0.1"),
       "ConnectionRequestedEvent(1,2,3,4,[\"cwd\",\"/x\"],1,4000,\"127.0.0.1\")"},
      {"ForwardedRequestValueOfNameOnPlugin",
       BodyWriter().u4(r("requesting_plugin_id"), 8).u4(r("my_plugin_id"), 9).str(r("name"), "cwd"),
       "ForwardedRequestValueOfNameOnPlugin(8,9,\"cwd\")"},
      {"LocationEvent", BodyWriter().str(r("hostname"), "h").u4(r("port"), 80),
       "LocationEvent(\"h\",80)"},
      {"PluginConnectedEvent",
       BodyWriter().u4(r("cookie"), 1).u4(r("pluginID"), 2).str(r("errors"), ""),
       "PluginConnectedEvent(1,2,\"\")"},
      {"PluginId", BodyWriter().u4(r("plugin_id"), 7), "PluginId(7)"},
      {"PluginIdForServiceReplyEvent",
       BodyWriter()
           .u4(r("cookie"), 3)
           .str(r("service_name"), "s")
           .u4(r("plugin_id"), 5)
           .u1(r("found"), 1),
       "PluginIdForServiceReplyEvent(3,\"s\",5,1)"},
      {"RNBlockReservedEvent",
       BodyWriter().begin(r("rn_list")).u4(n, 3).counted(d, {10, 11, 12}).end(),
       "RNBlockReservedEvent([10,11,12])"},
      {"RequestLogDump",
       BodyWriter()
           .str(r("reason"), "why")
           .u1(r("trace"), 1)
           .str(r("trace_filename"), "t")
           .str(r("history_dir"), "d")
           .u8(r("history_buf_size"), 0x100000002ull),
       "RequestLogDump(\"why\",1,\"t\",\"d\",4294967298)"},
      {"ShutdownNowEvent", BodyWriter().str(r("shutdown_message"), "bye"),
       "ShutdownNowEvent(\"bye\")"},
      {"StartLogging", BodyWriter().u1(r("log_full_message"), 1), "StartLogging(1)"},
      {"StartPlugin",
       BodyWriter()
           .texts(r("args"), n, d, {"prog", nullptr, "-x"})
           .u4(r("cookie"), 12)
           .str(r("working_dir"), "/w")
           .texts(r("envs"), n, d, {}),
       "StartPlugin([\"prog\",null,\"-x\"],12,\"/w\",[])"},
      {"ValueOfNameOnPluginEvent",
       BodyWriter().u4(r("plugin_id"), 2).str(r("name"), "k").str(r("value"), "v"),
       "ValueOfNameOnPluginEvent(2,\"k\",\"v\")"},
  };
  // Ties the table to the plugin's handled count, so a message added there fails here until it
  // gets a row.
  ASSERT_EQ(rows.size(), static_cast<size_t>(SRIN_COUNT));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Without this the wait below would end at once on the previous row's call.
    plugin->calls.clear();
    router->sendRaw(row.name, row.body.bytes());
    ASSERT_TRUE(pump->until([&] { return !plugin->calls.empty(); }));
    // Compares the whole vector rather than its first element, so a second handler call made by
    // the same message would also fail.
    EXPECT_EQ(plugin->calls, std::vector<std::string>{row.call});
  }
  // The receive log shows each message with its fields.
  EXPECT_NE(std::find(log.lines.begin(), log.lines.end(), "RECV: PluginId: plugin_id:0x7\n"),
            log.lines.end());
  // The log is coarser than the handler call: the null text prints as "", just like an empty one.
  // Numbers are in hex, so cookie 12 shows as 0xc, and each list element is followed by a comma
  // and a space.
  EXPECT_NE(std::find(log.lines.begin(), log.lines.end(),
                      "RECV: StartPlugin: args:{count:0x3 data:\"prog\", \"\", \"-x\", }, "
                      "cookie:0xc, working_dir:\"/w\", envs:{count:0x0 data:}\n"),
            log.lines.end());
  // The 64-bit size is logged whole, with its high half, as 0x100000002.
  EXPECT_NE(std::find(log.lines.begin(), log.lines.end(),
                      "RECV: RequestLogDump: reason:\"why\", trace:0x1, trace_filename:\"t\", "
                      "history_dir:\"d\", history_buf_size:0x100000002\n"),
            log.lines.end());
}

// Covers input that does not match the plugin's expectations: absent fields, a list whose count is
// far too large, and a message id beyond the table.
TEST_F(PluginEndpointTest, MissingFieldsAndHostileListsReadAsWhatIsThere) {
  // Fields the router leaves out read as 0, false, null or an empty list; a
  // list that claims far more texts than it carries gets those it carries.
  const int32_t n = router->rid("count");
  const int32_t d = router->rid("data");
  BodyWriter body;
  // Both counts claim 0x7FFFFFFF texts but the record holds one. The expected list has that one
  // element, so its length follows the data present and not the claim. cookie, working_dir and
  // envs are left out and read as 0, null and [].
  body.begin(router->rid("args")).u4(n, 0x7FFFFFFF).u4(n, 0x7FFFFFFF).str(d, "only").end();
  router->sendRaw("StartPlugin", body.bytes());
  ASSERT_TRUE(pump->until([&] { return !plugin->calls.empty(); }));
  EXPECT_EQ(plugin->calls[0], "StartPlugin([\"only\"],0,null,[])");
  // An id outside the handled table reaches no handler.
  plugin->calls.clear();
  // The check on log.lines.front() below needs the refusal to be the first line, so the
  // StartPlugin lines are dropped.
  log.lines.clear();
  // The 14 handled messages have ids 0 to 13, which makes 14 the first id past the end. Passing it
  // explicitly stops sendRaw() from looking up the negotiated id.
  router->sendRaw("PluginId", BodyWriter().u4(router->rid("plugin_id"), 1).bytes(), 14);
  // A valid message follows as a marker. TCP keeps the order, so once PluginId(2) is recorded the
  // one before it has been dealt with, and its absence from calls is conclusive without waiting
  // for a timeout.
  router->sendRaw("PluginId", BodyWriter().u4(router->rid("plugin_id"), 2).bytes());
  ASSERT_TRUE(pump->until([&] { return !plugin->calls.empty(); }));
  EXPECT_EQ(plugin->calls, std::vector<std::string>{"PluginId(2)"});
  EXPECT_EQ(log.lines.front(),
            "RECV: ServiceRouter_plugin_Impl: Received unknown message ID: 14\n");
}

// One sender and what the router should see of it: the call to make, the body and the header
// flags. The lambdas take the endpoint and the retry handler as arguments, so the table itself is
// not tied to either.
struct SendRow {
  const char* name;
  std::function<void(ServiceRouter_plugin_Impl*, RetryHandler*)> send;
  BodyWriter body;  // under the plugin's own ids
  int32_t flags;
};

// Runs the one-way senders and compares each packet byte for byte with a handwritten body. Unlike
// the receiving tests, the expected ids come from pid(), because a sender writes the plugin's own
// ids and leaves translation to the receiver. The three requests have their own test below.
TEST_F(PluginEndpointTest, EverySenderWritesItsFieldsUnderItsOwnIds) {
  // Writable arrays rather than literals, since the list's items are char* and not const char*.
  char cwd[] = "cwd";
  char dir[] = "/home";
  char* pairItems[] = {cwd, dir};
  const CountedStringArray pairs{2, pairItems};
  char prog[] = "prog";
  // The null element checks that a sender writes it as a text of length 0 and still counts it: the
  // expected list has count 2.
  char* argItems[] = {prog, nullptr};
  const CountedStringArray args{2, argItems};
  const CountedStringArray none{};
  // The path a relative "sub" should become on the wire. The joined string is copied into absolute
  // and freed at once, so the rows rely on the copy.
  char* relative = gen_path_join(gen_getcwd(), "sub");
  const std::string absolute = relative;
  gen_free_hook(relative);
  const int32_t n = pid("count");
  const int32_t d = pid("data");
  // Each call ends with whether to wait, the retry handler and the status. These rows wait and
  // pass a null status, so a failed send shows up as an absent or wrong packet in the loop.
  // DumpPluginLog is the one row that expects 0x22; the others expect 0x2.
  const std::vector<SendRow> rows = {
      {"ConnectionAcceptedEvent",
       [](auto* p, auto* rt) { p->send_ConnectionAcceptedEvent(5, 6, true, true, rt, nullptr); },
       BodyWriter().u4(pid("serviceRN"), 5).u4(pid("remoteRN"), 6).u1(pid("accept"), 1), 0x2},
      {"DebugPlugin",
       [&](auto* p, auto* rt) {
         p->send_DebugPlugin("plug", false, nullptr, "-o", args, true, rt, nullptr);
       },
       BodyWriter()
           .str(pid("plugin_name"), "plug")
           .u1(pid("do_debug"), 0)
           .str(pid("debugger"), nullptr)
           .str(pid("debugger_opts"), "-o")
           .texts(pid("debug_format"), n, d, {"prog", nullptr}),
       0x2},
      {"DropServiceConnection",
       [](auto* p, auto* rt) { p->send_DropServiceConnection(1, 2, true, rt, nullptr); },
       BodyWriter().u4(pid("localRN"), 1).u4(pid("serviceRN"), 2), 0x2},
      {"DumpPluginLog",
       [](auto* p, auto* rt) {
         // The eight bytes all differ, so a swap of halves or bytes is visible: the high word goes
         // first and each word low byte first, giving 44 33 22 11 88 77 66 55.
         p->send_DumpPluginLog(3, "r", true, "f", "h", 0x1122334455667788ull, true, rt, nullptr);
       },
       BodyWriter()
           .u4(pid("plugin_id"), 3)
           .str(pid("reason"), "r")
           .u1(pid("trace"), 1)
           .str(pid("trace_filename"), "f")
           .str(pid("history_dir"), "h")
           .u8(pid("history_buf_size"), 0x1122334455667788ull),
       0x22},
      {"LogMessageEvent",
       [](auto* p, auto* rt) { p->send_LogMessageEvent("hi", true, rt, nullptr); },
       BodyWriter().str(pid("message"), "hi"), 0x2},
      {"PersistentService",
       [](auto* p, auto* rt) { p->send_PersistentService(true, true, rt, nullptr); },
       BodyWriter().u1(pid("persistent"), 1), 0x2},
      {"RegisterServiceList",
       [&](auto* p, auto* rt) { p->send_RegisterServiceList(none, true, rt, nullptr); },
       BodyWriter().texts(pid("name_list"), n, d, {}), 0x2},
      {"ReleaseRN", [](auto* p, auto* rt) { p->send_ReleaseRN(-1, true, rt, nullptr); },
       BodyWriter().u4(pid("rn"), 0xFFFFFFFF), 0x2},
      {"RequestLocation", [](auto* p, auto* rt) { p->send_RequestLocation(true, rt, nullptr); },
       BodyWriter(), 0x2},
      {"RequestPluginConnect",
       [](auto* p, auto* rt) { p->send_RequestPluginConnect("host", 99, 7, true, rt, nullptr); },
       BodyWriter().str(pid("host"), "host").u4(pid("port"), 99).u4(pid("cookie"), 7), 0x2},
      {"RequestPluginIdForService",
       [](auto* p, auto* rt) {
         // Given as "sub" but expected as the absolute path, so the sender must resolve it against
         // the current directory before writing it.
         p->send_RequestPluginIdForService(4, "svc", "sub", true, true, rt, nullptr);
       },
       BodyWriter()
           .u4(pid("cookie"), 4)
           .str(pid("serviceName"), "svc")
           .str(pid("working_dir"), absolute.c_str())
           .u1(pid("startup_if_not_running"), 1),
       0x2},
      {"RequestPluginLaunch",
       [&](auto* p, auto* rt) {
         // A null directory is not resolved: it goes out as length 0. The list ends in a null here
         // too.
         p->send_RequestPluginLaunch(args, 5, false, nullptr, true, rt, nullptr);
       },
       BodyWriter()
           .texts(pid("argv"), n, d, {"prog", nullptr})
           .u4(pid("cookie"), 5)
           .u1(pid("client_start"), 0)
           .str(pid("working_dir"), nullptr),
       0x2},
      {"RequestServiceConnection",
       [&](auto* p, auto* rt) {
         // An empty directory also stays as it is instead of turning into the current one.
         // no_reuse is false between true neighbours, so writing it in the wrong place changes the
         // bytes.
         p->send_RequestServiceConnection("svc", 3, pairs, "", true, 8, false, true, true, 4000,
                                          true, rt, nullptr);
       },
       BodyWriter()
           .str(pid("serviceName"), "svc")
           .u4(pid("providingPluginID"), 3)
           .texts(pid("name_value_pairs"), n, d, {"cwd", "/home"})
           .str(pid("working_dir"), "")
           .u1(pid("local_only"), 1)
           .u4(pid("client_cookie"), 8)
           .u1(pid("no_reuse"), 0)
           .u1(pid("client_start"), 1)
           .u1(pid("direct_connect"), 1)
           .u4(pid("direct_connect_port"), 4000),
       0x2},
      {"RequestServiceRouterDisconnect",
       [](auto* p, auto* rt) { p->send_RequestServiceRouterDisconnect(true, rt, nullptr); },
       BodyWriter(), 0x2},
      {"RequestValueOfNameOnPlugin",
       [](auto* p, auto* rt) { p->send_RequestValueOfNameOnPlugin(2, "cwd", true, rt, nullptr); },
       BodyWriter().u4(pid("plugin_id"), 2).str(pid("name"), "cwd"), 0x2},
      {"ReserveRNBlock", [](auto* p, auto* rt) { p->send_ReserveRNBlock(16, true, rt, nullptr); },
       BodyWriter().u4(pid("count"), 16), 0x2},
      {"SetEnvironmentVariable",
       [](auto* p, auto* rt) { p->send_SetEnvironmentVariable("A", nullptr, true, rt, nullptr); },
       BodyWriter().str(pid("variable"), "A").str(pid("value"), nullptr), 0x2},
      {"SetWorkingDir", [](auto* p, auto* rt) { p->send_SetWorkingDir("sub", true, rt, nullptr); },
       BodyWriter().str(pid("working_dir"), absolute.c_str()), 0x2},
      {"ShutdownNow", [](auto* p, auto* rt) { p->send_ShutdownNow("stop", true, rt, nullptr); },
       BodyWriter().str(pid("shutdown_message"), "stop"), 0x2},
      {"StartPluginEvent",
       [](auto* p, auto* rt) { p->send_StartPluginEvent(6, false, "no", true, rt, nullptr); },
       BodyWriter().u4(pid("cookie"), 6).u1(pid("success"), 0).str(pid("error_message"), "no"),
       0x2},
      {"ValueOfNameOnPluginResponseEvent",
       [](auto* p, auto* rt) {
         p->send_ValueOfNameOnPluginResponseEvent(1, 2, "k", "v", true, rt, nullptr);
       },
       BodyWriter()
           .u4(pid("requesting_plugin_id"), 1)
           .u4(pid("plugin_id"), 2)
           .str(pid("name"), "k")
           .str(pid("value"), "v"),
       0x2},
  };
  for (const SendRow& row : rows) {
    SCOPED_TRACE(row.name);
    // Leaves just this row's packet to be found, so the wait cannot end on an earlier one and
    // index 0 is the right message.
    router->received.clear();
    row.send(plugin, pump.get());
    ASSERT_TRUE(pump->until([&] { return !router->received.empty(); }));
    ASSERT_EQ(router->received.size(), 1u);
    EXPECT_EQ(router->received[0].name, row.name);
    EXPECT_EQ(router->received[0].flags, row.flags);
    EXPECT_FALSE(router->received[0].hadReply);
    // Both sides are without the closing zero word, which bodyOf() strips. It strips one word
    // only, so a body that itself ends in a zero, such as a null working_dir, still compares in
    // full. A message with no fields compares as empty.
    EXPECT_EQ(router->received[0].body, row.body.bytes());
  }
  // The send log shows path fields as the caller gave them.
  EXPECT_NE(
      std::find(log.lines.begin(), log.lines.end(), "SEND: SetWorkingDir: working_dir:\"sub\"\n"),
      log.lines.end());
  // The null debugger and the null list element both print as "" here, although the packet carries
  // them with length 0.
  EXPECT_NE(std::find(log.lines.begin(), log.lines.end(),
                      "SEND: DebugPlugin: plugin_name:\"plug\", do_debug:0x0, debugger:\"\", "
                      "debugger_opts:\"-o\", debug_format:{count:0x2 data:\"prog\", \"\", }\n"),
            log.lines.end());
  EXPECT_NE(std::find(log.lines.begin(), log.lines.end(), "SEND: RequestLocation: \n"),
            log.lines.end());
}

// Follows the three requests through a full round trip: the send call pumps both ends, the
// router's answer callback fills the reply during that wait, and the call returns with the results
// stored.
TEST_F(PluginEndpointTest, RequestsReadTheirResultsFromTheReply) {
  const int32_t n = router->rid("count");
  const int32_t d = router->rid("data");
  // Runs inside the router's message handler while the plugin is still waiting in its send. The
  // reply is written under the router's ids, so the plugin has to map these fields just as it does
  // for events.
  router->answer = [&](const std::string& name, STPMessage* reply) {
    if (name == "NumPersistentServices") {
      FakeRouter::writeReply(reply, BodyWriter()
                                        .u4(router->rid("num_persistent"), 1)
                                        .u4(router->rid("num_total"), 3)
                                        .bytes());
    } else if (name == "GetEnvironmentVariable") {
      FakeRouter::writeReply(reply, BodyWriter().str(router->rid("value"), "/usr/bin").bytes());
    } else if (name == "GetConnectedPluginInfo") {
      BodyWriter w;
      // Opens the outer record and writes the count twice, as the list form wants. It stays open
      // while the two data records are added; the writer keeps a stack of open records, so they
      // can nest.
      w.begin(router->rid("plugin_info")).u4(n, 2).u4(n, 2);
      w.begin(d)
          .u1(router->rid("_persistent"), 1)
          .str(router->rid("_exec"), "svc_router")
          .u4(router->rid("_pid"), 42)
          .u4(router->rid("_pluginID"), 0)
          .u1(router->rid("_onSameHostAsCaller"), 1)
          .end();
      // The second record carries just _pluginID, which lets the checks below see what the other
      // fields of a list element become when absent.
      w.begin(d).u4(router->rid("_pluginID"), 5).end();
      // end() closes plugin_info and goes back to fill in its length, so it has to come before
      // bytes() takes the copy to send.
      FakeRouter::writeReply(reply, w.end().bytes());
    }
  };
  // Starts at a value the router does not send, so a result that was left alone cannot pass for
  // one that was read.
  int32_t persistent = -5;
  int32_t total = -5;
  STPTransportStatus st;
  plugin->send_NumPersistentServices(&persistent, &total, pump.get(), &st);
  EXPECT_EQ(st.code, 0) << st.message;
  EXPECT_EQ(persistent, 1);
  EXPECT_EQ(total, 3);
  ASSERT_EQ(router->received.size(), 1u);
  EXPECT_TRUE(router->received[0].hadReply);
  EXPECT_EQ(router->received[0].flags, 0x1);
  EXPECT_TRUE(router->received[0].body.empty());

  char* value = nullptr;
  plugin->send_GetEnvironmentVariable("PATH", &value, pump.get(), &st);
  EXPECT_EQ(st.code, 0) << st.message;
  // Stops here on null, because the string comparison and the free below need a real result. The
  // caller owns the returned text and frees it with gen_free_hook.
  ASSERT_NE(value, nullptr);
  EXPECT_STREQ(value, "/usr/bin");
  gen_free_hook(value);
  // received is not cleared in this test, so each request sits at the next index. The router's own
  // table has plain 0x1 for this message, so the 0x20 comes from the plugin's header.
  EXPECT_EQ(router->received[1].flags, 0x21);
  EXPECT_EQ(router->received[1].body, BodyWriter().str(pid("variable"), "PATH").bytes());

  ConnectedPluginInfoList plugins;
  plugin->send_GetConnectedPluginInfo(&plugins, pump.get(), &st);
  EXPECT_EQ(st.code, 0) << st.message;
  // Must hold before data[0] and data[1] are read.
  ASSERT_EQ(plugins.count, 2);
  EXPECT_STREQ(plugins.data[0]._exec, "svc_router");
  EXPECT_EQ(plugins.data[0]._pid, 42);
  EXPECT_TRUE(plugins.data[0]._persistent);
  EXPECT_TRUE(plugins.data[0]._onSameHostAsCaller);
  EXPECT_EQ(plugins.data[1]._exec, nullptr);
  EXPECT_EQ(plugins.data[1]._pid, 0);  // missing: 0, not the default -1
  EXPECT_EQ(plugins.data[1]._pluginID, 5);

  // The complete log in order, one SEND and one RECV line for each request. Absent fields of the
  // second plugin are printed as 0 or "", so the log does not show which were really sent.
  const std::vector<std::string> expected = {
      "SEND: NumPersistentServices: \n",
      "RECV: NumPersistentServices: num_persistent:0x1, num_total:0x3\n",
      "SEND: GetEnvironmentVariable: variable:\"PATH\"\n",
      "RECV: GetEnvironmentVariable: value:\"/usr/bin\"\n",
      "SEND: GetConnectedPluginInfo: \n",
      "RECV: GetConnectedPluginInfo: plugin_info:{count:0x2 data:{_persistent:0x1 "
      "_exec:\"svc_router\" _pid:0x2a _pluginID:0x0 _onSameHostAsCaller:0x1}, {_persistent:0x0 "
      "_exec:\"\" _pid:0x0 _pluginID:0x5 _onSameHostAsCaller:0x0}, }\n"};
  EXPECT_EQ(log.lines, expected);
}

// Covers the two ways a send can run without a handler from the caller: waiting through the one
// set on the endpoint, or not waiting at all.
TEST_F(PluginEndpointTest, SendsWithoutAHandlerUseTheEndpointsOwnAndOneWaySendsMayOnlyQueue) {
  auto* own = new PumpHandler({link->plugin, link->router});
  plugin->setRetryHandler(own);
  router->answer = [&](const std::string&, STPMessage* reply) {
    // num_persistent is left out on purpose. The result must then be 0 and not the -5 it started
    // with, so a successful reply overwrites both outputs even when it holds one.
    FakeRouter::writeReply(reply, BodyWriter().u4(router->rid("num_total"), 2).bytes());
  };
  int32_t persistent = -5;
  int32_t total = -5;
  STPTransportStatus st;
  plugin->send_NumPersistentServices(&persistent, &total, nullptr, &st);
  EXPECT_EQ(st.code, 0) << st.message;
  // The null handler argument means these waits can only come from the send falling back to the
  // endpoint's own handler.
  EXPECT_GT(own->waits, 0);
  EXPECT_EQ(persistent, 0);
  EXPECT_EQ(total, 2);

  // Not waiting: the packet is only queued, the status untouched.
  STPTransportStatus queued;
  // Preset to a code and text of the test's own, so any write to the status would show, even one
  // that reports success.
  queued.set(42, "untouched");
  plugin->send_LogMessageEvent("later", false, nullptr, &queued);
  EXPECT_EQ(queued.code, 42);
  EXPECT_TRUE(link->plugin->hasQueuedOutput() || link->plugin->hasPendingOutput());
  // The earlier request is still recorded; without clearing it the wait would end at once and
  // index 0 would be NumPersistentServices.
  router->received.clear();
  ASSERT_TRUE(pump->until([&] { return !router->received.empty(); }));
  EXPECT_EQ(router->received[0].name, "LogMessageEvent");
}

// Checks two refusals with different codes: 8 when negotiation showed that the router lacks the
// message, 3 when negotiation has not happened yet.
TEST_F(PluginEndpointTest, RefusedSendsLeaveTheirResultsAndSayWhy) {
  // A message the router does not handle is never sent.
  FakeRouter::Options options;
  options.missingMessages = {"ShutdownNow"};
  reconnect(options);
  STPTransportStatus st;
  plugin->send_ShutdownNow("x", true, pump.get(), &st);
  EXPECT_EQ(st.code, 8);
  EXPECT_STREQ(st.message, "[send]: sending a message the other side does not support");

  // Before negotiation: the SEND FAILED line, code 3, the counts untouched.
  reconnect(FakeRouter::Options(), false);
  int32_t persistent = -5;
  int32_t total = -5;
  // A fresh status, so the 8 from the first refusal cannot be mistaken for this result.
  STPTransportStatus before;
  plugin->send_NumPersistentServices(&persistent, &total, pump.get(), &before);
  EXPECT_EQ(before.code, 3);
  EXPECT_EQ(persistent, -5);
  EXPECT_EQ(total, -5);
  // connect() emptied the log, so this is all the attempt wrote: the failure line stands in place
  // of the usual SEND line, not after it.
  EXPECT_EQ(log.lines, std::vector<std::string>{
                           "SEND FAILED: NumPersistentServices (Attempted send before negotiation "
                           "is complete.)\n"});
  EXPECT_TRUE(router->received.empty());
}

}  // namespace
