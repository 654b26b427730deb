// Service connections against the fake router: client requests matched to
// their reply by name and cookie, refusals, a direct TCP link, a link to a
// service library, the provider side with its negotiation at idle time and
// the name/value pairs it learns, refused requests, drops, plugin-id
// queries and the connection retry handler.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "services/servicerouter_proxy/proxy_fixture.h"
#include "services/servicerouter_proxy/sr_service_retry.h"
#include "shared/gen_path.h"
#include "shared/indgen_alloc.h"
#include "shared/libcxxutil/ut_idle.h"
#include "support/test_service_module/test_service.h"

namespace {

using sr_test::BodyWriter;
using sr_test::JoinedProxy;
using sr_test::LineLog;
using sr_test::pid;
using sr_test::RecordingFactory;
using sr_test::RouterReceived;
using sr_test::texts;

constexpr int32_t kClientRN = 50;
constexpr int32_t kServiceRN = 60;

struct Reply {
  const char* service = "svc";
  bool found = true;
  bool shared = false;
  bool accepted = true;
  int32_t cookie = 0;
  const char* library = nullptr;
  const char* error = nullptr;
};

std::vector<uint8_t> replyBody(const sr_test::RouterServer& s, const Reply& r) {
  return BodyWriter()
      .str(s.rid("serviceName"), r.service)
      .u4(s.rid("localRN"), kClientRN)
      .u1(s.rid("wasFound"), r.found)
      .u1(s.rid("is_shared_object"), r.shared)
      .u1(s.rid("wasAccepted"), r.accepted)
      .u4(s.rid("serviceRN"), kServiceRN)
      .u4(s.rid("plugin_id"), 12)
      .u4(s.rid("plugin_pid"), 4242)
      .str(s.rid("shared_object_name"), r.library)
      .u4(s.rid("client_cookie"), static_cast<uint32_t>(r.cookie))
      .str(s.rid("error_msg"), r.error)
      .bytes();
}

// The value of the last 32-bit field of a body.
uint32_t lastWord(const std::vector<uint8_t>& body) {
  const size_t n = body.size();
  return body[n - 4] | (body[n - 3] << 8) | (body[n - 2] << 16) | (uint32_t{body[n - 1]} << 24);
}

// The value of the first field of a body, when it is a 32-bit one.
uint32_t firstWord(const std::vector<uint8_t>& body) {
  return body[4] | (body[5] << 8) | (body[6] << 16) | (uint32_t{body[7]} << 24);
}

class Joined : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(j.join()); }
  void TearDown() override {
    for (STPSpecClass* e : peers) e->release();
  }
  sr_test::FakeRouter* router() { return j.router(); }
  // A service at the router's end of the link for the client to negotiate with.
  void providerAtRouter(STPTransport* transport) {
    auto* peer = new TestService(transport, kServiceRN, kClientRN);
    STPTransportStatus st;
    peer->sendNegotiate(false, nullptr, &st);
    peers.push_back(peer);
  }

  JoinedProxy j;
  std::vector<STPSpecClass*> peers;
};

using SrClientConnectionTest = Joined;

TEST_F(SrClientConnectionTest, ARequestTakesOnlyTheReplyWithItsNameAndCookie) {
  struct Case {
    const char* name;
    Reply reply;
    bool result, found, accepted;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"found and accepted", {}, true, true, true, nullptr},
      {"found, refused", {.accepted = false, .error = "busy"}, false, true, false, "busy"},
      {"not found", {.found = false, .accepted = false, .error = "no such service"}, false, false,
       false, "no such service"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto* client = new TestServiceClient;
    const int32_t cookie = j.proxy->nextClientCookie();
    const size_t stored = j.proxy->getConnectionReplies().size();
    router()->onReceive = [&](const RouterReceived& r) {
      if (r.name != "RequestServiceConnection") return;
      EXPECT_EQ(lastWord(r.body), 0xffffffffu);  // no direct port
      // Replies for another cookie and another service come first.
      router()->sendRaw("ConnectionReplyEvent", replyBody(j.server, {.cookie = cookie + 1000}));
      router()->sendRaw("ConnectionReplyEvent",
                        replyBody(j.server, {.service = "other", .cookie = cookie}));
      if (c.result) providerAtRouter(j.server.link);
      Reply reply = c.reply;
      reply.cookie = cookie;
      router()->sendRaw("ConnectionReplyEvent", replyBody(j.server, reply));
    };
    bool found = !c.found;
    bool accepted = !c.accepted;
    char* error = nullptr;
    EXPECT_EQ(j.proxy->requestServiceConnection("svc", client, &found, &accepted, &j.server,
                                                nullptr, false, false, false, false, &error),
              c.result);
    EXPECT_EQ(found, c.found);
    EXPECT_EQ(accepted, c.accepted);
    EXPECT_STREQ(error, c.error);
    gen_free_hook(error);
    EXPECT_EQ(j.proxy->nextClientCookie(), cookie + 1);
    // The two that were not its own stay stored.
    EXPECT_EQ(j.proxy->getConnectionReplies().size(), stored + 2);
    if (c.result) {
      EXPECT_EQ(client->getTransport(), j.proxy->getTransport());
      EXPECT_EQ(client->getLocalRN(), kClientRN);
      EXPECT_EQ(client->getRemoteRN(), kServiceRN);
      EXPECT_TRUE(client->isNegotiated());
      EXPECT_EQ(j.proxy->findConnectionByPlugin(12), client);
      EXPECT_TRUE(j.proxy->isClientConnection(client));
      EXPECT_EQ(j.proxy->getOwnRNs().count(kClientRN), 1u);
      j.proxy->removeActiveConnection(client);
    } else {
      EXPECT_EQ(j.proxy->findConnectionByPlugin(12), nullptr);
    }
    client->release();
  }
  router()->onReceive = nullptr;

  // Without its reply the wait ends when the handler gives up.
  auto* client = new TestServiceClient;
  j.server.limit = j.server.waits + 5;
  char* error = nullptr;
  EXPECT_FALSE(j.proxy->requestServiceConnection("svc", client, nullptr, nullptr, &j.server,
                                                 nullptr, false, false, false, false, &error));
  EXPECT_STREQ(error, "Timed out while waiting for connection.");
  gen_free_hook(error);
  client->release();
}

TEST_F(SrClientConnectionTest, AServiceInALibraryIsLinkedInProcess) {
  struct Case {
    const char* name;
    const char* library;
    bool result;
  };
  for (const Case& c : std::vector<Case>{{"the test module", LPC2K_TEST_SERVICE_MODULE, true},
                                         {"no such library", "no_such_library_here", false}}) {
    SCOPED_TRACE(c.name);
    auto* client = new TestServiceClient;
    const int32_t cookie = j.proxy->nextClientCookie();
    router()->onReceive = [&](const RouterReceived& r) {
      if (r.name != "RequestServiceConnection") return;
      router()->sendRaw("ConnectionReplyEvent", replyBody(j.server, {.service = kTestServiceName,
                                                                     .shared = true,
                                                                     .accepted = false,
                                                                     .cookie = cookie,
                                                                     .library = c.library}));
    };
    MessageSinkCapture capture;
    bool accepted = true;
    EXPECT_EQ(j.proxy->requestServiceConnection(kTestServiceName, client, nullptr, &accepted,
                                                &j.server, nullptr, false, false, false, false,
                                                nullptr),
              c.result);
    EXPECT_FALSE(accepted);
    if (c.result) {
      EXPECT_TRUE(capture.messages().empty());
      ASSERT_EQ(j.proxy->getActiveConnections().count, 1);
      ServiceConnectionRecord* record =
          UTValueList<ServiceConnectionRecord*>::valueOf(j.proxy->getActiveConnections().head);
      EXPECT_TRUE(record->isSharedObject());
      EXPECT_EQ(record->getPluginId(), -1);
      EXPECT_NE(record->getSharedConnection(), nullptr);
      EchoReply echo;
      EXPECT_TRUE(client->echo("over the library", 5, {}, &echo));
      EXPECT_EQ(echo.text, "over the library");
      j.proxy->removeActiveConnection(client);
    } else {
      const std::vector<std::string> got = texts(capture);
      ASSERT_FALSE(got.empty());
      EXPECT_EQ(got.back(), "Unable to setup connection to shared object service.\n");
      EXPECT_EQ(j.proxy->getActiveConnections().count, 0);
    }
    client->release();
  }
}

TEST_F(SrClientConnectionTest, ADirectLinkIsUsedWhenTheProviderComesAndTheRouterOtherwise) {
  auto* log = new LineLog;
  j.proxy->setProxyLog(log);
  for (const bool providerComes : {true, false}) {
    SCOPED_TRACE(providerComes ? "provider connects" : "provider stays away");
    auto* client = new TestServiceClient;
    const int32_t cookie = j.proxy->nextClientCookie();
    int32_t replyIn = -1;
    router()->onReceive = [&](const RouterReceived& r) {
      if (r.name != "RequestServiceConnection") return;
      const auto port = static_cast<int32_t>(lastWord(r.body));
      EXPECT_GT(port, 0);
      if (providerComes) {
        auto* provider = new STPTransport;
        STPTransportStatus st;
        provider->connect("127.0.0.1", port, &st);
        ASSERT_EQ(st.code, 0) << st.message;
        j.server.extra.push_back(provider);
        providerAtRouter(provider);
      } else {
        providerAtRouter(j.server.link);
      }
      replyIn = 2;  // steps: the client accepts its provider first
    };
    j.server.onStep = [&] {
      if (replyIn > 0 && --replyIn == 0) {
        router()->sendRaw("ConnectionReplyEvent", replyBody(j.server, {.cookie = cookie}));
      }
    };
    ASSERT_TRUE(j.proxy->requestServiceConnection("svc", client, nullptr, nullptr, &j.server,
                                                  nullptr, false, false, false, true, nullptr));
    ServiceConnectionRecord* record =
        UTValueList<ServiceConnectionRecord*>::valueOf(j.proxy->getActiveConnections().tail);
    EXPECT_EQ(record->getConnection(), client);
    EXPECT_TRUE(client->isNegotiated());
    if (providerComes) {
      EXPECT_NE(client->getTransport(), j.proxy->getTransport());
      ASSERT_NE(record->getDirectListener(), nullptr);
      EXPECT_EQ(record->getDirectListener()->getTransport(), client->getTransport());
      EXPECT_EQ(std::count_if(log->lines.begin(), log->lines.end(),
                              [](const std::string& line) {
                                return line.find("Accepted direct connection.\n") !=
                                       std::string::npos;
                              }),
                1);
      // The provider negotiated with the client over the direct link.
      EXPECT_TRUE(j.server.until([&] { return peers.back()->isNegotiated(); }));
      EXPECT_EQ(peers.back()->getTransport(), j.server.extra[0]);
    } else {
      EXPECT_EQ(client->getTransport(), j.proxy->getTransport());
      EXPECT_EQ(record->getDirectListener(), nullptr);
    }
    j.proxy->removeActiveConnection(client);
    client->release();
  }
  j.server.onStep = nullptr;
  router()->onReceive = nullptr;

  // A direct link needs a handler to wait with: nothing is sent without one.
  const size_t sent = router()->received.size();
  auto* client = new TestServiceClient;
  EXPECT_FALSE(j.proxy->requestServiceConnection("svc", client, nullptr, nullptr, nullptr, nullptr,
                                                 false, false, false, true, nullptr));
  EXPECT_FALSE(j.proxy->requestServiceConnectionFromPlugin("svc", client, 3, nullptr, true,
                                                           nullptr));
  j.server.settle();
  EXPECT_EQ(router()->received.size(), sent);
  client->release();
}

// The endpoint outlives its record (its user holds it). On every road by
// which the record goes, and when a request ends without one, it must not
// keep the proxy's log, which the next log or the proxy's end deletes.
TEST(SrConnectionLogTest, AnEndpointWithoutARecordKeepsNoLogOfTheProxy) {
  enum Road { kRouterDrops, kPluginDrops, kLinkLost, kLibraryFails };
  struct Case {
    const char* name;
    Road road;
    bool proxyEnds;  // else a new log replaces the old one
  };
  const std::vector<Case> cases = {
      {"the router drops it, then a new log", kRouterDrops, false},
      {"the plugin drops it, then the proxy ends", kPluginDrops, true},
      {"the router link is lost, then a new log", kLinkLost, false},
      {"the router link is lost, then the proxy ends", kLinkLost, true},
      {"its service library cannot be linked, then a new log", kLibraryFails, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto j = std::make_unique<JoinedProxy>();
    ASSERT_TRUE(j->join());
    auto* client = new TestServiceClient;
    bool deleted = false;
    bool held = false;
    j->proxy->setProxyLog(new sr_test::TrackedLog({client}, &deleted, &held));
    const int32_t cookie = j->proxy->nextClientCookie();
    STPSpecClass* provider = nullptr;
    j->router()->onReceive = [&](const RouterReceived& r) {
      if (r.name != "RequestServiceConnection") return;
      Reply reply{.cookie = cookie};
      if (c.road == kLibraryFails) {
        reply = {.shared = true, .accepted = false, .cookie = cookie, .library = "no_such_lib"};
      } else {
        provider = new TestService(j->server.link, kServiceRN, kClientRN);
        STPTransportStatus st;
        provider->sendNegotiate(false, nullptr, &st);
      }
      j->router()->sendRaw("ConnectionReplyEvent", replyBody(j->server, reply));
    };
    MessageSinkCapture quiet;
    EXPECT_EQ(j->proxy->requestServiceConnection("svc", client, nullptr, nullptr, &j->server,
                                                 nullptr, false, false, false, false, nullptr),
              c.road != kLibraryFails);
    switch (c.road) {
      case kRouterDrops:
        j->router()->sendRaw("ConnectionDroppedEvent", BodyWriter()
                                                           .u4(j->server.rid("serviceRN"), kClientRN)
                                                           .u4(j->server.rid("remoteRN"), kServiceRN)
                                                           .bytes());
        EXPECT_TRUE(j->server.until([&] { return j->proxy->numServiceConnections() == 0; }));
        break;
      case kPluginDrops:
        EXPECT_TRUE(j->proxy->dropServiceConnection(client, &j->server, false));
        break;
      case kLinkLost: {
        j->server.die();
        char* error = nullptr;
        EXPECT_EQ(j->proxy->requestPluginConnect("host", 1, &j->server, &error), -1);
        gen_free_hook(error);
        break;
      }
      case kLibraryFails:
        break;
    }
    EXPECT_EQ(j->proxy->numServiceConnections(), 0);
    if (c.proxyEnds) {
      j.reset();
    } else {
      j->proxy->setProxyLog(new LineLog);
    }
    EXPECT_TRUE(deleted);
    EXPECT_FALSE(held);
    client->note("its next line");  // logged, as a failed send, into a log that lives
    client->release();
    if (provider != nullptr) provider->release();
  }
}

// ---------------------------------------------------------------------------
// Provider side

// Deals a route number to each waiting factory, kServiceRN to the last.
void dealRouteNumbers(JoinedProxy& j) {
  const int32_t waiting = static_cast<int32_t>(j.proxy->getFactoriesAwaitingRN().size());
  std::vector<uint32_t> rns;
  for (int32_t i = 0; i < waiting; ++i) {
    rns.push_back(static_cast<uint32_t>(kServiceRN - waiting + 1 + i));
  }
  j.router()->sendRaw("RNBlockReservedEvent", BodyWriter()
                                                  .begin(j.server.rid("rn_list"))
                                                  .u4(j.server.rid("count"), rns.size())
                                                  .counted(j.server.rid("data"), rns)
                                                  .end()
                                                  .bytes());
  EXPECT_TRUE(j.server.until([&] { return j.proxy->getFactoriesAwaitingRN().empty(); }));
}

// The router asks for a connection to the service of serviceRN.
void requestConnection(JoinedProxy& j, int32_t requester, int32_t serviceRN,
                       const std::vector<const char*>& pairs = {}, bool direct = false,
                       int32_t port = 0, const char* address = "127.0.0.1") {
  const sr_test::RouterServer& s = j.server;
  j.router()->sendRaw("ConnectionRequestedEvent",
                      BodyWriter()
                          .u4(s.rid("requesting_plugin_id"), static_cast<uint32_t>(requester))
                          .u4(s.rid("requesting_plugin_pid"), 4343)
                          .u4(s.rid("serviceRN"), serviceRN)
                          .u4(s.rid("remoteRN"), kClientRN)
                          .texts(s.rid("name_value_pairs"), s.rid("count"), s.rid("data"), pairs)
                          .u1(s.rid("direct_connect"), direct)
                          .u4(s.rid("direct_connect_port"), static_cast<uint32_t>(port))
                          .str(s.rid("direct_connect_addr"), direct ? address : nullptr)
                          .bytes());
}

// A client at the router's end of the link that negotiated with the
// provider's endpoint served, and the steps until served is through as well.
TestServiceClient* negotiatedClient(JoinedProxy& j, STPSpecClass* served) {
  auto* client = new TestServiceClient;
  client->attachTransport(j.server.link, kClientRN, kServiceRN);
  STPTransportStatus st;
  client->negotiate(&j.server, &st);
  EXPECT_EQ(st.code, 0) << st.message;
  EXPECT_TRUE(j.server.until([&] { return served->isNegotiated(); }));
  return client;
}

RecordingFactory* testServiceFactory(ServiceRouter_Proxy* proxy, const char* name) {
  auto* factory = new RecordingFactory(proxy, name);
  factory->make = [](STPTransport* t, int32_t l, int32_t r) -> STPSpecClass* {
    return new TestService(t, l, r);
  };
  return factory;
}

class SrProviderTest : public Joined {
 protected:
  void SetUp() override {
    Joined::SetUp();
    factory = testServiceFactory(j.proxy, "svcP");
    dealRouteNumbers(j);
    ASSERT_EQ(j.proxy->getFactoriesByRN().at(kServiceRN), factory);
  }
  void TearDown() override {
    Joined::TearDown();
    delete factory;
  }
  void request(int32_t requester, int32_t serviceRN, std::vector<const char*> pairs = {},
               bool direct = false, int32_t port = 0, const char* address = "127.0.0.1") {
    requestConnection(j, requester, serviceRN, pairs, direct, port, address);
  }
  std::vector<uint8_t> acceptBody(int32_t serviceRN, bool accept) {
    return BodyWriter()
        .u4(pid("serviceRN"), serviceRN)
        .u4(pid("remoteRN"), kClientRN)
        .u1(pid("accept"), accept)
        .bytes();
  }

  RecordingFactory* factory = nullptr;
};

TEST_F(SrProviderTest, AnAcceptedConnectionIsFinishedAtIdleTimeAndEndsOnTheRoutersDrop) {
  request(12, kServiceRN,
          {"cwd", "/peer/one", "note", nullptr, "cwd", "/peer/two", "unpaired"});
  ASSERT_TRUE(j.server.until([&] { return router()->countOf("ConnectionAcceptedEvent") == 1; }));
  EXPECT_EQ(router()->received.back().body, acceptBody(kServiceRN, true));
  ASSERT_EQ(j.proxy->getNegotiatingConnections().count, 1);
  STPSpecClass* served =
      UTValueList<ServiceConnectionRecord*>::valueOf(j.proxy->getNegotiatingConnections().head)
          ->getConnection();
  EXPECT_EQ(served->getLocalRN(), kServiceRN);
  EXPECT_EQ(served->getRemoteRN(), kClientRN);
  EXPECT_EQ(served->getLogId(), 4343);
  EXPECT_EQ(j.proxy->pluginIdOfConnection(served), 12);
  // The pairs: a repeated name replaces, a pair without a value and an
  // unpaired name are ignored.
  ASSERT_EQ(j.proxy->getPluginValues().size(), 1u);
  EXPECT_STREQ(j.proxy->getPluginValues().at(PluginNameKey(12, "cwd")).get(), "/peer/two");
  char* resolved = j.proxy->resolvePathForConnection(served, "sub/file", &j.server);
  char* expected = gen_path_normalize(gen_path_resolve("/peer/two", "sub/file"));
  EXPECT_STREQ(resolved, expected);
  gen_free_hook(resolved);
  gen_free_hook(expected);

  // Nothing is finished inside a wait; the top-level idle turn does it once
  // the client's negotiation is through.
  TestServiceClient* client = negotiatedClient(j, served);
  ASSERT_TRUE(served->isNegotiated());
  EXPECT_TRUE(factory->connected.empty());
  IdleNotifier::getGlobalNotifier()->notifyIdle(false);
  EXPECT_EQ(factory->connected, std::vector<STPSpecClass*>{served});
  EXPECT_EQ(j.proxy->getNegotiatingConnections().count, 0);
  EXPECT_EQ(j.proxy->getActiveConnections().count, 1);
  EXPECT_EQ(j.proxy->numServedConnections(), 1);
  EXPECT_TRUE(j.proxy->hasServedConnection());
  EXPECT_EQ(j.proxy->getNegotiator()->pendingCount(), 0);
  EXPECT_FALSE(j.proxy->isClientConnection(served));

  // A drop of an unknown pair changes nothing; the router's drop of this
  // one ends it and tells the listeners.
  struct Told : ConnectionDiedListener {
    void connectionDied(STPSpecClass* c) override { dead.push_back(c); }
    std::vector<STPSpecClass*> dead;
  } told;
  j.proxy->addConnectionDiedListener(&told);
  for (const int32_t rn : {kServiceRN + 1, kServiceRN}) {
    router()->sendRaw("ConnectionDroppedEvent", BodyWriter()
                                                    .u4(j.server.rid("serviceRN"), rn)
                                                    .u4(j.server.rid("remoteRN"), kClientRN)
                                                    .bytes());
  }
  ASSERT_TRUE(j.server.until([&] { return !told.dead.empty(); }));
  EXPECT_EQ(told.dead, std::vector<STPSpecClass*>{served});
  EXPECT_EQ(j.proxy->numServiceConnections(), 0);
  EXPECT_EQ(j.proxy->numServedConnections(), 0);
  EXPECT_EQ(router()->countOf("ReleaseRN"), 0);  // provider side: nothing to release
  j.proxy->removeConnectionDiedListener(&told);
  client->release();
}

TEST_F(SrProviderTest, RequestsThatCannotBeServedAreRefusedAndLeaveNothing) {
  STPTransportStatus st;
  int32_t closedPort = 0;
  STPTransport::closeSocket(STPTransport::getEphemeralListenSocket(&closedPort, &st, true), &st);
  // Something listens here on every address, so a link to any of them is made.
  int32_t openPort = 0;
  const stp_socket open = STPTransport::getEphemeralListenSocket(&openPort, &st, false);
  ASSERT_NE(open, STP_NO_SOCKET) << st.message;
  struct Case {
    const char* name;
    int32_t requester, serviceRN;
    bool direct;
    int32_t port;
    const char* address;
  };
  int32_t refusals = 0;
  for (const Case& c : std::vector<Case>{
           {"from no plugin", -1, kServiceRN, false, 0, nullptr},
           {"for a route number of no factory", 12, 99, false, 0, nullptr},
           {"direct link that cannot be made", 12, kServiceRN, true, closedPort, "127.0.0.1"},
           // The wildcard address reaches this host's listeners, yet it is no loopback one.
           {"direct link to an address that is not loopback", 12, kServiceRN, true, openPort,
            "0.0.0.0"},
           {"direct link to a host name", 12, kServiceRN, true, openPort, "localhost"}}) {
    SCOPED_TRACE(c.name);
    request(c.requester, c.serviceRN, {"cwd", "/x"}, c.direct, c.port, c.address);
    ++refusals;
    ASSERT_TRUE(j.server.until(
        [&] { return router()->countOf("ConnectionAcceptedEvent") == refusals; }));
    EXPECT_EQ(router()->received.back().body, acceptBody(c.serviceRN, false));
    EXPECT_EQ(j.proxy->numServiceConnections(), 0);
    EXPECT_TRUE(j.proxy->getPluginValues().empty());
    EXPECT_EQ(j.proxy->getNegotiator()->pendingCount(), 0);
  }
  STPTransport::closeSocket(open, &st);
}

TEST_F(SrProviderTest, AConnectionToItsOwnServiceIsActiveAtOnce) {
  request(j.proxy->getPluginId(), kServiceRN);
  ASSERT_TRUE(j.server.until([&] { return j.proxy->getActiveConnections().count == 1; }));
  EXPECT_EQ(j.proxy->getNegotiatingConnections().count, 0);
  EXPECT_EQ(factory->connected.size(), 1u);
  EXPECT_TRUE(factory->connected[0]->isNegotiated());
  EXPECT_EQ(j.proxy->numServedConnections(), 1);
  EXPECT_EQ(j.proxy->getNegotiator()->pendingCount(), 0);
}

TEST_F(SrProviderTest, ABusyConnectionIsDroppedOnlyWhenForced) {
  auto* client = new TestServiceClient;
  client->attachTransport(j.proxy->getTransport(), kClientRN, kServiceRN);
  j.proxy->addActiveConnection(client, false, 12, false, nullptr, nullptr);
  j.proxy->addOwnRN(kClientRN);
  client->raiseHandlerDepth();  // as inside its own handler
  EXPECT_FALSE(j.proxy->dropServiceConnection(client, &j.server, false));
  EXPECT_FALSE(client->isConnectionDown());
  EXPECT_EQ(j.proxy->numServiceConnections(), 1);
  EXPECT_TRUE(j.proxy->dropServiceConnection(client, &j.server, true));
  client->lowerHandlerDepth();
  EXPECT_TRUE(client->isConnectionDown());
  EXPECT_EQ(j.proxy->numServiceConnections(), 0);
  EXPECT_EQ(j.proxy->getOwnRNs().count(kClientRN), 0u);
  ASSERT_TRUE(j.server.until([&] { return router()->countOf("ReleaseRN") == 1; }));
  EXPECT_EQ(router()->countOf("DropServiceConnection"), 1);
  client->release();
}

TEST_F(SrProviderTest, PluginIdQueriesAreAnsweredByCookie) {
  router()->onReceive = [&](const RouterReceived& r) {
    if (r.name != "RequestPluginIdForService") return;
    const sr_test::RouterServer& s = j.server;
    // An answer for another cookie first; it stays unread.
    for (const uint32_t cookie : {firstWord(r.body) + 100, firstWord(r.body)}) {
      router()->sendRaw("PluginIdForServiceReplyEvent", BodyWriter()
                                                            .u4(s.rid("cookie"), cookie)
                                                            .str(s.rid("service_name"), "svcQ")
                                                            .u4(s.rid("plugin_id"), 21)
                                                            .u1(s.rid("found"), 1)
                                                            .bytes());
    }
  };
  bool found = false;
  EXPECT_EQ(j.proxy->requestPluginIdForService("svcQ", nullptr, &j.server, true, &found), 21);
  EXPECT_TRUE(found);
  EXPECT_EQ(j.proxy->getPluginIdReplies().size(), 1u);

  router()->onReceive = nullptr;
  j.server.limit = j.server.waits + 5;
  found = true;
  EXPECT_EQ(j.proxy->requestPluginIdForService("svcQ", nullptr, &j.server, true, &found), -1);
  EXPECT_FALSE(found);
}

// A factory may go while the proxy still holds it: queued before the join,
// announced and awaiting its route number, holding one, or with a
// connection of its service still negotiating. It leaves every list, and
// what would have reached it finds nothing (or no one to tell).
TEST(SrFactoryLifetimeTest, ADestroyedFactoryLeavesEveryListOfTheProxy) {
  enum Stage { kQueued, kAwaitingRN, kHoldingRN, kNegotiating };
  for (const Stage stage : {kQueued, kAwaitingRN, kHoldingRN, kNegotiating}) {
    SCOPED_TRACE(stage);
    JoinedProxy j;
    RecordingFactory* gone = nullptr;
    if (stage == kQueued) {
      gone = testServiceFactory(j.proxy, "svcGone");
      delete gone;
    }
    ASSERT_TRUE(j.join());
    if (stage != kQueued) gone = testServiceFactory(j.proxy, "svcGone");
    if (stage == kHoldingRN || stage == kNegotiating) dealRouteNumbers(j);
    STPSpecClass* served = nullptr;
    if (stage == kNegotiating) {
      requestConnection(j, 12, kServiceRN);
      ASSERT_TRUE(j.server.until([&] { return j.proxy->getNegotiatingConnections().count == 1; }));
      served =
          UTValueList<ServiceConnectionRecord*>::valueOf(j.proxy->getNegotiatingConnections().head)
              ->getConnection();
    }
    if (stage != kQueued) delete gone;

    for (const std::deque<ServiceFactory*>* list :
         {&j.proxy->getQueuedFactories(), &j.proxy->getFactoriesAwaitingRN()}) {
      EXPECT_EQ(std::count(list->begin(), list->end(), gone), 0);
    }
    for (const auto& [rn, factory] : j.proxy->getFactoriesByRN()) EXPECT_NE(factory, gone) << rn;
    switch (stage) {
      case kQueued:  // the session announced the others
        EXPECT_EQ(j.proxy->getFactoriesAwaitingRN().size(),
                  static_cast<size_t>(ServiceFactory::factoryCount()));
        break;
      case kAwaitingRN:  // its route number is a spare one
        dealRouteNumbers(j);
        break;
      case kHoldingRN:  // a request for its service is refused
        requestConnection(j, 12, kServiceRN);
        ASSERT_TRUE(
            j.server.until([&] { return j.router()->countOf("ConnectionAcceptedEvent") == 1; }));
        EXPECT_EQ(j.router()->received.back().body.back(), 0);
        break;
      case kNegotiating: {  // the connection is finished all the same
        TestServiceClient* client = negotiatedClient(j, served);
        ASSERT_TRUE(served->isNegotiated());
        IdleNotifier::getGlobalNotifier()->notifyIdle(false);
        EXPECT_EQ(j.proxy->getNegotiator()->pendingCount(), 0);
        EXPECT_EQ(j.proxy->getActiveConnections().count, 1);
        client->release();
        break;
      }
    }
  }
}

TEST(SrPluginIdQueryTest, WithoutARouterNothingIsAskedAndFoundIsLeftAlone) {
  auto* lone = new ServiceRouter_Proxy;
  lone->settings().launchAllowed = false;
  bool found = true;
  EXPECT_EQ(lone->requestPluginIdForService("svcQ", nullptr, nullptr, false, &found), 0);
  EXPECT_TRUE(found);
  lone->release();
}

TEST_F(SrProviderTest, TheConnectionRetryHandlerGivesUpOnceItsConnectionIsDown) {
  auto* connection = new TestServiceClient;
  ServiceConnRetryHandler handler(connection, 60000, j.proxy);
  EXPECT_EQ(handler.getTransport(), j.proxy->getTransport());
  handler.start();
  EXPECT_TRUE(handler.retryOp());
  connection->connectionDown();
  EXPECT_FALSE(handler.retryOp());
  connection->release();
}

}  // namespace
