/*
 * Waits on, sleeps for and reads the time-outs of gen_select through Winsock's select and Sleep,
 * mostly by fitting 64-bit times into the narrower types those calls take.
 */
#include <winsock2.h>

#include <cstddef>

#include "shared/gen_select.h"
#include "shared/gen_select_os.h"

// Our descriptor arrays are fd_sets with more room, handed to select as they
// are; Winsock reads fd_count entries whatever FD_SETSIZE says.
static_assert(offsetof(fd_set, fd_count) == 0, "fd_set layout");
static_assert(offsetof(fd_set, fd_array) == sizeof(gen_select_fd_array), "fd_set layout");
static_assert(sizeof(SOCKET) == sizeof(uint64_t), "64-bit socket entries");

void gen_select_os_read_timeout(const struct timeval* timeout, int64_t* seconds,
                                int64_t* microseconds) {
  *seconds = timeout->tv_sec;
  *microseconds = timeout->tv_usec;
}

void gen_select_os_sleep(int64_t milliseconds) {
  if (milliseconds < 0) {
    for (;;) Sleep(INFINITE);
  }
  do {
    // Sleep takes 32 bits and reads 0xFFFFFFFF as INFINITE, so a long sleep runs in steps that
    // stay below it: 3000000000 ms is slept as 2147483647 and then 852516353.
    const int64_t step = milliseconds < 0x7FFFFFFF ? milliseconds : 0x7FFFFFFF;
    Sleep(static_cast<DWORD>(step));
    milliseconds -= step;
  } while (milliseconds > 0);
}

int gen_select_os_wait(int32_t highest_plus_one, gen_select_fd_array* read_array,
                       gen_select_fd_array* write_array, gen_select_fd_array* error_array,
                       int64_t timeout_us) {
  timeval limit{};
  timeval* limit_ptr = nullptr;
  // A negative time-out leaves limit_ptr null, which select takes as no limit.
  if (timeout_us >= 0) {
    const int64_t seconds = timeout_us / 1000000;
    // tv_sec is a 32-bit long here, so larger second counts are capped instead of wrapping
    // negative; 2500000 us becomes 2 s and 500000 us.
    limit.tv_sec = seconds < 0x7FFFFFFF ? static_cast<long>(seconds) : 0x7FFFFFFF;
    limit.tv_usec = static_cast<long>(timeout_us % 1000000);
    limit_ptr = &limit;
  }
  const int result = select(highest_plus_one, reinterpret_cast<fd_set*>(read_array),
                            reinterpret_cast<fd_set*>(write_array),
                            reinterpret_cast<fd_set*>(error_array), limit_ptr);
  return result == SOCKET_ERROR ? -1 : result;
}
