// Event loop: timers, idlers, registration tables, non-socket listeners,
// completions and the one-shot alarm, with the tick count under the test's
// control. Turns over real descriptors live in the platform test files.
#include "shared/libcxxutil/ut_idle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "shared/gen_switch.h"
#include "shared/indgen_alloc.h"
#include "shared/libcxxutil/ut_clock.h"
#include "support/exit_trap.h"
#include "support/idle_recorders.h"
#include "support/message_capture.h"

namespace {

int32_t g_tick = 0;
int32_t fake_tick() { return g_tick; }

std::vector<int32_t> g_waits;  // time-outs of the turns' waits
void record_wait(int32_t ms, int32_t) { g_waits.push_back(ms); }

// The tick count is whatever the test sets; every wait is recorded.
class IdleFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_source_ = ut_clock_set_tick_source(&fake_tick);
    previous_offset_ = ut_clock_set_tick_offset(0);
    previous_observer_ = ut_idle_set_wait_observer(&record_wait);
    g_tick = 1000;
    g_waits.clear();
  }
  void TearDown() override {
    ut_idle_set_wait_observer(previous_observer_);
    ut_clock_set_tick_offset(previous_offset_);
    ut_clock_set_tick_source(previous_source_);
  }

  std::vector<std::string> log;

 private:
  UtTickSourceFn previous_source_ = nullptr;
  int32_t previous_offset_ = 0;
  UtIdleWaitObserver previous_observer_ = nullptr;
};

class RecordingTimer : public TimerListener {
 public:
  RecordingTimer(std::string name, std::vector<std::string>* log, bool nested = true)
      : name_(std::move(name)), log_(log), nested_(nested) {}
  void timerExpired(int32_t now) override {
    log_->push_back(name_ + "@" + std::to_string(now));
    if (action) action();
  }
  bool firesInNestedWait() override { return nested_; }
  std::function<void()> action;

 private:
  std::string name_;
  std::vector<std::string>* log_;
  bool nested_;
};

class RecordingIdler : public Idler {
 public:
  void idle(IdleNotifier* notifier) override {
    ++calls;
    seen = notifier;
    if (action) action();
  }
  bool activeInNestedWait() override { return nested; }
  int calls = 0;
  bool nested = true;
  IdleNotifier* seen = nullptr;
  std::function<void()> action;
};

// A socket listener that is not a socket: its wants are served without
// waiting.
using FakeSource = idle_test::RecordingSocket;
using FakeCompletion = idle_test::RecordingCompletion;

std::vector<std::string> names(std::initializer_list<const char*> items) {
  return std::vector<std::string>(items.begin(), items.end());
}

// ---------------------------------------------------------------------------
// Timers

TEST_F(IdleFixture, TimersFireByDeadlineAndEqualDeadlinesInOrderOfAdding) {
  IdleNotifier n(false);
  RecordingTimer a("a", &log), b("b", &log), c("c", &log), d("d", &log);
  n.addTimer(&a, 50);
  n.addTimer(&b, 20);
  n.addTimer(&c, 50);
  n.addTimer(&d, 50);
  EXPECT_EQ(n.msUntilNextTimer(false), 20);
  g_tick += 50;
  n.notifyTimers(false);
  EXPECT_EQ(log, names({"b@1050", "a@1050", "c@1050", "d@1050"}));
  EXPECT_EQ(a.getNotifier(), &n);

  // Re-armed from the turn's tick, not from the old deadline: all four are
  // now due together, again in the order they were popped.
  log.clear();
  EXPECT_EQ(n.msUntilNextTimer(false), 20);
  g_tick += 50;
  n.notifyTimers(false);
  EXPECT_EQ(log, names({"b@1100", "a@1100", "c@1100", "d@1100"}));
}

TEST_F(IdleFixture, IntervalZeroTimerFiresOncePerTurn) {
  IdleNotifier n(false);
  RecordingTimer zero("z", &log);
  n.addTimer(&zero, 0);
  EXPECT_EQ(n.msUntilNextTimer(false), 0);
  for (int turn = 0; turn < 3; ++turn) n.notifyTimers(false);
  EXPECT_EQ(log, names({"z@1000", "z@1000", "z@1000"}));
}

TEST_F(IdleFixture, DueTestsHoldAcrossTheWrapOfTheTickCount) {
  struct Case {
    int32_t start;
    int32_t interval;
    int32_t advance;
    bool due;
    int32_t left;  // msUntilNextTimer after the advance
  };
  const Case cases[] = {
      {0x7FFFFFF0, 0x20, 0x1F, false, 1},
      {0x7FFFFFF0, 0x20, 0x20, true, 0},
      {0x7FFFFFF0, 0x20, 0x7FFF0000, true, 0},  // long overdue, still within 2^31
      {-5, 10, 9, false, 1},
      {-5, 10, 12, true, 0},
      {0, 0x7FFFFFFF, 0x7FFFFFFE, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "start " << c.start << " advance " << c.advance);
    g_tick = c.start;
    log.clear();
    IdleNotifier n(false);
    RecordingTimer t("t", &log);
    n.addTimer(&t, c.interval);
    g_tick = static_cast<int32_t>(static_cast<uint32_t>(c.start) + static_cast<uint32_t>(c.advance));
    EXPECT_EQ(n.msUntilNextTimer(false), c.left);
    n.notifyTimers(false);
    EXPECT_EQ(log.size(), c.due ? 1u : 0u);
  }
}

TEST_F(IdleFixture, TimersAddedAcrossTheWrapKeepDeadlineOrder) {
  g_tick = 0x7FFFFFF0;
  IdleNotifier n(false);
  RecordingTimer late("late", &log), early("early", &log);
  n.addTimer(&late, 0x30);   // deadline past the wrap
  n.addTimer(&early, 0x08);  // deadline before it
  g_tick = static_cast<int32_t>(0x80000030u);
  n.notifyTimers(false);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].substr(0, 6), "early@");
  EXPECT_EQ(log[1].substr(0, 5), "late@");
}

TEST_F(IdleFixture, TimerRemovedByAnotherTimersCallbackDoesNotFire) {
  IdleNotifier n(false);
  RecordingTimer a("a", &log), b("b", &log);
  n.addTimer(&a, 10);
  n.addTimer(&b, 10);
  a.action = [&] {
    EXPECT_TRUE(n.removeTimer(&b));
    a.action = nullptr;
  };
  g_tick += 10;
  n.notifyTimers(false);
  g_tick += 10;
  n.notifyTimers(false);
  EXPECT_EQ(log, names({"a@1010", "a@1020"}));
  EXPECT_EQ(n.getClientCount(), 1);
}

// Allocation hooks that hand the last released block to the next request
// while armed, so a new timer entry certainly lands on a removed one.
struct RecyclingHooks {
  static inline void* stash = nullptr;
  static inline bool armed = false;
  static inline int reused = 0;
  static void free_hook(void* block) {
    if (armed && stash == nullptr) {
      stash = block;
      return;
    }
    gen_default_free(block);
  }
  static void* calloc_hook(uint64_t count, uint64_t size) {
    if (armed && stash != nullptr) {
      void* block = stash;
      stash = nullptr;
      std::memset(block, 0, static_cast<size_t>(count * size));
      ++reused;
      return block;
    }
    return gen_default_calloc(count, size);
  }
};

TEST_F(IdleFixture, NewTimerInTheBlockOfARemovedOneIsNotTakenForIt) {
  for (bool readd_same : {false, true}) {
    SCOPED_TRACE(readd_same ? "the removed listener added again" : "another listener added");
    log.clear();
    g_tick = 1000;
    IdleNotifier n(false);
    RecordingTimer a("a", &log), b("b", &log), c("c", &log);
    n.addTimer(&a, 10);
    n.addTimer(&b, 10);
    RecyclingHooks::reused = 0;
    a.action = [&] {
      gen_free_fn old_free = gen_free_hook;
      gen_calloc_fn old_calloc = gen_calloc_hook;
      gen_free_hook = &RecyclingHooks::free_hook;
      gen_calloc_hook = &RecyclingHooks::calloc_hook;
      RecyclingHooks::armed = true;
      n.removeTimer(&b);
      n.addTimer(readd_same ? &b : &c, 0);
      RecyclingHooks::armed = false;
      gen_free_hook = old_free;
      gen_calloc_hook = old_calloc;
      a.action = nullptr;
    };
    g_tick = 1010;
    n.notifyTimers(false);
    ASSERT_EQ(RecyclingHooks::reused, 1);
    // The popped entry of b is gone; the registration in its block is new.
    EXPECT_EQ(log, names({"a@1010"}));
    n.notifyTimers(false);
    EXPECT_EQ(log, names({"a@1010", readd_same ? "b@1010" : "c@1010"}));
  }
}

TEST_F(IdleFixture, NestedTurnsSkipTimersThatDoNotFireInNestedWaits) {
  IdleNotifier n(false);
  RecordingTimer plain("plain", &log, false), nested("nested", &log, true);
  n.addTimer(&plain, 10);
  n.addTimer(&nested, 40);
  // The first nested-capable entry is the candidate though not the earliest.
  EXPECT_EQ(n.msUntilNextTimer(true), 40);
  EXPECT_EQ(n.msUntilNextTimer(false), 10);
  g_tick += 20;
  EXPECT_EQ(n.popDueTimer(g_tick, true), nullptr);
  n.notifyTimers(true);
  EXPECT_TRUE(log.empty());
  g_tick += 20;
  n.notifyTimers(true);
  EXPECT_EQ(log, names({"nested@1040"}));
  // The plain timer stayed due all along.
  EXPECT_EQ(n.msUntilNextTimer(false), 0);
  n.notifyTimers(false);
  EXPECT_EQ(log, names({"nested@1040", "plain@1040"}));

  IdleNotifier only_plain(false);
  only_plain.addTimer(&plain, 10);
  EXPECT_EQ(only_plain.msUntilNextTimer(true), -1);
  only_plain.removeTimer(&plain);
  EXPECT_EQ(only_plain.msUntilNextTimer(false), -1);
}

TEST_F(IdleFixture, TimerRegistrationQueries) {
  IdleNotifier n(false);
  RecordingTimer t("t", &log), stranger("s", &log);
  EXPECT_EQ(n.getTimerInterval(&stranger), -1);
  EXPECT_FALSE(n.rescheduleTimer(&stranger, 5));
  EXPECT_FALSE(n.removeTimer(&stranger));
  EXPECT_EQ(stranger.getNotifier(), nullptr);
  EXPECT_EQ(n.getClientCount(), 0);

  n.addTimer(&t, 30);
  n.addTimer(&t, 70);
  EXPECT_EQ(n.getClientCount(), 2);
  EXPECT_EQ(n.getTimerInterval(&t), 30);
  EXPECT_TRUE(n.rescheduleTimer(&t, 5));  // both entries replaced by one
  EXPECT_EQ(n.getClientCount(), 1);
  EXPECT_EQ(n.getTimerInterval(&t), 5);
  EXPECT_EQ(n.msUntilNextTimer(false), 5);
  EXPECT_TRUE(n.removeTimer(&t));
  EXPECT_EQ(n.getClientCount(), 0);
  // The list's tail is still right after removals: a new timer goes last.
  RecordingTimer u("u", &log), v("v", &log);
  n.addTimer(&u, 1);
  n.addTimer(&v, 2);
  g_tick += 2;
  n.notifyTimers(false);
  EXPECT_EQ(log, names({"u@1002", "v@1002"}));
}

// ---------------------------------------------------------------------------
// Idlers

TEST_F(IdleFixture, IdlerRemovedOrAddedDuringATurn) {
  for (int count : {3, 20}) {  // snapshot on the stack and on the heap
    SCOPED_TRACE(count);
    IdleNotifier n(false);
    std::vector<RecordingIdler> idlers(static_cast<size_t>(count) + 1);
    // The set runs in address order, which is the vector's order.
    for (int i = 0; i < count; ++i) n.addIdler(&idlers[static_cast<size_t>(i)]);
    n.addIdler(&idlers[0]);  // a second add has no effect
    RecordingIdler& late = idlers[static_cast<size_t>(count)];
    idlers[0].action = [&] {
      n.removeIdler(&idlers[1]);
      n.addIdler(&late);
      idlers[0].action = nullptr;
    };
    n.notifyIdle(false);
    EXPECT_EQ(idlers[0].calls, 1);
    EXPECT_EQ(idlers[0].seen, &n);
    EXPECT_EQ(idlers[1].calls, 0);
    EXPECT_EQ(late.calls, 0);
    for (int i = 2; i < count; ++i) EXPECT_EQ(idlers[static_cast<size_t>(i)].calls, 1);
    EXPECT_EQ(n.getClientCount(), count);
    n.notifyIdle(false);
    EXPECT_EQ(late.calls, 1);
    EXPECT_EQ(idlers[1].calls, 0);
  }
}

TEST_F(IdleFixture, NestedIdleTurnRunsOnlyIdlersActiveInNestedWaits) {
  IdleNotifier n(false);
  std::array<RecordingIdler, 2> idlers;
  idlers[0].nested = false;
  n.addIdler(&idlers[0]);
  n.addIdler(&idlers[1]);
  n.notifyIdle(true);
  EXPECT_EQ(idlers[0].calls, 0);
  EXPECT_EQ(idlers[1].calls, 1);
  n.notifyIdle(false);
  EXPECT_EQ(idlers[0].calls, 1);
  EXPECT_EQ(idlers[1].calls, 2);
}

// ---------------------------------------------------------------------------
// Socket table and turns with sources that are not sockets

TEST_F(IdleFixture, NonSocketThatWantsToReadGetsAZeroWaitAndIsDispatched) {
  IdleNotifier n(false);
  FakeSource s("s", &log);
  s.read = true;
  n.addSocketListener(&s);
  n.notifySocketActivity(1000, true, true);
  EXPECT_EQ(g_waits, std::vector<int32_t>({0}));
  EXPECT_EQ(log, names({"s:read"}));
}

TEST_F(IdleFixture, TimerShortensTheWaitOnlyForAPositiveTimeOut) {
  IdleNotifier n(false);
  RecordingTimer t("t", &log);
  n.addTimer(&t, 30);
  n.notifySocketActivity(1000, true, true);
  n.notifySocketActivity(20, true, true);
  EXPECT_EQ(g_waits, std::vector<int32_t>({30, 20}));
  g_tick += 30;
  n.notifySocketActivity(1000, true, true);  // timer due: poll
  EXPECT_EQ(g_waits.back(), 0);
  // A negative time-out, which ignores the timers, needs something real to
  // end the wait: see the platform tests.
  EXPECT_TRUE(log.empty());
}

TEST_F(IdleFixture, ListenerRemovingItselfInOnReadableGetsNoLaterHandler) {
  IdleNotifier n(false);
  FakeSource a("a", &log), b("b", &log);
  a.read = a.write = true;
  b.read = b.write = true;
  n.addSocketListener(&a);
  n.addSocketListener(&b);
  int32_t length_inside = -1;
  a.action = [&](const std::string& event) {
    if (event == "read") {
      n.removeSocketListener(&a);
      length_inside = n.socketTable().length;
    }
  };
  n.notifySocketActivity(0, true, false);
  EXPECT_EQ(log, names({"a:read", "b:read", "b:write"}));
  EXPECT_EQ(length_inside, 2);  // emptied, not compacted, during the walk
  EXPECT_EQ(n.socketTable().length, 1);
  EXPECT_EQ(n.socketTable().listeners[0], &b);
}

TEST_F(IdleFixture, DispatchOrderAndPendingWorkEndTheTurnBeforeAnyWait) {
  IdleNotifier n(false);
  FakeSource s("s", &log);
  s.pendingWork = true;
  s.closed = true;
  n.addSocketListener(&s);
  EXPECT_TRUE(n.hasPendingEvents());
  EXPECT_TRUE(n.hasPendingSocketWork());
  n.notifySocketActivity(-1, true, true);
  EXPECT_EQ(log, names({"s:work", "s:closed"}));
  EXPECT_TRUE(g_waits.empty());
  EXPECT_EQ(n.createdSocketWindow(), UT_NO_WINDOW);
  EXPECT_FALSE(n.hasPendingEvents());
}

TEST_F(IdleFixture, TurnWithoutDispatchOnlySetsFlags) {
  IdleNotifier n(false);
  FakeSource s("s", &log);
  s.read = s.except = true;
  n.addSocketListener(&s);

  n.notifySocketActivity(0, false, false);  // nothing to wait for: returns at once
  EXPECT_TRUE(g_waits.empty());
  EXPECT_FALSE(n.hasPendingEvents());

  n.setPollAlways(true);
  EXPECT_TRUE(n.getPollAlways());
  n.notifySocketActivity(0, false, false);
  EXPECT_EQ(g_waits, std::vector<int32_t>({0}));
  EXPECT_TRUE(log.empty());
  EXPECT_TRUE(n.hasPendingEvents());
  EXPECT_EQ(n.socketTable().readPending[0], 1);
  EXPECT_EQ(n.socketTable().exceptPending[0], 1);
  EXPECT_EQ(n.socketTable().writePending[0], 0);

  // Later the flags run, once, in read, except, write order.
  s.read = s.except = false;
  EXPECT_TRUE(n.dispatchPendingSocketEvents());
  EXPECT_EQ(log, names({"s:read", "s:except"}));
  EXPECT_FALSE(n.dispatchPendingSocketEvents());
}

TEST_F(IdleFixture, TableGrowsAndCompactsWhenWalksEnd) {
  IdleNotifier n(false);
  std::vector<std::unique_ptr<FakeSource>> sources;
  for (int i = 0; i < 40; ++i) {
    sources.push_back(std::make_unique<FakeSource>("s" + std::to_string(i), &log));
    sources.back()->read = true;
    n.addSocketListener(sources.back().get());
  }
  EXPECT_GE(n.socketTable().capacity, 40);
  std::vector<std::string> expected;
  for (int i = 0; i < 40; ++i) {
    if (i % 3 == 0) {
      n.removeSocketListener(sources[static_cast<size_t>(i)].get());
    } else {
      expected.push_back("s" + std::to_string(i) + ":read");
    }
  }
  EXPECT_EQ(n.socketTable().length, static_cast<int32_t>(expected.size()));
  n.notifySocketActivity(0, true, false);
  std::sort(log.begin(), log.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(log, expected);

  // Adding a registered listener again empties its entry and appends it;
  // outside a walk compaction puts it back in the hole it left.
  IdleNotifier m(false);
  FakeSource a("a", &log), b("b", &log), c("c", &log);
  m.addSocketListener(&a);
  m.addSocketListener(&b);
  m.addSocketListener(&c);
  m.addSocketListener(&a);
  ASSERT_EQ(m.socketTable().length, 3);
  EXPECT_EQ(m.socketTable().listeners[0], &a);
  RecordingIdler idler;
  RecordingTimer timer("t", &log);
  m.addIdler(&idler);
  m.addTimer(&timer, 5);
  EXPECT_EQ(m.getClientCount(), 5);
}

TEST_F(IdleFixture, PendingCompletionsAndTheStarvationSwitch) {
  MessageSinkCapture quiet;  // changing a switch that was read warns
  const bool saved = GSwitch_Get(&FixSocketActivityStarvation);
  for (bool fix : {true, false}) {
    SCOPED_TRACE(fix ? "FixSocketActivityStarvation on" : "off");
    GSwitch_Set(&FixSocketActivityStarvation, fix);
    log.clear();
    g_waits.clear();
    IdleNotifier n(false);
    FakeCompletion done("done", 7, &log);
    FakeSource s("s", &log);
    s.read = true;
    n.addCompletionListener(&done);
    n.addSocketListener(&s);
    n.signalCompletion(7, 42);
    n.notifySocketActivity(1000, true, true);
    if (fix) {
      // The completion runs, the turn polls without waiting and the socket
      // side still gets its turn.
      EXPECT_EQ(log, names({"done:42", "s:read"}));
      EXPECT_EQ(g_waits, std::vector<int32_t>({0}));
    } else {
      EXPECT_EQ(log, names({"done:42"}));
      EXPECT_TRUE(g_waits.empty());
    }
  }
  GSwitch_Set(&FixSocketActivityStarvation, saved);
}

TEST_F(IdleFixture, CompletionsAreMatchedByHandleAndHeldUntilReady) {
  IdleNotifier n(false);
  FakeCompletion a("a", 5, &log), b("b", 6, &log);
  n.addCompletionListener(&a);
  n.addCompletionListener(&b);
  EXPECT_EQ(n.findCompletionHandle(0), 0u);
  EXPECT_EQ(n.findCompletionHandle(0x1006), 6u);
  EXPECT_EQ(n.findCompletionHandle(0x1999), 0u);

  b.ready = false;
  n.signalCompletion(6, 1);
  n.signalCompletion(5, 2);
  n.signalCompletion(99, 3);  // matches nobody
  EXPECT_TRUE(n.dispatchPendingObjectEvents());
  EXPECT_EQ(log, names({"a:2"}));
  b.ready = true;
  EXPECT_TRUE(n.dispatchPendingObjectEvents());
  EXPECT_EQ(log, names({"a:2", "b:1"}));
  EXPECT_FALSE(n.dispatchPendingObjectEvents());

  EXPECT_TRUE(n.removeCompletionListener(&a));
  EXPECT_FALSE(n.removeCompletionListener(&a));
  n.signalCompletion(5, 9);
  EXPECT_FALSE(n.dispatchPendingObjectEvents());
}

TEST_F(IdleFixture, WaitForCompletionThatHasAlreadyArrived) {
  IdleNotifier n(false);
  FakeCompletion mine("mine", 5, &log), other("other", 6, &log), quiet("quiet", 8, &log);
  n.addCompletionListener(&other);
  n.addCompletionListener(&mine);
  n.addCompletionListener(&quiet);
  n.signalCompletion(6, 1);
  n.signalCompletion(5, 2);
  // Arrived before the call: no wait; other completions run, mine does not.
  n.waitForCompletion(&mine);
  EXPECT_EQ(log, names({"other:1"}));
  EXPECT_EQ(mine.value, 2u);
  EXPECT_FALSE(n.dispatchPendingObjectEvents());  // mine was cleared

  log.clear();
  n.signalCompletion(6, 3);
  n.signalCompletion(5, 4);
  n.waitForCompletionOnly(&mine);
  EXPECT_EQ(log, names({"mine:4"}));
  EXPECT_TRUE(n.dispatchPendingObjectEvents());  // other stayed pending
  EXPECT_EQ(log, names({"mine:4", "other:3"}));

  FakeCompletion stranger("x", 1, &log);
  n.waitForCompletion(&stranger);  // not registered: returns at once
  n.waitForCompletion(nullptr);
  n.waitForCompletionOnly(&stranger);
}

// ---------------------------------------------------------------------------
// The one-shot alarm and the process-wide notifier

class CountingAlarm final : public AlarmHandler {
 public:
  CountingAlarm(int32_t ms, int* fired, bool* destroyed)
      : AlarmHandler(ms), fired_(fired), destroyed_(destroyed) {}
  void alarm() override { ++*fired_; }
  void cancel() { delete this; }

 private:
  ~CountingAlarm() override { *destroyed_ = true; }
  int* fired_;
  bool* destroyed_;
};

// An alarm deletes itself, so only the heap can hold one.
static_assert(!std::is_destructible_v<CountingAlarm>);

TEST_F(IdleFixture, AlarmFiresOnceOutsideNestedTurnsAndDeletesItself) {
  IdleNotifier* global = IdleNotifier::getGlobalNotifier();
  ASSERT_NE(global, nullptr);
  ASSERT_EQ(IdleNotifier::getGlobalNotifier(), global);
  // Far from the real tick every timer registered at load is due at once;
  // one turn re-arms them on this clock.
  ut_clock_set_tick_source(nullptr);
  const int32_t real = ut_tick_count_ms();
  ut_clock_set_tick_source(&fake_tick);
  g_tick = static_cast<int32_t>(static_cast<uint32_t>(real) + 0x40000000u);
  global->notifyTimers(false);
  const int32_t clients = global->getClientCount();

  int fired = 0;
  bool destroyed = false;
  auto* alarm = new CountingAlarm(50, &fired, &destroyed);
  EXPECT_EQ(alarm->getNotifier(), global);
  EXPECT_EQ(global->getClientCount(), clients + 1);
  g_tick += 30;
  alarm->restart();  // due 50 ms from now
  g_tick += 40;
  global->notifyTimers(false);
  EXPECT_EQ(fired, 0);
  g_tick += 10;
  global->notifyTimers(true);  // due, but not in a nested turn
  EXPECT_EQ(fired, 0);
  global->notifyTimers(false);
  EXPECT_EQ(fired, 1);
  EXPECT_TRUE(destroyed);
  EXPECT_EQ(global->getClientCount(), clients);
  g_tick += 100;
  global->notifyTimers(false);
  EXPECT_EQ(fired, 1);

  // Given up before it is due: its entry goes with it.
  destroyed = false;
  auto* cancelled = new CountingAlarm(10, &fired, &destroyed);
  EXPECT_EQ(global->getClientCount(), clients + 1);
  cancelled->cancel();
  EXPECT_TRUE(destroyed);
  EXPECT_EQ(global->getClientCount(), clients);
}

TEST(IdleNotifierGlobal, SecondGlobalNotifierFailsTheAssertion) {
  ASSERT_NE(IdleNotifier::getGlobalNotifier(), nullptr);
  MessageSinkCapture capture;
  std::optional<ExitTrapped> ended = run_trapped([] { new IdleNotifier(true); });
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->status, 1);
  ASSERT_EQ(capture.messages().size(), 1u);
  EXPECT_NE(capture.messages()[0].text.find(
                "Assertion (!global || globalNotifier == 0) failed in 'ut_idle' on line 832"),
            std::string::npos)
      << capture.messages()[0].text;
  IdleNotifier local(false);  // a non-global one is always fine
}

TEST(IdleNotifierGlobalDeathTest, DestroyedGlobalNotifierIsNotRemade) {
  EXPECT_EXIT(
      {
        delete IdleNotifier::getGlobalNotifier();
        bool gone = IdleNotifier::getGlobalNotifier() == nullptr;
        MessageSinkCapture capture;
        ExitTrap trap;
        bool exited = false;
        struct Late final : AlarmHandler {
          Late() : AlarmHandler(5) {}
          void alarm() override {}
        };
        try {
          new Late();
        } catch (const ExitTrapped& e) {
          exited = e.status == 1;
        }
        bool text = !capture.messages().empty() &&
                    capture.messages()[0].text.find(
                        "Unable to get IdleNotifier in AlarmHandler.") != std::string::npos;
        std::_Exit(gone && exited && text ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
