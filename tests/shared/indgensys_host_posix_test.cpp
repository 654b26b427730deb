// POSIX side of the host queries: waiting on pipe descriptors and the nice
// value of the idle priority.
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>

#include "shared/indgensys.h"

namespace {

TEST(GenWaitReadablePosix, ReadyDescriptorAnswersTheTimeWaited) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const int quiet[] = {-1, fds[0]};
  EXPECT_EQ(gen_wait_readable(0, 2, quiet), 0u);  // a time-out answers the time-out
  ASSERT_EQ(::write(fds[1], "x", 1), 1);
  // More than 64 entries: the extra ones are dropped, the first one is ready.
  int many[70];
  for (int& fd : many) fd = fds[0];
  const uint32_t waited = gen_wait_readable(100000, 70, many);
  EXPECT_GE(waited, 1u);
  EXPECT_LE(waited, 100000u);
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(GenSetLowPriorityPosixDeathTest, IdleBecomesTheLowestNiceValue) {
  EXPECT_EXIT(
      {
        const bool ok = gen_set_low_priority(1) == 1 && ::getpriority(PRIO_PROCESS, 0) == 19;
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
