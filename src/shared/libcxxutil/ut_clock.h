// The module's clocks: the millisecond tick count that every wait, timer and
// time limit measures with, and the system time as milliseconds or
// microseconds since 1601-01-01 (file time). Tests can shift either clock by
// an offset or replace its source, so that waits across the 32-bit wrap of
// the tick count and quick bursts of calls can be run without sleeping.
#pragma once

#include <cstdint>

// The tick count in milliseconds as a signed 32-bit value. It wraps: take the
// difference of two readings in 32-bit wrap-around arithmetic (ut_tick_diff)
// and compare it as a signed value.
int32_t ut_tick_count_ms();

// later - earlier with 32-bit wrap-around, as a signed value.
inline int32_t ut_tick_diff(int32_t later, int32_t earlier) {
  return static_cast<int32_t>(static_cast<uint32_t>(later) - static_cast<uint32_t>(earlier));
}

// System time since 1601-01-01 UTC in milliseconds (file time / 10000) and in
// microseconds (file time / 10).
uint64_t ut_filetime_msecs();
uint64_t ut_filetime_usecs();

// Test hooks. The offset is added (with wrap-around) to every tick reading;
// the tick source, when not null, replaces the system's tick count. The
// file-time source returns 100-nanosecond units since 1601 and, when not
// null, replaces the system time; the file-time offset is added in the same
// units. Each setter returns the previous value. Production code never
// calls them.
typedef int32_t (*UtTickSourceFn)(void);
typedef uint64_t (*UtFiletimeSourceFn)(void);
int32_t ut_clock_set_tick_offset(int32_t offset_ms);
UtTickSourceFn ut_clock_set_tick_source(UtTickSourceFn source);
int64_t ut_clock_set_filetime_offset(int64_t offset_100ns);
UtFiletimeSourceFn ut_clock_set_filetime_source(UtFiletimeSourceFn source);
