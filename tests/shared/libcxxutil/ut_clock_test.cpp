#include "shared/libcxxutil/ut_clock.h"

#include <ctime>

#include <gtest/gtest.h>

#include "support/ut_clock_fake.h"

namespace {

TEST(UtClock, FileTimeCountsFrom1601) {
  // Independent reference: the C library's calendar time since 1970. It may
  // come from a coarser clock than the file time (Linux's time() lags the
  // precise clock by up to a scheduler tick, so it can still name the last
  // second when the file time is already in the next), so each side is
  // allowed one second of slack; an error in the epoch or the unit is far
  // larger.
  const uint64_t before = static_cast<uint64_t>(std::time(nullptr));
  const uint64_t ms = ut_filetime_msecs();
  const uint64_t us = ut_filetime_usecs();
  const uint64_t after = static_cast<uint64_t>(std::time(nullptr));
  const uint64_t kSeconds1601To1970 = 11644473600ull;
  EXPECT_GE(ms / 1000 + 1, before + kSeconds1601To1970);
  EXPECT_LE(ms / 1000, after + kSeconds1601To1970 + 1);
  EXPECT_GE(us / 1000, ms);
  EXPECT_LE(us / 1000000, after + kSeconds1601To1970 + 1);
}

TEST(UtClock, FileTimeSourceAndOffsetGiveMillisecondsAndMicroseconds) {
  FakeClock clock;
  // 1970-01-01 plus 1.2345678 s.
  FakeClock::set_filetime(FakeClock::kEpoch1970 + 12345678);
  EXPECT_EQ(ut_filetime_msecs(), 11644473600000ull + 1234);
  EXPECT_EQ(ut_filetime_usecs(), 11644473600000000ull + 1234567);
  ut_clock_set_filetime_offset(-12345678);
  EXPECT_EQ(ut_filetime_msecs(), 11644473600000ull);
  EXPECT_EQ(ut_filetime_usecs(), 11644473600000000ull);
}

TEST(UtClock, TickOffsetWrapsAsSigned32Bit) {
  FakeClock clock;
  struct Case {
    int32_t source;
    int32_t offset;
    int32_t expected;
  };
  const Case cases[] = {
      {100, 23, 123},
      {0x7FFFFFF0, 0x20, static_cast<int32_t>(0x80000010u)},
      {-5, 10, 5},
      {static_cast<int32_t>(0x80000000u), -1, 0x7FFFFFFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.source << " + " << c.offset);
    FakeClock::set_tick(c.source);
    ut_clock_set_tick_offset(c.offset);
    EXPECT_EQ(ut_tick_count_ms(), c.expected);
  }
  EXPECT_EQ(ut_tick_diff(static_cast<int32_t>(0x80000010u), 0x7FFFFFF0), 0x20);
  EXPECT_EQ(ut_tick_diff(0x7FFFFFF0, static_cast<int32_t>(0x80000010u)), -0x20);
}

TEST(UtClock, OffsetShiftsTheSystemTick) {
  // The shifted reading, less the offset, lies between two plain readings.
  const int32_t previous = ut_clock_set_tick_offset(0);
  const int32_t before = ut_tick_count_ms();
  ut_clock_set_tick_offset(0x7FFF0000);
  const int32_t shifted = ut_tick_count_ms();
  ut_clock_set_tick_offset(0);
  const int32_t after = ut_tick_count_ms();
  ut_clock_set_tick_offset(previous);
  const int32_t unshifted = ut_tick_diff(shifted, 0x7FFF0000);
  EXPECT_GE(ut_tick_diff(unshifted, before), 0);
  EXPECT_LE(ut_tick_diff(unshifted, after), 0);
}

}  // namespace
