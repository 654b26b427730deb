// Windows side of the logging client's seam: the thread's last-error value
// (and errno, which the runtime keeps beside it) and the host's TLS slot.
#include <windows.h>

#include <cerrno>

#include "shared/libcxxutil/ut_tvklog_os.h"

ut_tvklog_error_state ut_tvklog_save_error() {
  // GetLastError first: nothing between it and the caller may touch it.
  uint32_t last = GetLastError();
  return {errno, last};
}

void ut_tvklog_restore_error(const ut_tvklog_error_state& state) {
  errno = state.saved_errno;
  SetLastError(state.last_error);
}

uint32_t ut_tvklog_thread_error() { return GetLastError(); }

void ut_tvklog_set_thread_error(uint32_t value) { SetLastError(value); }

KestoThreadBuffer* ut_tvklog_tls_value(uint32_t index) {
  // TlsGetValue clears the last error on success; the caller restores it.
  return static_cast<KestoThreadBuffer*>(TlsGetValue(index));
}
