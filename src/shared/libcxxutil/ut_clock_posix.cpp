/*
 * Reads ticks from the monotonic clock, so that setting the system time does not disturb waits,
 * and file time from the real-time clock, moved from the 1970 epoch to 1601.
 */
#include <time.h>

#include "shared/libcxxutil/ut_clock_os.h"

namespace {
// Seconds from 1601-01-01 to 1970-01-01.
constexpr uint64_t kUnixEpochSeconds = 11644473600ull;
}  // namespace

uint32_t ut_clock_os_tick_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
  return static_cast<uint32_t>(ms);
}

uint64_t ut_clock_os_filetime() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return (static_cast<uint64_t>(ts.tv_sec) + kUnixEpochSeconds) * 10000000u +
         static_cast<uint64_t>(ts.tv_nsec) / 100u;
}
