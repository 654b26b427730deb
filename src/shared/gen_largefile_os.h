// The platform calls behind gen_largefile (internal).
#pragma once

#include <cstdint>
#include <cstdio>

struct gen_stat_record;

// Open flags of the platform for the library's own opens.
extern const int gen_os_open_read;         // read only
extern const int gen_os_open_read_write;   // read and write
extern const int gen_os_open_read_binary;  // read only, untranslated

// The runtime's 64-bit status into a zero-filled runtime record, converted
// into status (zeros after a failure); the runtime's result.
int gen_os_stat(const char* path, gen_stat_record* status);
int gen_os_fstat(int fd, gen_stat_record* status);

// Stream and descriptor positions (stream not null, origin 0 to 2).
int64_t gen_os_ftell64(FILE* stream);
int gen_os_fseek64(FILE* stream, int64_t offset, int origin);
int64_t gen_os_lseek64(int fd, int64_t offset, int origin);

// The platform file handle behind a descriptor, or -1.
intptr_t gen_os_file_handle(int fd);
uint32_t gen_os_map_granularity();
// Maps a view from view_offset (aligned) of *view_length bytes; end is the
// offset just past the last requested byte, or 0 for "up to the end of the
// file", in which case *view_length is set to what was mapped. A writable
// mapping past the end grows the file; a read-only one fails. Null on failure.
void* gen_os_map_view(intptr_t file_handle, int64_t view_offset, int64_t* view_length, int64_t end,
                      bool read_only, bool copy_on_write);
int gen_os_unmap_view(void* base, int64_t length);

// 1 when path names the same file as the open descriptor (same volume and
// file number), else 0 (also when path does not exist).
int gen_os_same_file(int fd, const char* path);
int gen_os_chmod(const char* path, int32_t mode);
// Makes the descriptor's transfers untranslated (no newline conversion).
void gen_os_set_untranslated(int fd);
int gen_os_close(int fd);
