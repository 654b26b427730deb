// Operating-system seam of the logging client: saving and restoring the
// thread's error state around a record, and reading a thread-local-storage
// slot by its index.
#pragma once

#include <cstdint>

#include "shared/libcxxutil/ut_tvklog.h"

// The calling thread's error state: errno, and on Windows also its last-error
// value, which logging must leave as it found them.
struct ut_tvklog_error_state {
  int saved_errno;
  uint32_t last_error;
};

ut_tvklog_error_state ut_tvklog_save_error();
void ut_tvklog_restore_error(const ut_tvklog_error_state& state);

// The platform's "last error" of the thread (errno on POSIX, the last-error
// value on Windows), for tests that check it is kept.
uint32_t ut_tvklog_thread_error();
void ut_tvklog_set_thread_error(uint32_t value);

// The value stored in the calling thread's TLS slot with this index.
KestoThreadBuffer* ut_tvklog_tls_value(uint32_t index);
