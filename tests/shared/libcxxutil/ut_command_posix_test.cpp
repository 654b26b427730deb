// The process runner on POSIX: what a run leaves open once it is over, and
// children that the runner ends are waited for.
#include <dirent.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "shared/libcxxutil/ut_command.h"

namespace {

std::string child(const std::string& args) { return std::string("\"") + LPC2K_PROC_CHILD + "\" " + args; }

int open_descriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int count = 0;
  while (::readdir(dir) != nullptr) ++count;
  ::closedir(dir);
  return count;
}

TEST(UtCommandPosixTest, StartingAgainFreesTheEarlierRunsPipes) {
  const int before = open_descriptors();
  ASSERT_GT(before, 0);
  {
    UTCommand command(child("both O E").c_str());
    command.setCreateStdin(true);
    command.setCollectStdout(true);
    command.setCollectStderr(true);
    for (int run = 0; run < 3; ++run) {
      SCOPED_TRACE(run);
      ASSERT_TRUE(command.start());
      EXPECT_TRUE(command.wait(-1));
      EXPECT_EQ(command.exitStatus(), 0);
      EXPECT_EQ(open_descriptors(), before + 3) << "the three pipes of this run only";
    }
  }
  EXPECT_EQ(open_descriptors(), before);
}

TEST(UtCommandPosixTest, AChildEndedByTheDestructorIsWaitedFor) {
  int32_t pid = -1;
  {
    UTCommand command(child("sleep 30").c_str());
    command.setCollectStdout(true);
    ASSERT_TRUE(command.start());
    pid = command.getChildId(true);
    ASSERT_GT(pid, 0);
  }
  // No longer a child of ours: neither running nor left as a zombie.
  int status = 0;
  errno = 0;
  EXPECT_EQ(::waitpid(pid, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace
