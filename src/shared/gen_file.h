// Stream and descriptor input and output that report their own failures:
// opening a stream for a named purpose (a failure ends the program), block
// reads and writes with a report when nothing or too little moved, closing
// with a report, seeking with a fatal report, and descriptor transfers whose
// 64-bit counts are held to what one platform call takes.
//
// A name or description passed to these calls appears only in the message
// texts; null selects the message form without it. Fatal ends go through the
// exit hook (status 1); the calls return only when a replaced hook returns.
#pragma once

#include <cstdint>
#include <cstdio>

// Opens path through viewpathing with mode unchanged (append modes are then
// positioned at the end). A directory counts as a failed open with errno 21.
// On failure: "Unable to open %s '%s' for %s" / "Unable to open %s for %s"
// with the system text, then exit status 1; null only if the hook returns.
FILE* gen_safe_fopen(const char* path, const char* description, const char* mode);

// Items read; a short count is returned without a report, 0 is reported with
// the system text; -1 (reported as internal) for a null buffer.
int32_t gen_safe_fread(const char* name, void* buffer, uint32_t item_size, uint32_t item_count,
                       FILE* stream);
int64_t gen_safe_fread64(const char* name, void* buffer, uint64_t item_size, uint64_t item_count,
                         FILE* stream);
// Reads one block of size bytes into buffer, or into a new zero-filled block
// when buffer is null; returns the buffer even when the read failed.
void* gen_safe_fread_alloc(const char* name, FILE* stream, void* buffer, uint32_t size);

// Items written; fewer than asked is reported with the system text.
int32_t gen_safe_fwrite(const char* name, const void* data, uint32_t item_size, uint32_t item_count,
                        FILE* stream);
int64_t gen_safe_fwrite64(const char* name, const void* data, uint64_t item_size,
                          uint64_t item_count, FILE* stream);

// 0, or the failing close's result (reported); -1 for a null stream.
int gen_safe_fclose(const char* path, const char* description, FILE* stream);

// The seek's result; a negative one ends the program (status 1).
int gen_safe_fseek(const char* name, FILE* stream, int32_t offset, int origin);
int gen_safe_fseek64(const char* name, FILE* stream, int64_t offset, int origin);

// Bytes moved (at most 0x7FFFFFFF per call), or -1 on error. A count beyond
// the unsigned 32-bit range is reported as an error (no exit) first.
int32_t gen_read(int fd, void* buffer, uint64_t count);
int32_t gen_write(int fd, const void* data, uint64_t count);
