// Descriptor reads and writes whose 64-bit counts exceed what one platform
// call takes.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "shared/gen_file.h"
#include "support/message_capture.h"

namespace {

TEST(GenWrite, WritesSmallCountsWhole) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  EXPECT_EQ(gen_write(fds[1], "hello", 5), 5);
  char buffer[8] = {};
  EXPECT_EQ(read(fds[0], buffer, sizeof buffer), 5);
  EXPECT_STREQ(buffer, "hello");
  close(fds[0]);
  close(fds[1]);
  errno = 0;
  EXPECT_EQ(gen_write(-1, "x", 1), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST(GenWrite, LargeCountsAreClampedNotTruncated) {
  // 2 GiB of readable address space that costs no memory: /dev/null never
  // reads it, and zero pages are shared.
  const size_t span = size_t{0x80000000};
  void* area = mmap(nullptr, span, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(area, MAP_FAILED);
  int null_fd = open("/dev/null", O_WRONLY);
  ASSERT_GE(null_fd, 0);
  ScopedProgramName program(nullptr);

  struct Case {
    uint64_t count;
    bool reports_range;
  } cases[] = {
      // Cut to the low 32 bits this would write only 5 bytes.
      {0x100000005ull, true},
      // Fits 32 bits unsigned, but not the signed result.
      {0xFFFFFFFFull, false},
      {0x80000000ull, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    StderrCapture capture;
    int32_t written = gen_write(null_fd, area, c.count);
    std::string text = capture.stop();
    // The kernel may take less than asked, but never more than one call's limit.
    EXPECT_GT(written, 0x40000000);
    EXPECT_LE(static_cast<int64_t>(written), 0x7FFFFFFF);
    EXPECT_EQ(text, c.reports_range ? "error: gen_write(): count exceeds unsigned 32-bit range\n" : "");
  }
  close(null_fd);
  munmap(area, span);
}

TEST(GenRead, LargeCountsAreClampedNotTruncated) {
  // Writable space for the largest single read; only the bytes the file
  // holds are ever touched.
  const size_t span = size_t{0x80000000};
  void* area = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                    -1, 0);
  ASSERT_NE(area, MAP_FAILED);
  char path[] = "/tmp/gen-read-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  unlink(path);
  std::string content(100, 'r');
  ASSERT_EQ(write(fd, content.data(), content.size()), 100);
  ScopedProgramName program(nullptr);

  struct Case {
    uint64_t count;
    bool reports_range;
  } cases[] = {
      // Cut to the low 32 bits this would read only 10 of the 100 bytes.
      {0x10000000Aull, true},
      {0xFFFFFFFFull, false},
      {10, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
    StderrCapture capture;
    int32_t got = gen_read(fd, area, c.count);
    std::string text = capture.stop();
    EXPECT_EQ(got, c.count < 100 ? static_cast<int32_t>(c.count) : 100);
    EXPECT_EQ(std::memcmp(area, content.data(), static_cast<size_t>(got)), 0);
    EXPECT_EQ(text, c.reports_range ? "error: gen_read(): count exceeds unsigned 32-bit range\n" : "");
  }
  errno = 0;
  EXPECT_EQ(gen_read(-1, area, 1), -1);
  EXPECT_EQ(errno, EBADF);
  close(fd);
  munmap(area, span);
}

}  // namespace
