/*
 * Checks the library's queries about the host: system version, path identity, volume roots,
 * processor count, environment, file length, memory, processes and time. Functions that work
 * purely on their arguments run over tables with fixed results, while answers that depend on the
 * machine are compared with a second query or with bounds. Files live in temporary directories and
 * environment changes are scoped to a test. Two pieces of state outlast a call: the shared path
 * identity record, which the next query overwrites, and the processor switch, which its test must
 * put back.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "shared/gen_path.h"
#include "shared/gen_switch.h"
#include "shared/indgen_alloc.h"
#include "shared/indgensys.h"
#include "shared/indgensys_host_os.h"
#include "support/message_capture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace {

// For platform 2 the major number decides before the minor: 10.0 passes the Windows 8 test (6.2)
// although its minor is lower. Platform 1 can satisfy just the Windows 98 test, and platform 0
// satisfies none, even with version 9.9.
TEST(GenOsVersion, PredicatesOfPlatformAndVersion) {
  struct Case {
    int32_t platform, major, minor;
    int win98, xp, vista, win8;
  };
  const Case cases[] = {
      {1, 4, 10, 1, 0, 0, 0},  // Windows 98
      {1, 4, 0, 0, 0, 0, 0},   // Windows 95
      {2, 4, 10, 0, 0, 0, 0},
      {2, 5, 0, 0, 0, 0, 0},   // 2000
      {2, 5, 1, 0, 1, 0, 0},   // XP
      {2, 5, 2, 0, 1, 0, 0},
      {2, 6, 0, 0, 1, 1, 0},   // Vista
      {2, 6, 1, 0, 1, 1, 0},
      {2, 6, 2, 0, 1, 1, 1},   // 8
      {2, 10, 0, 0, 1, 1, 1},
      {3, 0, 0, 0, 1, 1, 1},   // any later platform
      {0, 9, 9, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.platform << " " << c.major << "." << c.minor);
    EXPECT_EQ(gen_os_version_is_win98(c.platform, c.major, c.minor), c.win98);
    EXPECT_EQ(gen_os_version_is_xp_or_later(c.platform, c.major, c.minor), c.xp);
    EXPECT_EQ(gen_os_version_is_vista_or_later(c.platform, c.major, c.minor), c.vista);
    EXPECT_EQ(gen_os_version_is_win8_or_later(c.platform, c.major, c.minor), c.win8);
  }
}

// Where the host reports no Windows version, each of these tests must answer 0. Otherwise they
// must agree with the predicates applied to the reported numbers.
TEST(GenOsVersion, CachedTestsFollowTheHostVersion) {
  int32_t platform = 0;
  int32_t major = 0;
  int32_t minor = 0;
  const bool known = gen_os_windows_version(&platform, &major, &minor);
  EXPECT_EQ(gen_os_is_win98(), known ? gen_os_version_is_win98(platform, major, minor) : 0);
  EXPECT_EQ(gen_os_is_xp_or_later(), known ? gen_os_version_is_xp_or_later(platform, major, minor) : 0);
  EXPECT_EQ(gen_os_is_win8_or_later(),
            known ? gen_os_version_is_win8_or_later(platform, major, minor) : 0);
}

// The expected words match a multiply-and-add over the bytes 67, 58, 92, 97 with the factors 47,
// 53 and 97. For the second word, 67*53^3 + 58*53^2 + 92*53 + 97 = 10142654.
TEST(GenPathIdentity, HashesTheFullName) {
  const gen_path_identity_record r = gen_path_identity_hash("C:\\a");
  EXPECT_EQ(r.a, 7088684u);
  EXPECT_EQ(r.b, 10142654u);
  EXPECT_EQ(r.c, 61703834u);
  // Only the first 15 bytes count for the first word; bytes are unsigned.
  const gen_path_identity_record long_a = gen_path_identity_hash("C:\\0123456789abX");
  const gen_path_identity_record long_b = gen_path_identity_hash("C:\\0123456789abY");
  EXPECT_EQ(long_a.a, long_b.a);
  EXPECT_NE(long_a.b, long_b.b);
  // Read as a signed char this byte would be -1 and the word 4294967295.
  EXPECT_EQ(gen_path_identity_hash("\xff").b, 255u);

  test_support::TempDir dir;
  // The file is not created, so the identity has to come from the name alone.
  const std::string path = dir.join("file.txt");
  char* full = gen_full_path(path.c_str());
  const gen_path_identity_record expected = gen_path_identity_hash(full);
  // The full name is the caller's to free; expected holds plain numbers and does not depend on it.
  gen_free_hook(full);
  gen_path_identity_record* first = gen_path_identity(path.c_str());
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->a, expected.a);
  EXPECT_EQ(first->b, expected.b);
  EXPECT_EQ(first->c, expected.c);
  // The copy has to be made before the next query, since first points to the shared record.
  gen_path_identity_record* copy = gen_path_identity_copy(first);
  EXPECT_EQ(gen_path_identity_equal(copy, first), 1);
  // The one shared record is overwritten by the next call; the copy is not.
  EXPECT_EQ(gen_path_identity_of(dir.join("other.txt").c_str()), first);
  EXPECT_EQ(gen_path_identity_equal(copy, first), 0);
  EXPECT_EQ(gen_path_identity_equal(copy, nullptr), 0);
  // Null equals nothing, not even another null.
  EXPECT_EQ(gen_path_identity_equal(nullptr, nullptr), 0);
  EXPECT_EQ(gen_path_identity_copy(nullptr), nullptr);
  EXPECT_EQ(gen_path_identity(nullptr), nullptr);
  // Only the copy is freed here; first belongs to the library.
  gen_free_hook(copy);
}

// A found root has an upper-case drive letter, backslashes throughout and a closing backslash,
// added if the input lacks one. A share root needs both a server and a share name, so "\\server\"
// has none.
TEST(GenVolumeRoot, DriveAndShareRoots) {
  struct Case {
    const char* directory;
    const char* root;  // null: none
  };
  const Case cases[] = {
      {"C:\\dir\\", "C:\\"},
      {"c:/x/y/", "c:\\"},
      {"\\\\server\\share\\dir\\", "\\\\server\\share\\"},
      {"//server/share/", "\\\\server\\share\\"},
      {"\\\\server\\share", "\\\\server\\share\\"},
      {"\\\\server\\", nullptr},
      {"\\\\server", nullptr},
      {"\\\\\\share\\", nullptr},
      {"/usr/lib/", nullptr},
      {"dir\\", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.directory);
    char root[64] = {};
    const bool found = gen_volume_root_of(c.directory, root, sizeof root);
    EXPECT_EQ(found, c.root != nullptr);
    if (found && c.root != nullptr) {
      EXPECT_STREQ(root, c.root);
    }
  }
  // The share root takes 15 characters and a terminator, so four bytes must give a refusal rather
  // than a cut-off root.
  char small[4];
  EXPECT_FALSE(gen_volume_root_of("\\\\server\\share\\", small, sizeof small));
}

TEST(GenIsMvfs, OrdinaryFilesAreNotOnIt) {
  test_support::TempDir dir;
  const std::string file = dir.write_file("f.txt", "x");
  EXPECT_EQ(gen_is_mvfs(file.c_str()), 0);
  EXPECT_EQ(gen_is_mvfs(nullptr), 0);
}

class ProcessorCountTest : public ::testing::Test {
 protected:
  // The variable is set just for the duration of the query; a null value stands for an unset
  // variable.
  int32_t with_variable(const char* value) {
    test_support::ScopedEnv env("TVK_NUM_HOST_PROCESSORS", value);
    return gen_num_host_processors();
  }
};

// Numbers follow the C prefixes, so "0x10" is 16 and "010" is 8, and reading stops at the first
// character that does not fit, so "12abc" is 12. Zero, negative, empty and non-numeric values fall
// back to the real count. So does 4294967297, which would become 1 if cut to 32 bits.
TEST_F(ProcessorCountTest, VariableOverridesWhenPositive) {
  const int32_t real = gen_os_processor_count();
  // The table uses 0 to mean the real count, so the real count itself must be positive.
  ASSERT_GT(real, 0);
  struct Case {
    const char* value;
    int32_t expected;  // 0: the real count
  };
  const Case cases[] = {
      {"0x10", 16}, {"010", 8}, {"3", 3}, {"12abc", 12}, {"0", 0},
      {"text", 0},  {"-3", 0},  {"", 0},  {"4294967297", 0}, {nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value != nullptr ? c.value : "(unset)");
    EXPECT_EQ(with_variable(c.value), c.expected != 0 ? c.expected : real);
  }
}

TEST_F(ProcessorCountTest, SwitchOffIgnoresTheVariable) {
  MessageSinkCapture messages;  // changing a used switch warns
  const bool saved = GSwitch_Get(&HostProcessorsEnvVariable);
  GSwitch_Set(&HostProcessorsEnvVariable, false);
  const int32_t count = with_variable("0x10");
  // The switch is shared by the whole process and goes back before the check. The capture above is
  // still alive, so a warning from this second change is caught too.
  GSwitch_Set(&HostProcessorsEnvVariable, saved);
  EXPECT_EQ(count, gen_os_processor_count());
}

// A null value is accepted and stores the empty string, which the getters then treat as unset. A
// null or empty name is refused with 0.
TEST(GenSetenv, SetsAndRefuses) {
  const char* name = "LPC2K_TEST_SETENV_VALUE";
  test_support::ScopedEnv restore(name, nullptr);
  EXPECT_EQ(gen_setenv(name, "v 1"), 1);
  EXPECT_STREQ(gen_getenv_nonempty(name), "v 1");
  EXPECT_EQ(gen_setenv(name, nullptr), 1);  // the empty value
  EXPECT_EQ(gen_getenv_nonempty(name), nullptr);
  EXPECT_STREQ(gen_getenv(name, "default"), "default");
  EXPECT_EQ(gen_setenv(nullptr, "x"), 0);
  EXPECT_EQ(gen_setenv("", "x"), 0);
  EXPECT_EQ(gen_getenv_nonempty(""), nullptr);
  EXPECT_EQ(gen_getenv_nonempty(nullptr), nullptr);
}

// The length can shrink or grow: 5 leaves "hello", and 8 then adds three zero bytes, not the old
// text. A missing file, a negative length and a bad descriptor each give -1.
TEST(GenTruncate, SetsTheLength) {
  test_support::TempDir dir;
  const std::string file = dir.write_file("t.bin", "hello world");
  EXPECT_EQ(gen_truncate_file(file.c_str(), 5), 0);
  EXPECT_EQ(test_support::read_file(file), "hello");
  EXPECT_EQ(gen_truncate_file(file.c_str(), 8), 0);
  // The explicit size keeps the zero bytes, which would otherwise end the literal after "hello".
  EXPECT_EQ(test_support::read_file(file), std::string("hello\0\0\0", 8));
  EXPECT_EQ(gen_truncate_file(dir.join("missing").c_str(), 0), -1);
  EXPECT_EQ(gen_truncate_file(file.c_str(), -1), -1);
  EXPECT_EQ(gen_truncate_fd(-1, 0), -1);
}

TEST(GenHostQueries, VolumesMemoryProcessesAndTime) {
  test_support::TempDir dir;
  EXPECT_GT(gen_disk_free(dir.path().c_str()), 0u);
  EXPECT_EQ(gen_disk_free(nullptr), 0u);
  EXPECT_GT(gen_total_memory(), 0u);
  EXPECT_GT(gen_getpid(), 0);
  EXPECT_EQ(gen_process_alive(gen_getpid()), 1);
  // Zero and negative numbers are not single processes; POSIX kill() takes them to mean groups, so
  // they must not be reported as alive.
  EXPECT_EQ(gen_process_alive(0), 0);
  EXPECT_EQ(gen_process_alive(-5), 0);
  // Clock readings before and after the call bracket its answer, so the check holds even if the
  // second changes in between.
  const int64_t before = static_cast<int64_t>(std::time(nullptr));
  int64_t stored = 0;
  const int64_t now = gen_time(&stored);
  EXPECT_EQ(stored, now);
  EXPECT_GE(now, before);
  EXPECT_LE(now, static_cast<int64_t>(std::time(nullptr)));
  EXPECT_GE(gen_time64(nullptr), now);
  EXPECT_EQ(gen_sleep(0), 0);
  EXPECT_EQ(gen_sleep_ms(0), 0);
  EXPECT_EQ(gen_yield(), 0);
}

// Negative descriptors are skipped, so nothing can become ready and the answer is the time-out
// itself. With a count of 0 the array may be null.
TEST(GenWaitReadable, WithNoDescriptorAnswersTheTimeOut) {
  const int none[] = {-1, -1};
  EXPECT_EQ(gen_wait_readable(0, 2, none), 0u);
  EXPECT_EQ(gen_wait_readable(0, 0, nullptr), 0u);
}

}  // namespace
