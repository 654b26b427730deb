/*
 * Drives a plugin's main loop until its link to the router ends. Each turn runs the loop's own
 * actions and functions, then the process-wide actions, then idle work, timers and a socket wait.
 * After a turn the exit conditions and checks are asked; their consent does not end the loop but
 * makes it ask the proxy to disconnect, and the loop stops once the link is no longer healthy.
 * Participants register by raw pointer, process-wide or with one loop, so their lifetimes matter.
 */
#include "services/servicerouter_proxy/sr_event_loop.h"

#include "services/servicerouter_proxy/servicerouter_proxy.h"
#include "shared/libcxxutil/ut_clock.h"
#include "shared/libcxxutil/ut_idle.h"

namespace {

// Process-wide registries, made on first use and kept for the process.
UTValueList<ExitCondition*>* exitConditionRegistry(bool create) {
  // Readers pass create = false and may get null, which avoids building a list just to find it
  // empty.
  static UTValueList<ExitCondition*>* registry = nullptr;
  if (registry == nullptr && create) registry = new UTValueList<ExitCondition*>;
  return registry;
}

UTValueList<LoopAction*>* loopActionRegistry(bool create) {
  static UTValueList<LoopAction*>* registry = nullptr;
  if (registry == nullptr && create) registry = new UTValueList<LoopAction*>;
  return registry;
}

// Every loop that exists, so that a condition that goes leaves them all.
UTValueList<Svc_EventLoop*>* liveLoops(bool create) {
  static UTValueList<Svc_EventLoop*>* loops = nullptr;
  if (loops == nullptr && create) loops = new UTValueList<Svc_EventLoop*>;
  return loops;
}

// Returns a reference so that SleepTime's constructor and destructor can assign the slot. It holds
// one object, the global one made last.
SleepTime*& currentSleepTimeSlot() {
  static SleepTime* current = nullptr;
  return current;
}

// Removes one occurrence only; a value added twice needs two calls. False means it was not found
// or there is no list.
template <class T>
bool removeFirst(UTValueList<T>* list, T value) {
  if (list == nullptr) return false;
  for (UTPtrListNode* n = list->head; n != nullptr; n = n->next) {
    if (UTValueList<T>::valueOf(n) == value) {
      list->erase(n);
      return true;
    }
  }
  return false;
}

// Calls each entry of a copy of the list, so entries may come and go meanwhile.
template <class T, class Call>
void runCopy(const UTValueList<T>* list, Call call) {
  if (list == nullptr || list->count == 0) return;
  // An entry removed during the pass is still called from the copy, so it must stay alive until
  // the pass ends. One added meanwhile waits for the next pass.
  UTValueList<T> copy(list);
  for (UTPtrListNode* n = copy.head; n != nullptr; n = n->next) call(UTValueList<T>::valueOf(n));
  copy.clear();
}

}  // namespace

// ---------------------------------------------------------------------------
// The participants

ExitCondition::ExitCondition() = default;

// Reaches only loops constructed later, since a loop copies this registry in its constructor.
ExitCondition::ExitCondition(bool global) {
  if (global) exitConditionRegistry(true)->appendValue(this);
}

// Loops hold raw pointers, so the condition leaves the registry and every live loop, whether or
// not it was global.
ExitCondition::~ExitCondition() {
  UTValueList<ExitCondition*>* registry = exitConditionRegistry(false);
  if (registry != nullptr) registry->removeValue(this);
  Svc_EventLoop::forgetExitCondition(this);
}

LoopAction::LoopAction() : global(false) {}

// Unlike a global exit condition, a global action also reaches loops that already exist, because
// runOnce reads the registry each turn.
LoopAction::LoopAction(bool isGlobal) : global(isGlobal) {
  if (global) loopActionRegistry(true)->appendValue(this);
}

// Leaves the global list only. An action given to a loop with addLoopAction must be taken out with
// removeLoopAction before it is destroyed.
LoopAction::~LoopAction() {
  if (global) removeFirst(loopActionRegistry(false), this);
}

SleepTime::SleepTime() : global(false) {}

SleepTime::SleepTime(bool isGlobal) : global(isGlobal) {
  if (global) currentSleepTimeSlot() = this;
}

SleepTime::~SleepTime() {
  // Clears the slot only if it still holds this object. With A made before B, destroying A leaves
  // B current, and destroying B leaves none: A does not come back.
  if (global && currentSleepTimeSlot() == this) currentSleepTimeSlot() = nullptr;
}

ExitHandler::~ExitHandler() = default;

// ---------------------------------------------------------------------------
// The loop

Svc_EventLoop::Svc_EventLoop() {
  exitConditions.appendCopies(exitConditionRegistry(false));
  liveLoops(true)->appendValue(this);
}

Svc_EventLoop::~Svc_EventLoop() {
  // Done first, so that a condition deleted by a handler below no longer reaches into this
  // half-destroyed loop.
  liveLoops(false)->removeValue(this);
  // Exit handlers run when the loop object is destroyed, not when run() returns: all handlers in
  // the order added, then all functions.
  for (UTPtrListNode* n = exitHandlers.head; n != nullptr; n = n->next) {
    UTValueList<ExitHandler*>::valueOf(n)->handleExit();
  }
  for (UTPtrListNode* n = exitFunctions.head; n != nullptr; n = n->next) {
    UTValueList<Function>::valueOf(n)();
  }
  exitConditions.clear();
  exitChecks.clear();
  exitHandlers.clear();
  exitFunctions.clear();
  loopActions.clear();
  loopFunctions.clear();
}

SleepTime* Svc_EventLoop::currentSleepTime() { return currentSleepTimeSlot(); }

void Svc_EventLoop::forgetExitCondition(ExitCondition* condition) {
  UTValueList<Svc_EventLoop*>* loops = liveLoops(false);
  if (loops == nullptr) return;
  for (UTPtrListNode* n = loops->head; n != nullptr; n = n->next) {
    UTValueList<Svc_EventLoop*>::valueOf(n)->exitConditions.removeValue(condition);
  }
}

bool Svc_EventLoop::run() {
  bool disconnectAsked = false;
  int32_t deadline = 0;
  for (;;) {
    // The way out of the loop. It is tested before the turn, so a link already down means no turn
    // is run.
    ServiceRouter_Proxy* proxy = ServiceRouter_Proxy::global();
    if (proxy != nullptr && !proxy->isRouterLinkHealthy()) break;
    runOnce();
    if (readyToExit()) {
      // Tick counts wrap: compare by difference.
      if (disconnectAsked && ut_tick_count_ms() - deadline <= 0) continue;
      // Fetched again, because the turn just run may have changed the global proxy.
      proxy = ServiceRouter_Proxy::global();
      if (proxy != nullptr) proxy->disconnect(nullptr);
      // Consent that lasts does not send a disconnect every turn: the request is repeated only
      // once the tick count has passed this deadline.
      deadline = ut_tick_count_ms() + kDisconnectRetryMs;
      disconnectAsked = true;
    } else {
      // A refusal cancels the waiting period, so the next consent asks for a disconnect at once.
      disconnectAsked = false;
    }
  }
  return true;
}

// mustExit() overrides everything, which is why a refusal is only noted while the remaining
// conditions are asked: one that refuses followed by one that must exit gives true. Checks are
// asked only if no condition refused. With no conditions and no checks the answer is true after
// the first turn.
bool Svc_EventLoop::readyToExit() {
  bool refused = false;
  for (UTPtrListNode* n = exitConditions.head; n != nullptr; n = n->next) {
    ExitCondition* condition = UTValueList<ExitCondition*>::valueOf(n);
    if (condition->mustExit()) return true;
    if (!condition->canExit()) refused = true;
  }
  if (refused) return false;
  for (UTPtrListNode* n = exitChecks.head; n != nullptr; n = n->next) {
    if (!UTValueList<ExitCheck>::valueOf(n)()) return false;
  }
  return true;
}

bool Svc_EventLoop::runOnce() {
  runCopy(&loopActions, [](LoopAction* action) { action->run(); });
  runCopy(&loopFunctions, [](Function function) { function(); });
  runCopy(loopActionRegistry(false), [](LoopAction* action) { action->run(); });
  IdleNotifier* notifier = IdleNotifier::getGlobalNotifier();
  if (notifier != nullptr) {
    notifier->notifyIdle(false);
    notifier->notifyTimers(false);
    // Comes last because it may wait. The sleep time is worked out only now, after this turn's
    // actions and timers have run.
    notifier->notifySocketActivity(sleepTime(), true, true);
  }
  return true;
}

// The most specific source wins: the loop's own object, its function, the global SleepTime, then
// the default.
int32_t Svc_EventLoop::sleepTime() {
  if (ownSleepTime != nullptr) return ownSleepTime->milliseconds();
  if (sleepTimeFunction != nullptr) return sleepTimeFunction();
  if (currentSleepTimeSlot() != nullptr) return currentSleepTimeSlot()->milliseconds();
  return kDefaultSleepMs;
}

// Duplicates are not filtered: a condition that is also global, or is added twice, is asked more
// than once per turn.
bool Svc_EventLoop::addExitCondition(ExitCondition* condition) {
  exitConditions.appendValue(condition);
  return true;
}
bool Svc_EventLoop::addExitCheck(ExitCheck check) {
  exitChecks.appendValue(check);
  return true;
}
// The handler must outlive the loop, whose destructor calls it.
bool Svc_EventLoop::addExitHandler(ExitHandler* handler) {
  exitHandlers.appendValue(handler);
  return true;
}
bool Svc_EventLoop::addExitFunction(Function function) {
  exitFunctions.appendValue(function);
  return true;
}
bool Svc_EventLoop::addLoopAction(LoopAction* action) {
  loopActions.appendValue(action);
  return true;
}
bool Svc_EventLoop::addLoopFunction(Function function) {
  loopFunctions.appendValue(function);
  return true;
}
// Drops one occurrence from this loop alone; the process-wide registry keeps a global condition
// for later loops.
bool Svc_EventLoop::removeExitCondition(ExitCondition* condition) {
  return removeFirst(&exitConditions, condition);
}
bool Svc_EventLoop::removeExitCheck(ExitCheck check) { return removeFirst(&exitChecks, check); }
bool Svc_EventLoop::removeLoopAction(LoopAction* action) {
  return removeFirst(&loopActions, action);
}
bool Svc_EventLoop::removeLoopFunction(Function function) {
  return removeFirst(&loopFunctions, function);
}
