// Runs one format through every mode of the formatting engine, for the
// engine's and the floating conversions' tables: bounded into a buffer
// (gen_vsnprintf), measuring (null callback) and checked (callback, error
// out-parameter). A row passes when all three agree with the expected text.
#pragma once

#include <cstdarg>
#include <string>

#include "shared/gen_format.h"

struct FormatOutcome {
  std::string text;  // what gen_vsnprintf stored (NUL bytes kept)
  int count = 0;     // gen_vsnprintf's result
  int measured = 0;  // the engine's count with a null callback
  std::string checked_text;
  int checked_result = 0;
  int checked_error = 0;
};

inline void format_modes_append(int ch, void* user_data) {
  static_cast<std::string*>(user_data)->push_back(static_cast<char>(ch));
}

inline FormatOutcome format_all_modes(const char* format, ...) {
  FormatOutcome out;
  va_list args;
  va_start(args, format);

  char buffer[1024];
  va_list bounded;
  va_copy(bounded, args);
  out.count = gen_vsnprintf(buffer, sizeof buffer, format, bounded);
  va_end(bounded);
  if (out.count >= 0 && out.count < static_cast<int>(sizeof buffer)) {
    out.text.assign(buffer, static_cast<size_t>(out.count));
  } else {
    out.text = buffer;
  }

  va_list measuring;
  va_copy(measuring, args);
  out.measured = gen_format_engine(nullptr, nullptr, format, &measuring, nullptr);
  va_end(measuring);

  va_list checked;
  va_copy(checked, args);
  out.checked_result = gen_format_engine(&out.checked_text, format_modes_append, format, &checked,
                                         &out.checked_error);
  va_end(checked);

  va_end(args);
  return out;
}
