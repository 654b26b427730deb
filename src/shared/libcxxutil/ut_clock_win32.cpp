/*
 * Takes both readings from Win32 and joins the two 32-bit halves of the file time.
 */
#include <windows.h>

#include "shared/libcxxutil/ut_clock_os.h"

uint32_t ut_clock_os_tick_ms() { return static_cast<uint32_t>(GetTickCount()); }

uint64_t ut_clock_os_filetime() {
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}
