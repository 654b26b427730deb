#include "shared/stp_transport/stp_log.h"

#include <cstring>

#include "shared/gen_format.h"
#include "shared/indgen_alloc.h"
#include "shared/libcxxutil/ut_clock.h"
#include "shared/libcxxutil/ut_tvklog.h"
#include "shared/stp_transport/stp_log_os.h"

namespace {

const char kNullOriginator[] = "NULL originator";
const char kUnfinishedLine[] = "logStart called but still have log data";
const char kLogErrorCategory[] = "STPLogError";

// Growth stops here so that the doubling can neither wrap the 32-bit
// capacity nor loop; text beyond it is cut as in a fixed log.
constexpr uint32_t kMaxCapacity = 0x80000000u;

// Size of a time stamp without suffix, NUL included ("09:05:03.004127").
constexpr size_t kTimestampSize = 16;

// Lower-case hexadecimal digits of value after "0x", no leading zeros.
void format_hex(uint64_t value, char* out) {
  char digits[16];
  int count = 0;
  do {
    digits[count++] = "0123456789abcdef"[value & 0xF];
    value >>= 4;
  } while (value != 0);
  *out++ = '0';
  *out++ = 'x';
  while (count > 0) {
    *out++ = digits[--count];
  }
  *out = '\0';
}

}  // namespace

// ---------------------------------------------------------------------------
// Time stamps

int ut_format_timestamp(char* buffer, size_t size, const char* suffix) {
  uint64_t usecs = ut_filetime_usecs();
  StpLogClock clock = stp_log_os_local_clock(usecs / 1000000u);
  int32_t micro = static_cast<int32_t>(usecs % 1000000u);
  return gen_snprintf(buffer, size, "%02d:%02d:%02d.%06d%s", clock.hour, clock.minute,
                      clock.second, micro, suffix);
}

char* ut_new_timestamp() {
  char* stamp = static_cast<char*>(gen_calloc_hook(1, kTimestampSize));
  if (stamp == nullptr) {
    return nullptr;
  }
  ut_format_timestamp(stamp, kTimestampSize, "");
  return stamp;
}

const char* ut_static_timestamp() {
  static char stamp[kTimestampSize];
  ut_format_timestamp(stamp, sizeof stamp, "");
  return stamp;
}

// ---------------------------------------------------------------------------
// STPLog

STPLog::STPLog()
    : growable(false),
      text(static_cast<char*>(gen_calloc_hook(1, kInitialCapacity))),
      capacity(kInitialCapacity),
      length(0),
      lastOriginator(nullptr) {
  if (text == nullptr) {
    // Only a replaced allocation hook gets here; such a log stays empty.
    capacity = 0;
  }
}

STPLog::~STPLog() { gen_free_hook(text); }

void STPLog::lineStart(const STPLogOriginator*) {}

void STPLog::writeLine(const char*) {}

char* STPLog::currentTimeStamp() { return ut_new_timestamp(); }

bool STPLog::reserve(uint64_t newLength) {
  if (!growable || text == nullptr || newLength < capacity) {
    return false;
  }
  uint64_t wanted = capacity;
  while (wanted - 1 < newLength && wanted < kMaxCapacity) {
    wanted *= 2;
  }
  if (wanted > kMaxCapacity) {
    wanted = kMaxCapacity;
  }
  if (wanted == capacity) {
    return false;
  }
  char* grown = static_cast<char*>(gen_realloc_hook(text, static_cast<int64_t>(wanted)));
  if (grown == nullptr) {
    return false;
  }
  text = grown;
  capacity = static_cast<uint32_t>(wanted);
  return true;
}

void STPLog::appendBytes(const char* bytes, uint32_t count) {
  if (bytes == nullptr || text == nullptr) {
    return;
  }
  // The source may be this log's own text, which growing moves.
  const char* source = bytes;
  bool own = bytes >= text && bytes < text + capacity;
  size_t ownOffset = own ? static_cast<size_t>(bytes - text) : 0;
  reserve(static_cast<uint64_t>(length) + count);
  if (own) {
    source = text + ownOffset;
  }
  uint32_t room = capacity - 1 - length;
  uint32_t taken = count < room ? count : room;
  memmove(text + length, source, taken);
  length += taken;
  text[length] = '\0';
}

void STPLog::append(const char* value) {
  if (value == nullptr) {
    return;
  }
  size_t size = strlen(value);
  appendBytes(value, size > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(size));
}

void STPLog::printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vprintf(format, args);
  va_end(args);
}

void STPLog::vprintf(const char* format, va_list args) {
  if (format == nullptr || text == nullptr) {
    return;
  }
  // The first pass consumes args; a second pass needs its own copy.
  va_list again;
  va_copy(again, args);
  int produced = gen_vsnprintf(text + length, capacity - length, format, args);
  if (produced < 0) {
    text[length] = '\0';
  } else if (static_cast<uint64_t>(produced) <= capacity - 1 - length) {
    length += static_cast<uint32_t>(produced);
  } else if (reserve(static_cast<uint64_t>(length) + static_cast<uint64_t>(produced))) {
    int second = gen_vsnprintf(text + length, capacity - length, format, again);
    if (second < 0) {
      text[length] = '\0';
    } else {
      uint32_t room = capacity - 1 - length;
      length += static_cast<uint64_t>(second) < room ? static_cast<uint32_t>(second) : room;
    }
  } else {
    // Cut at the free space; the formatter has already ended the text there.
    length = capacity - 1;
  }
  va_end(again);
}

void STPLog::appendHex(uint32_t value, bool withComma) { appendHex64(value, withComma); }

void STPLog::appendHex64(uint64_t value, bool withComma) {
  if (text == nullptr || (!growable && length >= capacity - 1)) {
    return;
  }
  char digits[24];
  format_hex(value, digits);
  append(digits);
  if (withComma) {
    append(", ");
  }
}

void STPLog::logStart(const STPLogOriginator* originator, int32_t) {
  if (length != 0) {
    const char* category = originator != nullptr ? originator->getConnectionName() : kNullOriginator;
    KestoLog_message_impl(category, kUnfinishedLine);
    KestoLog_message_impl(kLogErrorCategory, kUnfinishedLine);
  }
  length = 0;
  if (text != nullptr) {
    text[0] = '\0';
  }
  lineStart(originator);
}

void STPLog::logEnd(const STPLogOriginator* originator, int32_t) {
  if (text == nullptr) {
    return;
  }
  text[length] = '\0';
  // The binary log gets the line without its newline.
  bool hadNewline = length > 0 && text[length - 1] == '\n';
  if (hadNewline) {
    text[length - 1] = '\0';
  }

  const char* category = kNullOriginator;
  if (originator != nullptr) {
    // The name is compared as well: an endpoint renames itself when it is
    // attached, and a new endpoint may take the address of a deleted one.
    const char* name = originator->getConnectionName();
    if (originator != lastOriginator || !originatorName.equalsCString(name)) {
      originatorName.assignCString(name);
      lastOriginator = originator;
    }
    category = originatorName.c_str();
  }
  KestoLog_message_impl(category, text);

  // The written line ends in exactly one newline: the one taken off above, or
  // one in place of the trailing blank the line builders leave, or one added.
  // An empty text is written empty.
  if (hadNewline || (length > 0 && text[length - 1] == ' ')) {
    text[length - 1] = '\n';
  } else if (length > 0) {
    uint32_t before = length;
    appendBytes("\n", 1);
    if (length == before) {
      // A full fixed buffer: the line is cut anyway, its last place ends it.
      text[length - 1] = '\n';
    }
  }
  writeLine(text);

  if (growable && capacity > kShrinkAbove) {
    char* shrunk = static_cast<char*>(gen_realloc_hook(text, kInitialCapacity));
    if (shrunk != nullptr) {
      text = shrunk;
      capacity = kInitialCapacity;
    }
  }
  length = 0;
  text[0] = '\0';
}

// ---------------------------------------------------------------------------
// Subclasses

STPFileLog::STPFileLog(FILE* stream, bool owns) : stream(stream), ownsStream(owns) {}

STPFileLog::~STPFileLog() {
  if (ownsStream && stream != nullptr) {
    fclose(stream);
  }
}

void STPFileLog::writeLine(const char* line) {
  if (stream == nullptr || line == nullptr) {
    return;
  }
  fwrite(line, 1, strlen(line), stream);
}

TimestampedSTPFileLog::TimestampedSTPFileLog(FILE* stream, bool owns) : STPFileLog(stream, owns) {}

TimestampedSTPFileLog::~TimestampedSTPFileLog() = default;

void TimestampedSTPFileLog::lineStart(const STPLogOriginator*) {
  static char stamp[1024];
  ut_format_timestamp(stamp, sizeof stamp, ": ");
  append(stamp);
}

TimestampedSTPStdErrLog::TimestampedSTPStdErrLog() = default;

TimestampedSTPStdErrLog::~TimestampedSTPStdErrLog() = default;

void TimestampedSTPStdErrLog::lineStart(const STPLogOriginator*) {
  static char stamp[1024];
  ut_format_timestamp(stamp, sizeof stamp, ": ");
  append(stamp);
}

void TimestampedSTPStdErrLog::writeLine(const char* line) {
  if (line != nullptr) {
    fputs(line, stderr);
  }
  fflush(stderr);
}
