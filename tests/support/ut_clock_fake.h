// Test clocks: while a FakeClock lives, ut_tick_count_ms and the file-time
// clock read values the test sets instead of the system's, so waits, windows
// and the 32-bit wrap can be walked through without sleeping. The previous
// sources and offsets come back at the end of the scope.
#pragma once

#include <cstdint>

#include "shared/libcxxutil/ut_clock.h"

class FakeClock {
 public:
  FakeClock() {
    tick_ = 1000;
    filetime_ = kEpoch1970;
    prev_tick_source_ = ut_clock_set_tick_source(&FakeClock::tick);
    prev_tick_offset_ = ut_clock_set_tick_offset(0);
    prev_file_source_ = ut_clock_set_filetime_source(&FakeClock::filetime);
    prev_file_offset_ = ut_clock_set_filetime_offset(0);
  }
  ~FakeClock() {
    ut_clock_set_tick_source(prev_tick_source_);
    ut_clock_set_tick_offset(prev_tick_offset_);
    ut_clock_set_filetime_source(prev_file_source_);
    ut_clock_set_filetime_offset(prev_file_offset_);
  }
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  // The tick count (wraps like the real one).
  static void set_tick(int32_t value) { tick_ = value; }
  static void advance_tick(int32_t ms) {
    tick_ = static_cast<int32_t>(static_cast<uint32_t>(tick_) + static_cast<uint32_t>(ms));
  }
  // The file-time clock in milliseconds since 1601.
  static void set_msecs(uint64_t ms) { filetime_ = ms * 10000u; }
  static uint64_t msecs() { return filetime_ / 10000u; }
  static void advance_msecs(uint64_t ms) { filetime_ += ms * 10000u; }
  static void set_filetime(uint64_t units_100ns) { filetime_ = units_100ns; }

  // 1970-01-01 in 100-nanosecond units since 1601-01-01.
  static constexpr uint64_t kEpoch1970 = 116444736000000000ull;

 private:
  static int32_t tick() { return tick_; }
  static uint64_t filetime() { return filetime_; }

  static inline int32_t tick_ = 0;
  static inline uint64_t filetime_ = 0;
  UtTickSourceFn prev_tick_source_;
  int32_t prev_tick_offset_;
  UtFiletimeSourceFn prev_file_source_;
  int64_t prev_file_offset_;
};
