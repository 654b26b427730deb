// Host queries of the base library: environment variables, full path names,
// the root test for drive and network-share roots, and the cached current
// directory.
//
// Strings described as new belong to the caller, who releases them with
// gen_free_hook.
#pragma once

#include <cstdint>

// The variable's value when it is set and non-empty, else default_value.
// Names compare as the platform does (case-sensitively on POSIX).
const char* gen_getenv(const char* name, const char* default_value);

// New full path of name. A name the platform cannot resolve, or whose full
// form needs more than 1023 characters, comes back as an unchanged copy;
// null gives null. A drive letter at the start of the result is upper-cased.
char* gen_full_path(const char* name);

// 1 when the first length characters of text are a drive root ("C:",
// "C:\\") or a network share root ("\\\\server\\share", with or without one
// trailing separator).
int gen_is_root_dir(const char* text, int32_t length);

// Forgets the cached current directory, so that the next query asks the
// platform again; called after every change of directory.
void gen_reset_cwd();

// Sleeping, priority, descriptors and processes (see also gen_spawn.h).
int gen_sleep(int32_t seconds);           // 0
int gen_sleep_ms(int32_t milliseconds);   // 0
int gen_yield();                          // gives up the time slice; 0
int gen_set_low_priority(int flag);       // idle above 0, else normal; 1 or 0
// Waits until one of the descriptors (-1 entries ignored, at most 64 used)
// is readable: timeout_ms on a time-out or with no descriptor, else the
// milliseconds elapsed (1 to timeout_ms).
uint32_t gen_wait_readable(uint32_t timeout_ms, int32_t count, const int* descriptors);
int gen_truncate_file(const char* path, int32_t length);  // 0, or -1
int gen_truncate_fd(int fd, int32_t length);              // 0, or -1
int32_t gen_getpid();
// 1 when the process exists and has not ended; a pid of 0 or less never does.
int gen_process_alive(int32_t pid);

// Three hashes of a path's full name that stand for the file in comparisons.
struct gen_path_identity_record {
  uint32_t a;  // over the first 15 bytes
  uint32_t b;
  uint32_t c;
};
// The one process-wide record, overwritten by each call; null for a null path.
gen_path_identity_record* gen_path_identity(const char* path);
gen_path_identity_record* gen_path_identity_of(const char* path);
gen_path_identity_record* gen_path_identity_copy(const gen_path_identity_record* record);
int gen_path_identity_equal(const gen_path_identity_record* a, const gen_path_identity_record* b);

// Environment: null for a null or empty name, else gen_getenv(name, null).
const char* gen_getenv_nonempty(const char* name);
// Sets name=value (empty for a null value); 1, or 0 on failure or for a null or empty name.
int gen_setenv(const char* name, const char* value);

// Volumes, memory, processors.
uint64_t gen_disk_free(const char* path);  // bytes free for the caller, or 0
uint64_t gen_total_memory();
// TVK_NUM_HOST_PROCESSORS (when above 0 and the switch allows it), else the host's count.
int32_t gen_num_host_processors();
int gen_is_mvfs(const char* path);

// Windows version tests, cached; 0 where the version cannot be read.
int gen_os_is_win98();
int gen_os_is_xp_or_later();
int gen_os_is_win8_or_later();
int gen_os_is_vista_or_later();

// Size of a file found through viewpathing (V_stat), or -1 when it cannot be
// found or is 2^31 bytes or more (a 32-bit size cannot hold it).
int32_t gen_file_size(const char* path);

// Time in seconds; stored in *out as well when out is not null.
int64_t gen_time(int64_t* out);
int64_t gen_time64(int64_t* out);
int32_t gen_identity(int32_t value);
uint32_t gen_identity_uint(uint32_t value);
int gen_zero();
