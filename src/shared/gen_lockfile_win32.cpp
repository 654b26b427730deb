/*
 * Implements lock files on Win32 handles: an exclusive create takes the lock, the open handle is
 * the lock, and closing that handle gives it up. The holder writes its record through the same
 * handle, while a reader goes through a runtime descriptor, which has its own read and close
 * functions. Nothing is remembered between calls except the handle or descriptor the caller
 * carries.
 */
#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include "shared/gen_lockfile_os.h"
#include "shared/gen_viewpath.h"

// Held lock files are opened without sharing and deleted when their handle closes.
GenLockCreate gen_os_lock_create(const char* path, intptr_t* handle_out) {
  *handle_out = -1;
  // CREATE_NEW tests for the file and makes it in one step, so two processes cannot both succeed.
  HANDLE file = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE | FILE_FLAG_BACKUP_SEMANTICS,
                            nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    // An existing file or a sharing violation ends as Busy, which waiting can cure.
    return error == ERROR_PATH_NOT_FOUND || error == ERROR_DISK_FULL ? GenLockCreate::HardError
                                                                     : GenLockCreate::Busy;
  }
  *handle_out = reinterpret_cast<intptr_t>(file);
  // Lost is not needed here: without FILE_SHARE_DELETE nobody can remove or rename the file while
  // this handle is open.
  return GenLockCreate::Created;
}

bool gen_os_lock_write(intptr_t handle, const void* data, int32_t n) {
  DWORD written = 0;
  // A short write counts as a failure, since the record would be incomplete.
  return WriteFile(reinterpret_cast<HANDLE>(handle), data, static_cast<DWORD>(n), &written, nullptr) &&
         written == static_cast<DWORD>(n);
}

bool gen_os_lock_release(intptr_t handle, const char*) {
  return CloseHandle(reinterpret_cast<HANDLE>(handle)) != 0;
}

// Lock handles are never inherited here, so every handle is the taker's own.
bool gen_os_lock_close(intptr_t handle) { return gen_os_lock_release(handle, nullptr); }

// Without _O_BINARY the runtime would translate line ends and stop at a Ctrl-Z byte.
int gen_os_lock_open_unheld(const char* path) { return V_open(path, _O_RDONLY | _O_BINARY, 0660); }

int32_t gen_os_lock_read(int fd, void* buffer, int32_t n) {
  auto* p = static_cast<char*>(buffer);
  int32_t total = 0;
  while (total < n) {
    const int got = _read(fd, p + total, static_cast<unsigned>(n - total));
    if (got <= 0) break;
    total += got;
  }
  return total;
}

void gen_os_lock_close_read(int fd) { _close(fd); }

uint64_t gen_os_volume_serial() {
  DWORD serial = 0;
  // A serial of 0 counts as unreadable and leads on to the current directory's volume.
  if (GetVolumeInformationA("C:\\", nullptr, 0, &serial, nullptr, nullptr, nullptr, 0) && serial != 0) {
    return serial;
  }
  serial = 0;
  if (GetVolumeInformationA(nullptr, nullptr, 0, &serial, nullptr, nullptr, nullptr, 0)) return serial;
  return 0;
}

int32_t gen_os_lock_last_error() { return static_cast<int32_t>(GetLastError()); }
