// Inside indgensys (internal): the pure pieces of the host queries, which
// tests drive directly, and the platform calls behind them.
#pragma once

#include <cstdint>

#include "shared/indgensys.h"

// Version tests as functions of the Windows version record
// {platform id, major, minor}.
int gen_os_version_is_win98(int32_t platform, int32_t major, int32_t minor);
int gen_os_version_is_xp_or_later(int32_t platform, int32_t major, int32_t minor);
int gen_os_version_is_vista_or_later(int32_t platform, int32_t major, int32_t minor);
int gen_os_version_is_win8_or_later(int32_t platform, int32_t major, int32_t minor);

// The identity hashes of a full path name.
gen_path_identity_record gen_path_identity_hash(const char* full_name);

// The volume root of a directory part for the file-system name query: "X:\\"
// for a drive path, "\\\\server\\share\\" for a network path, else false.
bool gen_volume_root_of(const char* directory, char* root_out, int32_t capacity);

// Platform side.
// The Windows version record; false where it cannot be read (always on POSIX).
bool gen_os_windows_version(int32_t* platform, int32_t* major, int32_t* minor);
void gen_os_sleep_ms(uint64_t milliseconds);
void gen_os_yield();
bool gen_os_set_low_priority(bool low);
// Waits until one of count descriptors is readable: 1, 0 on time-out, -1 on failure.
int gen_os_wait_readable(const int* descriptors, int32_t count, int highest, uint32_t timeout_ms);
// A millisecond tick counter that wraps at 32 bits.
uint32_t gen_os_tick_ms();
int gen_os_truncate_file(const char* path, int32_t length);
int gen_os_truncate_fd(int fd, int32_t length);
int32_t gen_os_getpid();
// pid above 0.
bool gen_os_process_alive(int32_t pid);
// 0 on success.
int gen_os_setenv(const char* name, const char* value);
uint64_t gen_os_disk_free(const char* path);
uint64_t gen_os_total_memory();
int32_t gen_os_processor_count();
// 1 when the volume holding the directory (a full name ending in a separator)
// reports the file system "MVFS".
int gen_os_directory_is_mvfs(const char* directory);
