/*
 * Passes raw descriptor reads and writes to the Windows C runtime.
 */
#include <io.h>

#include "shared/gen_file_os.h"

int32_t gen_os_read(int fd, void* buffer, uint32_t count) { return _read(fd, buffer, count); }

int32_t gen_os_write(int fd, const void* data, uint32_t count) { return _write(fd, data, count); }
