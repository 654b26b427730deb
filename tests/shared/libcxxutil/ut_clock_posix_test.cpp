/*
 * Brackets one library tick reading between two direct CLOCK_MONOTONIC readings and compares them
 * through ut_tick_diff, so that the order still comes out right when the 32-bit millisecond count
 * wraps.
 */
#include <time.h>

#include <gtest/gtest.h>

#include "shared/libcxxutil/ut_clock.h"

namespace {

int32_t monotonic_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const uint64_t ms =
      static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
  return static_cast<int32_t>(static_cast<uint32_t>(ms));
}

TEST(UtClockPosix, TickIsTheMonotonicClockInMilliseconds) {
  const int32_t before = monotonic_ms();
  const int32_t tick = ut_tick_count_ms();
  const int32_t after = monotonic_ms();
  EXPECT_GE(ut_tick_diff(tick, before), 0);
  EXPECT_LE(ut_tick_diff(tick, after), 0);
}

}  // namespace
