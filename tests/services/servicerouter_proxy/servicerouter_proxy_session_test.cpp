// Joining the router and the session on the new link, against the fake
// router over loopback: the zone-file road, the failure texts of each road,
// what the session sends for each start-up situation, the plugin-id wait,
// the route numbers dealt to factories, the router location, the other
// start-up forms and a router that dies mid-session.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "services/servicerouter_proxy/proxy_fixture.h"
#include "services/servicerouter_proxy/sr_zonefile.h"
#include "shared/gen_progdir.h"
#include "shared/indgen_alloc.h"
#include "shared/indgen_string.h"
#include "shared/stp_transport/stp_transport.h"

namespace {

// The lock files' exit handler turns releasing off for every exit handler
// that runs after it (the function-local statics of the event loop among
// them). Taking one lock before any test registers it first, so it runs
// last and the leak check sees every other block released.
class LockExitHandlerFirst : public ::testing::Environment {
 public:
  void SetUp() override {
    ServiceRouterFileLock lock;
    const std::string zone = sr_test::testZone("exit_order");
    if (lockServiceRouterFile(&lock, zone.c_str(), nullptr, nullptr)) {
      unlockServiceRouterFile(&lock);
    }
  }
};
[[maybe_unused]] ::testing::Environment* const kLockExitHandlerFirst =
    ::testing::AddGlobalTestEnvironment(new LockExitHandlerFirst);

using sr_test::BodyWriter;
using sr_test::JoinedProxy;
using sr_test::pid;
using sr_test::RecordingFactory;
using sr_test::testZone;
using sr_test::texts;

// A loopback port where nothing listens.
int32_t deadPort() {
  STPTransportStatus st;
  int32_t port = 0;
  const stp_socket s = STPTransport::getEphemeralListenSocket(&port, &st, true);
  STPTransport::closeSocket(s, &st);
  return port;
}

// startupOnTransport (persistent) over a transport connected to the router
// (kept by the proxy alone; *transport says which).
bool startupOnNewTransport(JoinedProxy& j, STPTransport** transport) {
  auto* link = new STPTransport;
  STPTransportStatus st;
  link->connect("127.0.0.1", j.server.port, &st);
  EXPECT_EQ(st.code, 0);
  const bool result = j.proxy->startupOnTransport(true, link, &j.server);
  link->decRef();
  if (transport != nullptr) *transport = link;
  return result;
}

std::vector<std::string> processFactoryNames() {
  std::vector<std::string> names;
  if (UTPtrList* list = ServiceFactory::factoryList()) {
    for (UTPtrListNode* n = list->head; n != nullptr; n = n->next) {
      names.emplace_back(static_cast<ServiceFactory*>(n->value)->getName());
    }
  }
  return names;
}

TEST(SrSessionTest, ZoneFileJoinNegotiatesLearnsItsIdAndAnnouncesItsServices) {
  JoinedProxy j;
  const std::string zone = testZone("join");
  ServiceRouterFile file(j.server.port, zone.c_str(), nullptr, nullptr);
  j.proxy->settings().zoneName.assign(zone.c_str());
  RecordingFactory early(j.proxy, "svcEarly");  // before the join: queued
  EXPECT_EQ(j.proxy->getQueuedFactories().size(), 1u);
  EXPECT_TRUE(j.router()->received.empty());

  MessageSinkCapture capture;
  ASSERT_TRUE(j.proxy->connectOrLaunch(&j.server)) << ::testing::PrintToString(texts(capture));
  EXPECT_TRUE(capture.messages().empty()) << ::testing::PrintToString(texts(capture));
  EXPECT_TRUE(j.proxy->isJoined());
  EXPECT_EQ(j.proxy->getPluginId(), 7);
  EXPECT_EQ(j.proxy->getLocalRN(), 2);
  EXPECT_EQ(j.proxy->getRemoteRN(), 1);
  EXPECT_TRUE(j.proxy->getQueuedFactories().empty());
  // The zone file's lock is free again.
  ServiceRouterFileLock lock;
  EXPECT_TRUE(lockServiceRouterFile(&lock, zone.c_str(), nullptr, nullptr));
  EXPECT_TRUE(unlockServiceRouterFile(&lock));

  ASSERT_TRUE(j.receivedCount(3));
  EXPECT_EQ(j.router()->names(), (std::vector<std::string>{"SetWorkingDir", "RegisterServiceList",
                                                            "PersistentService"}));
  EXPECT_EQ(j.router()->received[0].body,
            BodyWriter().str(pid("working_dir"), gen_getcwd()).bytes());
  std::vector<std::string> names = processFactoryNames();
  names.emplace_back("svcEarly");
  std::vector<const char*> items;
  for (const std::string& n : names) items.push_back(n.c_str());
  EXPECT_EQ(j.router()->received[1].body,
            BodyWriter().texts(pid("name_list"), pid("count"), pid("data"), items).bytes());
  EXPECT_EQ(j.router()->received[2].body, BodyWriter().u1(pid("persistent"), 0).bytes());

  // A factory registered after the join is announced alone at once.
  RecordingFactory late(j.proxy, "svcLate");
  ASSERT_TRUE(j.receivedCount(4));
  EXPECT_EQ(j.router()->received[3].body,
            BodyWriter().texts(pid("name_list"), pid("count"), pid("data"), {"svcLate"}).bytes());

  // Route numbers go to the waiting factories in order; the rest are spare.
  const int32_t waiting = static_cast<int32_t>(j.proxy->getFactoriesAwaitingRN().size());
  ASSERT_EQ(waiting, static_cast<int32_t>(names.size()) + 1);
  std::vector<uint32_t> rns;
  for (int32_t i = 0; i < waiting + 2; ++i) rns.push_back(static_cast<uint32_t>(40 + i));
  j.router()->sendRaw("RNBlockReservedEvent",
                      BodyWriter()
                          .begin(j.server.rid("rn_list"))
                          .u4(j.server.rid("count"), static_cast<uint32_t>(rns.size()))
                          .counted(j.server.rid("data"), rns)
                          .end()
                          .bytes());
  ASSERT_TRUE(j.server.until([&] { return j.proxy->getSpareRNs().size() == 2; }));
  EXPECT_TRUE(j.proxy->getFactoriesAwaitingRN().empty());
  EXPECT_EQ(j.proxy->getFactoriesByRN().at(40 + waiting - 2), &early);
  EXPECT_EQ(j.proxy->getFactoriesByRN().at(40 + waiting - 1), &late);
  EXPECT_EQ(j.proxy->getOwnRNs().size(), static_cast<size_t>(waiting));
  file.remove();
}

TEST(SrSessionTest, EachJoinRoadReportsItsFailure) {
  enum Port { kNoPort, kServer, kDead };
  enum Zone { kNoZoneFile, kLiveZone, kDeadZone };
  struct Case {
    const char* name;
    bool routerGiven, privateRouter, launchAllowed;
    Port port;
    Zone zone;
    bool joins;
    // A text ending in '*' is matched by what comes before it.
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"given router with a private one", true, true, true, kServer, kNoZoneFile, true,
       {"Incompatible options specified, defaulting to connecting to launching ServiceRouter.\n"}},
      {"given router with a private one, no launch", true, true, false, kServer, kNoZoneFile,
       false,
       {"Incompatible options specified, defaulting to connecting to launching ServiceRouter.\n"}},
      {"given router that is gone", true, false, true, kDead, kNoZoneFile, false,
       {"Unable to connect to ServiceRouter who launched us.\n"}},
      {"private router", false, true, true, kNoPort, kNoZoneFile, false,
       {"A non-IDE application attempts to launch svc_router",
        "Unable to launch private service router.\n"}},
      {"known port, nothing there", false, false, true, kDead, kNoZoneFile, false,
       {"Unable to connect to service router on 127.0.0.1 port *"}},
      {"no router in the zone", false, false, true, kNoPort, kNoZoneFile, false,
       {"A non-IDE application attempts to launch svc_router",
        "Unable to launch service router.\n"}},
      {"no router in the zone, no launch", false, false, false, kNoPort, kNoZoneFile, false, {}},
      {"zone router refuses the link, no launch", false, false, false, kNoPort, kDeadZone, false,
       {}},
      {"zone router refuses the link", false, false, true, kNoPort, kDeadZone, false,
       {"A non-IDE application attempts to launch svc_router",
        "Unable to connect to a running or launch a new servicerouter.\n"}},
      {"zone router takes the link but not the session", false, false, true, kNoPort, kLiveZone,
       false,
       {"Negotiation with ServiceRouter failed during initialization: *",
        "Unable to connect to existing service router, attempting to start our own...\n",
        "A non-IDE application attempts to launch svc_router",
        "Unable to launch new servicerouter.\n"}},
  };
  int32_t index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JoinedProxy j;
    if (c.zone == kLiveZone) {
      j.server.negotiates = false;
      j.server.limit = 5;
    }
    const std::string zone = testZone(std::to_string(index++).c_str());
    const int32_t dead = deadPort();
    ServiceRouterFile file(c.zone == kLiveZone ? j.server.port : dead, zone.c_str(), nullptr,
                           nullptr);
    if (c.zone == kNoZoneFile) file.remove();
    ServiceRouter_Proxy* p = j.proxy;
    p->settings().zoneName.assign(zone.c_str());
    p->settings().routerGiven = c.routerGiven;
    p->settings().privateRouter = c.privateRouter;
    p->settings().launchAllowed = c.launchAllowed;
    p->settings().routerPort = c.port == kServer ? j.server.port : c.port == kDead ? dead : 0;
    MessageSinkCapture capture;
    EXPECT_EQ(p->connectOrLaunch(&j.server), c.joins);
    const std::vector<std::string> got = texts(capture);
    ASSERT_EQ(got.size(), c.expected.size()) << ::testing::PrintToString(got);
    for (size_t i = 0; i < got.size(); ++i) {
      const std::string& e = c.expected[i];
      if (!e.empty() && e.back() == '*') {
        EXPECT_EQ(got[i].substr(0, e.size() - 1), e.substr(0, e.size() - 1));
      } else {
        EXPECT_EQ(got[i], e);
      }
    }
    EXPECT_FALSE(p->isConnecting());
    file.remove();
    ServiceRouterFileLock lock;  // every road gave the zone-file lock back
    EXPECT_TRUE(lockServiceRouterFile(&lock, zone.c_str(), nullptr, nullptr));
    EXPECT_TRUE(unlockServiceRouterFile(&lock));
  }
}

TEST(SrSessionTest, WhatTheSessionSendsFollowsHowThePluginWasStarted) {
  struct Case {
    const char* name;
    bool routerGiven, cookieGiven, persistent;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"launched by its router without a cookie", true, false, false, {"PersistentService"}},
      {"launched by its router with a cookie", true, true, false,
       {"StartPluginEvent", "SetWorkingDir", "PersistentService"}},
      {"found on its own, persistent", false, false, true, {"SetWorkingDir"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JoinedProxy j;
    j.proxy->settings().routerGiven = c.routerGiven;
    j.proxy->settings().clientStartCookieGiven = c.cookieGiven;
    j.proxy->settings().clientStartCookie = 33;
    j.proxy->settings().persistent = c.persistent;
    // Queued before the join; sent in key order, the later value of a name winning.
    j.proxy->setEnvironmentVariable("ZED", "z");
    j.proxy->setEnvironmentVariable("ALPHA", "1");
    j.proxy->setEnvironmentVariable("ALPHA", "2");
    ASSERT_TRUE(j.join());
    std::vector<std::string> expected = {"SetEnvironmentVariable", "SetEnvironmentVariable"};
    expected.insert(expected.end(), c.expected.begin(), c.expected.end());
    ASSERT_TRUE(j.receivedCount(expected.size()));
    j.server.settle();
    EXPECT_EQ(j.router()->names(), expected);
    EXPECT_EQ(j.router()->received[0].body,
              BodyWriter().str(pid("variable"), "ALPHA").str(pid("value"), "2").bytes());
    if (c.cookieGiven) {
      EXPECT_EQ(j.router()->received[2].body, BodyWriter()
                                                  .u4(pid("cookie"), 33)
                                                  .u1(pid("success"), 1)
                                                  .str(pid("error_message"), "")
                                                  .bytes());
    }
  }
}

TEST(SrSessionTest, ALinkLostDuringThePluginIdWaitEndsTheSessionWithoutAText) {
  JoinedProxy j;
  j.server.assignPluginId = -1;
  j.server.onStep = [&] {
    if (j.router()->isNegotiated()) j.server.die();
  };
  MessageSinkCapture capture;
  EXPECT_FALSE(j.join());
  // The join itself says the session failed; the session adds nothing.
  EXPECT_EQ(texts(capture), std::vector<std::string>{"Unable to initialize service router.\n"});
  EXPECT_TRUE(j.proxy->isJoined());
  EXPECT_EQ(j.proxy->getPluginId(), -1);
  EXPECT_FALSE(j.proxy->isRouterLinkHealthy());
  // Once joined, nothing tries again.
  EXPECT_TRUE(j.proxy->ensureConnected(&j.server));
}

TEST(SrSessionTest, PluginIdAndLocationComeFromTheRouter) {
  JoinedProxy j;
  ASSERT_TRUE(j.join());
  // An id that is already known ends the wait without a step.
  const int32_t steps = j.server.waits;
  EXPECT_TRUE(j.proxy->waitForPluginId(&j.server));
  EXPECT_EQ(j.server.waits, steps);
  // A second id replaces the first.
  j.router()->sendRaw("PluginId", BodyWriter().u4(j.server.rid("plugin_id"), 0x10009).bytes());
  ASSERT_TRUE(j.server.until([&] { return j.proxy->getPluginId() == 0x10009; }));

  // The location is asked for once; a second location changes nothing.
  j.router()->onReceive = [&](const sr_test::RouterReceived& r) {
    if (r.name != "RequestLocation") return;
    for (const char* host : {"routerhost", "otherhost"}) {
      j.router()->sendRaw("LocationEvent", BodyWriter()
                                               .str(j.server.rid("hostname"), host)
                                               .u4(j.server.rid("port"), 4711)
                                               .bytes());
    }
  };
  char* host = nullptr;
  int32_t port = 0;
  ASSERT_TRUE(j.proxy->getRouterLocation(&host, &port, &j.server));
  EXPECT_STREQ(host, "routerhost");
  EXPECT_EQ(port, 4711);
  j.server.settle();
  ASSERT_TRUE(j.proxy->getRouterLocation(&host, &port, &j.server));
  EXPECT_STREQ(host, "routerhost");
  EXPECT_EQ(j.router()->countOf("RequestLocation"), 1);

  // startupMe on a joined proxy only complains.
  MessageSinkCapture capture;
  EXPECT_FALSE(j.proxy->startupMe(true, &j.server));
  EXPECT_EQ(texts(capture), std::vector<std::string>{
                                "Instance of ServiceRouter_Proxy already started when startupMe "
                                "called.\n"});
  EXPECT_FALSE(j.proxy->settings().persistent);
}

TEST(SrSessionTest, AProxyCanJoinAGivenRouterOrAGivenTransport) {
  {
    JoinedProxy j;
    EXPECT_TRUE(j.proxy->startupWithRouterAt(false, "127.0.0.1", j.server.port, &j.server));
    EXPECT_EQ(j.proxy->getPluginId(), 7);
    EXPECT_FALSE(j.proxy->settings().persistent);  // the member is not the form's business
  }
  {
    JoinedProxy j;
    MessageSinkCapture capture;
    EXPECT_FALSE(j.proxy->startupWithRouterAt(false, "127.0.0.1", deadPort(), &j.server));
    EXPECT_EQ(texts(capture),
              std::vector<std::string>{"Unable to connect to specified service router.\n"});
    EXPECT_EQ(j.proxy->getRouterListener(), nullptr);
    EXPECT_EQ(j.proxy->getTransport(), nullptr);
  }
  {
    JoinedProxy j;
    STPTransport* transport = nullptr;
    EXPECT_TRUE(startupOnNewTransport(j, &transport));
    EXPECT_EQ(j.proxy->getTransport(), transport);
    EXPECT_TRUE(j.receivedCount(1));
    EXPECT_EQ(j.router()->names(), std::vector<std::string>{"SetWorkingDir"});
  }
}

// After StartLogging the proxy's log forwards its lines to the router. The
// router endpoint of a later start-up must not take it: every line of its
// own traffic would be a send that logs another line.
TEST(SrSessionTest, AStartUpAfterStartLoggingKeepsTheForwardingLogOffTheRouterLink) {
  for (const bool onTransport : {false, true}) {
    SCOPED_TRACE(onTransport ? "on a given transport" : "at a given router");
    JoinedProxy j;
    j.proxy->msg_StartLogging(false);
    STPLog* forwarding = j.proxy->getProxyLog();
    ASSERT_NE(forwarding, nullptr);
    if (onTransport) {
      EXPECT_TRUE(startupOnNewTransport(j, nullptr));
    } else {
      EXPECT_TRUE(j.proxy->startupWithRouterAt(true, "127.0.0.1", j.server.port, &j.server));
    }
    EXPECT_NE(j.proxy->getSendLog(), forwarding);
    EXPECT_NE(j.proxy->getRecvLog(), forwarding);
    EXPECT_EQ(j.proxy->getProxyLog(), forwarding);
  }
}

TEST(SrSessionTest, ARouterThatDiesMidSessionTellsTheListenersAndEndsEveryWait) {
  JoinedProxy j;
  ASSERT_TRUE(j.join());
  // A service connection over the router link, with a listener that holds it.
  auto* endpoint = new sr_test::FakeRouter;  // any endpoint serves
  endpoint->attachTransport(j.proxy->getTransport(), 5, 6);
  j.proxy->addActiveConnection(endpoint, false, 9, false, nullptr, nullptr);
  struct Told : ConnectionDiedListener {
    using ConnectionDiedListener::ConnectionDiedListener;
    void connectionDied(STPSpecClass* c) override { dead.push_back(c); }
    bool removeWhenDied() override { return true; }
    std::vector<STPSpecClass*> dead;
  } told(endpoint);
  j.proxy->addConnectionDiedListener(&told);

  j.server.die();
  // A wait that began before the router's end closed gives up, and the
  // connection's listeners are told.
  char* error = nullptr;
  EXPECT_EQ(j.proxy->requestPluginConnect("host", 1, &j.server, &error), -1);
  gen_free_hook(error);
  EXPECT_FALSE(j.proxy->isRouterLinkHealthy());
  EXPECT_EQ(told.dead, std::vector<STPSpecClass*>{endpoint});
  EXPECT_TRUE(endpoint->isConnectionDown());
  EXPECT_EQ(j.proxy->numServiceConnections(), 0);
  EXPECT_TRUE(j.proxy->getDiedListeners().empty());
  // Later waits end at once.
  EXPECT_EQ(j.proxy->getValueOfNameOnPlugin(3, "cwd", &j.server), nullptr);
  EXPECT_LT(j.server.waits, j.server.limit);
  endpoint->release();
}

}  // namespace
