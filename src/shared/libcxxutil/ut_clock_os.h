// The two clock readings each platform supplies to ut_clock.
#pragma once

#include <cstdint>

// The system's millisecond tick count, truncated to 32 bits.
uint32_t ut_clock_os_tick_ms();
// The system time in 100-nanosecond units since 1601-01-01 UTC.
uint64_t ut_clock_os_filetime();
