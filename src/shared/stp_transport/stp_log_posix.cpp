#include <ctime>

#include "shared/stp_transport/stp_log_os.h"

namespace {
// Seconds from 1601-01-01 to 1970-01-01.
constexpr uint64_t kEpochDelta = 11644473600ull;
}  // namespace

StpLogClock stp_log_os_local_clock(uint64_t seconds_since_1601) {
  StpLogClock clock{0, 0, 0};
  uint64_t unix_seconds = seconds_since_1601 > kEpochDelta ? seconds_since_1601 - kEpochDelta : 0;
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm parts {};
  if (localtime_r(&t, &parts) != nullptr) {
    clock.hour = parts.tm_hour;
    clock.minute = parts.tm_min;
    clock.second = parts.tm_sec;
  } else {
    // No time zone could be applied: show the time of day in UTC.
    uint64_t of_day = unix_seconds % 86400u;
    clock.hour = static_cast<int32_t>(of_day / 3600u);
    clock.minute = static_cast<int32_t>(of_day / 60u % 60u);
    clock.second = static_cast<int32_t>(of_day % 60u);
  }
  return clock;
}
