// Capturing what the message functions produce, for tests.
//
// StderrCapture: redirects descriptor 2 to a temporary file for its lifetime
//   (or until stop()), so the bytes written to standard error, raw descriptor
//   writes included, can be compared exactly.
// MessageSinkCapture: replaces gen_message_sink and gen_assert_sink with a
//   recorder of {code, formatted text}; optionally forwards to the previous
//   sinks too. Restores them on destruction.
// ScopedProgramName: sets the program name (null: none) and restores the
//   previous one on destruction.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "shared/genout.h"

class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // Restores descriptor 2 and returns everything written while capturing.
  // Later calls return the same text.
  std::string stop();

 private:
  bool active_ = false;
  int saved_fd_ = -1;
  FILE* file_ = nullptr;
  std::string path_;
  std::string captured_;
};

struct CapturedMessage {
  int code;
  std::string text;  // the format filled in with its arguments
  bool from_assert_sink;
};

class MessageSinkCapture {
 public:
  enum class Forward { No, Yes };
  explicit MessageSinkCapture(Forward forward = Forward::No);
  ~MessageSinkCapture();
  MessageSinkCapture(const MessageSinkCapture&) = delete;
  MessageSinkCapture& operator=(const MessageSinkCapture&) = delete;

  const std::vector<CapturedMessage>& messages() const { return messages_; }
  void clear() { messages_.clear(); }

 private:
  static void message_sink(int code, const char* format, va_list args);
  static void assert_sink(int code, const char* format, va_list args);
  void record(bool from_assert, int code, const char* format, va_list args);

  static MessageSinkCapture* current_;
  MessageSinkCapture* outer_;
  Forward forward_;
  gen_message_fn previous_message_sink_;
  gen_message_fn previous_assert_sink_;
  std::vector<CapturedMessage> messages_;
};

class ScopedProgramName {
 public:
  explicit ScopedProgramName(const char* name);
  ~ScopedProgramName();
  ScopedProgramName(const ScopedProgramName&) = delete;
  ScopedProgramName& operator=(const ScopedProgramName&) = delete;

 private:
  bool had_name_;
  std::string previous_;
};
