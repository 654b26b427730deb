/*
 * Tests ServiceFactory in three parts: the process-wide list and its lookup by name, the instance
 * limit with the reference counts of a created endpoint, and the two router hooks. CountingFactory
 * supplies create and counts its calls, so a test can tell a refusal by the limit from a failure
 * of the factory itself. The fixture saves and restores the global hooks around each test and
 * points g_calls at its own record, which must be in place before a recording hook is installed.
 */
#include "services/hosting/service_factory.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "shared/libcxxutil/ut_ptrlist.h"
#include "shared/stp_transport/stp_transport.h"
#include "support/test_service_module/test_service.h"

namespace {

// A factory that counts its create calls and makes a real endpoint or none.
class CountingFactory : public ServiceFactory {
 public:
  CountingFactory(const char* name, int32_t limit, bool reg, bool makes)
      : ServiceFactory(name, limit, reg), makes_(makes) {}
  // The router form takes no limit or registration flag; it passes -1, which means no limit, and
  // its create would return null.
  CountingFactory(ServiceRouter_Proxy* router, const char* name)
      : ServiceFactory(router, name, -1), makes_(false) {}

  STPSpecClass* create(STPTransport* transport, int32_t localRN, int32_t remoteRN) override {
    // Counted before the outcome is decided, so a create that returns null still shows as a call.
    ++creates;
    return makes_ ? new TestService(transport, localRN, remoteRN) : nullptr;
  }

  int creates = 0;

 private:
  bool makes_;
};

struct RouterCalls {
  int creates = 0;
  std::vector<ServiceRouter_Proxy*> routers;
  std::vector<ServiceFactory*> factories;
  std::vector<RetryHandler*> handlers;
};
// The hooks are plain function pointers without a context argument, so they find the current
// test's record through this global.
RouterCalls* g_calls = nullptr;

void count_create() { ++g_calls->creates; }
bool record_register(ServiceRouter_Proxy* router, ServiceFactory* factory, RetryHandler* rt) {
  g_calls->routers.push_back(router);
  g_calls->factories.push_back(factory);
  g_calls->handlers.push_back(rt);
  // False refuses the registration, which lets the router test show that the factory stays usable
  // all the same.
  return false;
}

class ServiceFactoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedCreate_ = serviceRouterCreateHook;
    savedRegister_ = serviceRouterRegisterHook;
    g_calls = &calls_;
  }
  void TearDown() override {
    // The hooks go back before g_calls becomes null, since count_create and record_register use it
    // unchecked.
    serviceRouterCreateHook = savedCreate_;
    serviceRouterRegisterHook = savedRegister_;
    g_calls = nullptr;
  }

  RouterCalls calls_;

 private:
  ServiceRouterCreateHook savedCreate_ = nullptr;
  ServiceRouterRegisterHook savedRegister_ = nullptr;
};

TEST_F(ServiceFactoryTest, ListFindsTheFirstExactNameAndForgetsDestroyedFactories) {
  // Other factories of the test program may already be listed, so the counts are compared with
  // this starting value.
  const int32_t before = ServiceFactory::factoryCount();
  {
    CountingFactory alpha("alpha", -1, true, false);
    CountingFactory upper("Alpha", -1, true, false);
    CountingFactory twin("alpha", -1, true, false);
    CountingFactory loose("gamma", -1, false, false);
    UTPtrList* list = ServiceFactory::factoryList();
    ASSERT_NE(list, nullptr);
    // Four factories exist, but loose was built with registration off, so only three are added.
    EXPECT_EQ(ServiceFactory::factoryCount(), before + 3);
    EXPECT_EQ(ServiceFactory::factoryCount(list), before + 3);

    struct Case {
      const char* name;
      ServiceFactory* expected;
    };
    const Case cases[] = {
        {"alpha", &alpha},  // the first of two with that name
        {"Alpha", &upper},  // letter case counts
        {"alph", nullptr},  {"alphaa", nullptr}, {"", nullptr},
        {"gamma", nullptr},  // built without registration
        {nullptr, nullptr},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name != nullptr ? c.name : "(null)");
      EXPECT_EQ(ServiceFactory::findFactory(list, c.name), c.expected);
    }
    EXPECT_EQ(ServiceFactory::findFactory(nullptr, "alpha"), nullptr);
    EXPECT_EQ(ServiceFactory::factoryCount(nullptr), 0);

    // The name is the factory's own copy.
    const char name[] = "delta";
    CountingFactory copy(name, -1, false, false);
    // A different address with equal text proves the copy; the array could go away while the
    // factory lives.
    EXPECT_NE(copy.getName(), name);
    EXPECT_STREQ(copy.getName(), "delta");
    EXPECT_EQ(copy.getFactory(), &copy);
  }
  // A destroyed factory leaves no dangling entry behind.
  EXPECT_EQ(ServiceFactory::factoryCount(), before);
  EXPECT_EQ(ServiceFactory::findFactory(ServiceFactory::factoryList(), "alpha"), nullptr);
  EXPECT_EQ(ServiceFactory::findFactory(ServiceFactory::factoryList(), "Alpha"), nullptr);
}

TEST_F(ServiceFactoryTest, CreateServiceHonoursTheLimitAndSetsTheCreatedFlags) {
  struct Case {
    const char* name;
    int32_t limit;
    bool makes;
    int creates;   // create calls expected
    bool created;  // an endpoint came back
  };
  const Case cases[] = {
      {"no limit", -1, true, 1, true},
      {"limit above the count", 2, true, 1, true},
      {"limit reached", 0, true, 0, false},
      {"factory fails", -1, false, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CountingFactory factory("limits", c.limit, false, c.makes);
    // Only the limit decides here. A limit of 0 refuses at once, -1 and 2 allow, and the failing
    // factory still gives true because nobody has called its create yet.
    EXPECT_EQ(factory.canCreate(nullptr, 2, 1), c.creates == 1);
    auto* transport = new STPTransport();
    STPSpecClass* endpoint = factory.createService(transport, 2, 1);
    EXPECT_EQ(factory.creates, c.creates);
    EXPECT_EQ(endpoint != nullptr, c.created);
    EXPECT_EQ(factory.hasCreated(), c.created);
    EXPECT_EQ(factory.getInstanceLimit(), c.limit);
    if (endpoint != nullptr) {
      // This flag covers the whole process and may be set by an earlier case, so it is checked
      // only after a success.
      EXPECT_TRUE(ServiceFactory::anyServiceCreated());
      EXPECT_EQ(endpoint->getTransport(), transport);
      EXPECT_EQ(endpoint->getLocalRN(), 2);
      EXPECT_EQ(endpoint->getRemoteRN(), 1);
      EXPECT_EQ(endpoint->getRefCount(), 1);
      // The test holds one reference and the endpoint the other; release gives the endpoint's
      // back, leaving the 1 checked below for decRef to drop.
      EXPECT_EQ(transport->getRefCount(), 2);
      endpoint->release();
    }
    EXPECT_EQ(transport->getRefCount(), 1);
    transport->decRef();
  }
}

TEST_F(ServiceFactoryTest, ConstructorsReachTheRouterOnlyThroughItsHooks) {
  // Without hooks a factory neither creates nor registers anything.
  serviceRouterCreateHook = nullptr;
  serviceRouterRegisterHook = nullptr;
  // No object lies behind this address. The hook only stores it for comparison, so it must not be
  // dereferenced.
  auto* router = reinterpret_cast<ServiceRouter_Proxy*>(static_cast<uintptr_t>(0x5a5a0));
  { CountingFactory quiet(router, "quiet"); }
  EXPECT_EQ(calls_.creates, 0);

  serviceRouterCreateHook = &count_create;
  serviceRouterRegisterHook = &record_register;
  const int32_t before = ServiceFactory::factoryCount();
  {
    CountingFactory listed("listed", -1, true, false);
    EXPECT_EQ(calls_.creates, 1);
    // A factory built without a router calls the create hook but not the register hook.
    EXPECT_TRUE(calls_.factories.empty());

    CountingFactory routed(router, "routed");
    EXPECT_EQ(calls_.creates, 2);
    ASSERT_EQ(calls_.factories.size(), 1u);
    EXPECT_EQ(calls_.routers[0], router);
    EXPECT_EQ(calls_.factories[0], &routed);
    EXPECT_EQ(calls_.handlers[0], nullptr);
    // The routed factory is not on the process list; its refused
    // registration changes nothing about it.
    EXPECT_EQ(ServiceFactory::factoryCount(), before + 1);
    EXPECT_EQ(ServiceFactory::findFactory(ServiceFactory::factoryList(), "routed"), nullptr);
    EXPECT_STREQ(routed.getName(), "routed");
  }
}

}  // namespace
