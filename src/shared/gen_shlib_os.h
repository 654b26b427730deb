// The platform calls behind gen_shlib (internal). Each of open, close and
// symbol leaves a code that gen_shlib_os_last_error returns until the next of
// them: the system's code on Windows; on POSIX 0 after a success, 126 after a
// failed load, 127 after a missing symbol and 6 after a failed close, with
// the loader's own text for it captured at once (the loader forgets it on its
// next call).
#pragma once

#include <cstddef>
#include <cstdint>

// The Windows code for an invalid handle, used on both builds.
inline constexpr int32_t GEN_SHLIB_INVALID_HANDLE = 6;

void* gen_shlib_os_open(const char* file_name);
bool gen_shlib_os_close(void* handle);
void* gen_shlib_os_symbol(void* handle, const char* symbol);
// Records the refusal of a null handle as that platform's invalid-handle
// failure, without calling the system.
void gen_shlib_os_refuse_null_handle();
int32_t gen_shlib_os_last_error();
// The system's text for code into buffer (size characters with the NUL);
// false when the system has none for it.
bool gen_shlib_os_error_text(int32_t code, char* buffer, size_t size);
