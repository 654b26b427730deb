// Output primitives shared by the formatting engine and its floating
// conversions: every byte of a field goes to the record's callback, and a
// null callback only measures. When the callback is the engine's own
// bounded-buffer store, the bytes are stored straight into that buffer, in
// blocks, with the same result as one call per byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "shared/gen_format.h"

namespace gen_format_detail {

// The bounded buffer behind gen_vsnprintf and gen_vasprintf_exact: bytes are
// stored while room remains, the rest dropped.
struct BoundedSink {
  char* next;
  size_t room;
};

// The callback form of that store, for the engine's callers; the primitives
// below recognise it and store directly.
void bounded_store(int ch, void* user_data);

// Most pieces of a field are a few bytes long: those are stored in a loop,
// which costs less than a call to the runtime's block functions.
constexpr size_t kShortPiece = 16;

inline void store_block(BoundedSink* sink, const char* text, size_t length) {
  const size_t n = length < sink->room ? length : sink->room;
  char* out = sink->next;
  if (n <= kShortPiece) {
    for (size_t i = 0; i < n; ++i) {
      out[i] = text[i];
    }
  } else {
    std::memcpy(out, text, n);
  }
  sink->next = out + n;
  sink->room -= n;
}

inline void store_repeat(BoundedSink* sink, char ch, size_t count) {
  const size_t n = count < sink->room ? count : sink->room;
  char* out = sink->next;
  if (n <= kShortPiece) {
    for (size_t i = 0; i < n; ++i) {
      out[i] = ch;
    }
  } else {
    std::memset(out, ch, n);
  }
  sink->next = out + n;
  sink->room -= n;
}

inline void emit_text_to(gen_format_callback callback, void* user_data, const char* text,
                         int64_t length) {
  if (callback == nullptr || length <= 0) {
    return;
  }
  if (callback == bounded_store) {
    store_block(static_cast<BoundedSink*>(user_data), text, static_cast<size_t>(length));
    return;
  }
  for (int64_t i = 0; i < length; ++i) {
    callback(static_cast<int>(static_cast<signed char>(text[i])), user_data);
  }
}

inline void emit_text(const gen_format_record* record, const char* text, int64_t length) {
  emit_text_to(record->callback, record->user_data, text, length);
}

inline void emit_char(const gen_format_record* record, char ch) {
  if (record->callback == bounded_store) {
    auto* sink = static_cast<BoundedSink*>(record->user_data);
    if (sink->room > 0) {
      *sink->next++ = ch;
      --sink->room;
    }
  } else if (record->callback != nullptr) {
    record->callback(static_cast<int>(static_cast<signed char>(ch)), record->user_data);
  }
}

inline void emit_repeat(const gen_format_record* record, char ch, int64_t count) {
  if (record->callback == nullptr || count <= 0) {
    return;
  }
  if (record->callback == bounded_store) {
    store_repeat(static_cast<BoundedSink*>(record->user_data), ch, static_cast<size_t>(count));
    return;
  }
  for (int64_t i = 0; i < count; ++i) {
    record->callback(static_cast<int>(static_cast<signed char>(ch)), record->user_data);
  }
}

}  // namespace gen_format_detail
