// ServiceRouter_Proxy: creation by the first service factory, the start-up
// and shutdown rules, the abnormal-shutdown report, log replacement, the
// environment queue, option classification, listeners and resolvers, the
// handlers that store replies, and the virtual senders' differences against
// the fake router.
#include "services/servicerouter_proxy/servicerouter_proxy.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "services/hosting/service_factory.h"
#include "services/servicerouter_proxy/fake_router.h"
#include "services/servicerouter_proxy/proxy_fixture.h"
#include "shared/gen_progdir.h"
#include "shared/gen_shlib.h"
#include "shared/indgen_alloc.h"
#include "shared/indgen_string.h"
#include "shared/indgensys.h"
#include "shared/libcxxutil/ut_command.h"
#include "shared/stp_transport/stp_transport.h"
#include "support/exit_trap.h"
#include "support/message_capture.h"
#include "support/test_os.h"

namespace {

using sr_test::BodyWriter;
using sr_test::FakeRouter;
using sr_test::LineLog;
using sr_test::LoopbackLink;
using sr_test::pid;
using sr_test::PumpHandler;
using sr_test::TrackedLog;

// Tests use this factory only for the effects of constructing it, since create yields no endpoint.
// The flag goes to the base class: passing true registers the factory, which by itself gives a
// later start-up a reason to join.
class NullFactory : public ServiceFactory {
 public:
  explicit NullFactory(bool reg) : ServiceFactory("srproxy_test", -1, reg) {}
  STPSpecClass* create(STPTransport*, int32_t, int32_t) override { return nullptr; }
};

// Replaces the global proxy for a test and leaves none behind.
class GlobalProxyTest : public ::testing::Test {
 protected:
  // A global proxy left by an earlier test would hide whether the code under test creates one, so
  // each test must begin with a null pointer.
  void SetUp() override {
    ServiceRouter_Proxy::shutdown(false);
    ASSERT_EQ(ServiceRouter_Proxy::global(), nullptr);
  }
  void TearDown() override {
    ServiceRouter_Proxy::shutdown(false);
    // The report switch is static and outlives any proxy, so a test that turned it on must not
    // pass that on to the next.
    ServiceRouter_Proxy::setReportAbnormalShutdown(false);
  }
};

TEST_F(GlobalProxyTest, TheFirstFactoryCreatesTheOneProxyWhichOpensNothing) {
  // Counted before the first factory exists, so a socket opened while the proxy is being created
  // shows up as a difference further down.
  const int sockets = test_support::open_socket_count();
  // Even an unregistered factory brings the global proxy into being; registration is a separate
  // matter.
  NullFactory first(false);
  ServiceRouter_Proxy* proxy = ServiceRouter_Proxy::global();
  ASSERT_NE(proxy, nullptr);
  // One registered and one unregistered factory follow, to show that neither kind replaces the
  // proxy that already exists.
  NullFactory second(true);
  NullFactory third(false);
  EXPECT_EQ(ServiceRouter_Proxy::global(), proxy);
  EXPECT_EQ(proxy->getTransport(), nullptr);
  EXPECT_EQ(proxy->getRouterListener(), nullptr);
  EXPECT_FALSE(proxy->isNegotiated());
  EXPECT_FALSE(proxy->isStarted());
  // Here -1 stands for an id that has not been received yet; the PluginId handler overwrites it.
  EXPECT_EQ(proxy->getPluginId(), -1);
  EXPECT_EQ(test_support::open_socket_count(), sockets);
  // Members as constructed: the one exported "cwd" resolver and the allocated lists.
  ASSERT_EQ(proxy->getResolvers().size(), 1u);
  NameValueResolver* cwd = proxy->getResolvers().front().get();
  EXPECT_STREQ(cwd->getName(), "cwd");
  EXPECT_STREQ(cwd->getValue("cwd"), gen_getcwd());
  EXPECT_TRUE(cwd->isExported());
  EXPECT_NE(proxy->getNegotiator(), nullptr);
  EXPECT_TRUE(proxy->settings().launchAllowed);
  EXPECT_EQ(proxy->settings().clientStartCookie, -1);
  // A factory built for a given proxy is handed to it.
  class ForProxy : public ServiceFactory {
   public:
    explicit ForProxy(ServiceRouter_Proxy* p) : ServiceFactory(p, "for_proxy", -1) {}
    STPSpecClass* create(STPTransport*, int32_t, int32_t) override { return nullptr; }
  } handed(proxy);
  // A size of one also shows that the three factories built without a proxy argument were not put
  // in this queue, although one of them is registered.
  ASSERT_EQ(proxy->getQueuedFactories().size(), 1u);
  EXPECT_EQ(proxy->getQueuedFactories().front(), &handed);
}

// Loading a shared library runs its static initialisers, so this catches a socket opened before
// any function of the module is called.
TEST(SrProxyModuleTest, LoadingTheModuleOpensNoSocket) {
  const int sockets = test_support::open_socket_count();
  void* module = tvk_open_shared_library(LPC2K_MODULE_FILE, 0);
  ASSERT_NE(module, nullptr) << gen_shared_library_error();
  EXPECT_EQ(test_support::open_socket_count(), sockets);
  // The module stays loaded: unloading would leave its process-life blocks behind.
}

// The test runs three rounds, each on a new global proxy. The shutdown between them is needed
// because a proxy remembers that its start-up was done and would ignore the next set of arguments.
TEST_F(GlobalProxyTest, StartupRunsOncePerProxyAndJoinsWhenThereIsSomethingToJoin) {
  // Nothing to join: true at once.
  std::vector<std::string> words = {"prog", "-sr_zone", "z"};
  // The pointers refer to the characters inside words, so whenever words is reassigned argv has to
  // be rebuilt with it. The closing null follows the usual argv layout and is not counted in argc.
  std::vector<char*> argv = {words[0].data(), words[1].data(), words[2].data(), nullptr};
  int32_t argc = 3;
  // A factory still registered here would be something to join, and the true result below would no
  // longer stand for the case with nothing to do.
  ASSERT_EQ(ServiceFactory::factoryCount(), 0);
  EXPECT_TRUE(ServiceRouter_Proxy::startup(true, &argc, argv.data(), "/start", false, nullptr,
                                           false, false));
  ServiceRouter_Proxy* proxy = ServiceRouter_Proxy::global();
  // The option and its value are both taken out of the arguments: of the three words only the
  // program name is left.
  EXPECT_EQ(argc, 1);
  EXPECT_STREQ(proxy->getZoneName(), "z");
  EXPECT_STREQ(proxy->settings().startupPath.get(), "/start");
  EXPECT_TRUE(proxy->isPersistent());
  EXPECT_FALSE(proxy->settings().launchAllowed);
  EXPECT_TRUE(proxy->isStartupDone());
  ServiceRouter_Proxy::shutdown(false);

  // A router option makes it join even with connect false; the join fails
  // here, and a second start-up answers true without parsing anything.
  words = {"prog", "-connect_servicerouter", "4000"};
  argv = {words[0].data(), words[1].data(), words[2].data(), nullptr};
  argc = 3;
  EXPECT_FALSE(ServiceRouter_Proxy::startup(false, &argc, argv.data(), nullptr, false, nullptr,
                                            false, true));
  EXPECT_TRUE(ServiceRouter_Proxy::global()->wantsConnection());
  // A failed join still uses up the proxy's one start-up, which is why the next call returns
  // early.
  EXPECT_TRUE(ServiceRouter_Proxy::global()->isStartupDone());
  words = {"prog", "-sr_new"};
  argv = {words[0].data(), words[1].data(), nullptr};
  argc = 2;
  EXPECT_TRUE(
      ServiceRouter_Proxy::startup(false, &argc, argv.data(), nullptr, false, nullptr, true, true));
  // The count is still 2 and newRouter is still false, which together prove that -sr_new was not
  // read. The true result above therefore means "already started", not "joined".
  EXPECT_EQ(argc, 2);
  EXPECT_FALSE(ServiceRouter_Proxy::global()->settings().newRouter);
  ServiceRouter_Proxy::shutdown(false);

  // A registered factory makes it join as well.
  NullFactory registered(true);
  // Constructing the factory created a global proxy as a side effect. Dropping it lets the
  // start-up work on a new one, while the factory stays registered because the object is still
  // alive.
  ServiceRouter_Proxy::shutdown(false);
  // argv still holds -sr_new, as the ignored start-up removed nothing. With a count of 1 only the
  // program name is in range, so the registered factory is the sole reason to join.
  argc = 1;
  EXPECT_FALSE(ServiceRouter_Proxy::startup(false, &argc, argv.data(), nullptr, false, nullptr,
                                            false, true));
  EXPECT_TRUE(ServiceRouter_Proxy::global()->wantsConnection());
}

TEST_F(GlobalProxyTest, ShutdownTellsTheListenersOnceAndOnlyAnAbnormalEndIsReported) {
  ServiceRouter_Proxy::shutdown(false);  // no global proxy: nothing happens
  // All recorders write to one shared list, so a single comparison checks who was told, in which
  // order and how many times.
  struct Recorder : SRProxyShutdownListener {
    explicit Recorder(std::vector<std::string>* calls, const char* name)
        : calls(calls), name(name) {}
    void proxyShuttingDown(ServiceRouter_Proxy*) override { calls->push_back(name); }
    std::vector<std::string>* calls;
    const char* name;
  };
  std::vector<std::string> calls;
  // The proxy is given plain pointers to these stack objects, so they have to live until the
  // shutdown has notified them.
  Recorder a(&calls, "a");
  Recorder b(&calls, "b");
  Recorder c(&calls, "c");
  ServiceRouter_Proxy::createGlobal();
  ServiceRouter_Proxy* proxy = ServiceRouter_Proxy::global();
  proxy->addShutdownListener(&a);
  proxy->addShutdownListener(&b);
  proxy->addShutdownListener(&c);
  EXPECT_TRUE(proxy->removeShutdownListener(&b));
  // The result tells whether the listener was found, so removing the same one again gives false.
  EXPECT_FALSE(proxy->removeShutdownListener(&b));
  ServiceRouter_Proxy::setReportAbnormalShutdown(true);
  // The report begins with the program name, so it is fixed here to make the expected text exact.
  ScopedProgramName name("prog");
  {
    StderrCapture err;
    // The report switch is on at this point, so the empty output comes from the disconnect and not
    // from a disabled report.
    ServiceRouter_Proxy::shutdown(true);  // orderly: disconnect first
    EXPECT_EQ(err.stop(), "");
  }
  EXPECT_EQ(calls, (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(ServiceRouter_Proxy::global(), nullptr);

  // Released without disconnect: reported only while the report is asked for.
  for (bool report : {true, false}) {
    ServiceRouter_Proxy::setReportAbnormalShutdown(report);
    // This proxy is not the global one, so the report depends on how a proxy ends and not on the
    // static shutdown being called.
    auto* lone = new ServiceRouter_Proxy;
    StderrCapture err;
    lone->release();
    EXPECT_EQ(err.stop(), report ? "prog: Abnormal servicerouter proxy shutdown.\n" : "");
  }
}

// The proxy owns its log and deletes it on replacement, while the router endpoint and the service
// connections hold plain pointers to it. Every holder must be switched before the deletion, or it
// would log through a dead object.
TEST(SrProxyTest, ANewLogReachesEveryHolderBeforeTheOldOneGoes) {
  auto* proxy = new ServiceRouter_Proxy;
  auto* connection = new FakeRouter;  // any endpoint serves as a service connection
  // The connection has to be on the proxy's list before the log is set, because setProxyLog hands
  // the log to the connections it finds there.
  proxy->addActiveConnection(connection, false, 3, false, nullptr, nullptr);
  bool firstDeleted = false;
  bool firstHeld = false;
  // The two flags record that the log was deleted and whether one of the listed endpoints still
  // held it at that moment. Deleted true with held false is the wanted outcome.
  auto* first = new TrackedLog({proxy, connection}, &firstDeleted, &firstHeld);
  proxy->setProxyLog(first);
  proxy->setLog(first);  // as the join gives the router endpoint the proxy's log
  EXPECT_EQ(connection->getSendLog(), first);
  // Replacing a log with itself is the edge case of the ownership rule: deleting the old one
  // without comparing would destroy the log being installed.
  proxy->setProxyLog(first);  // the same log again: kept, not deleted
  EXPECT_FALSE(firstDeleted);
  EXPECT_EQ(proxy->getProxyLog(), first);

  bool secondDeleted = false;
  bool secondHeld = false;
  auto* second = new TrackedLog({proxy, connection}, &secondDeleted, &secondHeld);
  proxy->setProxyLog(second);
  EXPECT_TRUE(firstDeleted);
  EXPECT_FALSE(firstHeld);
  EXPECT_EQ(connection->getSendLog(), second);
  // The router endpoint was using the first log as its own, so it has to move to the second one
  // along with the connection.
  EXPECT_EQ(proxy->getSendLog(), second);
  EXPECT_EQ(proxy->getRecvLog(), second);

  // A log that forwards to the router never becomes the router endpoint's own.
  bool thirdDeleted = false;
  bool thirdHeld = false;
  auto* third = new TrackedLog({proxy, connection}, &thirdDeleted, &thirdHeld);
  // The false argument marks the log as one that forwards to the router. Service connections
  // receive it, but the router endpoint must not, because each line about its own traffic would
  // cause another send.
  proxy->setProxyLog(third, false);
  EXPECT_TRUE(secondDeleted);
  EXPECT_FALSE(secondHeld);
  EXPECT_EQ(connection->getSendLog(), third);
  EXPECT_NE(proxy->getSendLog(), third);
  // Keeping the second log would be wrong as well, since it has just been deleted; the endpoint
  // has to let go of it even though it does not get the third.
  EXPECT_NE(proxy->getSendLog(), second);

  // Destruction drops the records (marking their connections down) and the log.
  proxy->release();
  EXPECT_TRUE(thirdDeleted);
  EXPECT_FALSE(thirdHeld);
  // The test holds its own reference to the connection, so the object outlives the proxy and can
  // still be asked about its state.
  EXPECT_TRUE(connection->isConnectionDown());
  connection->release();
}

// With the switch on, variables set before the join are kept in a map by name. With it off they
// are sent straight away, and without a transport that send fails and leaves a line in the log.
TEST(SrProxyTest, EnvironmentIsQueuedBeforeTheJoinWhileTheSwitchIsOn) {
  auto* proxy = new ServiceRouter_Proxy;
  LineLog log;
  proxy->setLog(&log);
  ASSERT_TRUE(GSwitch_Get(&DelaySvcRouterEnvVarPassing));
  proxy->setEnvironmentVariable("A", "1");
  proxy->setEnvironmentVariable("A", "2");
  proxy->setEnvironmentVariable("B", nullptr);
  // The second value of A replaces the first, and a null value is stored as an empty string, so B
  // is kept and not dropped.
  EXPECT_EQ(proxy->getPendingEnvironment(),
            (std::map<std::string, std::string>{{"A", "2"}, {"B", ""}}));
  EXPECT_TRUE(log.lines.empty());
  {
    MessageSinkCapture quiet;  // switches changed before their initialisation are warned about
    GSwitch_Set(&DelaySvcRouterEnvVarPassing, false);
    proxy->setEnvironmentVariable("C", "3");  // sent at once, and lost without a router
    GSwitch_Set(&DelaySvcRouterEnvVarPassing, true);
  }
  EXPECT_EQ(proxy->getPendingEnvironment().count("C"), 0u);
  EXPECT_EQ(log.lines,
            std::vector<std::string>{
                "SEND FAILED: SetEnvironmentVariable (Attempted send on NULL transport.)\n"});
  // Without a router every query gives its failure value.
  EXPECT_EQ(proxy->getEnvironmentVariable("PATH"), nullptr);
  // The odd starting value shows that a failed query leaves the output untouched; a written 0 or
  // -1 would be noticed.
  int32_t total = -5;
  EXPECT_EQ(proxy->numPersistentServices(nullptr, &total), -1);
  EXPECT_EQ(total, -5);
  ConnectedPluginInfoList list;
  EXPECT_FALSE(proxy->getConnectedPluginInfo(nullptr, &list));
  EXPECT_FALSE(proxy->getConnectedPluginInfo(nullptr, nullptr));
  EXPECT_FALSE(proxy->shutdownRouter("bye"));
  // The two questions differ: link health turns false only for a link that was lost, so a proxy
  // that never had one counts as healthy. Whether a transport exists is what isRouterTransportUp
  // answers.
  EXPECT_TRUE(proxy->isRouterLinkHealthy());  // never joined
  EXPECT_FALSE(proxy->isRouterTransportUp());
  // The log is a local object that the proxy does not own through setLog, so it is detached before
  // the proxy is released.
  proxy->setLog(nullptr);
  proxy->release();
}

// Both calls are tried without a global proxy and then with one that has no router. The wait
// answers true, as there is nothing to wait for, and the stray check answers false.
TEST_F(GlobalProxyTest, PersistentServiceQueriesGiveUpWithoutARouter) {
  EXPECT_TRUE(ServiceRouter_Proxy::waitForLastPersistentService(nullptr, 60000));
  EXPECT_FALSE(ServiceRouter_Proxy::reportStrayPersistentServices(nullptr));
  ServiceRouter_Proxy::createGlobal();
  EXPECT_TRUE(ServiceRouter_Proxy::waitForLastPersistentService(nullptr, 60000));
  EXPECT_FALSE(ServiceRouter_Proxy::reportStrayPersistentServices(nullptr));
}

// Each row gives the arguments, the position to look at and the expected result. The count is
// preset to -7, so a row expecting -7 states that a refused option leaves the output alone.
TEST(SrProxyTest, RouterOptionsAreClassifiedByWordCount) {
  struct Row {
    std::vector<const char*> args;
    int32_t index;
    bool recognised;
    int32_t count;
  };
  // An option that takes a value needs it to be present: -sr_zone alone is refused, and with "z"
  // it spans 2 words. The odd case is -sr_log_full_message, which is refused as the last word but
  // spans only 1 when another follows. The last two rows look past the end of the arguments.
  const Row rows[] = {
      {{"p", "-sr_zone"}, 1, false, -7},
      {{"p", "-sr_zone", "z"}, 1, true, 2},
      {{"p", "-sr_new"}, 1, true, 1},
      {{"p", "-sr_debug_startup", "x"}, 1, true, 1},
      {{"p", "-sr_log_full_message"}, 1, false, -7},
      {{"p", "-sr_log_full_message", "x"}, 1, true, 1},
      {{"p", "-connect_servicerouter", "1"}, 1, true, 2},
      {{"p", "-sr_unknown", "x"}, 1, false, -7},
      {{"p", "-sr_new"}, 2, false, -7},
      {{}, 0, false, -7},
  };
  for (const Row& r : rows) {
    // The size check keeps the trace text from reading past the end, for instance in the row with
    // two words and index 2.
    SCOPED_TRACE(r.args.size() > static_cast<size_t>(r.index) ? r.args[r.index] : "(none)");
    std::vector<char*> argv;
    for (const char* a : r.args) argv.push_back(const_cast<char*>(a));
    argv.push_back(nullptr);
    int32_t count = -7;
    // The row's own size is passed, not that of argv, so the closing null is not counted as an
    // argument.
    EXPECT_EQ(ServiceRouter_Proxy::classifyRouterOption(static_cast<int32_t>(r.args.size()),
                                                        argv.data(), r.index, &count),
              r.recognised);
    EXPECT_EQ(count, r.count);
  }
  // The scan has to pass over the plain word "x" and find the option at index 2, whose value "h"
  // is still inside the count of 4.
  const char* with[] = {"p", "x", "-sr_connect_servicerouter_host", "h", nullptr};
  // Here the option is the last word and its value is missing, so it does not count as a router
  // option.
  const char* last[] = {"p", "-connect_servicerouter", nullptr};
  EXPECT_TRUE(ServiceRouter_Proxy::hasRouterOption(4, const_cast<char**>(with)));
  EXPECT_FALSE(ServiceRouter_Proxy::hasRouterOption(2, const_cast<char**>(last)));
  // With a count of 0 the array must not be touched, which is why a null pointer is acceptable.
  EXPECT_FALSE(ServiceRouter_Proxy::hasRouterOption(0, nullptr));
}

// A listener is told about each death, whichever connection it was built for. It leaves the list
// only when the dead connection is its own and removeWhenDied agrees.
TEST(SrProxyTest, DiedListenersAreToldOfEveryDeathAndLeaveOnlyForTheirOwn) {
  auto* proxy = new ServiceRouter_Proxy;
  auto* a = new FakeRouter;
  auto* b = new FakeRouter;
  struct Watcher : ConnectionDiedListener {
    Watcher(STPSpecClass* c, bool leave) : ConnectionDiedListener(c), leave(leave) {}
    void connectionDied(STPSpecClass* dead) override { told.push_back(dead); }
    bool removeWhenDied() override { return leave; }
    std::vector<STPSpecClass*> told;
    bool leave;
  };
  {
    Watcher staying(a, false);
    Watcher leaving(a, true);
    // With no connection of its own, this listener never matches a death, so it stays registered
    // although it agrees to be removed.
    Watcher other(nullptr, true);
    proxy->addConnectionDiedListener(&staying);
    proxy->addConnectionDiedListener(&leaving);
    proxy->addConnectionDiedListener(&other);
    // The death of b reaches all three and removes none, as b belongs to nobody. The first death
    // of a reaches all three and then removes leaving, so the second one reaches only staying and
    // other.
    proxy->notifyConnectionDied(b);
    proxy->notifyConnectionDied(a);
    proxy->notifyConnectionDied(a);
    EXPECT_EQ(staying.told, (std::vector<STPSpecClass*>{b, a, a}));
    EXPECT_EQ(leaving.told, (std::vector<STPSpecClass*>{b, a}));
    EXPECT_EQ(other.told, (std::vector<STPSpecClass*>{b, a, a}));
    // The proxy outlives this block, so the listeners that are still registered must be taken off
    // before they go out of scope.
    EXPECT_TRUE(proxy->removeConnectionDiedListener(&staying));
    EXPECT_FALSE(proxy->removeConnectionDiedListener(&leaving));
    EXPECT_TRUE(proxy->removeConnectionDiedListener(&other));
  }
  a->release();
  b->release();
  proxy->release();
}

TEST(SrProxyTest, ResolversAndKeys) {
  NameValueResolver r("name", "value", false);
  EXPECT_STREQ(r.getValue("name"), "value");
  EXPECT_EQ(r.getValue("other"), nullptr);
  EXPECT_EQ(r.getValue(nullptr), nullptr);
  NameValueResolver unnamed(nullptr, "v", true);
  // A null query must not match a null name, or looking up nothing would return the value of an
  // unnamed resolver.
  EXPECT_FALSE(unnamed.matches(nullptr));
  // The plugin number is compared first and as a number, so 2 comes before 10 even though "z"
  // comes after "a".
  EXPECT_TRUE(PluginNameKey(2, "z") < PluginNameKey(10, "a"));
  // Names compare by character code with case kept: "Z" is 90 and "a" is 97, so "Zed" comes first,
  // the reverse of a case-blind order.
  EXPECT_TRUE(PluginNameKey(3, "Zed") < PluginNameKey(3, "alpha"));
  // Equal keys must not be less than each other; an ordered map relies on this to see them as one
  // key.
  EXPECT_FALSE(PluginNameKey(3, "a") < PluginNameKey(3, "a"));
}

// The handlers are called directly, so no router or link is needed. They differ on repeats: the
// first location is kept, while a later plugin-id reply or name answer replaces the earlier one
// under the same key.
TEST(SrProxyTest, HandlersKeepTheRepliesTheyAreGiven) {
  auto* proxy = new ServiceRouter_Proxy;
  proxy->msg_LocationEvent("first", 10);
  proxy->msg_LocationEvent("second", 20);
  EXPECT_STREQ(proxy->settings().routerHost.get(), "first");
  EXPECT_EQ(proxy->settings().routerPort, 10);
  char* host = nullptr;
  int32_t port = 0;
  // A null wait handler is enough here because the location is already known and no request has to
  // be sent.
  EXPECT_TRUE(proxy->getRouterLocation(&host, &port, nullptr));
  EXPECT_STREQ(host, "first");
  EXPECT_EQ(port, 10);
  proxy->msg_PluginId(7);
  EXPECT_EQ(proxy->getPluginId(), 7);
  STPTransport::setTagOrigin(0);
  proxy->msg_ConnectionReplyEvent("svc", 1, true, false, true, 9, 4, 100, "lib", 3, nullptr);
  ASSERT_EQ(proxy->getConnectionReplies().size(), 1u);
  ConnectionReply* reply = proxy->getConnectionReplies().front().get();
  EXPECT_STREQ(reply->serviceName.get(), "svc");
  EXPECT_STREQ(reply->shared_object_name.get(), "lib");
  // A null error text is stored as null and not as an empty string, so the two remain
  // distinguishable.
  EXPECT_EQ(reply->error_msg.get(), nullptr);
  EXPECT_EQ(reply->client_cookie, 3);
  proxy->msg_PluginIdForServiceReplyEvent(5, "a", 1, false);
  proxy->msg_PluginIdForServiceReplyEvent(5, "b", 2, true);
  ASSERT_EQ(proxy->getPluginIdReplies().size(), 1u);
  // Both replies carry the number 5, which is the key, so "b" has taken the place of "a" and the
  // map still has one entry.
  EXPECT_STREQ(proxy->getPluginIdReplies().at(5)->serviceName, "b");
  proxy->msg_PluginConnectedEvent(6, 8, nullptr);
  EXPECT_EQ(proxy->getPluginConnectReplies().at(6).pluginId, 8);
  proxy->msg_ValueOfNameOnPluginEvent(2, "k", "v1");
  proxy->msg_ValueOfNameOnPluginEvent(2, "k", "v2");
  ASSERT_EQ(proxy->getValueAnswers().size(), 1u);
  EXPECT_STREQ(proxy->getValueAnswers().begin()->second.get(), "v2");
  {
    // The handler ends the process. The trap turns that exit into an exception, so the test can go
    // on and check the status.
    ExitTrap trap;
    EXPECT_THROW(proxy->msg_ShutdownNowEvent("ignored"), ExitTrapped);
    EXPECT_EQ(trap.last().status, 0);
  }
  proxy->release();
}

TEST(SrProxyTest, VirtualSendersAddWhatTheProxyKnows) {
  LoopbackLink link;
  auto* proxy = new ServiceRouter_Proxy;
  auto* router = new FakeRouter;
  link.plugin->incRef();  // the proxy keeps a reference of its own to its router transport
  proxy->attachTransport(link.plugin, 0, 0);
  router->attachTransport(link.router, 0, 0);
  // Both ends of the link run in this one thread, so the pump is given both transports; a wait on
  // one side could not finish if the other were never serviced.
  PumpHandler pump({link.plugin, link.router});
  STPTransportStatus st;
  // The order of the handshake matters: the proxy sends its half without waiting, the router then
  // negotiates, and only after that can the proxy collect the router's tags.
  proxy->sendNegotiate(true, nullptr, &st);
  router->negotiate(&pump, &st);
  proxy->awaitTags(&pump, &st);
  ASSERT_TRUE(proxy->isNegotiated());

  // The exported resolvers travel with a connection request, newest first.
  proxy->addNameValueResolver(new NameValueResolver("hidden", "h", false));
  proxy->addNameValueResolver(new NameValueResolver("key", "val", true));
  // The two are "key" and the "cwd" resolver that every proxy starts with; "hidden" was added as
  // not exported.
  EXPECT_EQ(proxy->numExportedResolvers(), 2);
  proxy->sendRequestServiceConnection("svc", 2, nullptr, false, 0, false, false, false, 0, true,
                                      &pump, nullptr);
  ASSERT_TRUE(pump.until([&] { return !router->received.empty(); }));
  const int32_t n = pid("count");
  const int32_t d = pid("data");
  // The pairs travel as one flat list, name then value, so two exported resolvers give four texts.
  EXPECT_EQ(router->received[0].body,
            BodyWriter()
                .str(pid("serviceName"), "svc")
                .u4(pid("providingPluginID"), 2)
                .texts(pid("name_value_pairs"), n, d, {"key", "val", "cwd", gen_getcwd()})
                .str(pid("working_dir"), nullptr)
                .u1(pid("local_only"), 0)
                .u4(pid("client_cookie"), 0)
                .u1(pid("no_reuse"), 0)
                .u1(pid("client_start"), 0)
                .u1(pid("direct_connect"), 0)
                .u4(pid("direct_connect_port"), 0)
                .bytes());

  // Releasing a route number forgets it first.
  proxy->addOwnRN(5);
  proxy->addOwnRN(6);
  proxy->sendReleaseRN(5, true, &pump, nullptr);
  // The set is checked before the pump runs again, so the number is gone from the proxy without
  // any answer from the router.
  EXPECT_EQ(proxy->getOwnRNs(), std::set<int32_t>{6});
  ASSERT_TRUE(pump.until([&] { return router->received.size() == 2; }));
  EXPECT_EQ(router->received[1].name, "ReleaseRN");

  // A name answer always waits until it is sent.
  proxy->sendValueOfNameOnPluginResponseEvent(1, 2, "k", "v");
  // The pump has not run since the call, so an empty output queue means that the call itself
  // pushed the answer out.
  EXPECT_FALSE(link.plugin->hasPendingOutput());

  // disconnect on a healthy, never-joined proxy asks the router to let go.
  proxy->disconnect(&pump);
  // Four messages are expected: the connection request, the route release, the name answer and the
  // disconnect request, which is therefore at index 3.
  ASSERT_TRUE(pump.until([&] { return router->received.size() == 4; }));
  EXPECT_EQ(router->received[3].name, "RequestServiceRouterDisconnect");
  EXPECT_TRUE(proxy->hadOrderlyShutdown());
  router->release();
  proxy->release();
}

TEST(SrProxyTest, LaunchedPluginsArePolledOnceAndKeptRunningUnlessWaitedFor) {
  auto* proxy = new ServiceRouter_Proxy;
  const char* argv[] = {LPC2K_SPAWN_CHILD, "sleep", "3", nullptr};
  auto* running = new UTCommand(argv, -1);
  // Without this, destroying the command object would end the child, and the checks that it is
  // still alive could not hold.
  running->setKillOnDestroy(false);
  ASSERT_TRUE(running->start());
  // Two forms of the id are in use: this one goes to gen_process_alive, while the proxy lists and
  // forgets plugins by getChildId(false). It is read now because the command belongs to the proxy
  // after adoption.
  const int32_t pidOfChild = running->getChildId(true);
  auto* forgotten = new UTCommand(argv, -1);
  forgotten->setKillOnDestroy(false);
  ASSERT_TRUE(forgotten->start());
  const int32_t forgottenPid = forgotten->getChildId(true);
  proxy->adoptLaunchedPlugin(running, "/some/where/sleeper");
  proxy->adoptLaunchedPlugin(forgotten, "forgotten");
  UTValueList<int32_t> ids;
  proxy->getLaunchedPluginIds(&ids);
  ASSERT_EQ(ids.count, 2);
  // The ids come back in the order of adoption, so the first entry belongs to the first command
  // handed over.
  EXPECT_EQ(UTValueList<int32_t>::valueOf(ids.head), running->getChildId(false));
  ids.clear();
  EXPECT_TRUE(proxy->forgetLaunchedPlugin(forgotten->getChildId(false)));
  EXPECT_FALSE(proxy->forgetLaunchedPlugin(-12345));
  EXPECT_EQ(proxy->getLaunchedPlugins().size(), 1u);
  EXPECT_TRUE(gen_process_alive(forgottenPid));  // forgetting does not end it

  // Not waiting for children: each is polled once, with no warning and no end.
  StderrCapture err;
  proxy->release();
  EXPECT_EQ(err.stop(), "");
  // This relies on the child still being in its sleep of 3, so the steps above must not take
  // longer than that.
  EXPECT_TRUE(gen_process_alive(pidOfChild));
}

TEST(SrProxyTest, TheStartupDebuggerNeedsBothOfItsOptions) {
  auto* proxy = new ServiceRouter_Proxy;
  proxy->settings().debugStartup = true;
  // The program name does not exist, so an attempt to launch it could not open a real debugger
  // during the test.
  proxy->settings().debugDebugger.assign("no_such_debugger_program");
  StderrCapture err;
  proxy->launchStartupDebugger();  // the options are missing: nothing starts, nothing is said
  EXPECT_EQ(err.stop(), "");
  proxy->release();
}

}  // namespace
