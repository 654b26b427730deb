// Lock files: mutual exclusion between processes on a file path. Taking the
// lock creates "<path with extension .lock>" exclusively and keeps it open;
// the file records the holder's process id and machine identity, so that a
// lock left by a process of this machine that no longer runs, or one older
// than a caller's limit, can be broken, under a second lock (the lock file's
// name followed by "._rlock"). Every lock still held is released at the exit
// of the process that took it (a forked child leaves its parent's alone).
//
// Windows deletes the file when its handle closes (delete-on-close) and
// refuses other opens while it is held. POSIX has neither: the holder keeps
// an exclusive flock, a file whose shared flock fails counts as held, and
// releasing (also at exit) unlinks the file before closing it, and a new
// lock whose name no longer leads to its file is given up and taken again.
#pragma once

#include <cstdint>

// A held lock: the lock file's OS handle and its name, in one block owned by
// the caller until gen_unlockfile.
struct gen_lock_handle {
  intptr_t os_handle;
  char name[1];  // the lock file's name and its NUL
};

// wait: 0 one attempt, -1 without end, n > 0 until n seconds have passed, below
// -1 one attempt and one pause. max_age: -1 no age limit, else a lock file
// last modified more than max_age seconds ago is broken. hard_error (may be
// null) tells a failure that waiting cannot mend (a stale lock that cannot be
// deleted, a missing directory, a full disk, a failed record write).
bool gen_lockfile(const char* path, gen_lock_handle** handle_out, int32_t wait, int32_t max_age,
                  bool* hard_error);
bool gen_lockfile_simple(const char* path, gen_lock_handle** handle_out, int32_t wait,
                         int32_t max_age);
// True when the lock file's handle was closed; false for null or a failed close.
bool gen_unlockfile(gen_lock_handle* handle);
// Releases every held lock; registered as an exit handler by the first lock.
// From then on no block is released (gen_free_hook does nothing).
void gen_unlock_all_file_locks();

// The steps of gen_lockfile. remove_stale_lock is false only when a stale lock
// file was found and could not be deleted; *guard_out receives the guard lock
// when one was taken (else null). create_lock_file writes the lock record.
bool remove_stale_lock(const char* lock_name, int32_t max_age, const char* identity,
                       gen_lock_handle** guard_out);
bool create_lock_file(intptr_t os_handle, const char* identity, int32_t pid);

// The lock file name for path (new string).
char* gen_lock_file_name(const char* path);
// This machine's identity, "Disk" and the volume serial in hexadecimal
// (library-owned).
const char* gen_lock_machine_identity();
