/*
 * Tests the decision whether an operation may be tried again, which depends on a time limit per
 * handler, a process-wide time to die and the installed conditions, and the handler that waits by
 * turning event loops. A handler is built with an encoded limit, start opens its time window, and
 * retryOp then answers and logs the reason for a refusal. Time comes from a fake clock that the
 * tests move by hand, except in the one test that shifts the real tick count. The time to die is
 * static, so the fixture resets it around each test.
 */
#include "shared/libcxxutil/ut_retryhandler.h"

#include <climits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shared/libcxxutil/ut_idle.h"
#include "support/fake_log_host.h"
#include "support/message_capture.h"
#include "support/ut_clock_fake.h"

namespace {

// A handler whose wait step does nothing.
class StepHandler : public RetryHandler {
 public:
  StepHandler() = default;
  explicit StepHandler(int32_t timeLimit) : RetryHandler(timeLimit) {}
  void wait() override {}
};

// A condition that answers a settable value, counts its questions and
// reports its destruction.
class FlagCondition : public RetryCondition {
 public:
  // The flag behind destroyed must outlive the condition, because the destructor writes to it; a
  // null pointer means nobody wants to know.
  explicit FlagCondition(bool allow = true, bool* destroyed = nullptr)
      : allow(allow), destroyed(destroyed) {}
  ~FlagCondition() override {
    if (destroyed != nullptr) *destroyed = true;
  }
  bool allowsRetry() override {
    // Counting the questions lets a test see which conditions were reached, which the answer of
    // retryOp alone does not show.
    ++asked;
    return allow;
  }
  bool allow;
  bool* destroyed;
  int asked = 0;
};

// Keeps only the records of the retry category, in the order logged, so unrelated messages do not
// disturb exact comparisons.
std::vector<std::string> retry_texts(FakeLogHost& host) {
  std::vector<std::string> texts;
  for (const DecodedLogRecord& r : host.records_with_category("retryOp")) texts.push_back(r.text);
  return texts;
}

class RetryHandlerTest : public testing::Test {
 protected:
  void SetUp() override {
    host_.register_table();
    // A negative value switches the time to die off, so a limit set earlier in the process cannot
    // expire in this test.
    RetryHandler::setTimeToDie(-1);
  }
  void TearDown() override { RetryHandler::setTimeToDie(-1); }

  FakeClock clock_;
  FakeLogHost host_;
};

TEST_F(RetryHandlerTest, TimeLimitEncoding) {
  struct Case {
    int32_t timeLimit;
    int32_t limitMs;
  };
  // Up to 1000000 the number counts units of 15000 ms, and above that it is milliseconds plus
  // 1000000, so 1005000 means 5000 ms. 143165 units give 2147475000, which still fits in 32 bits,
  // while 143166 would give 2147490000 and is cut to the maximum. -1 acts as one unit.
  const Case cases[] = {
      {-1, 15000},
      {1, 15000},
      {2, 30000},
      {143165, 2147475000},
      // Unit counts whose product leaves 32 bits saturate instead of wrapping
      // to a negative limit that refuses every retry.
      {143166, INT32_MAX},
      {1000000, INT32_MAX},
      {1000001, 1},
      {1005000, 5000},
      {INT32_MAX, INT32_MAX - 1000000},
      // Outside the encoding: no limit.
      {0, -1},
      {-2, -1},
      {INT32_MIN, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "timeLimit " << c.timeLimit);
    StepHandler handler(c.timeLimit);
    EXPECT_EQ(handler.getTimeLimit(), c.limitMs);
    // Every limit but 1 ms still allows a retry well inside it.
    FakeClock::set_tick(5000);
    handler.start();
    // Goes to the last millisecond that still allows a retry: 14999 for a limit of 15000. A limit
    // of 1 ms leaves no room to advance, and without a limit a large step is taken to show that it
    // does not matter.
    FakeClock::advance_tick(c.limitMs == -1 ? 1000000 : c.limitMs > 1 ? c.limitMs - 1 : 0);
    EXPECT_TRUE(handler.retryOp());
  }
  StepHandler unlimited;
  EXPECT_EQ(unlimited.getTimeLimit(), -1);
  // Decoding happens in the constructor; the setter takes plain milliseconds, so an encoded value
  // passed here would become a far longer limit.
  unlimited.setTimeLimit(1005000);  // stored as given, not decoded
  EXPECT_EQ(unlimited.getTimeLimit(), 1005000);
}

TEST_F(RetryHandlerTest, LimitRunsFromStartAcrossTheTickWrap) {
  // The second start passes the largest positive tick within the window and the third passes zero.
  // Both work only if the elapsed time is a wrapping difference and the ticks are not compared
  // directly.
  for (int32_t startTick : {1000, 0x7FFFFFFF - 100, -50}) {
    SCOPED_TRACE(testing::Message() << "start tick " << startTick);
    // The log is emptied for each start tick, because the check below expects exactly one record.
    host_.clear();
    StepHandler handler(1000000 + 250);
    FakeClock::set_tick(startTick);
    handler.start();
    // 249 ms of 250 are allowed and the next millisecond is refused, so the limit itself already
    // lies outside the window.
    FakeClock::advance_tick(249);
    EXPECT_TRUE(handler.retryOp());
    FakeClock::advance_tick(1);
    EXPECT_FALSE(handler.retryOp());
    EXPECT_EQ(retry_texts(host_),
              std::vector<std::string>{"bool RetryHandler::retryOp(): Time limit exceeded"});
    // restart begins a new window.
    handler.restart();
    EXPECT_TRUE(handler.retryOp());
  }
}

TEST_F(RetryHandlerTest, TheTestHookOffsetsTheRealClockAcrossTheWrap) {
  // The real tick count, shifted to just below the wrap.
  ut_clock_set_tick_source(nullptr);
  const int32_t raw = ut_tick_count_ms();
  // The offset is the target minus the raw tick, calculated unsigned so that it may wrap without
  // signed overflow. The clock then reads about 0x7FFFFFF0.
  ut_clock_set_tick_offset(static_cast<int32_t>(0x7FFFFFF0u - static_cast<uint32_t>(raw)));
  StepHandler handler(1000000 + 3600000);
  handler.start();
  // Adding 0x20 to 0x7FFFFFF0 gives 0x80000010, which is negative as a signed tick. Only 32 ms
  // seem to pass, far less than the hour allowed, so real time spent between the calls does not
  // affect the result.
  ut_clock_set_tick_offset(static_cast<int32_t>(0x7FFFFFF0u - static_cast<uint32_t>(raw) + 0x20));
  ASSERT_LT(ut_tick_count_ms(), 0);  // wrapped
  EXPECT_TRUE(handler.retryOp());
}

TEST_F(RetryHandlerTest, NoLimitIgnoresTimeToDie) {
  FakeClock::set_tick(100);
  RetryHandler::setTimeToDie(1);
  // The time to die is given in seconds from the moment it is set: 1 second is 1000 ms, and 1001
  // is the first tick beyond it.
  FakeClock::advance_tick(1001);
  EXPECT_TRUE(RetryHandler::isTimeToDie());
  EXPECT_EQ(retry_texts(host_),
            std::vector<std::string>{"static bool RetryHandler::isTimeToDie(): Time limit expired"});
  host_.clear();

  StepHandler unlimited;
  unlimited.start();
  EXPECT_TRUE(unlimited.retryOp());

  // The handler's own 60000 ms have just begun, so the refusal can come only from the time to die.
  // Having a limit at all is what makes a handler obey it.
  StepHandler limited(1000000 + 60000);
  limited.start();
  EXPECT_FALSE(limited.retryOp());
  EXPECT_EQ(retry_texts(host_),
            std::vector<std::string>{"bool RetryHandler::retryOp(): Time to die limit exceeded"});

  // Exactly at the limit it is not yet time to die.
  RetryHandler::setTimeToDie(2);
  // Expiry needs more than the 2000 ms, in contrast to a handler's own limit, which refuses as
  // soon as it is reached.
  FakeClock::advance_tick(2000);
  EXPECT_FALSE(RetryHandler::isTimeToDie());
  EXPECT_TRUE(limited.retryOp());
  // Large second counts do not overflow into an expired limit.
  RetryHandler::setTimeToDie(INT32_MAX);
  // As milliseconds the second count does not fit in 32 bits, so it must not be multiplied there.
  // The clock moves about 25 days, far short of that many seconds.
  FakeClock::advance_tick(INT32_MAX);
  EXPECT_FALSE(RetryHandler::isTimeToDie());
}

TEST_F(RetryHandlerTest, ConditionsAreAskedMostRecentFirst) {
  StepHandler handler;  // no limit: only the conditions decide
  // These conditions live on the stack and are borrowed by the handler, so they are uninstalled
  // before the test ends.
  FlagCondition older(true), newer(false);
  ASSERT_TRUE(handler.installRetryCondition(&older));
  ASSERT_TRUE(handler.installRetryCondition(&newer));
  handler.start();
  EXPECT_FALSE(handler.retryOp());
  EXPECT_EQ(newer.asked, 1);
  // The first refusal ends the questioning; the older condition is asked only once the newer one
  // agrees.
  EXPECT_EQ(older.asked, 0);
  EXPECT_EQ(retry_texts(host_),
            std::vector<std::string>{
                "bool RetryHandler::retryOp(): Retry condition blocked further attempts"});
  newer.allow = true;
  EXPECT_TRUE(handler.retryOp());
  EXPECT_EQ(older.asked, 1);
  EXPECT_TRUE(handler.uninstallRetryCondition(&older));
  EXPECT_TRUE(handler.uninstallRetryCondition(&newer));
}

TEST_F(RetryHandlerTest, InstallingTwiceWarnsOnceAndKeepsOneEntry) {
  MessageSinkCapture messages;
  bool destroyed = false;
  // The condition refuses retries, so any entry left in the handler shows up as a blocked retryOp.
  auto* condition = new FlagCondition(false, &destroyed);
  {
    StepHandler handler;
    EXPECT_TRUE(handler.installRetryCondition(condition));
    EXPECT_FALSE(handler.installRetryCondition(condition));
    ASSERT_EQ(messages.messages().size(), 1u);
    EXPECT_EQ(messages.messages()[0].code, 4);
    EXPECT_EQ(messages.messages()[0].text,
              "Attempting to install a RetryCondition that is already installed.\n");
    // Already installed: not taken into the owned list either.
    EXPECT_FALSE(handler.installOwnedRetryCondition(condition));
    EXPECT_EQ(messages.messages().size(), 2u);

    EXPECT_TRUE(handler.uninstallRetryCondition(condition));
    EXPECT_TRUE(handler.retryOp());  // one entry was there, and it is gone
    // Removing a condition that is not installed reports false but sends no message, so the count
    // stays at 2.
    EXPECT_FALSE(handler.uninstallRetryCondition(condition));
    EXPECT_EQ(messages.messages().size(), 2u);
  }
  EXPECT_FALSE(destroyed);  // never owned
  delete condition;
}

TEST_F(RetryHandlerTest, DestructionDeletesOwnedAndWarnsAboutForeignConditions) {
  // The capture spans the handler's destruction, since the last warning is sent from the
  // destructor.
  MessageSinkCapture messages;
  bool owned_gone = false, foreign_gone = false;
  auto* owned = new FlagCondition(true, &owned_gone);
  FlagCondition foreign(true, &foreign_gone);
  {
    StepHandler handler;
    EXPECT_TRUE(handler.installOwnedRetryCondition(owned));
    // Uninstalled but still owned: a second owned install puts it back in
    // the installed list and refuses the owned one.
    EXPECT_TRUE(handler.uninstallRetryCondition(owned));
    EXPECT_FALSE(handler.installOwnedRetryCondition(owned));
    ASSERT_EQ(messages.messages().size(), 1u);
    EXPECT_EQ(messages.messages()[0].text,
              "Attempting to install a RetryCondition that is already installed into the owned "
              "list.\n");
    // This one is left installed on purpose. The handler must not delete it, as it lives on the
    // stack.
    EXPECT_TRUE(handler.installRetryCondition(&foreign));
    messages.clear();
  }
  EXPECT_TRUE(owned_gone);
  EXPECT_FALSE(foreign_gone);
  ASSERT_EQ(messages.messages().size(), 1u);
  EXPECT_EQ(messages.messages()[0].code, 4);
  // The count is 1 although the owned condition was installed as well, so owned conditions are not
  // counted as left behind.
  EXPECT_EQ(messages.messages()[0].text,
            "Deleting RetryHandler, but it still has 1 RetryConditions installed on it.\n");
}

// ---------------------------------------------------------------------------
// The event-loop handler

class CountingIdler : public Idler {
 public:
  explicit CountingIdler(std::vector<std::string>* log, std::string name)
      : log(log), name(std::move(name)) {}
  // Logs before running the callback, so the entry is there even when the callback detaches
  // notifiers.
  void idle(IdleNotifier*) override {
    log->push_back(name);
    if (onIdle) onIdle();
  }
  // Answering false restricts this idler to turns that are not nested, which lets a test tell the
  // two kinds of turn apart.
  bool activeInNestedWait() override { return false; }
  std::vector<std::string>* log;
  std::string name;
  std::function<void()> onIdle;
};

class CountingTimer : public TimerListener {
 public:
  CountingTimer(std::vector<std::string>* log, std::string name, bool nested)
      : log(log), name(std::move(name)), nested(nested) {}
  void timerExpired(int32_t) override { log->push_back(name); }
  bool firesInNestedWait() override { return nested; }
  std::vector<std::string>* log;
  std::string name;
  bool nested;
};

TEST_F(RetryHandlerTest, EventLoopWaitRunsIdleThenNestedTimerTurns) {
  std::vector<std::string> log;
  IdleNotifier notifier(false);
  CountingIdler idler(&log, "idle");  // not active in nested waits: the idle turn is not nested
  CountingTimer nestedTimer(&log, "nested timer", true);
  CountingTimer plainTimer(&log, "plain timer", false);  // the timer turn is nested
  notifier.addIdler(&idler);
  // A delay of 0 makes both timers due at once, which matters because the fake clock does not move
  // during the wait.
  notifier.addTimer(&nestedTimer, 0);
  notifier.addTimer(&plainTimer, 0);

  IdleNotifierRetryHandler handler(1000000 + 500, 0, &notifier);
  EXPECT_EQ(handler.getTimeLimit(), 500);
  EXPECT_EQ(handler.getWaitMs(), 0);
  handler.start();
  handler.wait();
  // The plain timer was due as well and is missing, so the timer turn ran as a nested wait; idle
  // work came first.
  EXPECT_EQ(log, (std::vector<std::string>{"idle", "nested timer"}));
  EXPECT_TRUE(handler.retryOp());

  // The listeners are declared after the notifier and so are destroyed before it; removing them
  // first keeps it from holding dangling pointers.
  notifier.removeTimer(&nestedTimer);
  notifier.removeTimer(&plainTimer);
  notifier.removeIdler(&idler);
}

TEST_F(RetryHandlerTest, EventLoopWaitSkipsNotifiersDetachedDuringTheWait) {
  std::vector<std::string> log;
  IdleNotifier first(false), second(false);
  IdleNotifierRetryHandler handler(0);
  handler.addNotifier(&first);
  handler.addNotifier(&second);
  handler.addNotifier(&first);  // a set: no second entry
  CountingIdler a(&log, "a"), b(&log, "b");
  first.addIdler(&a);
  second.addIdler(&b);
  // Whichever of the two turns first detaches the other.
  a.onIdle = [&] { handler.removeNotifier(&second); };
  // The order of turns is not assumed, so both callbacks detach the other side. The wait must
  // check that a notifier is still attached before turning it, and the log then has one entry.
  b.onIdle = [&] { handler.removeNotifier(&first); };
  handler.wait();
  ASSERT_EQ(log.size(), 1u);
  // The detached one is gone for good; the other still turns.
  EXPECT_FALSE(handler.removeNotifier(log[0] == "a" ? &second : &first));
  log.clear();
  // Without the callbacks the second wait changes nothing, so its single entry shows that just one
  // notifier is still attached.
  a.onIdle = nullptr;
  b.onIdle = nullptr;
  handler.wait();
  EXPECT_EQ(log.size(), 1u);
  // Detaching a notifier from the handler does not touch its idlers, so both are removed here
  // whichever side was detached.
  first.removeIdler(&a);
  second.removeIdler(&b);
}

TEST_F(RetryHandlerTest, EventLoopHandlerWithoutNotifiersSleepsAndKeepsTheBaseRule) {
  // The single argument is the wait time and not a limit, so the handler has no time limit and
  // retries stay allowed.
  IdleNotifierRetryHandler handler(0);
  EXPECT_EQ(handler.getTimeLimit(), -1);
  handler.start();
  handler.wait();  // a sleep of 0 ms
  EXPECT_TRUE(handler.retryOp());
  EXPECT_FALSE(handler.reservedPredicate());
  IdleNotifier notifier(false);
  // Removal reports whether the notifier was attached: false before it is added, true once, and
  // false again afterwards.
  EXPECT_FALSE(handler.removeNotifier(&notifier));
  handler.addNotifier(&notifier);
  EXPECT_TRUE(handler.removeNotifier(&notifier));
  EXPECT_FALSE(handler.removeNotifier(&notifier));
}

}  // namespace
