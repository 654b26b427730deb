// The pause of an STP retry handler that has no transport: one select wait
// with nothing to watch, built with the platform's time-out record.
#pragma once

#include <cstdint>

void stp_retry_os_pause(int32_t seconds, int32_t microseconds);
