/*
 * Turns seconds since 1601 into the local hour, minute and second by way of FILETIME, which counts
 * 100-nanosecond units from that same year.
 */
#include <windows.h>

#include "shared/stp_transport/stp_log_os.h"

StpLogClock stp_log_os_local_clock(uint64_t seconds_since_1601) {
  StpLogClock clock{0, 0, 0};
  uint64_t units = seconds_since_1601 * 10000000ull;
  FILETIME utc;
  utc.dwLowDateTime = static_cast<DWORD>(units);
  utc.dwHighDateTime = static_cast<DWORD>(units >> 32);
  FILETIME local;
  // Without a local conversion the time of day is shown in UTC.
  if (!FileTimeToLocalFileTime(&utc, &local)) {
    local = utc;
  }
  SYSTEMTIME parts;
  if (FileTimeToSystemTime(&local, &parts)) {
    clock.hour = parts.wHour;
    clock.minute = parts.wMinute;
    clock.second = parts.wSecond;
  }
  return clock;
}
