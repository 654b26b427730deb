// Output primitives shared by the formatting engine and its floating
// conversions: every byte of a field goes to the record's callback, and a
// null callback only measures.
#pragma once

#include <cstdint>

#include "shared/gen_format.h"

namespace gen_format_detail {

inline void emit_char(const gen_format_record* record, char ch) {
  if (record->callback != nullptr) {
    record->callback(static_cast<int>(static_cast<signed char>(ch)), record->user_data);
  }
}

inline void emit_repeat(const gen_format_record* record, char ch, int64_t count) {
  if (record->callback == nullptr) {
    return;
  }
  for (int64_t i = 0; i < count; ++i) {
    record->callback(static_cast<int>(static_cast<signed char>(ch)), record->user_data);
  }
}

}  // namespace gen_format_detail
