// Allocation with a fixed out-of-memory policy, the exiting message front
// ends, assertions and the replaceable exit hook.
//
// Every heap block of the base library comes from the three allocation hooks
// and is released through gen_free_hook. The default hooks never hand a null
// block back for a real request: exhausted memory ends the process through
// gen_out_of_memory. Fatal paths never call exit() themselves; they end in
// gen_exit_hook, which tests replace to keep the process alive.
#pragma once

#include <cstdarg>
#include <cstdint>

// Hook signatures. The exit hook is not supposed to return; when a replaced
// hook does return, the caller carries on with a failure result.
using gen_calloc_fn = void* (*)(uint64_t count, uint64_t size);
using gen_realloc_fn = void* (*)(void* block, int64_t size);
using gen_free_fn = void (*)(void* block);
using gen_exit_fn = void (*)(int status, const char* reason);

extern gen_calloc_fn gen_calloc_hook;
extern gen_realloc_fn gen_realloc_hook;
extern gen_free_fn gen_free_hook;
extern gen_exit_fn gen_exit_hook;

// Defaults of the hooks.
void* gen_default_calloc(uint64_t count, uint64_t size);
void* gen_default_realloc(void* block, int64_t size);
void gen_default_free(void* block);
[[noreturn]] void gen_default_exit(int status, const char* reason);
// Release that keeps the block; installed once exit has begun.
void gen_no_free(void* block);
// Whether the default exit hook has begun ending the process.
bool gen_exit_has_begun();

// Resizes the block to count * size bytes; a product beyond the signed 64-bit
// range is fatal (status 3) instead of being read as a release.
void* gen_realloc_array(void* block, uint64_t count, uint64_t size);
// Copy of size bytes in a block from gen_calloc_hook; null for a null block.
void* gen_memdup(const void* block, uint64_t size);
// Releases *variable through gen_free_hook and sets it to null.
void gen_free_ptr(void** variable);
template <class T>
inline void gen_free_ptr(T** variable) {
  if (variable != nullptr) {
    gen_free_hook(const_cast<void*>(static_cast<const void*>(*variable)));
    *variable = nullptr;
  }
}

// Scratch ring: a block of at least size bytes that stays valid until the
// ring comes round to the same entry again. Never released by the caller.
void* gen_scratch_buffer(int32_t ring_size, uint64_t size);
void* gen_scratch_zeroed(int32_t ring_size, uint64_t size);
char* gen_scratch_strdup(int32_t ring_size, const char* text);

// Counted string arrays held in a caller's pair {items, count}.
void gen_strarray_init(char*** items, int32_t* count);
void gen_strarray_free(char*** items, int32_t* count);
char* gen_strarray_append(char*** items, int32_t* count, const char* text);
char* gen_strarray_append_n(char*** items, int32_t* count, const char* text, int64_t n);
// n = -1 counts the source up to its first null entry; terminate adds a null slot.
void gen_strarray_copy(char*** out_items, int32_t* out_count, const char* const* source, int32_t n,
                       bool terminate);
// Index of the first element equal to text (exact, or ASCII case folded), -1 if none.
int32_t gen_find_string(const char* const* items, int32_t count, const char* text, bool exact);

// The out-of-memory report: raw writes to descriptor 2, then exit status 3.
void gen_out_of_memory(uint64_t size);
// Writes raw bytes to descriptor 2, repeating the write while it fails with EINTR.
int32_t gen_stderr_write_raw(const void* data, uint64_t size);

// Exiting front ends. They return only when a replaced exit hook returns.
void gen_error_exit(int status, const char* format, ...);
void gen_perror_exit(int status, const char* format, ...);
void gen_exit_ok();

// 64-bit value as lower-case hexadecimal (kind 'x') or signed decimal
// (kind 'd') into a buffer of at least 21 bytes; returns the buffer.
char* gen_str64(char* buffer, int64_t value, char kind);

// Extension point called before fatal ends; does nothing here.
int gen_exit_marker(const char* tag, int extra);

// Assertions. Both return only when the condition holds (or the exit hook returns).
void gen_assert(bool condition, const char* expression, const char* file, int32_t line, int32_t id);
void gen_assert_msg(bool condition, const char* format, ...);
// Extension point called on every assertion failure; clears *out when given.
void gen_crash_report(char** out, const char* reason);
