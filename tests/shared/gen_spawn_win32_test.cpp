/*
 * Runs the process-launching, CPU-limit and priority code against the live system and judges it by
 * what Windows then shows. The batch test starts a real script through gen_spawn_argv and looks
 * for marker files and text that a wrongly split command line would leave behind. The limit test
 * works inside a death-test child, which reports through its exit code, while the priority test
 * changes the test process itself and has to set it back at its end.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "shared/gen_dir.h"
#include "shared/gen_spawn.h"
#include "shared/gen_spawn_os.h"
#include "shared/indgen_alloc.h"
#include "shared/indgen_string.h"
#include "shared/indgensys.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace {

// Wine's ntdll exports wine_get_version and the one of Windows does not, so finding the export
// tells them apart.
bool running_under_wine() {
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// A batch file run through the command interpreter: arguments holding its
// metacharacters stay arguments and never become commands of their own,
// whatever the file's extension and its case, with COMSPEC set or not.
TEST(GenSpawnWin32, BatchArgumentsCannotStartCommands) {
  const char* names[] = {"run.bat", "run.cmd", "RUN.CMD", "Run.Bat"};
  const std::optional<std::string> interpreter = test_support::get_env("COMSPEC");
  for (const bool comspec_set : {true, false}) {
    test_support::ScopedEnv comspec("COMSPEC", comspec_set && interpreter ? interpreter->c_str() : nullptr);
    for (const char* name : names) {
      SCOPED_TRACE(std::string(name) + (comspec_set ? " with COMSPEC" : " without COMSPEC"));
      test_support::TempDir dir;
      // %~dp0 is the script's own directory, so ran.txt lands beside the script in any working
      // directory. It proves that the script ran; without it, the missing marker files below would
      // prove nothing.
      const std::string batch = dir.write_file(name, "@echo off\r\necho ran> \"%~dp0ran.txt\"\r\n");
      const std::string injected = "a&echo injected> \"" + dir.join("injected.txt") + "\"";
      const std::string piped = "b|echo piped> \"" + dir.join("piped.txt") + "\"";
      // An inner quote must not end the quoted part early.
      const char* quoted = "x\" & echo quoted> quoted.txt & rem \"";
      const char* argv[] = {batch.c_str(), injected.c_str(), piped.c_str(), "c d", quoted, "\"&echo INJECTED&\"",
                            nullptr};
      // What the interpreter prints would show a command of its own.
      const std::string output = dir.join("output.txt");
      const intptr_t out = gen_os_open_output_file(output.c_str());
      ASSERT_NE(out, -1);
      int32_t handle = 0;
      const int started = gen_spawn_argv(batch.c_str(), argv, dir.path().c_str(), &handle, -1, out, out, 0, nullptr);
      // Closed before the assertion, so that a failed start does not leave the handle open.
      gen_os_close_handle(out);
      ASSERT_EQ(started, 1);
      EXPECT_EQ(gen_os_wait_and_release(handle), 0);
      EXPECT_EQ(gen_exists(dir.join("ran.txt").c_str()), 1);
      EXPECT_EQ(gen_exists(dir.join("injected.txt").c_str()), 0);
      EXPECT_EQ(gen_exists(dir.join("piped.txt").c_str()), 0);
      EXPECT_EQ(gen_exists(dir.join("quoted.txt").c_str()), 0);
      EXPECT_EQ(test_support::read_file(output).find("INJECTED"), std::string::npos) << test_support::read_file(output);

      // The interpreter expands percent variables even inside quotes, so quoting cannot keep this
      // argument literal. The start has to be refused, with 0 written over the handle of the
      // earlier run.
      const char* percent[] = {batch.c_str(), "%COMSPEC%", nullptr};
      EXPECT_EQ(gen_spawn_argv(batch.c_str(), percent, nullptr, &handle, -1, -1, -1, 0, nullptr), 0);
      EXPECT_EQ(handle, 0);
    }
  }
}

TEST(GenSpawnWin32DeathTest, CpuTimeLimitIsAJobOfThisProcess) {
  // The failing steps leave with different codes, 2 to 5, so the report shows how far the child
  // came.
  EXPECT_EXIT(
      {
        gen_set_cpu_time_limit(1234);
        char* name = gen_strcat_int("TVK_SET_CPU_TIME_LIMIT_", gen_getpid());
        HANDLE job = OpenJobObjectA(JOB_OBJECT_QUERY, FALSE, name);
        gen_free_hook(name);
        JOBOBJECT_BASIC_LIMIT_INFORMATION limits = {};
        BOOL in_job = FALSE;
        if (job == nullptr) std::_Exit(2);
        if (!IsProcessInJob(GetCurrentProcess(), job, &in_job) || !in_job) std::_Exit(3);
        if (!QueryInformationJobObject(job, JobObjectBasicLimitInformation, &limits, sizeof limits,
                                       nullptr)) {
          std::_Exit(4);
        }
        // Wine accepts the limit but reports none back.
        if (!running_under_wine() &&
            ((limits.LimitFlags & JOB_OBJECT_LIMIT_PROCESS_TIME) == 0 ||
             limits.PerProcessUserTimeLimit.QuadPart != 1234LL * 10000000LL)) {
          // The limit counts units of 100 ns: 1234 s times 10000000 is 12340000000, which needs 64
          // bits.
          std::_Exit(5);
        }
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(GenSetLowPriorityWin32, IdleAndBackToNormal) {
  EXPECT_EQ(gen_set_low_priority(1), 1);
  EXPECT_EQ(GetPriorityClass(GetCurrentProcess()), static_cast<DWORD>(IDLE_PRIORITY_CLASS));
  EXPECT_EQ(gen_set_low_priority(0), 1);
  EXPECT_EQ(GetPriorityClass(GetCurrentProcess()), static_cast<DWORD>(NORMAL_PRIORITY_CLASS));
}

}  // namespace
