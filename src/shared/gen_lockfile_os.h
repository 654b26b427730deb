// Inside gen_lockfile (internal): the platform side of lock files.
#pragma once

#include <cstdint>

enum class GenLockCreate {
  Created,    // the lock file is new and ours
  Busy,       // it exists or is held: not taken in this attempt
  HardError,  // its directory does not exist or the disk is full
  Lost,       // made, but its name no longer leads to it: ours was closed, try again
};

// Creates the lock file exclusively and holds it; *handle_out receives the
// handle. Lost when, once held, the name refers to another file than the one
// created (someone removed it by name in between).
GenLockCreate gen_os_lock_create(const char* path, intptr_t* handle_out);
bool gen_os_lock_write(intptr_t handle, const void* data, int32_t n);
// Releases a held lock file: closes it, which deletes it (POSIX: unlinks it
// first). False when the close fails.
bool gen_os_lock_release(intptr_t handle, const char* path);
// Closes the handle of a lock file this process did not take (POSIX: the
// copy a forked child inherited), leaving the file to its holder.
bool gen_os_lock_close(intptr_t handle);
// Opens a lock file for reading its record, untranslated, without blocking
// and without following links: a runtime descriptor, or -1 when it does not
// exist, its holder still has it, or it is not a regular file.
int gen_os_lock_open_unheld(const char* path);
int32_t gen_os_lock_read(int fd, void* buffer, int32_t n);
void gen_os_lock_close_read(int fd);
// The serial of the system volume (or of the current directory's), 0 when neither can be read.
uint64_t gen_os_volume_serial();
// The system's last error code for messages.
int32_t gen_os_lock_last_error();
