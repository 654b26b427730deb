// POSIX side of the logging client's seam: errno is the thread's error state
// and the host's TLS index is a pthread key.
#include <pthread.h>

#include <cerrno>

#include "shared/libcxxutil/ut_tvklog_os.h"

ut_tvklog_error_state ut_tvklog_save_error() { return {errno, 0}; }

void ut_tvklog_restore_error(const ut_tvklog_error_state& state) { errno = state.saved_errno; }

uint32_t ut_tvklog_thread_error() { return static_cast<uint32_t>(errno); }

void ut_tvklog_set_thread_error(uint32_t value) { errno = static_cast<int>(value); }

KestoThreadBuffer* ut_tvklog_tls_value(uint32_t index) {
  return static_cast<KestoThreadBuffer*>(pthread_getspecific(static_cast<pthread_key_t>(index)));
}
