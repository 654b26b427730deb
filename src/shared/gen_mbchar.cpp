// Variable-width character functions (see gen_mbchar.h).
#include "shared/gen_mbchar.h"

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "shared/indgen_alloc.h"

namespace {

constexpr unsigned char k_default_mb_max = 8;

// Cached MB_CUR_MAX; refreshed by gen_setlocale.
unsigned char g_mb_max = k_default_mb_max;

unsigned char current_mb_max() {
  const size_t value = MB_CUR_MAX;
  return static_cast<unsigned char>(value > 255 ? 255 : (value < 1 ? 1 : value));
}

// Byte length of the character at p: 0 at the terminator, -1 for an
// invalid or incomplete sequence. At most twice the cached maximum bytes are
// examined, and never past the terminator.
int mb_length_raw(const char* p) {
  const auto lead = static_cast<unsigned char>(*p);
  if (lead == 0) return 0;
  if (lead < 0x80) return 1;
  const size_t available = strnlen(p, 2u * g_mb_max);
  std::mbstate_t state{};
  const size_t n = std::mbrlen(p, available, &state);
  if (n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2) || n == 0) return -1;
  return static_cast<int>(n);
}

}  // namespace

int gen_mb_cur_max() { return g_mb_max; }

char* gen_setlocale(int category, const char* locale) {
  char* result = std::setlocale(category, locale);
  if (locale != nullptr) g_mb_max = result != nullptr ? current_mb_max() : k_default_mb_max;
  return result;
}

int gen_is_high_byte(int byte) { return (byte & 0x80) != 0 ? 1 : 0; }

int gen_mbcharlen(const char* position) {
  if (position == nullptr) return -1;
  const int n = mb_length_raw(position);
  return n < 0 ? 1 : n;
}

const char* gen_mb_cut(const char* text, int32_t limit, int kind, int stop_at_invalid,
                       int32_t* out_offset, int32_t* out_count, int32_t* out_length) {
  if (text == nullptr) return nullptr;
  const int64_t lim = limit < 0 ? 0 : limit;
  bool from_start = out_count != nullptr;
  for (;;) {
    // Only the last stretch before the limit is walked when every character
    // is one byte: in a multibyte locale the stretch can begin inside a
    // character, whose tail bytes would then pass for characters of their own.
    const int64_t window = g_mb_max;
    int64_t start = 0;
    if (!from_start && window == 1 && lim > window &&
        strnlen(text, static_cast<size_t>(lim) + 1) > static_cast<size_t>(lim)) {
      start = lim - window;
    }
    int64_t b = start;
    int64_t n = 0;
    int32_t count = 0;
    int64_t kept_b = start;
    int64_t kept_n = 0;
    int32_t kept_count = 0;
    bool taken = false;
    bool high_byte = false;
    while (text[b] != '\0') {
      high_byte = high_byte || (static_cast<unsigned char>(text[b]) & 0x80) != 0;
      n = mb_length_raw(text + b);
      if (n < 1) {
        n = 1;
        if (stop_at_invalid) break;
      }
      if (kind == 2 ? b > lim : b + n > lim) break;
      if (kind == 0) {
        kept_b = b;
        kept_n = n;
        kept_count = count;
        taken = true;
      }
      ++count;
      b += n;
    }
    // A byte above 0x7F in the short walk may belong to a longer character
    // when the locale changed without gen_setlocale: walk again with the
    // fresh maximum then.
    if (start > 0 && high_byte && current_mb_max() != g_mb_max) {
      g_mb_max = current_mb_max();
      continue;
    }
    if (kind == 0) {
      const int64_t need = text[b] != '\0' ? n : 1;
      if (b + need > lim) {
        if (taken) {
          b = kept_b;
          n = kept_n;
          count = kept_count;
        } else if (b != 0) {
          // The stretch before the limit was shorter than its first
          // character although the cached maximum is fresh (a changed locale
          // was caught above, and walks again instead of ending the host).
          // An invalid byte there ends the walk by request, not for want of room.
          if (!stop_at_invalid) {
            gen_assert_msg(false, "MB_CUR_MAX=%d too small", static_cast<int>(g_mb_max));
          }
          from_start = true;
          continue;
        }
      }
    }
    if (out_offset != nullptr) *out_offset = static_cast<int32_t>(b);
    if (out_count != nullptr) *out_count = count;
    if (out_length != nullptr) *out_length = static_cast<int32_t>(n);
    return text + b;
  }
}

namespace {

enum class Result { offset, count, length };

int32_t cut_value(const char* text, int32_t limit, int kind, Result which) {
  if (text == nullptr) return GEN_MB_NULL_TEXT;
  int32_t offset = 0;
  int32_t count = 0;
  int32_t length = 0;
  switch (which) {
    case Result::offset:
      gen_mb_cut(text, limit, kind, 0, &offset, nullptr, nullptr);
      return offset;
    case Result::count:
      gen_mb_cut(text, limit, kind, 0, nullptr, &count, nullptr);
      return count;
    case Result::length:
      gen_mb_cut(text, limit, kind, 0, nullptr, nullptr, &length);
      return length;
  }
  return GEN_MB_NULL_TEXT;
}

}  // namespace

const char* gen_mb_last_ptr(const char* text, int32_t limit) {
  return gen_mb_cut(text, limit, 0, 0, nullptr, nullptr, nullptr);
}
int32_t gen_mb_last_offset(const char* text, int32_t limit) {
  return cut_value(text, limit, 0, Result::offset);
}
int32_t gen_mb_last_count(const char* text, int32_t limit) {
  return cut_value(text, limit, 0, Result::count);
}
int32_t gen_mb_last_charlen(const char* text, int32_t limit) {
  return cut_value(text, limit, 0, Result::length);
}

const char* gen_mb_fit_ptr(const char* text, int32_t limit) {
  return gen_mb_cut(text, limit, 1, 0, nullptr, nullptr, nullptr);
}
int32_t gen_mb_fit_offset(const char* text, int32_t limit) {
  return cut_value(text, limit, 1, Result::offset);
}
int32_t gen_mb_fit_count(const char* text, int32_t limit) {
  return cut_value(text, limit, 1, Result::count);
}
int32_t gen_mb_fit_charlen(const char* text, int32_t limit) {
  return cut_value(text, limit, 1, Result::length);
}

const char* gen_mb_cover_ptr(const char* text, int32_t limit) {
  return gen_mb_cut(text, limit, 2, 0, nullptr, nullptr, nullptr);
}
int32_t gen_mb_cover_offset(const char* text, int32_t limit) {
  return cut_value(text, limit, 2, Result::offset);
}
int32_t gen_mb_cover_count(const char* text, int32_t limit) {
  return cut_value(text, limit, 2, Result::count);
}
int32_t gen_mb_cover_charlen(const char* text, int32_t limit) {
  return cut_value(text, limit, 2, Result::length);
}

size_t gen_wcslen16(const char16_t* text) {
  if (text == nullptr) return 0;
  size_t n = 0;
  while (text[n] != 0) ++n;
  return n;
}

// Reverses through the runtime's wide characters (16-bit units on Windows,
// whole code points on Linux, which reverse to the same text).
char* gen_mb_reverse(const char* text) {
  if (text == nullptr || *text == '\0') return nullptr;
  const size_t length = std::strlen(text);
  auto* wide = static_cast<wchar_t*>(gen_calloc_hook(length + 1, sizeof(wchar_t)));
  const size_t units = std::mbstowcs(wide, text, length + 1);
  if (units == static_cast<size_t>(-1)) {
    gen_free_hook(wide);
    return nullptr;
  }
  for (size_t i = 0, j = units; i + 1 < j; ++i, --j) {
    const wchar_t t = wide[i];
    wide[i] = wide[j - 1];
    wide[j - 1] = t;
  }
  const size_t room = units * current_mb_max() + 1;
  auto* out = static_cast<char*>(gen_calloc_hook(room, 1));
  const size_t bytes = std::wcstombs(out, wide, room);
  gen_free_hook(wide);
  if (bytes == static_cast<size_t>(-1)) {
    gen_free_hook(out);
    return nullptr;
  }
  return out;
}

char16_t* gen_put_wchar(char16_t* destination, char16_t unit) {
  if (destination == nullptr) return nullptr;
  *destination = unit;
  return destination + 1;
}

int gen_wctomb_step(char* buffer, const char16_t** cursor) {
  if (cursor == nullptr || *cursor == nullptr || **cursor == 0) return 0;
  if (buffer == nullptr) return -1;
  const char16_t unit = **cursor;
  ++*cursor;
  std::mbstate_t state{};
  const size_t n = std::wcrtomb(buffer, static_cast<wchar_t>(unit), &state);
  return n == static_cast<size_t>(-1) ? -1 : static_cast<int>(n);
}
