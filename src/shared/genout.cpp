#include "shared/genout.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "shared/gen_format.h"
#include "shared/indgeninit.h"
#include "shared/libcxxutil/ut_tvklog.h"

constinit gen_message_fn gen_message_sink = genout_default_handler;
constinit gen_message_fn gen_assert_sink = genout_default_handler;
constinit gen_print_fn gen_print_sink = gen_default_print;

constinit gen_error_counts gen_error_count = {};

namespace {

constexpr int kCodeCount = 7;
constexpr int kPlainIndex = 6;
constexpr int kErrorTextOffset = 100;
constexpr size_t kLineSize = 4096;

// Severity prefixes by code; codes 0 and 6 carry none.
constexpr const char* prefixes[kCodeCount] = {nullptr, "disaster", "fatal", "error",
                                              "warning", "info",     nullptr};

constexpr const char kUnknownCategory[] = "DOMESSAGE Unknown Code";

// The log copy of one message, bounded to the line buffer.
struct LineCopy {
  char text[kLineSize];
  size_t used = 0;

  void append(const char* piece) {
    size_t room = kLineSize - 1 - used;
    size_t length = std::strlen(piece);
    if (length > room) length = room;
    std::memcpy(text + used, piece, length);
    used += length;
  }
  void append_formatted(const char* format, va_list args) {
    int32_t length = gen_vsnprintf(text + used, kLineSize - used, format, args);
    if (length > 0) {
      size_t stored = static_cast<size_t>(length);
      used += stored < kLineSize - 1 - used ? stored : kLineSize - 1 - used;
    }
  }
};

// Writes a piece to standard error and into the log copy.
void emit(LineCopy& line, const char* piece) {
  std::fputs(piece, stderr);
  line.append(piece);
}

}  // namespace

void genout_default_handler(int code, const char* format, va_list args) {
  const int saved_errno = errno;
  LineCopy line;
  std::memset(line.text, 0, sizeof line.text);

  const int index = code > kErrorTextOffset ? code - kErrorTextOffset : code;
  const bool known = index >= 0 && index < kCodeCount;
  const char* prefix = nullptr;
  if (known) {
    ++gen_error_count.by_code[index];
    if (index < 4) ++gen_error_count.total;
    prefix = prefixes[index];
  }

  std::fflush(stdout);

  const char* name = gen_get_program_name();
  if (name != nullptr && name[0] != '\0' && index != kPlainIndex) {
    emit(line, name);
    emit(line, ": ");
  }
  const char* category = kUnknownCategory;
  if (prefix != nullptr) {
    emit(line, prefix);
    emit(line, ": ");
    category = prefix;
  }

  if (format != nullptr) {
    va_list first_pass;
    va_copy(first_pass, args);
    gen_vfprintf(stderr, format, first_pass);
    va_end(first_pass);
    line.append_formatted(format, args);
  }

  bool error_text_added = false;
  if (code > kErrorTextOffset && saved_errno != 0) {
    const char* text = std::strerror(saved_errno);
    emit(line, ": ");
    emit(line, text);
    std::fputc('\n', stderr);
    error_text_added = true;
  } else if (format != nullptr) {
    size_t length = std::strlen(format);
    if (length == 0 || format[length - 1] != '\n') std::fputc('\n', stderr);
  }

  std::fflush(stderr);
  line.text[line.used] = '\0';
  KestoLog_message(category, line.text);

  // The error number is consumed by the appended text; otherwise the caller
  // sees it as it was before the message.
  errno = error_text_added ? 0 : saved_errno;
}

void gen_default_print(const char* format, va_list args) {
  gen_vfprintf(stderr, format, args);
  std::fflush(stderr);
}

void gen_warning(const char* format, ...) {
  va_list args;
  va_start(args, format);
  gen_message_sink(4, format, args);
  va_end(args);
}

void gen_info(const char* format, ...) {
  va_list args;
  va_start(args, format);
  gen_message_sink(5, format, args);
  va_end(args);
}

void gen_message(const char* format, ...) {
  va_list args;
  va_start(args, format);
  gen_message_sink(6, format, args);
  va_end(args);
}

void gen_error(const char* format, ...) {
  va_list args;
  va_start(args, format);
  gen_message_sink(3, format, args);
  va_end(args);
}

// An error (not fatal) with the system error text: a failed read or write is
// reported and returned to the caller, so it must not read as fatal.
void gen_perror(const char* format, ...) {
  va_list args;
  va_start(args, format);
  gen_message_sink(103, format, args);
  va_end(args);
}

void gen_print(const char* format, ...) {
  va_list args;
  va_start(args, format);
  gen_print_sink(format, args);
  va_end(args);
}
