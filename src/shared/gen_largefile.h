// Opening files (through viewpathing, or plainly), the library's own file
// status record with 64-bit sizes and times, 64-bit positioning of streams and
// descriptors, mapping a region of a file into memory at the platform's
// allocation granularity, and a plain copy that keeps the file mode.
//
// Open flags and modes are the platform's own. On POSIX every name handed to
// the system has '\\' turned into '/'. Nothing here reports a message;
// failures are the results given, with errno as the runtime left it.
#pragma once

#include <cstdint>
#include <cstdio>

// The runtime's 64-bit status record that gen_stat_convert reads.
#ifdef _WIN32
struct _stat64;
using gen_runtime_stat = struct _stat64;
#else
struct stat;
using gen_runtime_stat = struct stat;
#endif

// The library's file status record.
struct gen_stat_record {
  uint64_t device;
  int32_t mode;  // type and permission bits; directories are 0x4000 under 0xF000
  int32_t link_count;
  int32_t user_id;
  int32_t group_id;
  uint64_t raw_device;
  uint32_t size32;  // low 32 bits of size
  uint32_t reserved1;
  uint32_t reserved2;
  int64_t access_time;  // seconds
  int64_t modification_time;
  int64_t change_time;
  uint64_t file_number;
  int64_t size;  // re-measured by gen_stat for regular files
  int64_t reserved3;
};

// A mapped view, from gen_map_fd / gen_map_file; released by gen_unmap.
struct gen_map_handle {
  int64_t length;  // bytes mapped from the aligned offset
  void* base;      // start of the view
};

// Opening through viewpathing (V_open, V_creat, V_fopen, V_freopen).
int gen_open(const char* path, int flags, int mode);
int gen_creat(const char* path, int mode);
FILE* gen_fopen(const char* path, const char* mode);
FILE* gen_freopen(const char* path, const char* mode, FILE* stream);
// Opening without viewpathing.
int gen_open_plain(const char* path, int flags, int mode);
int gen_creat_plain(const char* path, int mode);
FILE* gen_fopen_plain(const char* path, const char* mode);
FILE* gen_freopen_plain(const char* path, const char* mode, FILE* stream);

// Status: 0, or -1 (the record then holds zeros). gen_stat replaces the size
// of a regular file by its end position when the two differ; other kinds keep
// the runtime's size.
int gen_stat(const char* path, gen_stat_record* status);
int gen_fstat(int fd, gen_stat_record* status);
gen_stat_record* gen_stat_convert(gen_stat_record* status, const gen_runtime_stat* runtime);
// The 64-bit size from gen_stat, or -1.
int64_t gen_file_size64(const char* path);

// Positions; origins 0 start, 1 current, 2 end.
int64_t gen_ftell64(FILE* stream);
int gen_fseek64(FILE* stream, int64_t offset, int origin);
int64_t gen_lseek64(int fd, int64_t offset, int origin);

// Maps length bytes from offset (the view starts at the offset rounded down to
// the granularity) and answers the address of the byte at offset, or null; the
// handle out is null unless the mapping succeeded. A length of 0 maps up to
// the end of the file. A writable mapping past the end grows the file first; a
// read-only one past the end fails. The platform handle is the descriptor on
// POSIX and the system file handle on Windows; -1 means none.
void* gen_map_file(const char* path, int64_t length, int64_t offset, bool read_only,
                   bool copy_on_write, gen_map_handle** handle_out);
void* gen_map_fd(intptr_t file_handle, int64_t length, int64_t offset, bool read_only,
                 bool copy_on_write, gen_map_handle** handle_out);
// 0 when the view was unmapped (the handle is released); -1 for null or failure.
int gen_unmap(gen_map_handle* handle);
// The granularity mapping offsets are aligned to, asked once.
uint32_t gen_map_granularity();

// Copies source to target and gives the target the source's mode: 0, or -1
// (also when both name the same file, which is left untouched).
int gen_copy_file_raw(const char* source, const char* target);

int gen_minus_one();
