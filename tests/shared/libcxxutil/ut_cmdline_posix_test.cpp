// The command file's creation on POSIX: owner-only executable, and never
// through a name someone planted first.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "shared/libcxxutil/ut_cmdline_os.h"
#include "support/temp_dir.h"

namespace {

TEST(UtCmdlinePosixTest, CommandFileIsNewOwnerOnlyAndRefusesPlantedNames) {
  test_support::TempDir dir;
  const std::string fresh = dir.join("run.cmd");
  FILE* file = ut_os_create_command_file(fresh.c_str());
  ASSERT_NE(file, nullptr);
  std::fclose(file);
  struct stat info = {};
  ASSERT_EQ(::stat(fresh.c_str(), &info), 0);
  // Keeps the mode bits outside the owner's rwx: 0700 leaves 0, while 0644 would leave 044 and
  // fail.
  EXPECT_EQ(info.st_mode & 07777 & ~0700, 0u) << std::oct << info.st_mode;

  EXPECT_EQ(ut_os_create_command_file(fresh.c_str()), nullptr) << "an existing file";
  const std::string target = dir.write_file("victim.txt", "keep");
  const std::string planted = dir.join("planted.cmd");
  ASSERT_EQ(::symlink(target.c_str(), planted.c_str()), 0);
  EXPECT_EQ(ut_os_create_command_file(planted.c_str()), nullptr) << "a planted link";
  // The link's target must still hold the 4 bytes of "keep": a create that followed the link would
  // have emptied it, even if nothing was written afterwards.
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_size, 4);
}

}  // namespace
