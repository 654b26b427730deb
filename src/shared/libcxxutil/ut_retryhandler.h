// Bounded waits. A waiter starts a RetryHandler, runs one wait step, looks
// for its result and asks retryOp whether another step is allowed; retryOp
// refuses when an installed RetryCondition refuses, when the handler's own
// time limit has run out, or when the process-wide time-to-die limit has.
// Subclasses decide what a wait step does; IdleNotifierRetryHandler runs one
// turn of the event loop on each notifier it is attached to.
//
// Time limits passed to the constructors are encoded: -1 is the default of
// 15000 ms, 1 to 1000000 count units of 15000 ms, and a value above 1000000
// is that many milliseconds plus 1000000.
#pragma once

#include <cstdint>

#include "shared/libcxxutil/ut_clock.h"
#include "shared/libcxxutil/ut_ptrlist.h"
#include "shared/libcxxutil/ut_splay.h"

class IdleNotifier;

class RetryCondition {
 public:
  virtual ~RetryCondition();
  // True while the condition allows further attempts.
  virtual bool allowsRetry() = 0;
};

class RetryHandler {
 public:
  // The default time limit and the size of one limit unit.
  static constexpr int32_t kDefaultLimitMs = 15000;
  // Limit arguments above this are absolute milliseconds plus this value.
  static constexpr int32_t kAbsoluteLimitOffset = 1000000;

  // No time limit.
  RetryHandler();
  // An encoded time limit (see above).
  explicit RetryHandler(int32_t timeLimit);
  virtual ~RetryHandler();
  RetryHandler(const RetryHandler&) = delete;
  RetryHandler& operator=(const RetryHandler&) = delete;

  // Begins a time window (only when there is a limit).
  virtual void start();
  virtual bool retryOp();
  // Called by waiters after their loop has ended.
  virtual void finish();
  virtual void restart();
  // One wait step.
  virtual void wait() = 0;
  // Answers false in every handler; nothing consults it.
  virtual bool reservedPredicate();

  int32_t getTimeLimit() const { return limitMs; }
  // Stores ms as it is, without the encoding.
  void setTimeLimit(int32_t ms) { limitMs = ms; }

  bool installRetryCondition(RetryCondition* condition);
  bool installOwnedRetryCondition(RetryCondition* condition);
  bool uninstallRetryCondition(RetryCondition* condition);

  // Process-wide limit in seconds (-1: off), counted from this call.
  static void setTimeToDie(int32_t seconds);
  static bool isTimeToDie();

  // The limit in milliseconds that an encoded argument stands for (-1: none).
  static int32_t decodeTimeLimit(int32_t timeLimit);

 protected:
  int32_t limitMs;
  int32_t startTick;
  UTValueList<RetryCondition*> installed;  // most recently installed first
  UTValueList<RetryCondition*> owned;      // deleted with the handler
};

// A handler whose wait step turns the event loop of each attached notifier,
// or sleeps waitMs when none is attached.
class IdleNotifierRetryHandler : public RetryHandler {
 public:
  explicit IdleNotifierRetryHandler(int32_t waitMs, IdleNotifier* notifier = nullptr);
  IdleNotifierRetryHandler(int32_t timeLimit, int32_t waitMs, IdleNotifier* notifier = nullptr);
  ~IdleNotifierRetryHandler() override;

  void wait() override;
  bool reservedPredicate() override;

  void setWaitMs(int32_t ms) { waitMs = ms; }
  int32_t getWaitMs() const { return waitMs; }
  void addNotifier(IdleNotifier* notifier);
  // True when it was attached.
  bool removeNotifier(IdleNotifier* notifier);

 private:
  int32_t waitMs;
  SplayPtrSet notifiers;
};
