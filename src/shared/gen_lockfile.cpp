// Lock files: names, the lock record, stale-lock breaking, waiting, release at exit.
#include "shared/gen_lockfile.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "shared/gen_format.h"
#include "shared/gen_largefile.h"
#include "shared/gen_lockfile_os.h"
#include "shared/gen_path.h"
#include "shared/gen_viewpath.h"
#include "shared/genout.h"
#include "shared/indgen_alloc.h"
#include "shared/indgen_string.h"
#include "shared/indgensys.h"
#include "shared/libcxxutil/ut_tvklog.h"

namespace {

constexpr const char* kCategory = "gen_lockfile";
// An identity longer than this in someone's lock file is damage: the record
// is only compared, so nothing larger is ever read.
constexpr int32_t kMaxIdentityLength = 1024;

// Each held lock remembers the process that took it: a forked child
// inherits the list and the exit handler, but not the locks.
struct HeldLock {
  gen_lock_handle* handle;
  int32_t owner;
  HeldLock* next;
};
HeldLock* g_held = nullptr;
bool g_exit_handler_registered = false;

void exit_handler() { gen_unlock_all_file_locks(); }

void no_free(void*) {}

gen_lock_handle* make_handle(intptr_t os_handle, const char* name) {
  const size_t length = std::strlen(name);
  auto* handle = static_cast<gen_lock_handle*>(
      gen_calloc_hook(offsetof(gen_lock_handle, name) + length + 1, 1));
  handle->os_handle = os_handle;
  std::memcpy(handle->name, name, length + 1);
  return handle;
}

void remember(gen_lock_handle* handle) {
  auto* node = static_cast<HeldLock*>(gen_calloc_hook(1, sizeof(HeldLock)));
  node->handle = handle;
  node->owner = gen_getpid();
  node->next = g_held;
  g_held = node;
  if (!g_exit_handler_registered) {
    g_exit_handler_registered = true;
    std::atexit(exit_handler);
  }
}

// Takes the handle off the list; true when this process took it (or it is
// not listed).
bool forget(gen_lock_handle* handle) {
  for (HeldLock** link = &g_held; *link != nullptr; link = &(*link)->next) {
    if ((*link)->handle == handle) {
      HeldLock* node = *link;
      const bool own = node->owner == gen_getpid();
      *link = node->next;
      gen_free_hook(node);
      return own;
    }
  }
  return true;
}

// Closes the lock file's handle and releases the block. Only the taker
// removes the file; another process's copy is just closed.
bool release(gen_lock_handle* handle, bool own) {
  bool closed = true;
  if (handle->os_handle != -1) {
    closed = own ? gen_os_lock_release(handle->os_handle, handle->name) : gen_os_lock_close(handle->os_handle);
  }
  gen_free_hook(handle);
  KestoLog_message(kCategory, closed ? "unlocked" : "failed to unlock");
  return closed;
}

// Reads the holder's pid and the identity length; false when either read is short.
// *pid is left alone when its own read is short.
bool read_header(int fd, int32_t* pid, int32_t* length) {
  int32_t stored_pid = -1;
  if (gen_os_lock_read(fd, &stored_pid, 4) != 4) return false;
  *pid = stored_pid;
  return gen_os_lock_read(fd, length, 4) == 4;
}

// What an unheld lock file says of its holder.
struct LockRecord {
  bool opened = false;        // it exists and nobody holds it
  bool whole = false;         // pid, a sound identity length and the identity were read
  bool same_machine = false;  // the identity is this machine's
  int32_t pid = -1;           // -1 when not even the pid could be read
};

LockRecord read_record(const char* name, const char* identity) {
  LockRecord record;
  const int fd = gen_os_lock_open_unheld(name);
  if (fd < 0) return record;
  record.opened = true;
  int32_t length = 0;
  // A damaged record (short, or an identity length out of bounds) can only
  // be broken by its age.
  if (read_header(fd, &record.pid, &length) && length > 0 && length <= kMaxIdentityLength) {
    char* stored = static_cast<char*>(gen_calloc_hook(static_cast<uint64_t>(length) + 1, 1));
    gen_os_lock_read(fd, stored, length);
    record.whole = true;
    record.same_machine = gen_strequal(stored, identity) != 0;
    gen_free_hook(stored);
  }
  // Closed before anything is deleted: Windows cannot delete an open file.
  gen_os_lock_close_read(fd);
  return record;
}

// True when max_age is set and the file was last changed more than max_age
// seconds ago; *age (when given) receives its age.
bool too_old(const char* name, int32_t max_age, int64_t* age) {
  if (max_age == -1) return false;
  gen_stat_record status;
  if (gen_stat(name, &status) != 0) return false;
  const int64_t seconds = gen_time(nullptr) - status.modification_time;
  if (age != nullptr) *age = seconds;
  return seconds > max_age;
}

// Deletes a stale lock file: a file that is already gone counts as deleted.
bool delete_stale(const char* name) { return V_unlink(name) == 0 || errno == ENOENT; }

}  // namespace

char* gen_lock_file_name(const char* path) {
  if (path == nullptr || path[0] == '\0') return nullptr;
  char* name = gen_replace_extension(path, ".lock");
  const size_t last = std::strlen(path) - 1;
  if (path[last] == '/' || path[last] == ':' || path[last] == '\\') name[last] = '_';
  return name;
}

const char* gen_lock_machine_identity() {
  static uint64_t serial = 0;
  static char identity[32] = {};
  if (serial == 0 || identity[0] == '\0') {
    // Read once per process, and kept once it is not 0.
    if (serial == 0) serial = gen_os_volume_serial();
    gen_snprintf(identity, sizeof identity, "Disk%I64x", serial);
  }
  return identity;
}

bool create_lock_file(intptr_t os_handle, const char* identity, int32_t pid) {
  if (identity == nullptr) identity = "";
  const int32_t length = static_cast<int32_t>(std::strlen(identity)) + 1;
  return gen_os_lock_write(os_handle, &pid, 4) && gen_os_lock_write(os_handle, &length, 4) &&
         gen_os_lock_write(os_handle, identity, length);
}

bool remove_stale_lock(const char* lock_name, int32_t max_age, const char* identity,
                       gen_lock_handle** guard_out) {
  if (guard_out != nullptr) *guard_out = nullptr;
  const LockRecord first = read_record(lock_name, identity);
  if (!first.opened) return true;
  const bool dead_holder = first.whole && first.same_machine && !gen_process_alive(first.pid);
  if (!dead_holder && !too_old(lock_name, max_age, nullptr)) return true;
  // Both rules break under the guard, and look again once they hold it:
  // whoever saw the same stale file before may have broken it and taken the
  // lock in between, and that new file must not be removed by name.
  gen_lock_handle* guard = nullptr;
  char* guard_name = gen_asprintf("%s%s", lock_name, "._rlock");
  const bool guarded = gen_lockfile_simple(guard_name, &guard, 0, -1);
  gen_free_hook(guard_name);
  if (guard_out != nullptr) {
    *guard_out = guard;
  } else if (guard != nullptr) {
    gen_unlockfile(guard);
  }
  if (!guarded) return true;
  const LockRecord again = read_record(lock_name, identity);
  if (!again.opened) return true;
  // Still the same dead holder.
  if (dead_holder && again.whole && again.pid == first.pid) return delete_stale(lock_name);
  int64_t age = 0;
  if (!too_old(lock_name, max_age, &age)) return true;
  if (again.pid == -1) {
    gen_warning("Breaking lock on %s. It is more than %d seconds old.\n", lock_name, max_age);
  } else {
    gen_warning("Breaking lock from pid %d%s, on %s. It is %I64d seconds old.\n", again.pid, "", lock_name, age);
  }
  return delete_stale(lock_name);
}

bool gen_lockfile(const char* path, gen_lock_handle** handle_out, int32_t wait, int32_t max_age,
                  bool* hard_error) {
  bool hard = false;
  if (handle_out != nullptr) *handle_out = nullptr;
  const char* identity = gen_lock_machine_identity();
  char* name = gen_lock_file_name(path);
  KestoLog_message(kCategory, path);
  if (hard_error != nullptr) *hard_error = false;
  if (name == nullptr) return false;
  // Always taken, whatever wait says.
  const int64_t start = gen_time(nullptr);
  intptr_t os_handle = -1;
  bool locked = false;
  bool failed = false;
  for (;;) {
    gen_lock_handle* guard = nullptr;
    bool lost = false;
    if (!remove_stale_lock(name, max_age, identity, &guard)) {
      hard = true;
      const int32_t error = gen_os_lock_last_error();
      gen_warning("Unable to remove stale lock file: %s (errno=%d)", name, error);
      KestoLog_printf(kCategory, "remove_stale_lock failed (errno=%d)", error);
      if (guard != nullptr) gen_unlockfile(guard);
      failed = true;
      break;
    }
    if (V_access(name, 0) != 0) {
      switch (gen_os_lock_create(name, &os_handle)) {
        case GenLockCreate::Created:
          if (create_lock_file(os_handle, identity, gen_getpid())) {
            locked = true;
          } else {
            hard = true;
            gen_os_lock_release(os_handle, name);
            os_handle = -1;
            KestoLog_message(kCategory, "create_lock_file failed");
            failed = true;
          }
          break;
        case GenLockCreate::HardError:
          hard = true;
          KestoLog_message(kCategory, "CreateFile failed");
          failed = true;
          break;
        case GenLockCreate::Lost:
          lost = true;
          break;
        case GenLockCreate::Busy:
          break;
      }
    }
    if (guard != nullptr && !gen_unlockfile(guard)) {
      gen_warning("gen_lockfile: Not able to remove lock's lock");
    }
    if (failed || locked) break;
    // The new file was not ours to keep: this attempt starts again at once.
    if (lost) continue;
    if (wait != 0) {
      KestoLog_message(kCategory, "sleep");
      gen_sleep_ms(100);
    }
    if (wait == 0) break;
    if (wait != -1 && gen_time(nullptr) - start >= wait) break;
  }
  if (locked) {
    gen_lock_handle* handle = make_handle(os_handle, name);
    remember(handle);
    if (handle_out != nullptr) {
      *handle_out = handle;
    }
  }
  gen_free_hook(name);
  if (hard_error != nullptr) *hard_error = hard;
  KestoLog_message(kCategory, locked ? "locked" : "lock failed");
  return locked;
}

bool gen_lockfile_simple(const char* path, gen_lock_handle** handle_out, int32_t wait,
                         int32_t max_age) {
  return gen_lockfile(path, handle_out, wait, max_age, nullptr);
}

bool gen_unlockfile(gen_lock_handle* handle) {
  if (handle == nullptr) return false;
  return release(handle, forget(handle));
}

void gen_unlock_all_file_locks() {
  KestoLog_message(kCategory, "gen_unlock_all_file_locks: called");
  HeldLock* list = g_held;
  g_held = nullptr;
  // Other exit handlers may already have torn down what a release would
  // touch, so from here on nothing is released.
  gen_free_hook = no_free;
  const int32_t self = gen_getpid();
  for (HeldLock* node = list; node != nullptr; node = node->next) release(node->handle, node->owner == self);
  KestoLog_message(kCategory, "gen_unlock_all_file_locks: returning");
}
