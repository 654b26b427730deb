// POSIX side of the process tests: shell children, descriptor trades,
// zombies, the raw exec, the processor-time limit, and the argument file's
// creation mode and refusal to follow a planted link.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "shared/gen_spawn.h"
#include "shared/gen_spawn_os.h"
#include "shared/gen_tempname.h"
#include "shared/indgen_alloc.h"
#include "shared/indgensys.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace {

TEST(GenSpawnPosix, ShellExitStatusIsWaitedForAndKept) {
  const char* argv[] = {"sh", "-c", "exit 3", nullptr};
  int32_t handle = 0;
  ASSERT_EQ(gen_spawn_argv("/bin/sh", argv, nullptr, &handle, -1, -1, -1, 0, nullptr), 1);
  int32_t code = 0;
  EXPECT_EQ(gen_wait_processes(&code, false, 0xFFFFFFFFu, &handle, 1), handle);
  EXPECT_EQ(code, 3);
  code = 0;
  EXPECT_EQ(gen_wait_processes(&code, true, 0xFFFFFFFFu, &handle, 1), handle);
  EXPECT_EQ(code, 3);
  // Found along PATH, as a bare name.
  int32_t second = 0;
  ASSERT_EQ(gen_spawn_argv("sh", argv, nullptr, &second, -1, -1, -1, 0, nullptr), 1);
  EXPECT_EQ(gen_os_wait_and_release(second), 3);
  // The pid of an ended child may be handed out again: it is never signalled.
  EXPECT_FALSE(gen_os_terminate_process(handle, 9));
  gen_os_wait_and_release(handle);
}

TEST(GenSpawnPosix, StandardHandlesMayTradePlaces) {
  test_support::TempDir dir;
  const std::string path = dir.join("err.txt");
  const intptr_t file = gen_os_open_output_file(path.c_str());
  ASSERT_NE(file, -1);
  // The child's error output goes where our output goes, its output to the file.
  int saved_out = ::dup(1);
  ASSERT_GE(::dup2(static_cast<int>(file), 1), 0);
  const char* argv[] = {"sh", "-c", "echo to-err >&2", nullptr};
  int32_t handle = 0;
  const int ok = gen_spawn_argv("/bin/sh", argv, nullptr, &handle, -1, saved_out, 1, 0, nullptr);
  ::dup2(saved_out, 1);
  ::close(saved_out);
  gen_os_close_handle(file);
  ASSERT_EQ(ok, 1);
  EXPECT_EQ(gen_os_wait_and_release(handle), 0);
  EXPECT_EQ(test_support::read_file(path), "to-err\n");
}

TEST(GenSpawnPosix, AZombieCountsAsEnded) {
  const char* argv[] = {"sh", "-c", "exit 0", nullptr};
  int32_t handle = 0;
  ASSERT_EQ(gen_spawn_argv("/bin/sh", argv, nullptr, &handle, -1, -1, -1, 0, nullptr), 1);
  siginfo_t info = {};
  // Blocks until the child has ended, without reaping it.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(handle), &info, WEXITED | WNOWAIT), 0);
  EXPECT_EQ(gen_process_alive(handle), 0);
  EXPECT_EQ(gen_os_wait_and_release(handle), 0);
  EXPECT_EQ(gen_process_alive(handle), 0);
  EXPECT_EQ(gen_process_alive(gen_getpid()), 1);
  EXPECT_EQ(gen_process_alive(1), 1);  // another user's process still exists
  EXPECT_EQ(gen_process_alive(0), 0);
  EXPECT_EQ(gen_process_alive(-1), 0);
}

TEST(GenSpawnPosixDeathTest, ExecvpPassesTheArgumentsRaw) {
  const char* argv[] = {"sh", "-c", "test \"$1\" = 'a \"b\"' && exit 7", "sh", "a \"b\"", nullptr};
  EXPECT_EXIT(gen_execvp_quoted("sh", argv), ::testing::ExitedWithCode(7), "");
}

TEST(GenSpawnPosixDeathTest, CpuTimeLimitBecomesTheSoftProcessorLimit) {
  EXPECT_EXIT(
      {
        gen_set_cpu_time_limit(1234);
        rlimit limit = {};
        const bool ok = ::getrlimit(RLIMIT_CPU, &limit) == 0 && limit.rlim_cur == 1234;
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(GenSpawnPosix, ArgumentFileIsPrivateAndALinkAtTheNextNameIsNeverFollowed) {
  test_support::TempDir dir;
  test_support::ScopedEnv tmp("TMP", dir.path().c_str());
  gen_tempname_reset_for_tests(-1);
  // Plant dangling links at the names the temporary-name sequence hands out next.
  const std::string target = dir.join("target");
  std::vector<std::string> links;
  for (int i = 0; i < 3; ++i) {
    char* name = gen_temp_name(nullptr, nullptr, 0, "tmp");
    ASSERT_NE(name, nullptr);
    links.emplace_back(name);
    gen_free_hook(name);
  }
  gen_tempname_reset_for_tests(-1);
  for (const std::string& link : links) ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  std::string first = "prog";
  char* argv[] = {first.data(), nullptr};
  const intptr_t result = gen_write_atat_file(argv, 0);
  ASSERT_NE(result, 0);
  struct stat info = {};
  EXPECT_NE(::lstat(target.c_str(), &info), 0) << "a link was followed";
  ASSERT_EQ(::lstat(argv[0] + 2, &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0600u) << "only the user may read the arguments";
  gen_free_hook(argv[0]);
  gen_tempname_reset_for_tests(-1);
}

}  // namespace
