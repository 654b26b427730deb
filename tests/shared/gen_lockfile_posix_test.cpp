// Lock files on POSIX: a stale lock that cannot be deleted is a hard error.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "shared/gen_lockfile.h"
#include "support/message_capture.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

TEST(GenLockfilePosixTest, AStaleLockThatCannotBeDeletedIsAHardError) {
  test_support::TempDir dir;
  // A directory in the lock file's place opens, reads nothing and cannot be unlinked.
  const std::string lock = dir.make_dir("data.lock");
  fs::last_write_time(lock, fs::file_time_type::clock::now() - std::chrono::hours(1));
  MessageSinkCapture sink;
  gen_lock_handle* handle = nullptr;
  bool hard = false;
  EXPECT_FALSE(gen_lockfile(dir.join("data.txt").c_str(), &handle, 5, 100, &hard));
  EXPECT_TRUE(hard);
  EXPECT_EQ(handle, nullptr);
  ASSERT_EQ(sink.messages().size(), 2u);
  EXPECT_EQ(sink.messages()[0].text, "Breaking lock on " + lock + ". It is more than 100 seconds old.\n");
  EXPECT_EQ(sink.messages()[1].text.rfind("Unable to remove stale lock file: " + lock + " (errno=", 0), 0u)
      << sink.messages()[1].text;
}

}  // namespace
