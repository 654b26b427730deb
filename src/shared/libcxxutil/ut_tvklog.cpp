// Binary logging client: finds the calling thread's host buffer, claims it and
// writes one record at its write pointer.
#include "shared/libcxxutil/ut_tvklog.h"

#include <x86intrin.h>

#include <cstring>

#include "shared/gen_format.h"
#include "shared/gen_switch.h"
#include "shared/libcxxutil/ut_tvklog_os.h"

// Switch read at load by the log statistics timer.
GSWITCH_DEFINE(ReportTVKLogStats, 1);

// Encodes log records as 32-bit words in a per-thread buffer that the host supplies through
// registered callbacks. The typed, text, printf and scope functions funnel into KestoLog_record,
// which hands the record to the host's writer if there is one and otherwise to
// KestoLog_write_record. Writing starts with KestoLog_begin_record, which finds the buffer, wraps
// it and stores the time. The writer then adds body and type, advances write and clears busy.
// Without a buffer from the host, records are dropped silently. The callbacks, TLS details and
// flag pointer live in one client object shared by these functions.
KestoScope KestoLog_global_scope = {"Stack", 0};

namespace {

// Before registration the entry and exit records set this byte of our own.
constinit uint8_t own_flag_byte = 0;

// The defaults describe the unregistered state, and KestoLog_reset_client_state returns to them by
// assigning a fresh object.
struct ClientState {
  KestoGetThreadBufferFn getThreadBuffer = nullptr;
  KestoGetTlsFn getTls = nullptr;
  uint8_t* flag = &own_flag_byte;
  KestoReleaseFn release = nullptr;
  KestoAllocateFn allocate = nullptr;
  KestoRecordWriterFn recordWriter = nullptr;
  uint32_t* tlsIndex = nullptr;                // delivered by getTls
  KestoTlsBufferGetterFn tlsGetter = nullptr;  // delivered by getTls, may stay null
  bool tlsAsked = false;
};

// Constant initialisation makes the state usable by code that logs from static constructors,
// before dynamic initialisation of this file.
constinit ClientState client;

uint64_t processor_tsc() { return __rdtsc(); }

constinit KestoTscSourceFn tsc_source = processor_tsc;

// Formatted text shorter than 128 characters stays on the stack. Longer text goes to a host block
// and is cut at 16384 characters.
constexpr uint32_t kSmallFormatBuffer = 128;
constexpr int kLongestFormattedText = 16384;

// The buffer under the host's TLS index, when getTls delivered one.
KestoThreadBuffer* tls_buffer() {
  if (!client.tlsAsked || client.tlsIndex == nullptr) return nullptr;
  // The index is read through the host's pointer on each call and not cached, so a value the host
  // stores later is picked up.
  uint32_t index = *client.tlsIndex;
  return client.tlsGetter != nullptr ? client.tlsGetter(index) : ut_tvklog_tls_value(index);
}

// Stores s (null reads as "") with its NUL, four characters to a word, cut to
// max_chars characters. The last byte of the last word is always 0; bytes
// between the NUL and it keep what the buffer held. Returns the word count.
uint32_t pack_string(uint32_t* at, const char* s, uint32_t max_chars) {
  if (s == nullptr) s = "";
  uint32_t n = 0;
  while (n < max_chars && s[n] != '\0') ++n;
  // There is room for at least one NUL in every case: abc takes one word, while abcd takes two,
  // with the NUL in byte 4, byte 7 cleared and bytes 5 and 6 left as they were.
  uint32_t words = n / 4 + 1;
  auto* bytes = reinterpret_cast<unsigned char*>(at);
  std::memcpy(bytes, s, n);
  bytes[n] = 0;
  bytes[words * 4 - 1] = 0;
  return words;
}

// Copies bytes instead of dereferencing, so the payload needs no alignment and a float's bits pass
// through unchanged. Null reads as 0.
uint32_t load32(const void* p) {
  uint32_t v = 0;
  if (p != nullptr) std::memcpy(&v, p, sizeof v);
  return v;
}

uint64_t load64(const void* p) {
  uint64_t v = 0;
  if (p != nullptr) std::memcpy(&v, p, sizeof v);
  return v;
}

// Entry and exit records go straight into the buffer, never to the override.
void write_address_record(uint64_t address, int32_t type) {
  KestoThreadBuffer* buf = KestoLog_begin_record();
  if (buf == nullptr) return;
  // Word 0 already holds the time from KestoLog_begin_record. The address goes in low half first
  // and the type last, four words in total.
  uint32_t* w = buf->write;
  w[1] = static_cast<uint32_t>(address);
  w[2] = static_cast<uint32_t>(address >> 32);
  w[3] = static_cast<uint32_t>(type);
  buf->write = w + 4;
  // Released only after write has moved on, so a later record cannot start on top of this one.
  buf->busy = 0;
}

}  // namespace

LPC2K_EXPORT int32_t KESTO_GetSharedLibraryLoggingVersion(void) { return 4; }

LPC2K_EXPORT void KESTO_SharedLibraryRegistrationCallbackV2(const KestoHostCallbacks* table) {
  if (table == nullptr) return;
  client.getThreadBuffer = table->getThreadBuffer;
  client.getTls = table->getTls;
  // Entry and exit records write through this pointer: never let it be null.
  client.flag = table->flag != nullptr ? table->flag : &own_flag_byte;
  client.release = table->release;
  client.allocate = table->allocate;
  // A table below version 3 is not asked for a writer, and one set earlier stays in force.
  if (table->version >= 3) client.recordWriter = table->recordWriter;
}

// Replaces just these two callbacks. tlsAsked and any index already delivered are kept, so once
// the TLS query has been made, a new getTls is not called until the state is reset.
void KestoLog_set_buffer_callbacks(KestoGetThreadBufferFn getThreadBuffer, KestoGetTlsFn getTls) {
  client.getThreadBuffer = getThreadBuffer;
  client.getTls = getTls;
}

// Asks the host for the buffer. The first time one is delivered, it also fetches the TLS index, so
// later lookups can take the shorter way through tls_buffer.
KestoThreadBuffer* KestoLog_host_thread_buffer(void) {
  if (client.getThreadBuffer == nullptr) return nullptr;
  KestoThreadBuffer* buf = client.getThreadBuffer();
  if (buf == nullptr) return nullptr;
  if (!client.tlsAsked && client.getTls != nullptr) {
    // Set before the call, so a record logged from inside getTls does not start the query again.
    // It also means the host is asked once, whatever it delivers.
    client.tlsAsked = true;
    ut_tvklog_error_state saved = ut_tvklog_save_error();
    client.getTls(&client.tlsIndex, &client.tlsGetter);
    ut_tvklog_restore_error(saved);
  }
  return buf;
}

KestoThreadBuffer* KestoLog_thread_buffer(void) {
  KestoThreadBuffer* buf = tls_buffer();
  if (buf != nullptr) return buf;
  buf = KestoLog_host_thread_buffer();
  // This lookup starts no record, so the buffer is handed out unclaimed. KestoLog_begin_record
  // uses the host lookup directly and leaves busy as it finds it.
  if (buf != nullptr) buf->busy = 0;
  return buf;
}

KestoThreadBuffer* KestoLog_get_thread_buffer(void) { return KestoLog_thread_buffer(); }

// On success write[0] holds the low half of the time, but write itself has not moved. The caller
// must fill in from write + 1, advance write past the type word and clear busy, or later records
// found through TLS are dropped. Each way out restores the caller's error state.
KestoThreadBuffer* KestoLog_begin_record(void) {
  ut_tvklog_error_state saved = ut_tvklog_save_error();
  KestoThreadBuffer* buf = tls_buffer();
  if (buf != nullptr) {
    if (buf->busy != 0) {  // a record inside a record on this thread: drop it
      ut_tvklog_restore_error(saved);
      return nullptr;
    }
    buf->busy = 1;
  } else {
    buf = KestoLog_host_thread_buffer();
    if (buf == nullptr) {
      ut_tvklog_restore_error(saved);
      return nullptr;
    }
  }
  // The limit is tested only here, before a record starts, so one that begins at or below it is
  // written in one piece even if it runs past. The buffer needs space beyond limit for the longest
  // record and a time marker. wrap_mark keeps the place where the older data ends.
  if (buf->write > buf->limit) {
    buf->wrap_mark = buf->write;
    buf->write = buf->start;
  }
  uint64_t tsc = tsc_source();
  uint32_t high = static_cast<uint32_t>(tsc >> 32);
  // Records carry only the low 32 bits of the time. When the high half changes, a two-word marker
  // goes in first, holding the value that applied until now: on a step from 4 to 5 it stores 4,
  // and tsc_high then becomes 5.
  if (high != buf->tsc_high) {
    buf->write[0] = buf->tsc_high;
    buf->write[1] = KESTO_TYPE_TSC_HIGH;
    buf->write += 2;
    buf->tsc_high = high;
  }
  buf->write[0] = static_cast<uint32_t>(tsc);
  ut_tvklog_restore_error(saved);
  return buf;
}

// Writes time, body and type, in that order. The byte counts come after the strings they measure
// and the type is the last word, so a record can be taken apart starting from its end. The type
// alone decides how payload is read: types 6 to 11 as 4 bytes, 12 to 17 as 8 bytes, the flag types
// as 4 bytes without a category, and the rest as a C string. A type that does not match its
// payload would read the wrong memory.
void KestoLog_write_record(const char* category, const void* payload, int32_t type,
                           uint32_t value) {
  KestoThreadBuffer* buf = KestoLog_begin_record();
  if (buf == nullptr) return;
  uint32_t* w = buf->write + 1;
  if (type == KESTO_TYPE_FLAG_SET || type == KESTO_TYPE_FLAG_CLEAR) {
    *w++ = load32(payload);
  } else {
    // Counts whole words including the NUL, so the category net is stored as 4 bytes.
    uint32_t categoryBytes = 4 * pack_string(w, category, KESTO_MAX_CATEGORY_CHARS);
    w += categoryBytes / 4;
    if (type >= 6 && type <= 11) {
      *w++ = load32(payload);
      *w++ = categoryBytes;
    } else if (type >= 12 && type <= 17) {
      uint64_t v = load64(payload);
      *w++ = static_cast<uint32_t>(v);
      *w++ = static_cast<uint32_t>(v >> 32);
      *w++ = categoryBytes;
    } else {
      // Text and category sizes share one word, text in the upper 16 bits, so the character caps
      // must keep both below 65536 bytes. Text hello takes 8 bytes and category net takes 4, which
      // gives 0x80004. A null payload stores no text and size 0, unlike an empty string, which
      // takes 4 bytes.
      uint32_t textBytes = 0;
      if (payload != nullptr) {
        textBytes = 4 * pack_string(w, static_cast<const char*>(payload), KESTO_MAX_TEXT_CHARS);
        w += textBytes / 4;
      }
      *w++ = (textBytes << 16) | categoryBytes;
      // Only scope records carry value, the nesting depth. For other types it is ignored.
      if (type == KESTO_TYPE_SCOPE_BEGIN || type == KESTO_TYPE_SCOPE_END) *w++ = value;
    }
  }
  *w++ = static_cast<uint32_t>(type);
  // write moves once the record is complete, and busy is cleared after that.
  buf->write = w;
  buf->busy = 0;
}

// The host's writer gets the arguments as they are, before any buffer is looked up, so records
// sent this way do not depend on a thread buffer.
void KestoLog_record(const char* category, const void* payload, int32_t type, uint32_t value) {
  if (client.recordWriter != nullptr) {
    // The host's writer runs in place of ours; it must not disturb the
    // caller's error state either.
    ut_tvklog_error_state saved = ut_tvklog_save_error();
    client.recordWriter(category, payload, type, value);
    ut_tvklog_restore_error(saved);
  } else {
    KestoLog_write_record(category, payload, type, value);
  }
}

void KestoLog_message_impl(const char* category, const char* text) {
  KestoLog_record(category, text, KESTO_TYPE_MESSAGE, 0);
}
void KestoLog_message(const char* category, const char* text) {
  KestoLog_message_impl(category, text);
}
void KestoLog_t5_text_impl(const char* category, const char* text) {
  KestoLog_record(category, text, KESTO_TYPE_TEXT5, 0);
}
void KestoLog_t5_text(const char* category, const char* text) {
  KestoLog_t5_text_impl(category, text);
}

// The value is passed by the address of the parameter, so a host writer must read it before it
// returns. The same holds for the other numeric functions below. Types 6 to 9 differ only in the
// number stored.
void KestoLog_t6_int32_impl(const char* category, int32_t value) {
  KestoLog_record(category, &value, 6, 0);
}
void KestoLog_t7_int32_impl(const char* category, int32_t value) {
  KestoLog_record(category, &value, 7, 0);
}
void KestoLog_t8_int32_impl(const char* category, int32_t value) {
  KestoLog_record(category, &value, 8, 0);
}
void KestoLog_t9_int32_impl(const char* category, int32_t value) {
  KestoLog_record(category, &value, 9, 0);
}
void KestoLog_t6_int32(const char* category, int32_t value) {
  KestoLog_t6_int32_impl(category, value);
}
void KestoLog_t7_int32(const char* category, int32_t value) {
  KestoLog_t7_int32_impl(category, value);
}
void KestoLog_t8_int32(const char* category, int32_t value) {
  KestoLog_t8_int32_impl(category, value);
}
void KestoLog_t9_int32(const char* category, int32_t value) {
  KestoLog_t9_int32_impl(category, value);
}

// The float's bits are stored unconverted through the 4-byte path, and a reader tells them from an
// integer by type 10 or 11.
void KestoLog_t10_float_impl(const char* category, float value) {
  KestoLog_record(category, &value, 10, 0);
}
void KestoLog_t11_float_impl(const char* category, float value) {
  KestoLog_record(category, &value, 11, 0);
}
void KestoLog_t10_float(const char* category, float value) {
  KestoLog_t10_float_impl(category, value);
}
void KestoLog_t11_float(const char* category, float value) {
  KestoLog_t11_float_impl(category, value);
}

// Types 12 to 17 take the 8-byte path, so the payload must be a full 64-bit value.
void KestoLog_u64_impl(const char* category, uint64_t value) {
  KestoLog_record(category, &value, 12, 0);
}
void KestoLog_t13_int64_impl(const char* category, int64_t value) {
  KestoLog_record(category, &value, 13, 0);
}
void KestoLog_t14_int64_impl(const char* category, int64_t value) {
  KestoLog_record(category, &value, 14, 0);
}
void KestoLog_t15_int64_impl(const char* category, int64_t value) {
  KestoLog_record(category, &value, 15, 0);
}
void KestoLog_u64(const char* category, uint64_t value) { KestoLog_u64_impl(category, value); }
void KestoLog_t13_int64(const char* category, int64_t value) {
  KestoLog_t13_int64_impl(category, value);
}
void KestoLog_t14_int64(const char* category, int64_t value) {
  KestoLog_t14_int64_impl(category, value);
}
void KestoLog_t15_int64(const char* category, int64_t value) {
  KestoLog_t15_int64_impl(category, value);
}

void KestoLog_t16_double_impl(const char* category, double value) {
  KestoLog_record(category, &value, 16, 0);
}
void KestoLog_t17_double_impl(const char* category, double value) {
  KestoLog_record(category, &value, 17, 0);
}
void KestoLog_t16_double(const char* category, double value) {
  KestoLog_t16_double_impl(category, value);
}
void KestoLog_t17_double(const char* category, double value) {
  KestoLog_t17_double_impl(category, value);
}

void KestoLog_flag_int_impl(int32_t value, int32_t flag) {
  // value is the payload, while flag only selects the record type. The category is null because
  // flag records do not store one.
  KestoLog_record(nullptr, &value, flag != 0 ? KESTO_TYPE_FLAG_SET : KESTO_TYPE_FLAG_CLEAR, 0);
}
void KestoLog_flag_int(int32_t value, int32_t flag) { KestoLog_flag_int_impl(value, flag); }

// Turns a format and its arguments into one text record. Short results are formatted on the stack,
// longer ones a second time into a block from the host. The arguments are read through copies, so
// the caller's va_list is not consumed and can serve both passes.
void KestoLog_vprintf_impl(const char* category, int32_t type, const char* format, va_list args,
                           uint32_t value) {
  if (format == nullptr) {
    KestoLog_record(category, "(null)", type, value);
    return;
  }
  // A bare %s needs no formatting: the argument goes on directly, without a temporary block. A
  // null argument then gives a record with no text.
  if (std::strcmp(format, "%s") == 0) {
    va_list copy;
    va_copy(copy, args);
    const char* text = va_arg(copy, const char*);
    va_end(copy);
    KestoLog_record(category, text, type, value);
    return;
  }

  // Formatting and the host's allocator must not disturb the caller's errno.
  ut_tvklog_error_state saved = ut_tvklog_save_error();
  char small[kSmallFormatBuffer];
  va_list first;
  va_copy(first, args);
  int length = gen_vsnprintf(small, sizeof small, format, first);
  va_end(first);
  small[kSmallFormatBuffer - 1] = '\0';

  // A negative result is a field that could not be converted: what came
  // before it is in the small buffer.
  if (length < static_cast<int>(kSmallFormatBuffer)) {
    ut_tvklog_restore_error(saved);
    KestoLog_record(category, small, type, value);
    return;
  }
  // A length of 20000 is cut to 16384 characters in a block of 16385 bytes.
  int n = length < kLongestFormattedText ? length : kLongestFormattedText;
  char* block = nullptr;
  if (client.allocate != nullptr) {
    block = static_cast<char*>(client.allocate(static_cast<uint64_t>(n) + 1, 1));
  }
  // With no block to be had, the beginning held in the small buffer is logged instead of losing
  // the record.
  if (block == nullptr) {
    ut_tvklog_restore_error(saved);
    KestoLog_record(category, small, type, value);
    return;
  }
  va_list second;
  va_copy(second, args);
  gen_vsnprintf(block, static_cast<size_t>(n) + 1, format, second);
  va_end(second);
  block[n] = '\0';
  // Restored before recording, so the host's writer sees the caller's error state, and once more
  // at the end because release may change it.
  ut_tvklog_restore_error(saved);
  KestoLog_record(category, block, type, value);
  if (client.release != nullptr) client.release(block);
  ut_tvklog_restore_error(saved);
}

void KestoLog_vprintf(const char* category, const char* format, va_list args) {
  KestoLog_vprintf_impl(category, KESTO_TYPE_MESSAGE, format, args, 0);
}

// A variadic function cannot pass its arguments on to another one, so each printf form opens its
// own va_list and calls the va_list version.
void KestoLog_printf_impl(const char* category, const char* format, ...) {
  va_list args;
  va_start(args, format);
  KestoLog_vprintf_impl(category, KESTO_TYPE_MESSAGE, format, args, 0);
  va_end(args);
}

void KestoLog_printf(const char* category, const char* format, ...) {
  va_list args;
  va_start(args, format);
  KestoLog_vprintf_impl(category, KESTO_TYPE_MESSAGE, format, args, 0);
  va_end(args);
}

void KestoLog_t5_vprintf(const char* category, const char* format, va_list args) {
  KestoLog_vprintf_impl(category, KESTO_TYPE_TEXT5, format, args, 0);
}

void KestoLog_t5_printf_impl(const char* category, const char* format, ...) {
  va_list args;
  va_start(args, format);
  KestoLog_vprintf_impl(category, KESTO_TYPE_TEXT5, format, args, 0);
  va_end(args);
}

void KestoLog_t5_printf(const char* category, const char* format, ...) {
  va_list args;
  va_start(args, format);
  KestoLog_vprintf_impl(category, KESTO_TYPE_TEXT5, format, args, 0);
  va_end(args);
}

void KestoScope_begin(KestoScope* scope, const char* text) {
  if (scope == nullptr) return;
  // Raised before recording, so the outermost scope has depth 1. It rises even if the record is
  // dropped, which keeps begin and end calls balanced.
  ++scope->depth;
  KestoLog_record(scope->category, text, KESTO_TYPE_SCOPE_BEGIN, scope->depth);
}

void KestoScope_vbeginf(KestoScope* scope, const char* format, va_list args) {
  if (scope == nullptr) return;
  ++scope->depth;
  KestoLog_vprintf_impl(scope->category, KESTO_TYPE_SCOPE_BEGIN, format, args, scope->depth);
}

void KestoScope_beginf_impl(KestoScope* scope, const char* format, ...) {
  va_list args;
  va_start(args, format);
  KestoScope_vbeginf(scope, format, args);
  va_end(args);
}

void KestoScope_beginf(KestoScope* scope, const char* format, ...) {
  va_list args;
  va_start(args, format);
  KestoScope_vbeginf(scope, format, args);
  va_end(args);
}

void KestoScope_end_text(KestoScope* scope, const char* text) {
  // An end without a begin is ignored, so the depth does not drop below 0. The record is written
  // before the decrement, which gives matching begin and end records the same number: nested
  // begins store 1 and 2, their ends 2 and 1.
  if (scope == nullptr || scope->depth == 0) return;
  KestoLog_record(scope->category, text, KESTO_TYPE_SCOPE_END, scope->depth);
  --scope->depth;
}

void KestoScope_end(KestoScope* scope) { KestoScope_end_text(scope, nullptr); }

void KestoScope_vendf(KestoScope* scope, const char* format, va_list args) {
  if (scope == nullptr || scope->depth == 0) return;
  KestoLog_vprintf_impl(scope->category, KESTO_TYPE_SCOPE_END, format, args, scope->depth);
  --scope->depth;
}

void KestoScope_endf(KestoScope* scope, const char* format, ...) {
  va_list args;
  va_start(args, format);
  KestoScope_vendf(scope, format, args);
  va_end(args);
}

// The address recorded is the one this function returns to in its caller, so
// it must stay a real call.
__attribute__((noinline)) void KestoLog_func_entry(void) {
  *client.flag = 1;
  write_address_record(reinterpret_cast<uint64_t>(__builtin_return_address(0)),
                       KESTO_TYPE_FUNC_ENTRY);
}

__attribute__((noinline)) void KestoLog_func_exit(void) {
  *client.flag = 1;
  write_address_record(reinterpret_cast<uint64_t>(__builtin_return_address(0)),
                       KESTO_TYPE_FUNC_EXIT);
}

void KestoLog_exit_value(int32_t value) {
  // The value goes in the address field under the function exit type. The cast keeps the upper
  // half 0, so -1 is stored as 0xFFFFFFFF and 0. Unlike KestoLog_func_exit, this does not set the
  // flag byte.
  write_address_record(static_cast<uint32_t>(value), KESTO_TYPE_FUNC_EXIT);
}

// Holder and text are two blocks from the host's allocator, so the result must go back through
// KestoLog_string_free. Null is returned for null text, without an allocator, or when either
// allocation fails.
KestoLogString* KestoLog_string_new(const char* text) {
  if (text == nullptr || client.allocate == nullptr) return nullptr;
  auto* holder = static_cast<KestoLogString*>(client.allocate(1, sizeof(KestoLogString)));
  if (holder == nullptr) return nullptr;
  size_t length = std::strlen(text);
  auto* copy = static_cast<char*>(client.allocate(length + 1, 1));
  // The holder is already allocated here and would be lost if it were not given back first.
  if (copy == nullptr) {
    if (client.release != nullptr) client.release(holder);
    return nullptr;
  }
  std::memcpy(copy, text, length + 1);
  holder->text = copy;
  return holder;
}

void KestoLog_string_free(KestoLogString* holder) {
  if (holder == nullptr || client.release == nullptr) return;
  // The text goes first, because its address is stored in the holder.
  if (holder->text != nullptr) client.release(holder->text);
  client.release(holder);
}

void KestoLog_noop(void) {}

// Returns the previous source so a caller can put it back. Null selects the processor's counter,
// because KestoLog_begin_record calls the source without testing it.
KestoTscSourceFn KestoLog_set_tsc_source(KestoTscSourceFn source) {
  KestoTscSourceFn previous = tsc_source;
  tsc_source = source != nullptr ? source : processor_tsc;
  return previous;
}

// Forgets the registration and the TLS query, so the host must register again before records reach
// a buffer. Scopes other than the global one keep their depth.
void KestoLog_reset_client_state(void) {
  client = ClientState{};
  own_flag_byte = 0;
  tsc_source = processor_tsc;
  KestoLog_global_scope.depth = 0;
}
