// Streams and descriptors with failure reports: the texts, the codes, the
// fatal ends and what each call returns, on real files.
#include "shared/gen_file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "shared/indgen_alloc.h"
#include "support/exit_trap.h"
#include "support/message_capture.h"
#include "support/temp_dir.h"
#include "support/test_os.h"

namespace {

using test_support::TempDir;

// Checks the stream helpers on real files, watching both what each call returns and what it
// reports. Every fixture test gets its own temporary directory and message capture, and writes or
// names a file under dir_, makes the call, then compares the captured code and text. Calls that
// are expected to end the program run inside run_trapped, which hands back the exit status so the
// test can go on. Captured messages accumulate, so a test that provokes several must clear
// capture_ between them.
class GenFileTest : public ::testing::Test {
 protected:
  // The one message the call under test gave.
  void expect_one_message(int code, const std::string& text) {
    // Guards the indexing below. A failed ASSERT leaves only this helper, so the calling test
    // still carries on.
    ASSERT_EQ(capture_.messages().size(), 1u);
    EXPECT_EQ(capture_.messages()[0].code, code);
    EXPECT_EQ(capture_.messages()[0].text, text);
  }
  void expect_no_message() { EXPECT_TRUE(capture_.messages().empty()); }

  TempDir dir_;
  MessageSinkCapture capture_;
};

TEST_F(GenFileTest, OpenFailureNamesPathPurposeAndDirection) {
  // The parent directory is absent, not just the file: "wb" and "ab" would create a missing file
  // and succeed.
  const std::string missing = dir_.join("no-such-dir") + test_support::native_separator() + "f.txt";
  struct Case {
    const char* mode;
    const char* description;
    std::string text;
  } cases[] = {
      {"r", "input", "Unable to open input '" + missing + "' for input"},
      // Only the first direction letter counts: "r+" still reads as input.
      {"r+", "input", "Unable to open input '" + missing + "' for input"},
      {"wb", "output", "Unable to open output '" + missing + "' for output"},
      {"ab", nullptr, "Unable to open " + missing + " for output"},
      {"rb", nullptr, "Unable to open " + missing + " for input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    capture_.clear();
    std::optional<ExitTrapped> ended =
        run_trapped([&] { gen_safe_fopen(missing.c_str(), c.description, c.mode); });
    // An empty optional means the call returned normally, so this must hold before the status is
    // read.
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(ended->status, 1);
    expect_one_message(102, c.text);
  }
}

TEST(GenFileOpen, OpeningADirectoryEndsWithTheIsADirectoryText) {
  // The default sink, which appends the system text for the error number.
  TempDir dir;
  // With no program name set, the expected line starts directly with "fatal: ".
  ScopedProgramName program(nullptr);
  StderrCapture stderr_capture;
  // On POSIX systems a plain fopen of a directory for reading can succeed, so this pins down that
  // gen_safe_fopen itself refuses one.
  std::optional<ExitTrapped> ended =
      run_trapped([&] { gen_safe_fopen(dir.path().c_str(), "directory", "r"); });
  const std::string text = stderr_capture.stop();
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->status, 1);
  EXPECT_EQ(text, "fatal: Unable to open directory '" + dir.path() + "' for input: " +
                      std::strerror(EISDIR) + "\n");
}

TEST_F(GenFileTest, AppendModePositionsAtTheEnd) {
  const std::string path = dir_.write_file("a.txt", "abc");
  FILE* stream = gen_safe_fopen(path.c_str(), "log", "ab");
  ASSERT_NE(stream, nullptr);
  // Checked before any write, because the C standard leaves the initial position of an append
  // stream to the implementation.
  EXPECT_EQ(std::ftell(stream), 3);
  EXPECT_EQ(gen_safe_fwrite("log", "de", 1, 2, stream), 2);
  // Closing flushes the two new bytes, so the file can be read back only after this.
  EXPECT_EQ(gen_safe_fclose(path.c_str(), "log", stream), 0);
  EXPECT_EQ(test_support::read_file(path), "abcde");

  // A read mode starts at the beginning.
  stream = gen_safe_fopen(path.c_str(), nullptr, "rb");
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(std::ftell(stream), 0);
  EXPECT_EQ(gen_safe_fclose(path.c_str(), nullptr, stream), 0);
  expect_no_message();
}

TEST_F(GenFileTest, ShortReadIsQuietAndEndOfFileIsReported) {
  const std::string path = dir_.write_file("three.bin", "xyz");
  FILE* stream = gen_safe_fopen(path.c_str(), nullptr, "rb");
  ASSERT_NE(stream, nullptr);
  // Zeroed so that the three bytes read are followed by a terminator for the string comparison.
  char buffer[16] = {};
  // A partial count is not treated as an error: 3 of 10 items come back with no message, so a
  // caller must compare the count itself.
  EXPECT_EQ(gen_safe_fread("three.bin", buffer, 1, 10, stream), 3);
  EXPECT_STREQ(buffer, "xyz");
  expect_no_message();

  // Nothing is left now, and a count of zero is what triggers the report.
  EXPECT_EQ(gen_safe_fread("three.bin", buffer, 1, 10, stream), 0);
  expect_one_message(103, "Error reading from 'three.bin'");
  capture_.clear();
  EXPECT_EQ(gen_safe_fread64(nullptr, buffer, 1, 10, stream), 0);
  expect_one_message(103, "Error reading from file");

  // Also clears the end-of-file indicator left by the reads above.
  std::rewind(stream);
  capture_.clear();
  // Three bytes hold one 2-byte item; the odd byte is not counted, and the nonzero count keeps the
  // call quiet.
  EXPECT_EQ(gen_safe_fread64(nullptr, buffer, 2, 10, stream), 1);  // whole items only
  expect_no_message();
  std::fclose(stream);
}

TEST_F(GenFileTest, NullBufferIsAnInternalErrorWithoutReading) {
  const std::string path = dir_.write_file("data.bin", "0123456789");
  FILE* stream = gen_safe_fopen(path.c_str(), nullptr, "rb");
  ASSERT_NE(stream, nullptr);
  // The result is -1, distinct from the 0 that a failed read gives.
  EXPECT_EQ(gen_safe_fread("data.bin", nullptr, 1, 4, stream), -1);
  expect_one_message(3, "internal: null buffer passed to gen_safe_fread");
  capture_.clear();
  EXPECT_EQ(gen_safe_fread64("data.bin", nullptr, 1, 4, stream), -1);
  expect_one_message(3, "internal: null buffer passed to gen_safe_fread64");
  // Still at the start, so neither rejected call consumed input.
  EXPECT_EQ(std::ftell(stream), 0);
  std::fclose(stream);
}

TEST_F(GenFileTest, ReadAllocFillsGivenOrNewBuffer) {
  const std::string path = dir_.write_file("block.bin", "ABCDEFGH");
  FILE* stream = gen_safe_fopen(path.c_str(), nullptr, "rb");
  ASSERT_NE(stream, nullptr);

  // A null buffer argument asks for a new block, which the caller owns and releases with
  // gen_free_hook.
  auto* fresh = static_cast<char*>(gen_safe_fread_alloc("block.bin", stream, nullptr, 5));
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(std::string(fresh, 5), "ABCDE");
  expect_no_message();

  // Three bytes are left: one item of 5 cannot be read; the new block comes
  // back zero-filled past what arrived, and the failure is reported.
  auto* second = static_cast<char*>(gen_safe_fread_alloc("block.bin", stream, nullptr, 5));
  ASSERT_NE(second, nullptr);
  expect_one_message(103, "Error reading from 'block.bin'");
  // "FGH" fills indexes 0 to 2, leaving 3 and 4 as the untouched tail.
  EXPECT_EQ(second[3], '\0');
  EXPECT_EQ(second[4], '\0');

  char own[4] = {'?', '?', '?', '?'};
  capture_.clear();
  // The stream is exhausted, yet the caller's buffer is still returned: the pointer does not
  // signal failure, only the message does.
  EXPECT_EQ(gen_safe_fread_alloc(nullptr, stream, own, 4), own);
  expect_one_message(103, "Error reading from file");
  std::fclose(stream);
  gen_free_hook(fresh);
  gen_free_hook(second);
}

TEST_F(GenFileTest, WriteToAReadOnlyStreamIsReported) {
  const std::string path = dir_.write_file("ro.txt", "keep");
  FILE* stream = std::fopen(path.c_str(), "rb");
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(gen_safe_fwrite("ro.txt", "abcd", 1, 4, stream), 0);
  expect_one_message(103, "Error writing to 'ro.txt'");
  capture_.clear();
  // Two items of two bytes: the result counts items, and none were written.
  EXPECT_EQ(gen_safe_fwrite64(nullptr, "abcd", 2, 2, stream), 0);
  expect_one_message(103, "Error writing to file");
  std::fclose(stream);
  EXPECT_EQ(test_support::read_file(path), "keep");
}

TEST_F(GenFileTest, CloseOfNullStreamNamesTheFile) {
  struct Case {
    const char* description;
    const char* text;
  } cases[] = {
      {"input", "Attempt to close NULL file input 'a.txt'"},
      {nullptr, "Attempt to close NULL file a.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    capture_.clear();
    // A null stream is reported and gives -1, without ending the program.
    EXPECT_EQ(gen_safe_fclose("a.txt", c.description, nullptr), -1);
    expect_one_message(3, c.text);
  }
}

TEST_F(GenFileTest, FailedCloseIsReportedWithItsResult) {
  if (test_support::is_windows()) {
    GTEST_SKIP() << "closing a stream whose descriptor is gone is a runtime fault on Windows";
  }
  const std::string path = dir_.join("out.txt");
  FILE* stream = std::fopen(path.c_str(), "wb");
  ASSERT_NE(stream, nullptr);
  // This short text stays in the stream's buffer, so the failure first shows when closing tries to
  // flush it.
  ASSERT_GE(std::fputs("pending", stream), 0);
  // The buffered bytes cannot reach a descriptor that was closed underneath.
  test_support::close_descriptor(fileno(stream));
  // The stream is gone even when fclose fails, so it must not be closed again.
  EXPECT_EQ(gen_safe_fclose(path.c_str(), "output", stream), EOF);
  expect_one_message(103, "Error closing output '" + path + "'");
}

TEST_F(GenFileTest, FailedSeekEndsTheProgram) {
  const std::string path = dir_.write_file("seek.bin", "0123456789");
  FILE* stream = std::fopen(path.c_str(), "rb");
  ASSERT_NE(stream, nullptr);

  EXPECT_EQ(gen_safe_fseek("seek.bin", stream, 4, 0), 0);
  // The offset is 2^32, too large for 32 bits. Seeking past the end of this ten-byte file is
  // allowed, so the call succeeds.
  EXPECT_EQ(gen_safe_fseek64("seek.bin", stream, 0x100000000ll, 0), 0);
  expect_no_message();

  // The same offset, -5, prints in decimal from the narrow call but as unsigned 64-bit hexadecimal
  // from the wide one: 2^64 - 5 is 0xfffffffffffffffb.
  struct Case {
    bool wide;
    const char* name;
    const char* text;
  } cases[] = {
      {false, "seek.bin", "seek failed to -5 in 'seek.bin'"},
      {false, nullptr, "seek failed to -5 in file"},
      {true, "seek.bin", "seek failed to 0xfffffffffffffffb in 'seek.bin'"},
      {true, nullptr, "seek failed to 0xfffffffffffffffb in file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    capture_.clear();
    // Trapping the exit leaves the stream open, so all four cases share it and it is closed once
    // after the loop.
    std::optional<ExitTrapped> ended = run_trapped([&] {
      if (c.wide) {
        gen_safe_fseek64(c.name, stream, -5, 0);
      } else {
        gen_safe_fseek(c.name, stream, -5, 0);
      }
    });
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(ended->status, 1);
    expect_one_message(102, c.text);
  }
  std::fclose(stream);
}

}  // namespace
