/*
 * Checks how the message handler turns a code, a format and its arguments into a line on standard
 * error, a counter change and a log record. Front ends such as gen_warning pass their code to a
 * replaceable sink. Some tests keep the real handler and read both outputs, others install a
 * capture and look at the bare code and text. Program name, errno, counters and sinks are shared
 * by the process, so the tests scope or restore what they replace, and set errno just before the
 * call that reads it.
 */
#include "shared/genout.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "shared/indgeninit.h"
#include "support/fake_log_host.h"
#include "support/message_capture.h"

namespace {

// Sends one message through the installed sink with the given code.
void send(int code, const char* format, ...) {
  va_list args;
  va_start(args, format);
  gen_message_sink(code, format, args);
  va_end(args);
}

// The text records the handler wrote into the calling thread's log buffer.
struct Logged {
  std::string category;
  std::string text;
};
// Expects type 4 for every record it copies, so each test that reads the log checks the record
// type as well.
std::vector<Logged> logged(FakeLogHost& host) {
  std::vector<Logged> out;
  for (const auto& record : host.records()) {
    EXPECT_EQ(record.type, 4);
    out.push_back({record.category, record.text});
  }
  return out;
}

// Replaces "{E}" with the system's text for ENOENT.
std::string with_enoent(std::string text) {
  // The system's wording differs between platforms, so the table holds a three-character mark
  // instead. Just the first mark is replaced, and a text without one comes back unchanged.
  size_t at = text.find("{E}");
  if (at != std::string::npos) text.replace(at, 3, std::strerror(ENOENT));
  return text;
}

// What one message code must produce. Codes 101 to 106 behave like 1 to 6 with the error text
// added and share their counters, so 103 raises index 3.
struct CodeCase {
  int code;
  const char* with_name;     // program name "prog"
  const char* without_name;  // no program name
  const char* category;      // log category
  int counter;               // index raised in gen_error_count, -1 for none
};

// errno holds ENOENT when each message is sent.
const CodeCase kCodeCases[] = {
    {0, "prog: text 5\n", "text 5\n", "DOMESSAGE Unknown Code", 0},
    {1, "prog: disaster: text 5\n", "disaster: text 5\n", "disaster", 1},
    {2, "prog: fatal: text 5\n", "fatal: text 5\n", "fatal", 2},
    {3, "prog: error: text 5\n", "error: text 5\n", "error", 3},
    {4, "prog: warning: text 5\n", "warning: text 5\n", "warning", 4},
    {5, "prog: info: text 5\n", "info: text 5\n", "info", 5},
    {6, "text 5\n", "text 5\n", "DOMESSAGE Unknown Code", 6},
    {101, "prog: disaster: text 5: {E}\n", "disaster: text 5: {E}\n", "disaster", 1},
    {102, "prog: fatal: text 5: {E}\n", "fatal: text 5: {E}\n", "fatal", 2},
    {103, "prog: error: text 5: {E}\n", "error: text 5: {E}\n", "error", 3},
    {104, "prog: warning: text 5: {E}\n", "warning: text 5: {E}\n", "warning", 4},
    {105, "prog: info: text 5: {E}\n", "info: text 5: {E}\n", "info", 5},
    {106, "text 5: {E}\n", "text 5: {E}\n", "DOMESSAGE Unknown Code", 6},
    // Unrecognised codes: no severity, nothing counted.
    {100, "prog: text 5\n", "text 5\n", "DOMESSAGE Unknown Code", -1},
    {7, "prog: text 5\n", "text 5\n", "DOMESSAGE Unknown Code", -1},
    {99, "prog: text 5\n", "text 5\n", "DOMESSAGE Unknown Code", -1},
    {107, "prog: text 5: {E}\n", "text 5: {E}\n", "DOMESSAGE Unknown Code", -1},
    {-1, "prog: text 5\n", "text 5\n", "DOMESSAGE Unknown Code", -1},
    {-95, "prog: text 5\n", "text 5\n", "DOMESSAGE Unknown Code", -1},
    {-2147483647 - 1, "prog: text 5\n", "text 5\n", "DOMESSAGE Unknown Code", -1},
};

// Runs the whole table with a program name, with none and with an empty one, which must print the
// same as none.
TEST(MessageHandler, TextsCountersAndLogPerCode) {
  for (const char* name : {"prog", static_cast<const char*>(nullptr), ""}) {
    ScopedProgramName program(name);
    for (const CodeCase& c : kCodeCases) {
      SCOPED_TRACE(testing::Message() << "code " << c.code << " name "
                                      << (name ? name : "(none)"));
      FakeLogHost host;
      host.register_table();
      // The counters run on from case to case, so each case is judged by its difference from this
      // snapshot.
      gen_error_counts before = gen_error_count;
      StderrCapture capture;
      // Set after the host and capture are in place, since their set-up may change it, and read
      // back right after the send, before stopping the capture can do so.
      errno = ENOENT;
      send(c.code, "text %d", 5);
      int errno_after = errno;
      std::string written = capture.stop();

      std::string expected =
          with_enoent(name != nullptr && name[0] != '\0' ? c.with_name : c.without_name);
      EXPECT_EQ(written, expected);

      // The error number is consumed only when its text was appended.
      bool appends_error = c.code > 100;
      EXPECT_EQ(errno_after, appends_error ? 0 : ENOENT);

      // Looks at all seven counters, so raising a wrong one in addition to the right one also
      // fails.
      for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(gen_error_count.by_code[i] - before.by_code[i], i == c.counter ? 1u : 0u)
            << "counter " << i;
      }
      // The total takes in codes 0 to 3 and 101 to 103. Warnings, information and plain messages
      // raise their own counter but not the total.
      bool counts_total = c.counter >= 0 && c.counter < 4;
      EXPECT_EQ(gen_error_count.total - before.total, counts_total ? 1u : 0u);

      // The log copy is the line without the newline the handler added.
      auto records = logged(host);
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0].category, c.category);
      EXPECT_EQ(records[0].text, expected.substr(0, expected.size() - 1));
    }
  }
}

// A newline is added unless the format itself ends in one, and the expanded text is not
// considered. With "%s" and "abc\n" the line therefore ends in two newlines, and the log copy
// keeps the one that came from the argument.
TEST(MessageHandler, NewlineRuleLooksAtTheFormat) {
  ScopedProgramName program("prog");
  struct Case {
    const char* format;
    const char* argument;
    const char* expected;
    const char* logged;
  } cases[] = {
      {"abc", nullptr, "prog: warning: abc\n", "prog: warning: abc"},
      {"abc\n", nullptr, "prog: warning: abc\n", "prog: warning: abc\n"},
      {"%s", "abc\n", "prog: warning: abc\n\n", "prog: warning: abc\n"},
      {"", nullptr, "prog: warning: \n", "prog: warning: "},
      // A null format prints only the prefixes and skips the newline rule.
      {nullptr, nullptr, "prog: warning: ", "prog: warning: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format ? c.format : "(null format)");
    FakeLogHost host;
    host.register_table();
    StderrCapture capture;
    // The argument is passed even where the format uses none, which is allowed: surplus arguments
    // are ignored.
    gen_warning(c.format, c.argument);
    EXPECT_EQ(capture.stop(), c.expected);
    auto records = logged(host);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].category, "warning");
    EXPECT_EQ(records[0].text, c.logged);
  }
}

// The error text follows the message after ": " and errno is then cleared. When errno is already
// 0, the line has no such addition.
TEST(MessageHandler, PerrorAppendsTheSystemTextOnlyWhenSet) {
  ScopedProgramName program("prog");
  {
    StderrCapture capture;
    errno = ENOENT;
    gen_perror("open");
    int after = errno;
    EXPECT_EQ(capture.stop(), std::string("prog: error: open: ") + std::strerror(ENOENT) + "\n");
    EXPECT_EQ(after, 0);
  }
  {
    StderrCapture capture;
    errno = 0;
    gen_perror("open");
    EXPECT_EQ(capture.stop(), "prog: error: open\n");
    EXPECT_EQ(errno, 0);
  }
  {
    // A format that ends in a newline still gets the error text after it.
    StderrCapture capture;
    errno = ENOENT;
    gen_perror("open %s\n", "a.txt");
    EXPECT_EQ(capture.stop(),
              std::string("prog: error: open a.txt\n: ") + std::strerror(ENOENT) + "\n");
  }
}

// The log copy stops at 4095 characters, prefix included: 13 for "prog: error: " and 4082 of the
// 5000 letters. Standard error gets the full text and the newline.
TEST(MessageHandler, LogCopyIsBoundedButStandardErrorGetsAll) {
  ScopedProgramName program("prog");
  FakeLogHost host;
  host.register_table();
  std::string long_text(5000, 'q');
  StderrCapture capture;
  gen_error("%s", long_text.c_str());
  EXPECT_EQ(capture.stop(), "prog: error: " + long_text + "\n");
  auto records = logged(host);
  ASSERT_EQ(records.size(), 1u);
  std::string line = "prog: error: " + long_text;
  EXPECT_EQ(records[0].text, line.substr(0, 4095));
}

TEST(MessageHandler, FormatsBothPassesFromTheArguments) {
  // The stream pass and the log pass each read every argument once.
  FakeLogHost host;
  host.register_table();
  ScopedProgramName program(nullptr);
  StderrCapture capture;
  // A va_list cannot be read twice, so a pass that reused a spent one would show wrong values
  // here. The 64-bit number is 2 to the power 40, whose low 32 bits are all 0, so cutting it short
  // would print 0.
  gen_info("%s=%d %I64d %c", "key", -7, static_cast<int64_t>(1) << 40, 'z');
  EXPECT_EQ(capture.stop(), "info: key=-7 1099511627776 z\n");
  auto records = logged(host);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].text, "info: key=-7 1099511627776 z");
}

// With the capture in place of the handler, the texts arrive formatted but without name or
// severity. gen_perror sends 103, the error code 3 plus 100 for the error text.
TEST(MessageFrontEnds, PassTheirCodesToTheSink) {
  MessageSinkCapture sink;
  gen_warning("w%d", 1);
  gen_info("i%d", 2);
  gen_message("m%d", 3);
  gen_error("e%d", 4);
  gen_perror("p%d", 5);
  ASSERT_EQ(sink.messages().size(), 5u);
  const std::pair<int, const char*> expected[] = {{4, "w1"}, {5, "i2"}, {6, "m3"}, {3, "e4"},
                                                  {103, "p5"}};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(sink.messages()[i].code, expected[i].first);
    EXPECT_EQ(sink.messages()[i].text, expected[i].second);
    EXPECT_FALSE(sink.messages()[i].from_assert_sink);
  }
}

// Even with a program name set, gen_print adds no prefix and no newline.
TEST(MessageFrontEnds, PrintGoesThroughThePrintSinkWithoutDecoration) {
  ScopedProgramName program("prog");
  StderrCapture capture;
  gen_print("plain %s %d", "text", 3);
  EXPECT_EQ(capture.stop(), "plain text 3");

  // Static so that the lambda can store into it without a capture, which a plain function pointer
  // would not allow.
  static std::string seen;
  gen_print_fn previous = gen_print_sink;
  gen_print_sink = [](const char* format, va_list args) {
    char buffer[64];
    std::vsnprintf(buffer, sizeof buffer, format, args);
    seen = buffer;
  };
  gen_print("x=%d", 9);
  // Put back before the check, so the replacement does not outlive this test.
  gen_print_sink = previous;
  EXPECT_EQ(seen, "x=9");
}

}  // namespace
