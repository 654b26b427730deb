// Throttled logging for functions that run very often. A LogSpamLimiter per
// call site counts the calls, switches the site's logging off when a window
// of `threshold` calls took at most `windowMs` milliseconds, and on again
// after a quiet window, writing a "LogSpam" record each time. LogScope opens
// and closes a scope on the global "Stack" scope when told to.
// TVKLogStatsTimerListener keeps the list of all limiters and, as a 1000 ms
// timer on the process-wide event loop (switch ReportTVKLogStats), logs each
// limiter's call count.
#pragma once

#include <cstdint>

#include "shared/libcxxutil/ut_idle.h"
#include "shared/libcxxutil/ut_ptrlist.h"

class LogSpamLimiter {
 public:
  // windowMs: window length; threshold: calls per window that count as too
  // fast, above 0. Joins the statistics listener's list, if there is one.
  LogSpamLimiter(const char* name, const char* statsName, uint32_t windowMs, uint32_t threshold);
  // Leaves the statistics listener's list and releases the names.
  ~LogSpamLimiter();
  LogSpamLimiter(const LogSpamLimiter&) = delete;
  LogSpamLimiter& operator=(const LogSpamLimiter&) = delete;

  // Counts one call; whether logging is enabled now.
  bool allow();

  uint32_t windowMs;
  uint32_t threshold;
  uint64_t count;
  char* name;
  char* statsName;
  uint64_t windowStart;  // milliseconds since 1601; 0 before the first window
  uint64_t blocked;      // calls answered false; never reset
  bool enabled;
  uint64_t disableSeq;

  // Shared by all limiters: the clock is read on every 101st call overall.
  static uint64_t callsSinceRefresh;
  static uint64_t cachedNow;
  static uint64_t disableCounter;
};

// Opens a scope named `name` on the global "Stack" scope for its lifetime,
// when active.
class LogScope {
 public:
  LogScope(const char* name, bool active);
  explicit LogScope(const char* name);
  ~LogScope();
  LogScope(const LogScope&) = delete;
  LogScope& operator=(const LogScope&) = delete;

  bool active;
};

class TVKLogStatsTimerListener : public TimerListener {
 public:
  // With ReportTVKLogStats on, creates the process-wide notifier and
  // registers itself there as a 1000 ms timer.
  TVKLogStatsTimerListener();
  ~TVKLogStatsTimerListener() override;
  TVKLogStatsTimerListener(const TVKLogStatsTimerListener&) = delete;
  TVKLogStatsTimerListener& operator=(const TVKLogStatsTimerListener&) = delete;

  // Logs each limiter's count (type-12 record under its statistics name)
  // and sets the count to 0.
  void timerExpired(int32_t now) override;
  bool firesInNestedWait() override;

  void addLimiter(LogSpamLimiter* limiter);
  void removeLimiter(LogSpamLimiter* limiter);
  const UTPtrList& limiters() const { return list; }

  // The listener limiters join: the one alive now, or null.
  static TVKLogStatsTimerListener* live();

  static constexpr int32_t kIntervalMs = 1000;

 private:
  UTValueList<LogSpamLimiter*> list;
};

// The module's one instance, built at load (see services/hosting).
extern TVKLogStatsTimerListener logStatsListener;
