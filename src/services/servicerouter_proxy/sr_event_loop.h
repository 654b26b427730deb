// Svc_EventLoop: the main loop of a process that hosts services for the
// service router. Each iteration runs the loop actions and functions, the
// idle-time clients, the due timers and one wait for socket activity on the
// process-wide IdleNotifier; after it the exit conditions and checks are
// asked. Once they agree the loop asks the router (through the global proxy)
// to let the plugin go, again every 30 s while they keep agreeing, and
// returns when the router link is gone.
//
// ExitCondition, LoopAction and SleepTime let code take part without
// knowing a loop; constructed with global set they enter a process-wide
// registry, and leave it when destroyed. A loop copies the exit-condition
// registry when it is constructed; a destroyed condition leaves every loop.
#pragma once

#include <cstdint>

#include "shared/libcxxutil/ut_ptrlist.h"

class ExitCondition {
 public:
  ExitCondition();
  explicit ExitCondition(bool global);
  // Leaves the registry and every loop (a loop copied the registry when it
  // was constructed, and must not ask a dead condition).
  virtual ~ExitCondition();
  virtual bool canExit() = 0;
  virtual bool mustExit() = 0;
};

class LoopAction {
 public:
  LoopAction();
  explicit LoopAction(bool global);
  virtual ~LoopAction();
  virtual void run() = 0;

 protected:
  bool global;
};

class SleepTime {
 public:
  SleepTime();
  // With global set it becomes the current sleep time.
  explicit SleepTime(bool global);
  virtual ~SleepTime();
  virtual int32_t milliseconds() = 0;

 protected:
  bool global;
};

class ExitHandler {
 public:
  virtual ~ExitHandler();
  // Called when the loop is destroyed.
  virtual void handleExit() = 0;
};

class Svc_EventLoop {
 public:
  using ExitCheck = bool (*)();
  using Function = void (*)();
  using SleepTimeFunction = int32_t (*)();

  // A wait of at most this long when nothing says otherwise.
  static constexpr int32_t kDefaultSleepMs = 1000;
  // Interval of repeated disconnect requests.
  static constexpr int32_t kDisconnectRetryMs = 30000;

  // Takes the exit conditions registered so far.
  Svc_EventLoop();
  // Runs the exit handlers, then the exit functions.
  virtual ~Svc_EventLoop();
  Svc_EventLoop(const Svc_EventLoop&) = delete;
  Svc_EventLoop& operator=(const Svc_EventLoop&) = delete;

  virtual bool run();
  virtual bool readyToExit();
  virtual bool runOnce();
  virtual int32_t sleepTime();

  bool addExitCondition(ExitCondition* condition);
  bool addExitCheck(ExitCheck check);
  bool addExitHandler(ExitHandler* handler);
  bool addExitFunction(Function function);
  bool addLoopAction(LoopAction* action);
  bool addLoopFunction(Function function);
  void setSleepTime(SleepTime* time) { ownSleepTime = time; }
  void setSleepTimeFunction(SleepTimeFunction function) { sleepTimeFunction = function; }
  // true when an equal entry was found and removed (the first one).
  bool removeExitCondition(ExitCondition* condition);
  bool removeExitCheck(ExitCheck check);
  bool removeLoopAction(LoopAction* action);
  bool removeLoopFunction(Function function);

  // The current global sleep time, or null.
  static SleepTime* currentSleepTime();

 private:
  friend class ExitCondition;
  // Takes a condition that goes out of every loop's list.
  static void forgetExitCondition(ExitCondition* condition);

  UTValueList<ExitCondition*> exitConditions;
  UTValueList<ExitCheck> exitChecks;
  UTValueList<ExitHandler*> exitHandlers;
  UTValueList<Function> exitFunctions;
  UTValueList<LoopAction*> loopActions;
  UTValueList<Function> loopFunctions;
  SleepTime* ownSleepTime = nullptr;
  SleepTimeFunction sleepTimeFunction = nullptr;
};
