// The platform calls behind gen_select (internal).
#pragma once

#include <cstdint>

struct timeval;
struct gen_select_fd_array;

// Reads the {seconds, microseconds} pair of a platform timeval.
void gen_select_os_read_timeout(const struct timeval* timeout, int64_t* seconds,
                                int64_t* microseconds);

// Sleeps for milliseconds (>= 0), or without end when milliseconds < 0.
void gen_select_os_sleep(int64_t milliseconds);

// One wait over the arrays (null: not watched; at least one is given or the
// wait fails with the invalid-argument error). timeout_us < 0 means no limit.
// On success leaves in each array only its ready entries and returns their
// total over the three arrays (0 on a time-out); -1 on failure, the detail
// kept by the platform.
int gen_select_os_wait(int32_t highest_plus_one, gen_select_fd_array* read_array,
                       gen_select_fd_array* write_array, gen_select_fd_array* error_array,
                       int64_t timeout_us);
