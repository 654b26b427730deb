// The one operating-system service the traffic logs need: the local
// wall-clock time of day for a moment given as seconds since 1601-01-01 UTC.
#pragma once

#include <cstdint>

struct StpLogClock {
  int32_t hour;
  int32_t minute;
  int32_t second;
};

StpLogClock stp_log_os_local_clock(uint64_t seconds_since_1601);
