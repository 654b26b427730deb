// POSIX side of the file-status and copy tests: FIFOs, and other names of
// one file (hard and symbolic links), which the Windows tests cannot make.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "shared/gen_largefile.h"
#include "support/temp_dir.h"

namespace {

TEST(LargeFilePosix, StatOfAFifoDoesNotOpenIt) {
  test_support::TempDir dir;
  const std::string path = dir.join("fifo");
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  // Opening a FIFO for reading would wait for a writer that never comes.
  gen_stat_record record;
  std::memset(&record, 0xAB, sizeof record);
  ASSERT_EQ(gen_stat(path.c_str(), &record), 0);
  EXPECT_EQ(record.mode & 0xF000, 0x1000);
  EXPECT_EQ(record.size, 0);
}

TEST(LargeFilePosix, CopyOntoAnotherNameOfTheSameFileIsRefused) {
  test_support::TempDir dir;
  const std::string content(3 * 8192 + 123, 'c');
  const std::string source = dir.write_file("self.bin", content);
  const std::string hard = dir.join("hard.bin");
  const std::string soft = dir.join("soft.bin");
  ASSERT_EQ(::link(source.c_str(), hard.c_str()), 0);
  ASSERT_EQ(::symlink(source.c_str(), soft.c_str()), 0);
  for (const std::string& target : {hard, soft}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(gen_copy_file_raw(source.c_str(), target.c_str()), -1);
    EXPECT_TRUE(test_support::read_file(source) == content);
  }
}

}  // namespace
