/*
 * Decides whether a waiting loop may go on, and performs the wait step between attempts. A waiter
 * calls start, then alternates wait and retryOp until it has its result or retryOp refuses. Each
 * handler has its own limit, start tick and conditions, while the time-to-die limit is shared by
 * the whole process. IdleNotifierRetryHandler supplies a wait step that sleeps or turns the loops
 * of its attached notifiers.
 */
#include "shared/libcxxutil/ut_retryhandler.h"

#include <climits>

#include "shared/genout.h"
#include "shared/indgensys.h"
#include "shared/libcxxutil/ut_idle.h"
#include "shared/libcxxutil/ut_tvklog.h"

namespace {

// Process-wide time-to-die state, shared by every handler.
constinit int32_t timeToDieSeconds = -1;
constinit int32_t timeToDieStart = 0;

const char kRetryCategory[] = "retryOp";

// The time-to-die limit has run out at tick now.
bool timeToDieExceeded(int32_t now) {
  // Widened before multiplying, since 2147484 seconds or more would overflow 32 bits as
  // milliseconds.
  int64_t limit = static_cast<int64_t>(timeToDieSeconds) * 1000;
  return ut_tick_diff(now, timeToDieStart) > limit;
}

}  // namespace

RetryCondition::~RetryCondition() = default;

// For example, -1 gives 15000, 4 gives 60000, 1002500 gives 2500 and 0 gives -1. The largest unit
// count that fits is 143165, which gives 2147475000.
int32_t RetryHandler::decodeTimeLimit(int32_t timeLimit) {
  if (timeLimit == -1) {
    return kDefaultLimitMs;
  }
  // Has to precede the unit test, which would match these values too.
  if (timeLimit > kAbsoluteLimitOffset) {
    return timeLimit - kAbsoluteLimitOffset;
  }
  if (timeLimit >= 1) {
    // Unit counts above 143165 would overflow the millisecond field; such a
    // limit is as good as none, so it saturates.
    int64_t ms = static_cast<int64_t>(timeLimit) * kDefaultLimitMs;
    return ms > INT32_MAX ? INT32_MAX : static_cast<int32_t>(ms);
  }
  // 0 and negative values other than -1 lie outside the encoding: no limit.
  return -1;
}

RetryHandler::RetryHandler() : limitMs(-1), startTick(-1) {}

// The window is not open yet: retryOp measures from startTick, so a handler with a limit needs
// start first.
RetryHandler::RetryHandler(int32_t timeLimit) : limitMs(decodeTimeLimit(timeLimit)), startTick(-1) {}

RetryHandler::~RetryHandler() {
  for (UTPtrListNode* node = owned.head; node != nullptr; node = node->next) {
    RetryCondition* condition = UTValueList<RetryCondition*>::valueOf(node);
    // Uninstalling before the delete keeps the installed list free of dangling pointers. It
    // changes only that list, so the walk over owned goes on undisturbed.
    uninstallRetryCondition(condition);
    delete condition;
  }
  owned.clear();
  // What is left belongs to others: the list nodes are freed, the conditions are not deleted.
  if (installed.count > 0) {
    gen_warning("Deleting RetryHandler, but it still has %d RetryConditions installed on it.\n",
                installed.count);
  }
  installed.clear();
}

void RetryHandler::start() {
  if (limitMs != -1) {
    startTick = ut_tick_count_ms();
  }
}

// The qualified call runs this class's start even when a subclass overrides it.
void RetryHandler::restart() { RetryHandler::start(); }

void RetryHandler::finish() {}

bool RetryHandler::reservedPredicate() { return false; }

// Conditions are asked first, newest first, and the first refusal ends the walk. A handler without
// a limit returns before the time-to-die check, so its waiter has to ask isTimeToDie itself.
bool RetryHandler::retryOp() {
  for (UTPtrListNode* node = installed.head; node != nullptr; node = node->next) {
    if (!UTValueList<RetryCondition*>::valueOf(node)->allowsRetry()) {
      KestoLog_message(kRetryCategory,
                       "bool RetryHandler::retryOp(): Retry condition blocked further attempts");
      return false;
    }
  }
  if (limitMs == -1) {
    return true;
  }
  int32_t now = ut_tick_count_ms();
  if (timeToDieSeconds != -1 && timeToDieExceeded(now)) {
    KestoLog_message(kRetryCategory, "bool RetryHandler::retryOp(): Time to die limit exceeded");
    return false;
  }
  // Elapsed time equal to the limit already refuses, so a limit of 0 allows no further attempt.
  if (ut_tick_diff(now, startTick) < limitMs) {
    return true;
  }
  KestoLog_message(kRetryCategory, "bool RetryHandler::retryOp(): Time limit exceeded");
  return false;
}

// The handler does not take ownership here, so the caller must uninstall the condition before
// destroying it.
bool RetryHandler::installRetryCondition(RetryCondition* condition) {
  if (installed.findValue(condition) != nullptr) {
    gen_warning("Attempting to install a RetryCondition that is already installed.\n");
    return false;
  }
  installed.prependValue(condition);
  return true;
}

bool RetryHandler::installOwnedRetryCondition(RetryCondition* condition) {
  if (!installRetryCondition(condition)) {
    return false;
  }
  if (owned.findValue(condition) != nullptr) {
    gen_warning(
        "Attempting to install a RetryCondition that is already installed into the owned list.\n");
    return false;
  }
  // Ownership passes only at this point; after a false return the handler has not taken the
  // condition over.
  owned.appendValue(condition);
  return true;
}

// An owned condition stays on the owned list, so the handler still deletes it later.
bool RetryHandler::uninstallRetryCondition(RetryCondition* condition) {
  bool removed = false;
  UTPtrListNode* node = installed.head;
  while (node != nullptr) {
    if (UTValueList<RetryCondition*>::valueOf(node) != condition) {
      node = node->next;
      continue;
    }
    if (removed) {
      gen_warning("The same RetryCondition is installed multiple times in a RetryHandler.\n");
    }
    removed = true;
    node = installed.erase(node);
  }
  return removed;
}

// Each call restarts the countdown, and -1 turns the limit off.
void RetryHandler::setTimeToDie(int32_t seconds) {
  timeToDieSeconds = seconds;
  timeToDieStart = ut_tick_count_ms();
}

bool RetryHandler::isTimeToDie() {
  if (timeToDieSeconds == -1 || !timeToDieExceeded(ut_tick_count_ms())) {
    return false;
  }
  KestoLog_message(kRetryCategory, "static bool RetryHandler::isTimeToDie(): Time limit expired");
  return true;
}

// ---------------------------------------------------------------------------

IdleNotifierRetryHandler::IdleNotifierRetryHandler(int32_t waitMs, IdleNotifier* notifier)
    : RetryHandler(), waitMs(waitMs) {
  if (notifier != nullptr) {
    addNotifier(notifier);
  }
}

IdleNotifierRetryHandler::IdleNotifierRetryHandler(int32_t timeLimit, int32_t waitMs,
                                                   IdleNotifier* notifier)
    : RetryHandler(timeLimit), waitMs(waitMs) {
  if (notifier != nullptr) {
    addNotifier(notifier);
  }
}

IdleNotifierRetryHandler::~IdleNotifierRetryHandler() { notifiers.clear(); }

bool IdleNotifierRetryHandler::reservedPredicate() { return false; }

void IdleNotifierRetryHandler::addNotifier(IdleNotifier* notifier) {
  // The set holds plain pointers and ignores duplicates, so attaching a notifier twice has no
  // further effect and the handler never deletes one.
  notifiers.insert(static_cast<void*>(notifier));
}

bool IdleNotifierRetryHandler::removeNotifier(IdleNotifier* notifier) {
  if (notifiers.find(static_cast<void*>(notifier)) == nullptr) {
    return false;
  }
  // The successful find has just moved this notifier to the root, which is what eraseRoot removes;
  // no other set operation may come between.
  notifiers.eraseRoot();
  return true;
}

void IdleNotifierRetryHandler::wait() {
  if (notifiers.empty()) {
    gen_sleep_ms(waitMs);
    return;
  }
  // The turns run client code that may detach notifiers from this handler:
  // walk a snapshot and skip the ones that have left the set meanwhile.
  constexpr int32_t kOnStack = 8;
  IdleNotifier* onStack[kOnStack];
  int32_t length = notifiers.count;
  IdleNotifier** snapshot = onStack;
  if (length > kOnStack) {
    snapshot = static_cast<IdleNotifier**>(
        gen_calloc_hook(static_cast<uint64_t>(length), sizeof(IdleNotifier*)));
    if (snapshot == nullptr) {
      return;
    }
  }
  int32_t taken = 0;
  for (auto* node = notifiers.first(); node != notifiers.end() && taken < length;
       node = node->next) {
    snapshot[taken++] = static_cast<IdleNotifier*>(node->entry());
  }
  for (int32_t i = 0; i < taken; ++i) {
    IdleNotifier* notifier = snapshot[i];
    // The first notifier needs no check because no client code has run yet. The lookup compares
    // addresses only, so it does not touch a notifier that has been destroyed after detaching.
    if (i > 0 && notifiers.find(static_cast<void*>(notifier)) == nullptr) {
      continue;
    }
    notifier->notifyIdle(false);
    notifier->notifyTimers(true);
    // Each notifier is passed the full waitMs; it is not divided among them.
    notifier->notifySocketActivity(waitMs, true, true);
  }
  if (snapshot != onStack) {
    gen_free_hook(snapshot);
  }
}
