/*
 * Captures output at two levels: the bytes reaching descriptor 2, and the formatted messages
 * passing through the library's sinks. StderrCapture points the descriptor at a temporary file and
 * reads it back in stop(). MessageSinkCapture installs static sinks that find their object through
 * current_, and outer_ links nested captures. All the classes here undo their change in the
 * destructor, so nested captures must end in reverse order of creation.
 */
#include "support/message_capture.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "shared/gen_format.h"
#include "shared/indgeninit.h"

#include "support/test_os.h"

using test_support::close_descriptor;
using test_support::duplicate_descriptor;
using test_support::duplicate_descriptor_to;
using test_support::process_id;
using test_support::stream_descriptor;

namespace {

std::string temporary_capture_path() {
  // The process id separates parallel test processes; the counter separates captures within one
  // process.
  static std::atomic<unsigned> counter{0};
  std::filesystem::path dir = std::filesystem::temp_directory_path();
  std::string name = "lpc2k_stderr_" + std::to_string(process_id()) + "_" +
                     std::to_string(counter.fetch_add(1)) + ".txt";
  return (dir / name).string();
}

}  // namespace

StderrCapture::StderrCapture() : path_(temporary_capture_path()) {
  // Binary, so that the bytes read back are the bytes written.
  file_ = std::fopen(path_.c_str(), "w+b");
  if (file_ == nullptr) throw std::runtime_error("cannot create " + path_);
  // Text buffered before the capture must go to the old target, not into the file.
  std::fflush(stderr);
  saved_fd_ = duplicate_descriptor(2);
  if (saved_fd_ < 0 || duplicate_descriptor_to(stream_descriptor(file_), 2) < 0) {
    std::fclose(file_);
    std::remove(path_.c_str());
    throw std::runtime_error("cannot redirect standard error");
  }
  active_ = true;
}

StderrCapture::~StderrCapture() { stop(); }

std::string StderrCapture::stop() {
  // Makes a repeated call harmless, including the destructor's call after an explicit stop().
  if (!active_) return captured_;
  active_ = false;
  // Must come before descriptor 2 is restored, or text still buffered would miss the file.
  std::fflush(stderr);
  duplicate_descriptor_to(saved_fd_, 2);
  close_descriptor(saved_fd_);
  std::fflush(file_);
  // Writing left the shared file position at the end, so reading has to start with a rewind.
  std::fseek(file_, 0, SEEK_SET);
  char chunk[4096];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, file_)) > 0) captured_.append(chunk, n);
  std::fclose(file_);
  std::remove(path_.c_str());
  return captured_;
}

MessageSinkCapture* MessageSinkCapture::current_ = nullptr;

MessageSinkCapture::MessageSinkCapture(Forward forward)
    : outer_(current_),
      forward_(forward),
      previous_message_sink_(gen_message_sink),
      previous_assert_sink_(gen_assert_sink) {
  current_ = this;
  gen_message_sink = message_sink;
  gen_assert_sink = assert_sink;
}

MessageSinkCapture::~MessageSinkCapture() {
  gen_message_sink = previous_message_sink_;
  gen_assert_sink = previous_assert_sink_;
  current_ = outer_;
}

void MessageSinkCapture::message_sink(int code, const char* format, va_list args) {
  current_->record(false, code, format, args);
}

void MessageSinkCapture::assert_sink(int code, const char* format, va_list args) {
  current_->record(true, code, format, args);
}

void MessageSinkCapture::record(bool from_assert, int code, const char* format, va_list args) {
  // The arguments may be walked three times: to measure, to fill and to forward. Each formatting
  // pass uses its own copy, which leaves args intact for the previous sink.
  va_list measure;
  va_copy(measure, args);
  int length = gen_vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
  va_list fill;
  va_copy(fill, args);
  // One extra byte holds the terminator: a length of 5 gives a 6-byte buffer, of which 5 go into
  // text. A negative length counts as 0 and records an empty text.
  std::vector<char> buffer(text.size() + 1);
  gen_vsnprintf(buffer.data(), buffer.size(), format, fill);
  va_end(fill);
  text.assign(buffer.data(), text.size());
  messages_.push_back(CapturedMessage{code, text, from_assert});
  if (forward_ == Forward::Yes) {
    gen_message_fn previous = from_assert ? previous_assert_sink_ : previous_message_sink_;
    if (previous != nullptr) {
      // The previous sink may be an outer capture's: it must record into the
      // outer capture, not come back here.
      MessageSinkCapture* self = current_;
      current_ = outer_;
      previous(code, format, args);
      current_ = self;
    }
  }
}

ScopedProgramName::ScopedProgramName(const char* name) {
  const char* old = gen_get_program_name();
  had_name_ = old != nullptr;
  // A copy, so restoring does not depend on the old pointer; had_name_ tells no name from an empty
  // one.
  if (had_name_) previous_ = old;
  gen_set_program_name(name);
}

ScopedProgramName::~ScopedProgramName() {
  gen_set_program_name(had_name_ ? previous_.c_str() : nullptr);
}
