/*
 * Takes a library reading between two readings of the matching Windows call, for the tick and for
 * the file time, and requires it to lie between them.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include "shared/libcxxutil/ut_clock.h"

namespace {

TEST(UtClockWin32, TickIsGetTickCount) {
  const int32_t before = static_cast<int32_t>(GetTickCount());
  const int32_t tick = ut_tick_count_ms();
  const int32_t after = static_cast<int32_t>(GetTickCount());
  EXPECT_GE(ut_tick_diff(tick, before), 0);
  EXPECT_LE(ut_tick_diff(tick, after), 0);
}

TEST(UtClockWin32, FileTimeIsTheSystemFileTime) {
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  // FILETIME counts units of 100 ns, so 10000 of them make one millisecond.
  const uint64_t before = ((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime) / 10000u;
  const uint64_t ms = ut_filetime_msecs();
  GetSystemTimeAsFileTime(&ft);
  const uint64_t after = ((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime) / 10000u;
  EXPECT_GE(ms, before);
  EXPECT_LE(ms, after);
}

}  // namespace
