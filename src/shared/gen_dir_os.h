// The platform calls behind gen_dir and gen_readfile (internal). Names may
// use either separator; the POSIX side turns '\\' into '/' before every call.
// Failures answer -1 with errno set.
#pragma once

#include <cstdint>

// Attribute bits as the Windows find record carries them; the POSIX side
// builds the same word.
constexpr uint32_t GEN_ATTR_DIRECTORY = 0x10;
constexpr uint32_t GEN_ATTR_NORMAL = 0x80;
constexpr uint32_t GEN_ATTR_REPARSE_POINT = 0x400;  // symbolic link or junction

// Open flags that only exist on one platform (0 where they mean nothing).
extern const int gen_dir_os_binary_flag;
extern const int gen_dir_os_text_flag;
// Appended to a program name without an extension ("" where none is used).
extern const char* const gen_dir_os_program_suffix;

// Directory listing. The find record has gen_dir_os_find_data_size() bytes and
// is zero-filled by the caller. gen_dir_os_find_first fills it with the first
// entry of dir and returns the search handle, or -1; the POSIX listing is
// sorted as the Windows file systems sort ("." and ".." first, then names
// compared upper-cased).
uint64_t gen_dir_os_find_data_size();
intptr_t gen_dir_os_find_first(const char* dir, void* find_data);
bool gen_dir_os_find_next(intptr_t handle, void* find_data);  // false at the end
void gen_dir_os_find_close(intptr_t handle);
const char* gen_dir_os_find_name(const void* find_data);
uint32_t gen_dir_os_find_attributes(const void* find_data);

// Attribute word of path (links followed), or -1 when it cannot be had.
int64_t gen_dir_os_file_attributes(const char* path);
// 1 when path itself is a symbolic link or junction, else 0.
int gen_dir_os_is_link(const char* path);
// Removes the link itself, never what it points to.
int gen_dir_os_remove_link(const char* path);

int gen_dir_os_mkdir(const char* path, int32_t mode);
int gen_dir_os_rmdir(const char* path);
int gen_dir_os_chmod(const char* path, int32_t mode);
int gen_dir_os_close(int fd);
// Makes fd untranslated whatever the runtime's default mode (nothing on POSIX).
void gen_dir_os_set_binary(int fd);
// Renames, replacing an existing file target where the platform allows it.
int gen_dir_os_rename(const char* source, const char* target);
// Whether a failed rename with this errno was stopped by the existing target
// itself, so that removing the target lets a second rename succeed.
bool gen_dir_os_rename_blocked_by_target(const char* target, int error);
// The transacted move where the platform has one; -1 otherwise.
int gen_dir_os_move_transacted(const char* source, const char* target);
// 1 when path names the file open on fd, 0 when it does not or is absent.
int gen_dir_os_is_same_file(int fd, const char* path);
// Access and modification times in seconds, or the current time when now is set.
int gen_dir_os_set_file_times(const char* path, int64_t access_time, int64_t modification_time,
                          bool now);
