// POSIX behaviour of the whole-file readers: reads that deliver a file in
// pieces (a FIFO) and sizes beyond the signed 32-bit range (sparse files).
#include <fcntl.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "shared/gen_readfile.h"
#include "shared/indgen_alloc.h"
#include "support/exit_trap.h"
#include "support/message_capture.h"
#include "support/temp_dir.h"

namespace {

using test_support::TempDir;

// Writes the first piece into the FIFO, waits until the reader has taken all
// of it (so the reader's next read can only get what follows), then writes
// the second piece and closes.
class TwoPieceWriter {
 public:
  TwoPieceWriter(std::string path, std::string first, std::string second)
      : thread_([path, first, second] {
          const int out = ::open(path.c_str(), O_WRONLY);
          if (out < 0) return;
          const int probe = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
          (void)!::write(out, first.data(), first.size());
          int pending = 1;
          while (probe >= 0 && ::ioctl(probe, FIONREAD, &pending) == 0 && pending > 0) sched_yield();
          (void)!::write(out, second.data(), second.size());
          if (probe >= 0) ::close(probe);
          ::close(out);
        }) {}
  ~TwoPieceWriter() { thread_.join(); }

 private:
  std::thread thread_;
};

TEST(ReadFilePosix, ReadIntoCollectsEveryPieceUpToTheCount) {
  TempDir dir;
  const std::string fifo = dir.join("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string first(100, 'a');
  const std::string second(60, 'b');
  std::vector<char> buffer(300, '\0');
  int32_t got = 0;
  {
    TwoPieceWriter writer(fifo, first, second);
    got = gen_read_file_into(fifo.c_str(), buffer.data(), 300);
  }
  ASSERT_EQ(got, 160);
  EXPECT_EQ(std::string(buffer.data(), 160), first + second);
}

TEST(ReadFilePosix, CopyToStreamCollectsEveryPiece) {
  TempDir dir;
  const std::string fifo = dir.join("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  {
    TwoPieceWriter writer(fifo, "first ", "second");
    EXPECT_EQ(gen_copy_file_to_stream(fifo.c_str(), out), 0);
  }
  std::rewind(out);
  char text[32] = {};
  EXPECT_EQ(std::fread(text, 1, sizeof text - 1, out), 12u);
  EXPECT_STREQ(text, "first second");
  std::fclose(out);
}

// Files whose size does not fit the signed 32-bit size: 3 GiB reads as a
// negative size, 5 GiB fails the status; either way nothing is allocated.
TEST(ReadFilePosix, SizesBeyondTheSigned32BitRangeAreFailures) {
  TempDir dir;
  for (const int64_t size : {int64_t{3} << 30, int64_t{5} << 30}) {
    SCOPED_TRACE(size);
    const std::string path = dir.write_file("big", "");
    ASSERT_EQ(::truncate(path.c_str(), size), 0);
    char* buffer = reinterpret_cast<char*>(&dir);
    int32_t length = 7;
    EXPECT_EQ(gen_read_file(path.c_str(), &buffer, &length), -1);
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(length, 0);
    int32_t count = 7;
    EXPECT_EQ(gen_read_words(path.c_str(), &count), nullptr);
    EXPECT_EQ(count, 0);
    MessageSinkCapture messages;
    ExitTrap trap;
    EXPECT_THROW(gen_read_file_or_exit(path.c_str()), ExitTrapped);
    EXPECT_EQ(trap.last().status, 1);
  }
}

}  // namespace
