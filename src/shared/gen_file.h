// Descriptor transfers with 64-bit counts. Each platform call moves at most
// 0x7FFFFFFF bytes, so its result always fits the signed 32-bit return value.
#pragma once

#include <cstdint>

// Bytes written (at most 0x7FFFFFFF per call), or -1 on error. A count beyond
// the unsigned 32-bit range is reported as an error (no exit) first.
int32_t gen_write(int fd, const void* data, uint64_t count);
