// The single-threaded event loop. IdleNotifier keeps the clients that
// register through the small interfaces below (socket listeners, timers,
// idlers, waitable objects and completion listeners) and runs one turn at a
// time when a waiter calls notifyIdle, notifyTimers or notifySocketActivity.
// One process-wide notifier is made on first use (getGlobalNotifier).
// AlarmHandler is a one-shot timer on the process-wide notifier.
//
// Handles are plain integers: a window or an object handle that is not there
// is 0xFFFFFFFF, a socket that is not there is -1. On POSIX an object handle
// is a descriptor (an eventfd or the read end of a pipe) and the window
// fields stay unused.
#pragma once

#include <cstdint>

#include "shared/libcxxutil/ut_deleteable.h"
#include "shared/libcxxutil/ut_splay.h"

class IdleNotifier;

// A window handle; 0xFFFFFFFF means none.
using ut_window_handle = uint64_t;
inline constexpr ut_window_handle UT_NO_WINDOW = 0xFFFFFFFFu;
// A socket descriptor (Winsock's SOCKET fits); -1 means none.
using ut_socket_handle = int64_t;

// A source of socket events. Handlers take no arguments besides the listener.
class SocketListener {
 public:
  virtual ~SocketListener();
  // A real socket; otherwise its wants are served without waiting.
  virtual bool isSocket() = 0;
  virtual ut_socket_handle getSocket() = 0;
  virtual bool wantsRead() = 0;
  virtual bool wantsWrite() = 0;
  virtual bool wantsExcept();
  virtual bool hasPendingWork() = 0;
  virtual bool isClosed() = 0;
  // Put the socket back to blocking mode after each wait.
  virtual bool restoreBlockingAfterWait();
  virtual void onReadable() = 0;
  virtual void onWritable() = 0;
  virtual void onExcept();
  virtual void onPendingWork() = 0;
  virtual void onClosed() = 0;
};

// A periodic timer in milliseconds. A listener removes itself from its
// notifier before it goes away.
class TimerListener {
 public:
  TimerListener() = default;
  virtual ~TimerListener();
  // now: the tick of the timer turn.
  virtual void timerExpired(int32_t now) = 0;
  virtual bool firesInNestedWait();

  // The notifier it was last added to (never cleared by the notifier).
  IdleNotifier* getNotifier() const { return notifier; }

 private:
  friend class IdleNotifier;
  IdleNotifier* notifier = nullptr;
};

// One-shot timer on the process-wide notifier: after the delay it calls
// alarm and then deletes itself, so it must live on the heap. The
// destructor is protected so that neither a plain object nor a delete from
// outside compiles; subclasses keep theirs non-public too and cancel a
// pending alarm from a member of their own (delete this).
class AlarmHandler : public TimerListener {
 public:
  explicit AlarmHandler(int32_t ms);
  void timerExpired(int32_t now) override;
  bool firesInNestedWait() override;
  virtual void alarm() = 0;
  // Starts the delay again (nothing once it has fired).
  void restart();

  AlarmHandler(const AlarmHandler&) = delete;
  AlarmHandler& operator=(const AlarmHandler&) = delete;

 protected:
  ~AlarmHandler() override;

 private:
  bool fired = false;
};

// Work done once per idle turn.
class Idler {
 public:
  virtual void idle(IdleNotifier* notifier) = 0;
  virtual bool activeInNestedWait() = 0;

 protected:
  ~Idler() = default;
};

// A waitable handle.
class ObjectListener : public DeleteAble {
 public:
  ObjectListener() : handle(0xFFFFFFFFu) {}
  explicit ObjectListener(uint64_t value) : handle(value) {}
  ~ObjectListener() override;
  // Takes part in the next wait.
  virtual bool isWaitable() = 0;
  virtual uint64_t getHandle() = 0;
  virtual void onSignalled() = 0;

 protected:
  uint64_t handle;
};

// An object listener signalled by a call (signalCompletion) instead of by
// the wait; its handle is the key signalCompletion matches.
class CompletionListener : public ObjectListener {
 public:
  using ObjectListener::ObjectListener;
  virtual void setCompletionValue(uint64_t value) = 0;
  // A pending completion may be dispatched now.
  virtual bool isCompletionReady() = 0;
  // The key findCompletionHandle matches.
  virtual uint64_t lookupKey() = 0;
};

// Socket registrations: one flag per entry in each flag array; an empty
// entry holds null.
struct SocketListenerTable {
  uint8_t* readPending;
  uint8_t* writePending;
  uint8_t* exceptPending;
  uint8_t* announced;
  SocketListener** listeners;
  int32_t length;
  int32_t capacity;
  int32_t depth;  // loops walking the table right now
};

// Object and completion registrations.
struct ObjectListenerTable {
  uint8_t* pending;
  ObjectListener** listeners;
  int32_t length;
  int32_t capacity;
  int32_t depth;
};

// One timer registration. serial is unique per registration, so a turn can
// tell its popped entry from a later one that reuses the same block.
struct TimerEntry {
  TimerListener* listener;
  TimerEntry* next;
  int32_t interval;
  int32_t deadline;
  uint64_t serial;
};

// Timers in deadline order behind a sentinel; last is the sentinel when the
// list is empty.
struct TimerList {
  TimerEntry sentinel;
  TimerEntry* last;
};

using IdleDrainCallback = void (*)(ut_window_handle window);

class IdleNotifier : public DeleteAble {
 public:
  explicit IdleNotifier(bool global);
  ~IdleNotifier() override;
  IdleNotifier(const IdleNotifier&) = delete;
  IdleNotifier& operator=(const IdleNotifier&) = delete;

  // The process-wide notifier, made on the first call; null once destroyed.
  static IdleNotifier* getGlobalNotifier();

  // Registration; none takes ownership.
  void addIdler(Idler* idler);
  void removeIdler(Idler* idler);
  void addSocketListener(SocketListener* listener);
  void removeSocketListener(SocketListener* listener);
  void addTimer(TimerListener* listener, int32_t ms);
  bool removeTimer(TimerListener* listener);
  int32_t getTimerInterval(TimerListener* listener);
  bool rescheduleTimer(TimerListener* listener, int32_t ms);
  void addObjectListener(ObjectListener* listener);
  bool removeObjectListener(ObjectListener* listener);
  void addCompletionListener(CompletionListener* listener);
  bool removeCompletionListener(CompletionListener* listener);
  void addMessageWindow(ut_window_handle window);
  void removeMessageWindow(ut_window_handle window);
  void setDrainCallback(IdleDrainCallback callback);
  void setPollAlways(bool value);
  bool getPollAlways() const;
  int32_t getClientCount();

  // Turns. nested marks a turn run from inside a wait.
  void notifyIdle(bool nested);
  void notifyTimers(bool nested);
  // ms: longest wait (0 polls, negative waits without a time-out).
  void notifySocketActivity(int32_t ms, bool dispatch, bool nested);

  // Timer queries of the socket turn.
  int32_t msUntilNextTimer(bool nested);
  // Unlinks and returns the due candidate (null when none); the caller owns
  // the entry (a block from gen_calloc_hook).
  TimerEntry* popDueTimer(int32_t now, bool nested);

  // Dispatch of pending flags.
  bool dispatchPendingSocketEvents();
  bool dispatchPendingObjectEvents();
  bool hasPendingEvents();
  bool hasPendingSocketWork();

  // Completions.
  uint64_t findCompletionHandle(uint64_t key);
  void signalCompletion(uint64_t key, uint64_t value);
  void waitForCompletion(CompletionListener* listener);
  void waitForCompletionOnly(CompletionListener* listener);

  // Makes an application window the socket-notification window.
  void attachSocketWindow(ut_window_handle window);

  // Window-message functions (no-ops where there are no windows).
  static void drainSocketMessages(ut_window_handle window);
  static void pumpNotifyMessages(ut_window_handle window);
  static void pumpTimerMessages(ut_window_handle window);
  // The hidden window's procedure (Windows: LRESULT CALLBACK with HWND,
  // UINT, WPARAM, LPARAM); leaves everything to the default processing.
  static int64_t socketWindowProc(ut_window_handle window, uint32_t message, uint64_t wparam,
                                  int64_t lparam);

  // Read access for tests and diagnostics.
  ut_window_handle socketWindow() const { return _sockwin; }
  ut_window_handle createdSocketWindow() const { return _created_sockwin; }
  const SocketListenerTable& socketTable() const { return *sockets; }

 private:
  friend struct IdleNotifierOs;

  void insertTimer(TimerEntry* entry, int32_t now);
  TimerEntry* candidateTimer(bool nested, TimerEntry** before);
  bool timerListedWithSerial(uint64_t serial, TimerListener** listener);
  int32_t completionIndex(CompletionListener* listener);

  SplayPtrSet* idlers;
  SocketListenerTable* sockets;
  TimerList* timers;
  bool pollAlways;
  ObjectListenerTable* objects;
  ObjectListenerTable* completions;
  ut_window_handle _sockwin;
  ut_window_handle _created_sockwin;
  IdleDrainCallback drain;
  SplayPtrSet* messageWindows;
  uint64_t nextTimerSerial;
  bool isGlobal;
};

// Test hook: called with the time-out and the handle count of each turn's
// wait just before the wait starts, so tests can see what a turn waits for
// without timing it. Returns the previous observer; production code never
// sets one.
using UtIdleWaitObserver = void (*)(int32_t ms, int32_t handleCount);
UtIdleWaitObserver ut_idle_set_wait_observer(UtIdleWaitObserver observer);
