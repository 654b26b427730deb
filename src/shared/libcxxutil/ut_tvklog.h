// Binary logging client: writes typed records (time stamp, category, payload,
// type word) into per-thread buffers that the host owns and hands out through
// a callback table registered with KESTO_SharedLibraryRegistrationCallbackV2.
// Until a host registers, every log call does nothing. Also offers log scopes
// (KestoScope) with a depth that brackets begin/end records, and the global
// "Stack" scope.
//
// The two tables below are shared with the host byte for byte; their offsets
// are checked at compile time.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "shared/module_export.h"

extern "C" {

// One per thread, owned by the host. Records are little-endian 32-bit words.
struct KestoThreadBuffer {
  uint32_t* write;       // where the next record begins
  uint8_t busy;          // set while a record is being written
  uint8_t reserved0[7];
  uint32_t* start;       // start of the record area
  uint32_t* limit;       // a record that would begin above it begins at start
  uint32_t tsc_high;     // high half of the time-stamp counter last in force
  uint32_t reserved1;
  uint32_t* wrap_mark;   // write pointer at the moment of the last wrap
};

typedef KestoThreadBuffer* (*KestoGetThreadBufferFn)(void);
// Returns the buffer kept under a thread-local-storage index.
typedef KestoThreadBuffer* (*KestoTlsBufferGetterFn)(uint32_t index);
// Delivers a pointer to the host's TLS index and, optionally, a getter.
typedef void (*KestoGetTlsFn)(uint32_t** index_out, KestoTlsBufferGetterFn* getter_out);
typedef void (*KestoReleaseFn)(void* block);
typedef void* (*KestoAllocateFn)(uint64_t count, uint64_t element_size);
typedef void (*KestoRecordWriterFn)(const char* category, const void* payload, int32_t type,
                                    uint32_t value);

// The host's callback table; at most these 64 bytes are read.
struct KestoHostCallbacks {
  uint8_t version;  // only this first byte of the 8-byte version field counts
  uint8_t version_rest[7];
  KestoGetThreadBufferFn getThreadBuffer;
  KestoGetTlsFn getTls;
  uint8_t* flag;  // set to 1 by the function entry and exit records
  KestoReleaseFn release;
  KestoAllocateFn allocate;
  void* unused;
  KestoRecordWriterFn recordWriter;  // read only when version >= 3
};

static_assert(sizeof(void*) == 8, "the host tables assume 64-bit pointers");
static_assert(offsetof(KestoThreadBuffer, write) == 0);
static_assert(offsetof(KestoThreadBuffer, busy) == 8);
static_assert(offsetof(KestoThreadBuffer, start) == 16);
static_assert(offsetof(KestoThreadBuffer, limit) == 24);
static_assert(offsetof(KestoThreadBuffer, tsc_high) == 32);
static_assert(offsetof(KestoThreadBuffer, wrap_mark) == 40);
static_assert(offsetof(KestoHostCallbacks, version) == 0);
static_assert(offsetof(KestoHostCallbacks, getThreadBuffer) == 8);
static_assert(offsetof(KestoHostCallbacks, getTls) == 16);
static_assert(offsetof(KestoHostCallbacks, flag) == 24);
static_assert(offsetof(KestoHostCallbacks, release) == 32);
static_assert(offsetof(KestoHostCallbacks, allocate) == 40);
static_assert(offsetof(KestoHostCallbacks, unused) == 48);
static_assert(offsetof(KestoHostCallbacks, recordWriter) == 56);
static_assert(sizeof(KestoHostCallbacks) == 64);

// A log scope: records of one scope carry its category and depth.
struct KestoScope {
  const char* category;
  uint32_t depth;  // 0 initially
};

// The 16-byte holder returned by KestoLog_string_new.
struct KestoLogString {
  char* text;
  void* reserved;
};
static_assert(sizeof(KestoLogString) == 16);

}  // extern "C"

// Record types.
enum : int32_t {
  KESTO_TYPE_FUNC_ENTRY = 1,
  KESTO_TYPE_FUNC_EXIT = 2,
  KESTO_TYPE_TSC_HIGH = 3,
  KESTO_TYPE_MESSAGE = 4,
  KESTO_TYPE_TEXT5 = 5,
  KESTO_TYPE_SCOPE_BEGIN = 18,
  KESTO_TYPE_SCOPE_END = 19,
  KESTO_TYPE_FLAG_SET = 20,
  KESTO_TYPE_FLAG_CLEAR = 21,
};

// Longest category and text, in characters, before they are cut.
inline constexpr uint32_t KESTO_MAX_CATEGORY_CHARS = 255;
inline constexpr uint32_t KESTO_MAX_TEXT_CHARS = 16383;
// Words the host must leave behind every buffer's limit.
inline constexpr uint32_t KESTO_LONGEST_RECORD_WORDS = 4166;

// Exports.
LPC2K_EXPORT int32_t KESTO_GetSharedLibraryLoggingVersion(void);
LPC2K_EXPORT void KESTO_SharedLibraryRegistrationCallbackV2(const KestoHostCallbacks* table);

// The global scope "Stack".
extern KestoScope KestoLog_global_scope;

void KestoLog_set_buffer_callbacks(KestoGetThreadBufferFn getThreadBuffer, KestoGetTlsFn getTls);

// Buffer access.
KestoThreadBuffer* KestoLog_thread_buffer(void);
KestoThreadBuffer* KestoLog_get_thread_buffer(void);
KestoThreadBuffer* KestoLog_host_thread_buffer(void);

// Record writing.
KestoThreadBuffer* KestoLog_begin_record(void);
void KestoLog_write_record(const char* category, const void* payload, int32_t type, uint32_t value);
void KestoLog_record(const char* category, const void* payload, int32_t type, uint32_t value);

// Front ends and their implementations.
void KestoLog_message(const char* category, const char* text);
void KestoLog_message_impl(const char* category, const char* text);
void KestoLog_t5_text(const char* category, const char* text);
void KestoLog_t5_text_impl(const char* category, const char* text);
void KestoLog_t6_int32(const char* category, int32_t value);
void KestoLog_t7_int32(const char* category, int32_t value);
void KestoLog_t8_int32(const char* category, int32_t value);
void KestoLog_t9_int32(const char* category, int32_t value);
void KestoLog_t6_int32_impl(const char* category, int32_t value);
void KestoLog_t7_int32_impl(const char* category, int32_t value);
void KestoLog_t8_int32_impl(const char* category, int32_t value);
void KestoLog_t9_int32_impl(const char* category, int32_t value);
void KestoLog_t10_float(const char* category, float value);
void KestoLog_t11_float(const char* category, float value);
void KestoLog_t10_float_impl(const char* category, float value);
void KestoLog_t11_float_impl(const char* category, float value);
void KestoLog_u64(const char* category, uint64_t value);
void KestoLog_u64_impl(const char* category, uint64_t value);
void KestoLog_t13_int64(const char* category, int64_t value);
void KestoLog_t14_int64(const char* category, int64_t value);
void KestoLog_t15_int64(const char* category, int64_t value);
void KestoLog_t13_int64_impl(const char* category, int64_t value);
void KestoLog_t14_int64_impl(const char* category, int64_t value);
void KestoLog_t15_int64_impl(const char* category, int64_t value);
void KestoLog_t16_double(const char* category, double value);
void KestoLog_t17_double(const char* category, double value);
void KestoLog_t16_double_impl(const char* category, double value);
void KestoLog_t17_double_impl(const char* category, double value);
// Type 20 when flag is non-zero, else 21; no category.
void KestoLog_flag_int(int32_t value, int32_t flag);
void KestoLog_flag_int_impl(int32_t value, int32_t flag);

// Formatted text records, formatted by the module's own engine.
void KestoLog_vprintf_impl(const char* category, int32_t type, const char* format, va_list args,
                           uint32_t value);
void KestoLog_printf(const char* category, const char* format, ...);
void KestoLog_printf_impl(const char* category, const char* format, ...);
void KestoLog_vprintf(const char* category, const char* format, va_list args);
void KestoLog_t5_printf(const char* category, const char* format, ...);
void KestoLog_t5_printf_impl(const char* category, const char* format, ...);
void KestoLog_t5_vprintf(const char* category, const char* format, va_list args);

// Scopes; a null scope does nothing.
void KestoScope_begin(KestoScope* scope, const char* text);
void KestoScope_beginf(KestoScope* scope, const char* format, ...);
void KestoScope_beginf_impl(KestoScope* scope, const char* format, ...);
void KestoScope_vbeginf(KestoScope* scope, const char* format, va_list args);
void KestoScope_end(KestoScope* scope);
void KestoScope_end_text(KestoScope* scope, const char* text);
void KestoScope_endf(KestoScope* scope, const char* format, ...);
void KestoScope_vendf(KestoScope* scope, const char* format, va_list args);

// Other operations.
void KestoLog_func_entry(void);
void KestoLog_func_exit(void);
void KestoLog_exit_value(int32_t value);
KestoLogString* KestoLog_string_new(const char* text);
void KestoLog_string_free(KestoLogString* holder);
void KestoLog_noop(void);

// Test support: the time-stamp counter source (null restores the processor's
// counter) and a reset of all client state to the unregistered one.
typedef uint64_t (*KestoTscSourceFn)(void);
KestoTscSourceFn KestoLog_set_tsc_source(KestoTscSourceFn source);
void KestoLog_reset_client_state(void);
