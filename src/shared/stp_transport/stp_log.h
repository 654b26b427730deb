// Text logs of STP traffic. An STPLog collects one traffic line ("SEND: ",
// "RECV: ", "REPLY: " and the fields) in a buffer while the endpoint appends
// its pieces; logEnd hands the finished line to the binary logging client
// under the connection's name and then to the log's own output (writeLine).
// The base class has no output of its own. STPFileLog writes to a stream,
// TimestampedSTPFileLog does so with a time stamp at the start of each line,
// TimestampedSTPStdErrLog writes time-stamped lines to standard error.
//
// The buffer holds 16 KiB; a log that is not growable cuts a line at 16,383
// characters, a growable one doubles its buffer and shrinks back to 16 KiB
// after a line that made it grow beyond 64 KiB.
//
// Time stamps read "HH:MM:SS.uuuuuu" in local wall-clock time.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "shared/libcxxutil/ut_string.h"

class STPSpecClass;

// What a log line needs to know about the endpoint it belongs to. The
// protocol endpoint implements it; a log never owns its originator.
class STPLogOriginator {
 public:
  // The name the connection's lines are recorded under; may be null.
  virtual const char* getConnectionName() const = 0;
  // The endpoint behind the lines, for logs that show its group and route
  // numbers; null when there is none.
  virtual const STPSpecClass* getEndpoint() const { return nullptr; }

 protected:
  ~STPLogOriginator() = default;
};

class STPLog {
 public:
  static constexpr uint32_t kInitialCapacity = 0x4000;
  // A growable buffer above this size shrinks back after its line.
  static constexpr uint32_t kShrinkAbove = 0x10000;

  STPLog();
  virtual ~STPLog();
  STPLog(const STPLog&) = delete;
  STPLog& operator=(const STPLog&) = delete;

  // Appending; every operation keeps the text NUL-terminated.
  void append(const char* text);
  void appendBytes(const char* bytes, uint32_t count);
  // Formats with the module's own engine (format is always our literal).
  void printf(const char* format, ...);
  void vprintf(const char* format, va_list args);
  // "0x" and lower-case hexadecimal digits without leading zeros, then ", "
  // when withComma is set.
  void appendHex(uint32_t value, bool withComma);
  void appendHex64(uint64_t value, bool withComma);

  // Begins and finishes a line for originator (null allowed). flag is unused.
  void logStart(const STPLogOriginator* originator, int32_t flag);
  void logEnd(const STPLogOriginator* originator, int32_t flag);

  void setGrowable(bool flag) { growable = flag; }
  bool isGrowable() const { return growable; }

  // A new 16-byte text with the current time stamp; the caller releases it
  // with gen_free_hook.
  static char* currentTimeStamp();

  // The line being built.
  const char* getText() const { return text; }
  uint32_t getLength() const { return length; }
  uint32_t getCapacity() const { return capacity; }

 protected:
  // Called by logStart to begin a line (a subclass appends its prefix).
  virtual void lineStart(const STPLogOriginator* originator);
  // Receives each finished line, ending in a newline.
  virtual void writeLine(const char* line);

 private:
  // Makes room for a text of newLength characters when growable; false when
  // the buffer could not grow (the text is then cut).
  bool reserve(uint64_t newLength);

  bool growable;
  char* text;
  uint32_t capacity;
  uint32_t length;
  const STPLogOriginator* lastOriginator;
  UTString originatorName;
};

// Writes each line to a runtime-library stream (nothing when it is null).
class STPFileLog : public STPLog {
 public:
  STPFileLog(FILE* stream, bool owns);
  // Closes the stream when the log owns it.
  ~STPFileLog() override;

 protected:
  void writeLine(const char* line) override;

  FILE* stream;
  bool ownsStream;
};

// An STPFileLog whose lines begin with the time stamp and ": ".
class TimestampedSTPFileLog : public STPFileLog {
 public:
  TimestampedSTPFileLog(FILE* stream, bool owns);
  ~TimestampedSTPFileLog() override;

 protected:
  void lineStart(const STPLogOriginator* originator) override;
};

// Writes each line, beginning with the time stamp and ": ", to standard error
// and flushes it.
class TimestampedSTPStdErrLog : public STPLog {
 public:
  TimestampedSTPStdErrLog();
  ~TimestampedSTPStdErrLog() override;

 protected:
  void lineStart(const STPLogOriginator* originator) override;
  void writeLine(const char* line) override;
};

// Time stamps: "%02d:%02d:%02d.%06d%s" with the local hour, minute, second,
// microseconds and suffix.
// Writes into buffer with gen_snprintf and returns its result.
int ut_format_timestamp(char* buffer, size_t size, const char* suffix);
// A new 16-byte text without suffix (null when the allocation gives none).
char* ut_new_timestamp();
// Formats into one process-wide 16-byte buffer and returns it (one thread).
const char* ut_static_timestamp();
