/*
 * Serves the tick count and the file time, each read from a replacement source if one is set, else
 * from the platform, and then shifted by an offset. The four settings are plain globals without a
 * lock, and each setter hands back the old value so that a caller can restore it.
 */
#include "shared/libcxxutil/ut_clock.h"

#include "shared/libcxxutil/ut_clock_os.h"

namespace {

// Constant-initialised: timers registered from static initialisers may read
// the clock before this unit's own initialisers have run.
constinit int32_t tick_offset = 0;
constinit UtTickSourceFn tick_source = nullptr;
constinit int64_t filetime_offset = 0;
constinit UtFiletimeSourceFn filetime_source = nullptr;

uint64_t filetime_now() {
  uint64_t raw = filetime_source != nullptr ? filetime_source() : ut_clock_os_filetime();
  // A negative offset converts to a large unsigned value, and the wrapping sum still moves the
  // time back.
  return raw + static_cast<uint64_t>(filetime_offset);
}

}  // namespace

int32_t ut_tick_count_ms() {
  uint32_t raw = tick_source != nullptr ? static_cast<uint32_t>(tick_source())
                                        : ut_clock_os_tick_ms();
  // Added as unsigned, where wrap-around is defined: raw 0xFFFFFFFF with offset 2 reads as 1.
  return static_cast<int32_t>(raw + static_cast<uint32_t>(tick_offset));
}

uint64_t ut_filetime_msecs() { return filetime_now() / 10000u; }

uint64_t ut_filetime_usecs() { return filetime_now() / 10u; }

int32_t ut_clock_set_tick_offset(int32_t offset_ms) {
  int32_t previous = tick_offset;
  tick_offset = offset_ms;
  return previous;
}

UtTickSourceFn ut_clock_set_tick_source(UtTickSourceFn source) {
  UtTickSourceFn previous = tick_source;
  tick_source = source;
  return previous;
}

int64_t ut_clock_set_filetime_offset(int64_t offset_100ns) {
  int64_t previous = filetime_offset;
  filetime_offset = offset_100ns;
  return previous;
}

UtFiletimeSourceFn ut_clock_set_filetime_source(UtFiletimeSourceFn source) {
  UtFiletimeSourceFn previous = filetime_source;
  filetime_source = source;
  return previous;
}
