// The platform's raw descriptor calls behind gen_file (internal).
#pragma once

#include <cstdint>

// One platform read or write of at most 0x7FFFFFFF bytes; the platform's result.
int32_t gen_os_read(int fd, void* buffer, uint32_t count);
int32_t gen_os_write(int fd, const void* data, uint32_t count);
