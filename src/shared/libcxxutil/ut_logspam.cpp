#include "shared/libcxxutil/ut_logspam.h"

#include "shared/gen_switch.h"
#include "shared/indgen_alloc.h"
#include "shared/indgen_string.h"
#include "shared/libcxxutil/ut_clock.h"
#include "shared/libcxxutil/ut_tvklog.h"

uint64_t LogSpamLimiter::callsSinceRefresh = 0;
uint64_t LogSpamLimiter::cachedNow = 0;
uint64_t LogSpamLimiter::disableCounter = 0;

namespace {

const char kSpamCategory[] = "LogSpam";

// The statistics listener while it is alive. Limiters reach it only through
// this pointer, so one made before the listener or gone after it never
// touches a list that is not there.
constinit TVKLogStatsTimerListener* liveListener = nullptr;

}  // namespace

LogSpamLimiter::LogSpamLimiter(const char* name, const char* statsName, uint32_t windowMs,
                               uint32_t threshold)
    : windowMs(windowMs),
      threshold(threshold),
      count(0),
      name(gen_strdup(name)),
      statsName(gen_strdup(statsName)),
      windowStart(0),
      blocked(0),
      enabled(true),
      disableSeq(0) {
  if (liveListener != nullptr) {
    liveListener->addLimiter(this);
  }
}

LogSpamLimiter::~LogSpamLimiter() {
  // A limiter may go before the listener does: it must not stay behind in
  // the list that the next statistics report walks.
  if (liveListener != nullptr) {
    liveListener->removeLimiter(this);
  }
  gen_free_ptr(&name);
  gen_free_ptr(&statsName);
}

bool LogSpamLimiter::allow() {
  ++callsSinceRefresh;
  ++count;
  if (callsSinceRefresh > 100) {
    cachedNow = ut_filetime_msecs();
    callsSinceRefresh = 0;
  }
  if (enabled && count % threshold == 0) {
    // A window of threshold calls is full.
    uint64_t now = ut_filetime_msecs();
    if (windowStart != 0 && now - windowStart <= windowMs) {
      enabled = false;
      disableSeq = ++disableCounter;
      KestoLog_printf(kSpamCategory, "%I64u: %s, logging disabled", disableSeq, name);
    }
    windowStart = now;
    count = 0;
  } else if (!enabled) {
    // While the shared clock lies inside the window, and also once it lies
    // past the window's end: a site whose window ended while it was quiet
    // must still be able to come back, else its records are lost for good.
    uint64_t now = ut_filetime_msecs();
    cachedNow = now;
    callsSinceRefresh = 0;
    if (windowStart + windowMs < cachedNow && count < threshold) {
      enabled = true;
      KestoLog_printf(kSpamCategory, "%I64u: %s, logging enabled, %I64u calls blocked", disableSeq,
                      name, blocked);
    } else {
      windowStart = now;
    }
  }
  if (!enabled) {
    ++blocked;
  }
  return enabled;
}

// ---------------------------------------------------------------------------

LogScope::LogScope(const char* name, bool active) : active(active) {
  if (active) {
    KestoScope_begin(&KestoLog_global_scope, name);
  }
}

LogScope::LogScope(const char* name) : LogScope(name, true) {}

LogScope::~LogScope() {
  if (active) {
    KestoScope_end(&KestoLog_global_scope);
  }
}

// ---------------------------------------------------------------------------

TVKLogStatsTimerListener::TVKLogStatsTimerListener() {
  liveListener = this;
  if (GSwitch_Get(&ReportTVKLogStats)) {
    IdleNotifier* notifier = IdleNotifier::getGlobalNotifier();
    if (notifier != nullptr) {
      notifier->addTimer(this, kIntervalMs);
    }
  }
}

TVKLogStatsTimerListener::~TVKLogStatsTimerListener() {
  // Only a listener that registered asks for the notifier: asking creates
  // it, and nothing should build an event loop on the way out.
  if (getNotifier() != nullptr) {
    if (IdleNotifier* notifier = IdleNotifier::getGlobalNotifier()) {
      notifier->removeTimer(this);
    }
  }
  if (liveListener == this) {
    liveListener = nullptr;
  }
  list.clear();
}

TVKLogStatsTimerListener* TVKLogStatsTimerListener::live() { return liveListener; }

void TVKLogStatsTimerListener::timerExpired(int32_t /*now*/) {
  for (UTPtrListNode* node = list.head; node != nullptr; node = node->next) {
    LogSpamLimiter* limiter = UTValueList<LogSpamLimiter*>::valueOf(node);
    KestoLog_u64(limiter->statsName, limiter->count);
    limiter->count = 0;
  }
}

bool TVKLogStatsTimerListener::firesInNestedWait() { return true; }

void TVKLogStatsTimerListener::addLimiter(LogSpamLimiter* limiter) { list.appendValue(limiter); }

void TVKLogStatsTimerListener::removeLimiter(LogSpamLimiter* limiter) { list.removeValue(limiter); }
