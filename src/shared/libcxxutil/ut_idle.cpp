// Event loop: client interfaces, registration tables, timers, idlers,
// completions and the wait-and-dispatch turn. The platform's windows, waits
// and socket checks sit behind ut_idle_os.h.
#include "shared/libcxxutil/ut_idle.h"

#include <cstring>

#include "shared/gen_switch.h"
#include "shared/genout.h"
#include "shared/indgen_alloc.h"
#include "shared/libcxxutil/ut_clock.h"
#include "shared/libcxxutil/ut_idle_os.h"
#include "shared/libcxxutil/ut_logspam.h"

// Switches of the event loop.
GSWITCH_DEFINE(FixSocketActivityStarvation, 1);
// Decides which wait results count as an object signal. With three handles, result 2 marks the
// third object when the switch is on; when it is off, 2 + 1 < 3 fails and the result goes to the
// drain callback instead.
GSWITCH_DEFINE(FixNotifySocketActivityObjectSignal, 1);

namespace {

// The process-wide notifier; constant-initialised because the statistics
// timer asks for it from a static initialiser.
constinit IdleNotifier* globalNotifier = nullptr;
// Set when the process-wide notifier is destroyed and not cleared again, so that a late caller
// gets null instead of a freed notifier or a second one.
constinit bool globalDestroyed = false;

// Told the timeout and the number of object handles just before each turn's wait; null when nobody
// observes.
constinit UtIdleWaitObserver waitObserver = nullptr;

// Tables start at this size and double when full, so the 17th entry takes a table from 16 to 32.
constexpr int32_t kInitialCapacity = 16;
constexpr int32_t kIdleSnapshotOnStack = 16;

// ---------------------------------------------------------------------------
// Registration tables

uint8_t* new_flags(int32_t capacity) {
  // The block is zeroed, so a new flag array starts with nothing pending.
  return static_cast<uint8_t*>(gen_calloc_hook(static_cast<uint64_t>(capacity), 1));
}

template <class T>
T** new_pointers(int32_t capacity) {
  return static_cast<T**>(gen_calloc_hook(static_cast<uint64_t>(capacity), sizeof(T*)));
}

// Copies count bytes of an old flag array into a new one of the new
// capacity, releasing the old one.
uint8_t* grow_flags(uint8_t* old, int32_t count, int32_t capacity) {
  uint8_t* fresh = new_flags(capacity);
  if (count > 0) std::memcpy(fresh, old, static_cast<size_t>(count));
  gen_free_hook(old);
  return fresh;
}

template <class T>
T** grow_pointers(T** old, int32_t count, int32_t capacity) {
  T** fresh = new_pointers<T>(capacity);
  if (count > 0) std::memcpy(fresh, old, static_cast<size_t>(count) * sizeof(T*));
  gen_free_hook(old);
  return fresh;
}

// The arrays are parallel: index i means the same listener in all of them, so they must grow and
// be compacted together. The zeroed block also gives length and depth their starting value of 0.
SocketListenerTable* new_socket_table() {
  auto* t = static_cast<SocketListenerTable*>(gen_calloc_hook(1, sizeof(SocketListenerTable)));
  t->capacity = kInitialCapacity;
  t->readPending = new_flags(t->capacity);
  t->writePending = new_flags(t->capacity);
  t->exceptPending = new_flags(t->capacity);
  t->announced = new_flags(t->capacity);
  t->listeners = new_pointers<SocketListener>(t->capacity);
  return t;
}

// Releases the arrays and the table but not the listeners, which the table merely points at.
void free_socket_table(SocketListenerTable* t) {
  if (t == nullptr) return;
  gen_free_hook(t->readPending);
  gen_free_hook(t->writePending);
  gen_free_hook(t->exceptPending);
  gen_free_hook(t->announced);
  gen_free_hook(t->listeners);
  gen_free_hook(t);
}

ObjectListenerTable* new_object_table() {
  auto* t = static_cast<ObjectListenerTable*>(gen_calloc_hook(1, sizeof(ObjectListenerTable)));
  t->capacity = kInitialCapacity;
  t->pending = new_flags(t->capacity);
  t->listeners = new_pointers<ObjectListener>(t->capacity);
  return t;
}

void free_object_table(ObjectListenerTable* t) {
  if (t == nullptr) return;
  gen_free_hook(t->pending);
  gen_free_hook(t->listeners);
  gen_free_hook(t);
}

// Growth replaces the arrays, and a handler may register listeners in the middle of a walk. Walks
// therefore go through the table for each access and must not keep a pointer to one of its arrays.
void append(SocketListenerTable* t, SocketListener* listener) {
  if (t->length == t->capacity) {
    int32_t capacity = t->capacity * 2;
    t->readPending = grow_flags(t->readPending, t->length, capacity);
    t->writePending = grow_flags(t->writePending, t->length, capacity);
    t->exceptPending = grow_flags(t->exceptPending, t->length, capacity);
    t->announced = grow_flags(t->announced, t->length, capacity);
    t->listeners = grow_pointers(t->listeners, t->length, capacity);
    t->capacity = capacity;
  }
  int32_t i = t->length++;
  t->listeners[i] = listener;
  // The flags are cleared by hand because compact() lowers the length without resetting the flags
  // of the slots it gives up; a reused slot could otherwise start out pending.
  t->readPending[i] = 0;
  t->writePending[i] = 0;
  t->exceptPending[i] = 0;
  t->announced[i] = 0;
}

void append(ObjectListenerTable* t, ObjectListener* listener) {
  if (t->length == t->capacity) {
    int32_t capacity = t->capacity * 2;
    t->pending = grow_flags(t->pending, t->length, capacity);
    t->listeners = grow_pointers(t->listeners, t->length, capacity);
    t->capacity = capacity;
  }
  int32_t i = t->length++;
  t->listeners[i] = listener;
  t->pending[i] = 0;
}

// Nulls the matching entries but leaves the length alone, so the indices held by a running walk
// stay valid. The holes are closed later by compact(). Returns whether the listener was found.
template <class Table, class Listener>
bool empty_entries(Table* t, Listener* listener) {
  bool any = false;
  for (int32_t i = 0; i < t->length; ++i) {
    if (t->listeners[i] == listener) {
      t->listeners[i] = nullptr;
      any = true;
    }
  }
  return any;
}

// Fills each hole with the last entry; order is not kept.
void compact(SocketListenerTable* t) {
  for (int32_t i = 0; i < t->length; ++i) {
    // A loop rather than a single test, because the last entry may be a hole too. With A, null, B,
    // null, index 1 first receives the null from index 3, then B from index 2, and the length ends
    // at 2.
    while (i < t->length && t->listeners[i] == nullptr) {
      int32_t last = --t->length;
      t->listeners[i] = t->listeners[last];
      t->readPending[i] = t->readPending[last];
      t->writePending[i] = t->writePending[last];
      t->exceptPending[i] = t->exceptPending[last];
      t->announced[i] = t->announced[last];
      t->listeners[last] = nullptr;
    }
  }
}

// Same method as for sockets. It moves entries to other indices, so it must not run while a walk
// or a completion wait holds an index.
void compact(ObjectListenerTable* t) {
  for (int32_t i = 0; i < t->length; ++i) {
    while (i < t->length && t->listeners[i] == nullptr) {
      int32_t last = --t->length;
      t->listeners[i] = t->listeners[last];
      t->pending[i] = t->pending[last];
      t->listeners[last] = nullptr;
    }
  }
}

// Raises a table's depth for the life of one walk; the walk that ends last
// compacts away the entries emptied meanwhile.
template <class Table>
class TableWalk {
 public:
  // A count rather than a flag, because a handler may start another turn and so a second walk over
  // the same table.
  explicit TableWalk(Table* table) : table_(table) { ++table_->depth; }
  ~TableWalk() {
    // An inner walk leaves the holes in place; closing them there would move entries under the
    // outer walk.
    if (--table_->depth == 0) compact(table_);
  }
  TableWalk(const TableWalk&) = delete;
  TableWalk& operator=(const TableWalk&) = delete;

 private:
  Table* table_;
};

// ---------------------------------------------------------------------------
// Log scopes of the turns: one limiter per function, made on first use and
// destroyed at exit.

LogSpamLimiter& idle_limiter() {
  static LogSpamLimiter limiter("void IdleNotifier::notifyIdle(bool)",
                                "Stats__void IdleNotifier::notifyIdle(bool)", 25, 100);
  return limiter;
}

LogSpamLimiter& timers_limiter() {
  static LogSpamLimiter limiter("void IdleNotifier::notifyTimers(bool)",
                                "Stats__void IdleNotifier::notifyTimers(bool)", 25, 100);
  return limiter;
}

LogSpamLimiter& socket_limiter() {
  static LogSpamLimiter limiter(
      "void IdleNotifier::notifySocketActivity(signed int, bool, bool)",
      "Stats__void IdleNotifier::notifySocketActivity(signed int, bool, bool)", 25, 100);
  return limiter;
}

// A small array that lives on the stack up to N elements and in a zeroed
// heap block beyond.
template <class T, int32_t N>
class ScratchArray {
 public:
  // The elements are zeroed bytes in both cases and no constructor runs for the heap ones, so T
  // has to be a plain type for which all zeros is a usable start.
  explicit ScratchArray(int32_t count) : data_(local_) {
    if (count > N) {
      data_ = static_cast<T*>(gen_calloc_hook(static_cast<uint64_t>(count), sizeof(T)));
    } else {
      std::memset(static_cast<void*>(local_), 0, sizeof(local_));
    }
  }
  ~ScratchArray() {
    // Comparing with local_ tells whether there is a heap block to free.
    if (data_ != local_) gen_free_hook(data_);
  }
  // Not copyable: data_ may point into the object's own local_ or at a block that it frees.
  ScratchArray(const ScratchArray&) = delete;
  ScratchArray& operator=(const ScratchArray&) = delete;
  T& operator[](int32_t i) { return data_[i]; }
  T* data() { return data_; }

 private:
  T local_[N];
  T* data_;
};

// What one socket listener wants from a turn. A listener that is not a
// socket cannot be waited on, so each of its wants is marked pending at
// once; a socket's wants are left for the wait and the readiness check.
struct SocketWants {
  bool socket;
  bool read;
  bool write;
  bool except;
  bool dispatchNeeded;  // a want marked pending, or work already waiting
};

// Asks one listener for its wants. The caller must have skipped empty entries, as the listener is
// used without a null test.
SocketWants scanSocketListener(SocketListenerTable* t, int32_t i) {
  SocketListener* listener = t->listeners[i];
  SocketWants w{};
  w.socket = listener->isSocket();
  auto want = [&](bool wanted, uint8_t* pending, bool* socketWant) {
    if (!wanted) return;
    if (w.socket) {
      *socketWant = true;
    } else {
      // Goes straight to the table, so the next dispatch calls the matching handler without any
      // readiness check.
      pending[i] = 1;
      w.dispatchNeeded = true;
    }
  };
  want(listener->wantsWrite(), t->writePending, &w.write);
  want(listener->wantsExcept(), t->exceptPending, &w.except);
  want(listener->wantsRead(), t->readPending, &w.read);
  // Work already waiting needs a dispatch even when the listener wants no reading or writing.
  if (listener->hasPendingWork()) w.dispatchNeeded = true;
  return w;
}

// A zero-time check over every socket that wants something, however many
// there are; marks what is ready and says whether anything was.
bool markReadySockets(SocketListenerTable* t) {
  bool dispatchNeeded = false;
  // Queries are packed without gaps while table entries may be empty or want nothing, so
  // queryEntry maps back. If entries 0 and 2 want something, queries 0 and 1 belong to them and
  // queryEntry holds 0, 2.
  ScratchArray<UtIdleReadyQuery, 16> queries(t->length);
  ScratchArray<int32_t, 16> queryEntry(t->length);
  int32_t queryCount = 0;
  for (int32_t i = 0; i < t->length; ++i) {
    SocketListener* listener = t->listeners[i];
    if (listener == nullptr) continue;
    const SocketWants w = scanSocketListener(t, i);
    if (w.dispatchNeeded) dispatchNeeded = true;
    if (w.read || w.write || w.except) {
      UtIdleReadyQuery q{};
      q.socket = listener->getSocket();
      q.wantRead = w.read;
      q.wantWrite = w.write;
      q.wantExcept = w.except;
      queryEntry[queryCount] = i;
      queries[queryCount++] = q;
    }
  }
  if (queryCount > 0 && ut_idle_os_poll_ready(queries.data(), queryCount) > 0) {
    for (int32_t k = 0; k < queryCount; ++k) {
      int32_t i = queryEntry[k];
      // An entry emptied since its query was built gets no flag.
      if (t->listeners[i] == nullptr) continue;
      const UtIdleReadyQuery& q = queries[k];
      if (q.readable) t->readPending[i] = 1;
      if (q.exceptional) t->exceptPending[i] = 1;
      if (q.writable) t->writePending[i] = 1;
      if (q.readable || q.exceptional || q.writable) dispatchNeeded = true;
    }
  }
  return dispatchNeeded;
}

}  // namespace

// Returns the observer it replaces, so that a caller can put it back afterwards; null switches
// observing off.
UtIdleWaitObserver ut_idle_set_wait_observer(UtIdleWaitObserver observer) {
  UtIdleWaitObserver previous = waitObserver;
  waitObserver = observer;
  return previous;
}

// ---------------------------------------------------------------------------
// Client interfaces

SocketListener::~SocketListener() = default;
bool SocketListener::wantsExcept() { return false; }
// Returning true makes a turn cancel its requests on the socket after the wait and set it blocking
// again.
bool SocketListener::restoreBlockingAfterWait() { return false; }
void SocketListener::onExcept() {}

TimerListener::~TimerListener() = default;
// Timers run in nested waits unless a listener overrides this, as AlarmHandler does.
bool TimerListener::firesInNestedWait() { return true; }

ObjectListener::~ObjectListener() = default;

namespace {

// The callers test the result again before using it, so a null notifier is not followed.
IdleNotifier* alarm_notifier() {
  IdleNotifier* notifier = IdleNotifier::getGlobalNotifier();
  if (notifier == nullptr) gen_error_exit(1, "Unable to get IdleNotifier in AlarmHandler.\n");
  return notifier;
}

}  // namespace

// Registers itself on construction; the alarm is a one-shot, since timerExpired() removes the
// entry before the handler runs.
AlarmHandler::AlarmHandler(int32_t ms) {
  IdleNotifier* notifier = alarm_notifier();
  if (notifier != nullptr) notifier->addTimer(this, ms);
}

AlarmHandler::~AlarmHandler() {
  // Once fired, the entry is already out of the list, so the delete in timerExpired() has nothing
  // to remove.
  if (fired) return;
  // Once the process-wide notifier is gone there is no entry left to remove,
  // so going away then is not a reason to end the program.
  IdleNotifier* notifier = IdleNotifier::getGlobalNotifier();
  if (notifier != nullptr) notifier->removeTimer(this);
}

// The order matters. Setting fired first turns restart() and the destructor into no-ops, and
// removing the entry before alarm() keeps a loop turn run from inside alarm() from firing the same
// object again.
void AlarmHandler::timerExpired(int32_t) {
  fired = true;
  IdleNotifier* notifier = alarm_notifier();
  if (notifier != nullptr) notifier->removeTimer(this);
  alarm();
  // The object must therefore come from new, and alarm() must not delete it. The caller may not
  // touch it after this; notifyTimers() goes on with serials alone.
  delete this;
}

bool AlarmHandler::firesInNestedWait() { return false; }

void AlarmHandler::restart() {
  if (fired) return;
  IdleNotifier* notifier = alarm_notifier();
  if (notifier == nullptr) return;
  // Read before the removal, because the interval is stored in the entry that removeTimer() frees.
  // The new deadline is a full interval from now.
  int32_t interval = notifier->getTimerInterval(this);
  notifier->removeTimer(this);
  notifier->addTimer(this, interval);
}

// ---------------------------------------------------------------------------
// Construction and the process-wide notifier

IdleNotifier::IdleNotifier(bool global)
    : idlers(nullptr),
      sockets(nullptr),
      timers(nullptr),
      pollAlways(false),
      objects(nullptr),
      completions(nullptr),
      _sockwin(UT_NO_WINDOW),
      _created_sockwin(UT_NO_WINDOW),
      drain(&IdleNotifier::drainSocketMessages),
      messageWindows(nullptr),
      nextTimerSerial(1),
      isGlobal(false) {
  // Checked before anything is allocated, so a trapped failure leaks nothing.
  // The file and line in this and the other assertions of this unit are fixed
  // output that reports and tools match; they are not this file's lines.
  gen_assert(!global || globalNotifier == nullptr, "!global || globalNotifier == 0", "ut_idle",
             832, 0);
  idlers = new SplayPtrSet();
  sockets = new_socket_table();
  timers = static_cast<TimerList*>(gen_calloc_hook(1, sizeof(TimerList)));
  // An empty list has last at the sentinel, so linking and unlinking need no special case for the
  // first entry.
  timers->last = &timers->sentinel;
  objects = new_object_table();
  completions = new_object_table();
  messageWindows = new SplayPtrSet();
  // Published last, once every table exists.
  if (global) {
    isGlobal = true;
    globalNotifier = this;
  }
}

IdleNotifier::~IdleNotifier() {
  if (isGlobal && globalNotifier == this) globalDestroyed = true;
  delete idlers;
  free_socket_table(sockets);
  // Frees the timer entries still listed; their listeners are not owned and stay alive.
  TimerEntry* e = timers->sentinel.next;
  while (e != nullptr) {
    TimerEntry* next = e->next;
    gen_free_hook(e);
    e = next;
  }
  gen_free_hook(timers);
  free_object_table(objects);
  free_object_table(completions);
  delete messageWindows;
  // A window handed in through attachSocketWindow() belongs to its owner; just the one made by a
  // turn is destroyed here.
  if (_created_sockwin != UT_NO_WINDOW) ut_idle_os_destroy_window(_created_sockwin);
}

IdleNotifier* IdleNotifier::getGlobalNotifier() {
  if (globalDestroyed) return nullptr;
  // The result of new is not stored here because the constructor sets globalNotifier itself.
  if (globalNotifier == nullptr) new IdleNotifier(true);
  return globalNotifier;
}

// ---------------------------------------------------------------------------
// Registration

void IdleNotifier::addIdler(Idler* idler) { idlers->insert(idler); }

void IdleNotifier::removeIdler(Idler* idler) {
  // find() brings the match to the root of the splay tree, where eraseRoot() takes it off. Without
  // the test, removing an unknown idler would take out some other one.
  if (idlers->find(idler) != nullptr) idlers->eraseRoot();
}

void IdleNotifier::addSocketListener(SocketListener* listener) {
  // Emptying an earlier entry first keeps a listener from being listed twice; its pending flags
  // are dropped with the old entry. During a walk the new entry sits at the end, where that walk
  // can still reach it.
  empty_entries(sockets, listener);
  append(sockets, listener);
  if (sockets->depth == 0) compact(sockets);
}

void IdleNotifier::removeSocketListener(SocketListener* listener) {
  empty_entries(sockets, listener);
  // While a walk is running the hole stays and is closed when the last walk ends.
  if (sockets->depth == 0) compact(sockets);
}

// Keeps the list sorted by time left from now rather than by raw deadline, since deadlines wrap
// around in 32 bits and a later one can be the smaller number.
void IdleNotifier::insertTimer(TimerEntry* entry, int32_t now) {
  int32_t key = ut_tick_diff(entry->deadline, now);
  TimerEntry* before = &timers->sentinel;
  // Equal times go behind the ones already there, so timers due together fire in the order they
  // were inserted. With 10, 20 and 30 ms left, a new 20 lands just before the 30.
  while (before->next != nullptr && ut_tick_diff(before->next->deadline, now) <= key) {
    before = before->next;
  }
  entry->next = before->next;
  before->next = entry;
  if (entry->next == nullptr) timers->last = entry;
}

// Adds an entry even when the listener already has one, so a listener may have several timers;
// removeTimer() takes them all out.
void IdleNotifier::addTimer(TimerListener* listener, int32_t ms) {
  int32_t now = ut_tick_count_ms();
  auto* entry = static_cast<TimerEntry*>(gen_calloc_hook(1, sizeof(TimerEntry)));
  entry->listener = listener;
  entry->interval = ms;
  // Added as unsigned so that passing the top of the range wraps instead of being signed overflow:
  // 2147483600 + 100 gives -2147483596.
  entry->deadline = static_cast<int32_t>(static_cast<uint32_t>(now) + static_cast<uint32_t>(ms));
  // Identifies this registration; adding the same listener again gets another serial.
  entry->serial = nextTimerSerial++;
  insertTimer(entry, now);
  listener->notifier = this;
}

bool IdleNotifier::removeTimer(TimerListener* listener) {
  bool any = false;
  TimerEntry* before = &timers->sentinel;
  while (before->next != nullptr) {
    TimerEntry* e = before->next;
    if (e->listener == listener) {
      // The predecessor stays put after a removal, so neighbouring entries of the same listener
      // are caught too.
      before->next = e->next;
      gen_free_hook(e);
      any = true;
    } else {
      before = e;
    }
  }
  // The walk ends with before at the final remaining entry, or at the sentinel when none is left,
  // which is exactly what last must hold.
  timers->last = before;
  return any;
}

// With several entries for the listener, the one due first answers; -1 means it has none.
int32_t IdleNotifier::getTimerInterval(TimerListener* listener) {
  for (TimerEntry* e = timers->sentinel.next; e != nullptr; e = e->next) {
    if (e->listener == listener) return e->interval;
  }
  return -1;
}

bool IdleNotifier::rescheduleTimer(TimerListener* listener, int32_t ms) {
  // Does nothing for a listener without a timer. If it had several, they are replaced by a single
  // one.
  if (!removeTimer(listener)) return false;
  addTimer(listener, ms);
  return true;
}

// Unlike sockets, a listener added twice gets two entries.
void IdleNotifier::addObjectListener(ObjectListener* listener) { append(objects, listener); }

bool IdleNotifier::removeObjectListener(ObjectListener* listener) {
  // Leaves a hole, which is closed at the end of the next walk over the objects.
  return empty_entries(objects, listener);
}

void IdleNotifier::addCompletionListener(CompletionListener* listener) {
  append(completions, listener);
}

bool IdleNotifier::removeCompletionListener(CompletionListener* listener) {
  // A wait for this listener notices the null in its entry and returns.
  return empty_entries(completions, static_cast<ObjectListener*>(listener));
}

void IdleNotifier::addMessageWindow(ut_window_handle window) {
  messageWindows->insert(reinterpret_cast<void*>(static_cast<uintptr_t>(window)));
}

void IdleNotifier::removeMessageWindow(ut_window_handle window) {
  if (messageWindows->find(reinterpret_cast<void*>(static_cast<uintptr_t>(window))) != nullptr) {
    messageWindows->eraseRoot();
  }
}

// Null is accepted: a turn then leaves the messages undrained.
void IdleNotifier::setDrainCallback(IdleDrainCallback callback) { drain = callback; }
void IdleNotifier::setPollAlways(bool value) { pollAlways = value; }
bool IdleNotifier::getPollAlways() const { return pollAlways; }

// Objects and completions are not counted. A socket entry emptied during a walk counts until the
// table is compacted.
int32_t IdleNotifier::getClientCount() {
  int32_t count = idlers->count + sockets->length;
  for (TimerEntry* e = timers->sentinel.next; e != nullptr; e = e->next) ++count;
  return count;
}

// ---------------------------------------------------------------------------
// Timers

TimerEntry* IdleNotifier::candidateTimer(bool nested, TimerEntry** before) {
  // Finds the earliest entry that may fire; a nested turn passes over listeners that refuse it.
  // The predecessor is handed back because a singly linked entry cannot be unlinked without it,
  // and it is not set when null is returned.
  TimerEntry* prev = &timers->sentinel;
  for (TimerEntry* e = prev->next; e != nullptr; prev = e, e = e->next) {
    if (!nested || e->listener->firesInNestedWait()) {
      if (before != nullptr) *before = prev;
      return e;
    }
  }
  return nullptr;
}

// Gives -1 without a candidate and 0 when one is overdue: a deadline of 1000 seen at tick 1030
// yields 0, not -30.
int32_t IdleNotifier::msUntilNextTimer(bool nested) {
  TimerEntry* e = candidateTimer(nested, nullptr);
  if (e == nullptr) return -1;
  int32_t left = ut_tick_diff(e->deadline, ut_tick_count_ms());
  return left < 0 ? 0 : left;
}

TimerEntry* IdleNotifier::popDueTimer(int32_t now, bool nested) {
  TimerEntry* before = nullptr;
  TimerEntry* e = candidateTimer(nested, &before);
  // The list is sorted, so if the first candidate is not due, no later one is. An entry is due
  // from the very millisecond of its deadline.
  if (e == nullptr || ut_tick_diff(now, e->deadline) < 0) return nullptr;
  before->next = e->next;
  if (timers->last == e) timers->last = before;
  // The caller chains popped entries through next and walks them until null, so the old link must
  // not survive.
  e->next = nullptr;
  return e;
}

bool IdleNotifier::timerListedWithSerial(uint64_t serial, TimerListener** listener) {
  for (TimerEntry* e = timers->sentinel.next; e != nullptr; e = e->next) {
    if (e->serial == serial) {
      *listener = e->listener;
      return true;
    }
  }
  return false;
}

void IdleNotifier::notifyTimers(bool nested) {
  LogScope scope("void IdleNotifier::notifyTimers(bool)", timers_limiter().allow());
  if (timers->sentinel.next == nullptr) return;
  int32_t now = ut_tick_count_ms();

  TimerEntry* first = nullptr;
  TimerEntry* tail = nullptr;
  int32_t count = 0;
  // All due entries are taken out before any is put back. Re-arming inside this loop would make a
  // timer with interval 0 due again at the same now, and the loop would not end.
  while (TimerEntry* e = popDueTimer(now, nested)) {
    if (tail == nullptr) {
      first = e;
    } else {
      tail->next = e;
    }
    tail = e;
    ++count;
  }
  if (count == 0) return;

  // Re-armed from now, not from the old deadline. A callback may remove any
  // of these entries and a new registration may get the same block, so an
  // entry is recognised later by its serial, never by its address.
  ScratchArray<uint64_t, 16> serials(count);
  int32_t n = 0;
  for (TimerEntry* e = first; e != nullptr;) {
    TimerEntry* next = e->next;
    // An interval of 100 with deadline 1000, handled at 1030, is next due at 1130 rather than
    // 1100, so missed periods are not caught up.
    e->deadline =
        static_cast<int32_t>(static_cast<uint32_t>(now) + static_cast<uint32_t>(e->interval));
    // Saved in the order popped, so callbacks run earliest deadline first.
    serials[n++] = e->serial;
    insertTimer(e, now);
    e = next;
  }
  for (int32_t i = 0; i < n; ++i) {
    TimerListener* listener = nullptr;
    // A timer removed by an earlier callback is no longer listed and is skipped. One removed and
    // added again has a new serial, so it waits for a later call.
    if (timerListedWithSerial(serials[i], &listener)) listener->timerExpired(now);
  }
}

// ---------------------------------------------------------------------------
// Idlers

void IdleNotifier::notifyIdle(bool nested) {
  LogScope scope("void IdleNotifier::notifyIdle(bool)", idle_limiter().allow());
  if (idlers->empty()) return;
  int32_t len = idlers->count;
  // The callbacks may add or remove idlers, so they run from a copy and not from the live set. Up
  // to 15 pointers fit on the stack.
  ScratchArray<Idler*, kIdleSnapshotOnStack - 1> snapshot(len);
  int32_t i = 0;
  for (auto* node = idlers->first(); node != idlers->end(); node = node->next) {
    gen_assert(i < len, "i < len", "ut_idle", 1087, 0);  // fixed text, see the constructor
    snapshot[i++] = static_cast<Idler*>(node->entry());
  }
  for (int32_t k = 0; k < i; ++k) {
    Idler* idler = snapshot[k];
    // An idler removed by an earlier callback may be deleted already; this lookup compares its
    // address without following it. Idlers added meanwhile wait for the next call.
    if (idlers->find(idler) == nullptr) continue;
    if (!nested || idler->activeInNestedWait()) idler->idle(this);
  }
}

// ---------------------------------------------------------------------------
// Completions

uint64_t IdleNotifier::findCompletionHandle(uint64_t key) {
  // Zero doubles as the not-found result, so it is not accepted as a key.
  if (key == 0) return 0;
  for (int32_t i = 0; i < completions->length; ++i) {
    auto* listener = static_cast<CompletionListener*>(completions->listeners[i]);
    if (listener != nullptr && listener->lookupKey() == key) return listener->getHandle();
  }
  return 0;
}

// The key is matched against getHandle(), not lookupKey(). This marks the entry and passes the
// value on; onSignalled() runs later, from a wait or from dispatchPendingObjectEvents().
void IdleNotifier::signalCompletion(uint64_t key, uint64_t value) {
  for (int32_t i = 0; i < completions->length; ++i) {
    auto* listener = static_cast<CompletionListener*>(completions->listeners[i]);
    if (listener != nullptr && listener->getHandle() == key) {
      completions->pending[i] = 1;
      listener->setCompletionValue(value);
    }
  }
}

// The index stays good just as long as the table's depth is raised, which is why the waits open
// their walk before asking for it.
int32_t IdleNotifier::completionIndex(CompletionListener* listener) {
  for (int32_t i = 0; i < completions->length; ++i) {
    if (completions->listeners[i] == listener) return i;
  }
  return -1;
}

namespace {

struct CompletionWait {
  // The table and not its arrays, since the arrays are replaced when a listener is added during
  // the wait.
  ObjectListenerTable* table;
  int32_t mine;
  bool anyPending;  // any pending entry ends the wait, not only mine
};

bool completion_ready(void* context) {
  auto* w = static_cast<CompletionWait*>(context);
  ObjectListenerTable* t = w->table;
  // Removal of the awaited listener also ends the wait, as its completion could not be seen any
  // more.
  if (t->listeners[w->mine] == nullptr || t->pending[w->mine] != 0) return true;
  if (!w->anyPending) return false;
  for (int32_t i = 0; i < t->length; ++i) {
    if (t->listeners[i] != nullptr && t->pending[i] != 0) return true;
  }
  return false;
}

}  // namespace

void IdleNotifier::waitForCompletion(CompletionListener* listener) {
  if (listener == nullptr) return;
  // Held through the whole wait, so that mine keeps naming the same entry while handlers add and
  // remove listeners.
  TableWalk<ObjectListenerTable> walk(completions);
  int32_t mine = completionIndex(listener);
  if (mine < 0) return;
  CompletionWait wait{completions, mine, true};
  // The table is looked at before each wait: a completion that arrived
  // before the call (during an earlier alertable wait) must not leave the
  // caller waiting for one that never comes.
  for (;;) {
    bool done = false;
    for (int32_t i = 0; i < completions->length; ++i) {
      ObjectListener* other = completions->listeners[i];
      if (other == nullptr || completions->pending[i] == 0) continue;
      // Cleared before the handler, so that a signal arriving while it runs is kept for the next
      // pass.
      completions->pending[i] = 0;
      if (i == mine) {
        // Does not leave the loop: other completions pending behind this one are still served. The
        // awaited listener gets no onSignalled() here; returning to the caller takes its place.
        done = true;
      } else {
        other->onSignalled();
      }
    }
    // A listener that was removed meanwhile cannot complete any more.
    if (done || completions->listeners[mine] != listener) return;
    ut_idle_os_wait_alertable(&completion_ready, &wait);
  }
}

void IdleNotifier::waitForCompletionOnly(CompletionListener* listener) {
  if (listener == nullptr) return;
  TableWalk<ObjectListenerTable> walk(completions);
  int32_t mine = completionIndex(listener);
  if (mine < 0) return;
  CompletionWait wait{completions, mine, false};
  // Leaves other completions pending for a later dispatch, and unlike waitForCompletion() it calls
  // the awaited listener's own onSignalled().
  while (completions->pending[mine] == 0) {
    if (completions->listeners[mine] != listener) return;
    ut_idle_os_wait_alertable(&completion_ready, &wait);
  }
  completions->pending[mine] = 0;
  listener->onSignalled();
}

// ---------------------------------------------------------------------------
// Windows

void IdleNotifier::attachSocketWindow(ut_window_handle window) {
  _sockwin = window;
  for (int32_t i = 0; i < sockets->length; ++i) {
    SocketListener* listener = sockets->listeners[i];
    // An entry is handled once; attaching again skips those already announced. Listeners added
    // later start unannounced and are picked up by the next call.
    if (listener == nullptr || !listener->isSocket() || sockets->announced[i] != 0) continue;
    bool read = listener->wantsRead();
    bool write = listener->wantsWrite();
    int32_t mask = 0;
    // A listening socket reports a new connection as an accept and not as data, so reading asks
    // for both.
    if (read) mask |= UT_FD_READ | UT_FD_ACCEPT;
    if (write) mask |= UT_FD_WRITE;
    if (mask != 0) {
      ut_idle_os_async_select(listener->getSocket(), window, UT_MSG_ATTACHED_NOTIFY, mask);
    }
    sockets->announced[i] = 1;
  }
}

void IdleNotifier::drainSocketMessages(ut_window_handle window) {
  ut_idle_os_drain_messages(window, UT_MSG_SOCKET_NOTIFY);
}

void IdleNotifier::pumpNotifyMessages(ut_window_handle window) {
  ut_idle_os_pump_messages(window, UT_MSG_PUMPED_NOTIFY);
}

void IdleNotifier::pumpTimerMessages(ut_window_handle window) {
  ut_idle_os_pump_timer_messages(window);
}

int64_t IdleNotifier::socketWindowProc(ut_window_handle window, uint32_t message, uint64_t wparam,
                                       int64_t lparam) {
  return ut_idle_os_default_window_proc(window, message, wparam, lparam);
}

// ---------------------------------------------------------------------------
// Dispatch of pending flags

bool IdleNotifier::dispatchPendingSocketEvents() {
  bool ran = false;
  {
    TableWalk<SocketListenerTable> walk(sockets);
    SocketListenerTable* t = sockets;
    // The length is read afresh on every round, so a listener added by a handler is reached in
    // this same walk.
    for (int32_t i = 0; i < t->length; ++i) {
      SocketListener* listener = t->listeners[i];
      if (listener == nullptr) continue;
      // Each handler may remove its listener; the entry is then empty and
      // gets no further handler in this walk.
      if (t->readPending[i] != 0) {
        // Cleared before the handler, so that a nested turn does not deliver this event twice and
        // a flag it sets anew is kept.
        t->readPending[i] = 0;
        listener->onReadable();
        ran = true;
        if (t->listeners[i] == nullptr) continue;
      }
      if (t->exceptPending[i] != 0) {
        t->exceptPending[i] = 0;
        listener->onExcept();
        ran = true;
        if (t->listeners[i] == nullptr) continue;
      }
      if (t->writePending[i] != 0) {
        t->writePending[i] = 0;
        listener->onWritable();
        ran = true;
        if (t->listeners[i] == nullptr) continue;
      }
      // Asked after the handlers above, so it also sees work they have just left behind.
      if (listener->hasPendingWork()) {
        listener->onPendingWork();
        ran = true;
        if (t->listeners[i] == nullptr) continue;
      }
      // Comes last, so data and pending work are delivered before the listener hears of the close.
      if (listener->isClosed()) {
        listener->onClosed();
        ran = true;
      }
    }
  }
  // With the switch on, object events are left to the caller. The walk above has ended by now, so
  // its holes may already be closed.
  if (GSwitch_Get(&FixSocketActivityStarvation)) return ran;
  // Called on a line of its own; written behind the || it would be skipped whenever a socket
  // handler had run.
  bool objectsRan = dispatchPendingObjectEvents();
  return ran || objectsRan;
}

bool IdleNotifier::dispatchPendingObjectEvents() {
  bool ran = false;
  {
    TableWalk<ObjectListenerTable> walk(objects);
    for (int32_t i = 0; i < objects->length; ++i) {
      ObjectListener* listener = objects->listeners[i];
      if (listener == nullptr || objects->pending[i] == 0) continue;
      objects->pending[i] = 0;
      listener->onSignalled();
      ran = true;
    }
  }
  {
    TableWalk<ObjectListenerTable> walk(completions);
    for (int32_t i = 0; i < completions->length; ++i) {
      auto* listener = static_cast<CompletionListener*>(completions->listeners[i]);
      if (listener == nullptr || completions->pending[i] == 0) continue;
      // The flag stays set, so the completion is tried again at the next dispatch.
      if (!listener->isCompletionReady()) continue;
      completions->pending[i] = 0;
      listener->onSignalled();
      ran = true;
    }
  }
  return ran;
}

bool IdleNotifier::hasPendingEvents() {
  // Looks without running any handler, for turns that must not dispatch. Objects and completions
  // are not considered.
  for (int32_t i = 0; i < sockets->length; ++i) {
    SocketListener* listener = sockets->listeners[i];
    if (listener == nullptr) continue;
    if (sockets->readPending[i] != 0 || sockets->exceptPending[i] != 0 ||
        sockets->writePending[i] != 0) {
      return true;
    }
    if (listener->hasPendingWork() || listener->isClosed()) return true;
  }
  return false;
}

// Narrower than hasPendingEvents(): readiness flags and closed listeners do not count.
bool IdleNotifier::hasPendingSocketWork() {
  for (int32_t i = 0; i < sockets->length; ++i) {
    SocketListener* listener = sockets->listeners[i];
    if (listener != nullptr && listener->hasPendingWork()) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// One turn of the loop

void IdleNotifier::notifySocketActivity(int32_t ms, bool dispatch, bool nested) {
  // A turn first delivers what is already pending and ends there if a socket handler ran.
  // Otherwise it shortens the wait to the next timer, requests socket events, waits once, turns
  // the result into pending flags and dispatches them if allowed.
  LogScope scope("void IdleNotifier::notifySocketActivity(signed int, bool, bool)",
                 socket_limiter().allow());

  if (dispatch) {
    if (dispatchPendingSocketEvents()) return;
    if (GSwitch_Get(&FixSocketActivityStarvation) && dispatchPendingObjectEvents()) ms = 0;
  } else if (hasPendingEvents()) {
    // The events stay flagged for a later dispatching turn; this one merely must not sleep on
    // them.
    ms = 0;
  }
  if (ms > 0) {
    int32_t t = msUntilNextTimer(nested);
    // With ms at 500 and a timer due in 120, the wait is 120; without a timer the answer is -1 and
    // 500 stands.
    if (t >= 0 && t < ms) ms = t;
  }
  // Without dispatch and with no time to wait there is nothing to gain from a turn, unless polling
  // was asked for.
  if (!dispatch && ms <= 0 && !pollAlways) return;

  // Kept to the end of the turn, so entry numbers hold across the listener calls, the pumped
  // messages and the final dispatch.
  TableWalk<SocketListenerTable> walk(sockets);
  SocketListenerTable* t = sockets;

  // Done once: the window stays for later turns, and an attached window is used in its place.
  if (ut_idle_os_uses_windows() && _sockwin == UT_NO_WINDOW) {
    _sockwin = ut_idle_os_create_window();
    // Fixed texts and line numbers, as in the constructor.
    gen_assert(_sockwin != 0, "_sockwin != NULL", "ut_idle", 1449, 0);
    gen_assert(_created_sockwin == UT_NO_WINDOW, "_created_sockwin == (HWND)0xffffffff",
               "ut_idle", 1450, 0);
    _created_sockwin = _sockwin;
  }

  // Asynchronous requests (and, where the platform waits on sockets
  // directly, the sockets of the wait).
  bool dispatchNeeded = false;
  ScratchArray<UtIdleWaitSocket, 16> waitSockets(t->length);
  int32_t waitCount = 0;
  ScratchArray<ut_socket_handle, 16> restore(t->length);
  int32_t restoreCount = 0;
  for (int32_t i = 0; i < t->length; ++i) {
    SocketListener* listener = t->listeners[i];
    if (listener == nullptr) continue;
    const SocketWants w = scanSocketListener(t, i);
    if (w.dispatchNeeded) {
      // Something is ready to deliver already, so the wait becomes a mere check.
      ms = 0;
      dispatchNeeded = true;
    }
    int32_t mask = (w.write ? UT_FD_WRITE : 0) | (w.except ? UT_FD_OOB : 0) |
                   (w.read ? UT_FD_READ | UT_FD_ACCEPT : 0);
    if (mask != 0) {
      // A close is of interest as soon as anything is: a reader asks for read, accept and close.
      mask |= UT_FD_CLOSE;
      ut_socket_handle fd = listener->getSocket();
      if (listener->restoreBlockingAfterWait()) restore[restoreCount++] = fd;
      ut_idle_os_async_select(fd, _sockwin, UT_MSG_SOCKET_NOTIFY, mask);
      waitSockets[waitCount++] = UtIdleWaitSocket{fd, mask};
    }
  }

  // Waitable objects.
  int32_t* indices = nullptr;
  uint64_t* handles = nullptr;
  int32_t j = 0;
  if (objects->length > 0) {
    // Sized for the case that all objects are waitable. handles has no gaps, and indices leads
    // back: if just entries 1 and 3 are waitable, indices holds 1, 3 and wait result 1 means entry
    // 3.
    indices = static_cast<int32_t*>(
        gen_calloc_hook(static_cast<uint64_t>(objects->length), sizeof(int32_t)));
    handles = static_cast<uint64_t*>(
        gen_calloc_hook(static_cast<uint64_t>(objects->length), sizeof(uint64_t)));
    for (int32_t i = 0; i < objects->length; ++i) {
      ObjectListener* listener = objects->listeners[i];
      if (listener == nullptr || !listener->isWaitable()) continue;
      indices[j] = i;
      handles[j] = listener->getHandle();
      ++j;
    }
    if (j == 0) {
      gen_free_ptr(&indices);
      gen_free_ptr(&handles);
    }
  }

  if (waitObserver != nullptr) waitObserver(ms, j);
  uint32_t r = ut_idle_os_wait(handles, j, ms, waitSockets.data(), waitCount);

  // Latest request first, as the list was built head first.
  while (restoreCount > 0) {
    ut_socket_handle fd = restore[--restoreCount];
    // An empty mask cancels the requests. That has to come first, because Windows refuses to make
    // a socket blocking while message requests are active on it.
    ut_idle_os_async_select(fd, _sockwin, UT_MSG_SOCKET_NOTIFY, 0);
    ut_idle_os_set_blocking(fd);
  }

  // Results below count name a signalled handle and count itself stands for window messages;
  // without handles that is 0. Failure and timeout have values of their own and are sorted out
  // first.
  uint32_t count = static_cast<uint32_t>(j);
  if (r == UT_WAIT_FAILED) {
    ut_idle_os_report_wait_failure();
  } else if (r == UT_WAIT_TIMEOUT) {
    // nothing arrived
  } else if (r == count) {
    if (drain != nullptr) drain(_sockwin);
  } else if (j > 0 && (GSwitch_Get(&FixNotifySocketActivityObjectSignal) ? r < count
                                                                          : r + 1 < count)) {
    // Only marked here; the listener is called by a dispatch, in this turn or a later one.
    objects->pending[indices[r]] = 1;
    dispatchNeeded = true;
  } else if (r != UT_WAIT_IO_COMPLETION) {
    if (drain != nullptr) drain(_sockwin);
  }

  // Runs whatever the wait returned, timeouts and failures included.
  pumpNotifyMessages(_sockwin);
  for (auto* node = messageWindows->first(); node != messageWindows->end(); node = node->next) {
    pumpTimerMessages(static_cast<ut_window_handle>(reinterpret_cast<uintptr_t>(node->entry())));
  }
  gen_free_ptr(&indices);
  gen_free_ptr(&handles);

  // Which sockets are ready now.
  if (markReadySockets(t)) dispatchNeeded = true;

  // Without dispatch the flags stay in the tables, where hasPendingEvents() and the next
  // dispatching turn find those of the sockets.
  if (dispatch && dispatchNeeded) dispatchPendingSocketEvents();
}
