// The service main loop: readiness from conditions and checks, the loop
// actions walked through copies, sleep times, the registries, the
// disconnect asked once per 30 s of lasting readiness (on a fake clock),
// and the end of the loop when the router lets the plugin go.
#include "services/servicerouter_proxy/sr_event_loop.h"

#include <gtest/gtest.h>

#include <vector>

#include "services/servicerouter_proxy/proxy_fixture.h"
#include "support/ut_clock_fake.h"

namespace {

class Condition : public ExitCondition {
 public:
  Condition(bool can, bool must, bool global = false) : ExitCondition(global), can(can), must(must) {}
  bool canExit() override {
    ++asked;
    return can;
  }
  bool mustExit() override { return must; }
  bool can, must;
  int32_t asked = 0;
};

class Action : public LoopAction {
 public:
  explicit Action(std::function<void(Action*)> body, bool global = false)
      : LoopAction(global), body(std::move(body)) {}
  void run() override {
    ++runs;
    body(this);
  }
  std::function<void(Action*)> body;
  int32_t runs = 0;
};

class Sleep : public SleepTime {
 public:
  Sleep(int32_t ms, bool global) : SleepTime(global), ms(ms) {}
  int32_t milliseconds() override { return ms; }
  int32_t ms;
};

bool g_checkAnswer = true;
bool check() { return g_checkAnswer; }
int32_t fiftyMs() { return 50; }

TEST(SvcEventLoopTest, ReadinessTakesEveryConditionAndCheckAndMustExitWins) {
  struct Case {
    const char* name;
    std::vector<std::pair<bool, bool>> conditions;  // {canExit, mustExit}
    bool checkAnswer;
    bool ready;
  };
  const std::vector<Case> cases = {
      {"nothing to ask", {}, true, true},
      {"all can exit", {{true, false}, {true, false}}, true, true},
      {"one cannot", {{true, false}, {false, false}}, true, false},
      {"one must, another cannot", {{false, false}, {false, true}}, false, true},
      {"conditions agree, a check refuses", {{true, false}}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Svc_EventLoop loop;
    std::vector<std::unique_ptr<Condition>> owned;
    for (const auto& [can, must] : c.conditions) {
      owned.push_back(std::make_unique<Condition>(can, must));
      loop.addExitCondition(owned.back().get());
    }
    g_checkAnswer = c.checkAnswer;
    loop.addExitCheck(&check);
    EXPECT_EQ(loop.readyToExit(), c.ready);
  }
  g_checkAnswer = true;
}

// A loop keeps its own list of conditions, taken from the registry when it
// is built or added by hand; a condition destroyed later leaves all of them.
TEST(SvcEventLoopTest, ADestroyedConditionLeavesEveryLoopThatHeldIt) {
  for (const bool global : {true, false}) {
    SCOPED_TRACE(global ? "registered globally" : "added by hand");
    auto* condition = new Condition(false, false, global);
    Svc_EventLoop first;
    Svc_EventLoop second;
    if (!global) first.addExitCondition(condition);
    second.addExitCondition(condition);  // twice for the global one
    EXPECT_FALSE(first.readyToExit());
    EXPECT_FALSE(second.readyToExit());
    delete condition;
    EXPECT_TRUE(first.readyToExit());
    EXPECT_TRUE(second.readyToExit());
    EXPECT_FALSE(first.removeExitCondition(condition));
    Svc_EventLoop later;
    EXPECT_TRUE(later.readyToExit());
  }
}

TEST(SvcEventLoopTest, RegistriesAndRemovals) {
  // A global condition is seen by loops constructed after it, and leaves
  // the registry when it goes.
  Svc_EventLoop before;
  {
    Condition refusing(false, false, true);
    Svc_EventLoop after;
    EXPECT_TRUE(before.readyToExit());
    EXPECT_FALSE(after.readyToExit());
    EXPECT_TRUE(after.removeExitCondition(&refusing));
    EXPECT_FALSE(after.removeExitCondition(&refusing));
  }
  Svc_EventLoop later;
  EXPECT_TRUE(later.readyToExit());

  EXPECT_TRUE(later.addExitCheck(&check));
  EXPECT_TRUE(later.removeExitCheck(&check));
  EXPECT_FALSE(later.removeExitCheck(&check));

  // Sleep times: the loop's own, its function, the current global one, 1000.
  EXPECT_EQ(later.sleepTime(), Svc_EventLoop::kDefaultSleepMs);
  {
    Sleep first(300, true);
    Sleep second(200, true);  // the one made last is current
    EXPECT_EQ(later.sleepTime(), 200);
    Sleep own(100, false);
    EXPECT_EQ(Svc_EventLoop::currentSleepTime(), &second);
    later.setSleepTimeFunction(&fiftyMs);
    EXPECT_EQ(later.sleepTime(), 50);
    later.setSleepTime(&own);
    EXPECT_EQ(later.sleepTime(), 100);
    later.setSleepTime(nullptr);
    later.setSleepTimeFunction(nullptr);
  }
  EXPECT_EQ(Svc_EventLoop::currentSleepTime(), nullptr);
  {
    Sleep current(300, true);
    { Sleep other(1, false); }  // destroying one that is not current changes nothing
    EXPECT_EQ(Svc_EventLoop::currentSleepTime(), &current);
  }
}

TEST(SvcEventLoopTest, ActionsRunFromCopiesSoTheyMayLeave) {
  Svc_EventLoop loop;
  std::vector<int32_t> order;
  Action second([&](Action*) { order.push_back(2); });
  Action first([&](Action* self) {
    order.push_back(1);
    loop.removeLoopAction(self);  // leaves while it runs
  });
  Action global([&](Action*) { order.push_back(3); }, true);
  loop.addLoopAction(&first);
  loop.addLoopAction(&second);
  loop.setSleepTimeFunction([] { return 0; });
  loop.runOnce();
  loop.runOnce();
  EXPECT_EQ(order, (std::vector<int32_t>{1, 2, 3, 2, 3}));
  EXPECT_FALSE(loop.removeLoopAction(&first));
}

class Handler : public ExitHandler {
 public:
  explicit Handler(std::vector<int32_t>* log) : log(log) {}
  void handleExit() override { log->push_back(1); }
  std::vector<int32_t>* log;
};
std::vector<int32_t>* g_exitLog = nullptr;
void exitFunction() { g_exitLog->push_back(2); }

TEST(SvcEventLoopTest, DestructionRunsTheHandlersThenTheFunctions) {
  std::vector<int32_t> log;
  g_exitLog = &log;
  Handler handler(&log);
  {
    Svc_EventLoop loop;
    loop.addExitFunction(&exitFunction);
    loop.addExitHandler(&handler);
  }
  EXPECT_EQ(log, (std::vector<int32_t>{1, 2}));
  g_exitLog = nullptr;
}

// The loop against a joined global proxy and the fake router, which lets
// the plugin go once it has been asked often enough.
class SvcEventLoopRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServiceRouter_Proxy::shutdown(false);
    ServiceRouter_Proxy::createGlobal();
    proxy = ServiceRouter_Proxy::global();
    proxy->settings().routerPort = server.port;
    ASSERT_TRUE(proxy->connectOrLaunch(&server));
  }
  void TearDown() override { ServiceRouter_Proxy::shutdown(false); }

  sr_test::RouterServer server;
  ServiceRouter_Proxy* proxy = nullptr;
};

TEST_F(SvcEventLoopRunTest, LastingReadinessAsksForTheDisconnectOncePerIntervalUntilTheRouterLetsGo) {
  FakeClock clock;
  Svc_EventLoop loop;
  Condition ready(true, false);
  loop.addExitCondition(&ready);
  loop.setSleepTimeFunction([] { return 10; });
  // Each iteration: the router side reads, and the clock moves 10 s.
  std::vector<int32_t> arrivals;  // the iterations in which a request arrived
  Action pump([&](Action* self) {
    server.settle(1);
    const auto asked = static_cast<size_t>(server.router->countOf("RequestServiceRouterDisconnect"));
    if (asked > arrivals.size()) arrivals.push_back(self->runs);
    if (ready.asked == 2) ready.can = false;  // readiness lapses once...
    if (ready.asked == 3) ready.can = true;   // ...and returns: asked again at once
    if (asked == 3) server.die();  // the third request lets the plugin go
    FakeClock::advance_tick(10000);
  });
  loop.addLoopAction(&pump);
  EXPECT_TRUE(loop.run());
  EXPECT_FALSE(proxy->isRouterLinkHealthy());
  // Asked after the first readiness, at once when readiness came back, and
  // then only once the 30 s had passed.
  EXPECT_EQ(arrivals, (std::vector<int32_t>{2, 5, 9}));
  EXPECT_TRUE(proxy->hadOrderlyShutdown());

  // A loop whose router session is already gone does not iterate at all.
  Svc_EventLoop idle;
  Action never([](Action*) { ADD_FAILURE() << "iterated"; });
  idle.addLoopAction(&never);
  EXPECT_TRUE(idle.run());
  EXPECT_EQ(never.runs, 0);
}

}  // namespace
