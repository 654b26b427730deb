// Lock files: names, the record, a second process holding the lock, stale
// locks of dead holders, of other machines and damaged ones, hard errors,
// and release at the holder's exit.
#include "shared/gen_lockfile.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "shared/gen_path.h"
#include "shared/gen_spawn.h"
#include "shared/indgen_alloc.h"
#include "shared/indgensys.h"
#include "support/lib_blocks.h"
#include "support/message_capture.h"
#include "support/temp_dir.h"
#include "support/test_os.h"

namespace {

namespace fs = std::filesystem;

// Builds the bytes of a lock file: four bytes of process id, four bytes of identity length, the
// identity text and a closing zero byte, the numbers in the machine's own byte order. The length
// is passed separately so that a row can claim one that doesn't match the text.
std::string record(int32_t pid, const std::string& identity, int32_t length) {
  std::string bytes(8, '\0');
  std::memcpy(&bytes[0], &pid, 4);
  std::memcpy(&bytes[4], &length, 4);
  return bytes + identity + std::string(1, '\0');
}

// The well-formed record. The stored length counts the closing zero byte, so "Disk1" is stored
// with length 6 and the file has 8 + 6 = 14 bytes.
std::string record(int32_t pid, const std::string& identity) {
  return record(pid, identity, static_cast<int32_t>(identity.size()) + 1);
}

// Dates the file seconds before the given moment of the lock code's own
// clock (whole seconds), so that the age it finds is exact at that moment.
void make_old(const std::string& path, int64_t now, int seconds) {
  // The moment is formed on the system clock and converted by from_sys, because the file clock may
  // count from another epoch.
  const auto when = std::chrono::system_clock::from_time_t(static_cast<std::time_t>(now - seconds));
  fs::last_write_time(path, fs::file_time_type::clock::from_sys(when));
}

// Starts the helper program with its own path as argument 0 and a null pointer closing the list.
// The list borrows the strings in args, which must stay alive during the call. A failed start is
// recorded as a test failure and gives 0, so callers go on with that value.
int32_t spawn(const std::vector<std::string>& args) {
  std::vector<const char*> argv = {LPC2K_LOCK_CHILD};
  for (const auto& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  int32_t handle = -1;
  const int ok = gen_spawn_argv(LPC2K_LOCK_CHILD, argv.data(), nullptr, &handle, -1, -1, -1, 0, nullptr);
  EXPECT_NE(ok, 0);
  return ok ? handle : 0;
}

int32_t wait_for(int32_t handle) {
  // The odd starting value makes a caller's comparison with 0 fail if the wait stores no exit
  // code.
  int32_t code = -12345;
  EXPECT_EQ(gen_wait_processes(&code, false, 0xFFFFFFFFu, &handle, 1), handle);
  return code;
}

// Polls for up to 1500 * 20 ms = 30 seconds and returns false after that, so a helper that never
// gets ready fails the test instead of hanging it.
bool wait_for_file(const std::string& path) {
  for (int i = 0; i < 1500; ++i) {
    if (fs::exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// The process id of a process that has ended.
int32_t dead_pid(const test_support::TempDir& dir) {
  // The helper writes its id to the file "pid" in the directory. Waiting for its exit first means
  // that the file is complete and the id belongs to an ended process when it is read.
  EXPECT_EQ(wait_for(spawn({"pid", dir.path()})), 0);
  return std::stoi(test_support::read_file(dir.join("pid")));
}

TEST(GenLockfileTest, LockFileNames) {
  struct Row {
    const char* path;
    const char* name;
  };
  // Only an extension in the last path component is replaced, so the dot in "dir.d" stays. A final
  // separator or colon becomes an underscore, and a name already ending in ".lock" maps to itself.
  const Row rows[] = {
      {"data.txt", "data.lock"}, {"dir.d/noext", "dir.d/noext.lock"}, {"C:", "C_.lock"},
      {"dir/", "dir_.lock"},     {"a\\b\\", "a\\b_.lock"},            {"x.lock", "x.lock"},
      {"data.lock._rlock", "data.lock.lock"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(test_support::take(gen_lock_file_name(row.path)), row.name);
  }
}

TEST(GenLockfileTest, LockWritesTheRecordAndReleaseRemovesTheFile) {
  test_support::TempDir dir;
  const std::string path = dir.join("data.txt");
  const std::string lock = dir.join("data.lock");
  const std::string identity = gen_lock_machine_identity();
  EXPECT_TRUE(std::regex_match(identity, std::regex("Disk[0-9a-f]+"))) << identity;

  gen_lock_handle* handle = nullptr;
  // Starts as true so that the false expected below shows that the call itself stored the value.
  bool hard = true;
  ASSERT_TRUE(gen_lockfile(path.c_str(), &handle, 0, -1, &hard));
  EXPECT_FALSE(hard);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(std::string(handle->name), lock);
  // Windows refuses to open a held lock file; the record is read on POSIX.
  if (!test_support::is_windows()) {
    EXPECT_EQ(test_support::read_file(lock), record(gen_getpid(), identity));
  }
  // A held lock is held against this process too, and stays whole.
  gen_lock_handle* second = nullptr;
  EXPECT_FALSE(gen_lockfile(path.c_str(), &second, 0, -1, &hard));
  EXPECT_FALSE(hard);
  EXPECT_EQ(second, nullptr);
  EXPECT_TRUE(fs::exists(lock));

  EXPECT_TRUE(gen_unlockfile(handle));
  EXPECT_FALSE(fs::exists(lock));
  EXPECT_FALSE(gen_unlockfile(nullptr));
}

TEST(GenLockfileTest, AnotherProcessHoldsTheLockUntilItsExitHandlerReleasesIt) {
  test_support::TempDir dir;
  const std::string path = dir.join("data.txt");
  const int32_t child = spawn({"hold", path, dir.path()});
  // The child creates "ready" when it has the lock. Without this wait the parent could try first
  // and take the lock itself.
  ASSERT_TRUE(wait_for_file(dir.join("ready")));
  ASSERT_TRUE(fs::exists(dir.join("data.lock")));

  gen_lock_handle* handle = nullptr;
  bool hard = true;
  EXPECT_FALSE(gen_lockfile(path.c_str(), &handle, 0, -1, &hard));
  EXPECT_FALSE(hard);
  const auto start = std::chrono::steady_clock::now();
  // With a wait of 2 the call has to keep trying. The lower bound below tells this from a single
  // attempt, and the wide upper bound leaves room for a slow machine.
  EXPECT_FALSE(gen_lockfile(path.c_str(), &handle, 2, -1, &hard));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(hard);
  EXPECT_GE(waited, std::chrono::milliseconds(900)) << "attempts go on for the wait";
  EXPECT_LT(waited, std::chrono::seconds(30));
  // A live holder's lock is not broken by age either (Windows does not even
  // let the time of a held lock file change).
  std::error_code ignored;
  fs::last_write_time(dir.join("data.lock"), fs::file_time_type::clock::now() - std::chrono::hours(1), ignored);
  // The file now looks 3600 seconds old against a limit of 100 where the date could be changed,
  // yet the attempt must fail because the holder is alive.
  EXPECT_FALSE(gen_lockfile(path.c_str(), &handle, 0, 100, &hard));
  EXPECT_FALSE(hard);

  fs::path stop = fs::path(dir.path()) / "stop";
  { std::FILE* f = std::fopen(stop.string().c_str(), "w"); ASSERT_NE(f, nullptr); std::fclose(f); }
  // The child ends once it sees the "stop" file. Its exit handler runs before the process is gone,
  // so the lock file may be checked only after this wait.
  EXPECT_EQ(wait_for(child), 0);
  EXPECT_FALSE(fs::exists(dir.join("data.lock"))) << "the holder's exit handler removed it";
  ASSERT_TRUE(gen_lockfile(path.c_str(), &handle, 0, -1, &hard));
  EXPECT_TRUE(gen_unlockfile(handle));
}

TEST(GenLockfileTest, StaleLocksAreBrokenByTheirRules) {
  test_support::TempDir dir;
  const std::string identity = gen_lock_machine_identity();
  const int32_t dead = dead_pid(dir);
  struct Row {
    const char* what;
    std::string contents;
    int age;      // seconds since the last change
    int max_age;  // -1: none
    bool taken;
    std::string warning;  // with <F> for the lock file's name
  };
  // A dead process id frees the lock only if the identity names this machine, compared without
  // regard to case. With an unusable identity length or another machine's identity, age decides,
  // and only when a limit is given: 3600 seconds against 100 breaks the lock with a warning, 3600
  // against -1 does not. Three bytes hold no process id, so that warning names the limit instead.
  const std::vector<Row> rows = {
      {"dead holder of this machine", record(dead, identity), 0, -1, true, ""},
      {"dead holder, identity in another case", record(dead, "DISK" + identity.substr(4)), 0, -1, true, ""},
      {"live holder of this machine, old", record(gen_getpid(), identity), 3600, -1, false, ""},
      {"other machine, young", record(dead, "Disk1"), 0, 100, false, ""},
      {"other machine, no age limit", record(dead, "Disk1"), 3600, -1, false, ""},
      {"other machine, old", record(dead, "Disk1"), 3600, 100, true,
       "Breaking lock from pid " + std::to_string(dead) + ", on <F>. It is 3600 seconds old.\n"},
      {"three bytes, young", "abc", 0, 100, false, ""},
      {"three bytes, old", "abc", 3600, 100, true, "Breaking lock on <F>. It is more than 100 seconds old.\n"},
      {"identity length 0, dead holder", record(dead, identity, 0), 0, -1, false, ""},
      {"identity length beyond the bound, dead holder", record(dead, identity, 0x7FFFFFFF), 0, -1, false, ""},
      {"identity length 2000, dead holder", record(dead, identity, 2000), 0, -1, false, ""},
      {"negative identity length, old", record(dead, identity, -5), 3600, 100, true,
       "Breaking lock from pid " + std::to_string(dead) + ", on <F>. It is 3600 seconds old.\n"},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string base = "f" + std::to_string(n++);
    const std::string path = dir.join(base + ".txt");
    const std::string lock = dir.write_file(base + ".lock", row.contents);
    // Read before the file is dated, so that the difference taken after the lock call covers any
    // second that began in between.
    const int64_t dated = gen_time(nullptr);
    if (row.age > 0) make_old(lock, dated, row.age);
    MessageSinkCapture sink;
    gen_lock_handle* handle = nullptr;
    bool hard = true;
    EXPECT_EQ(gen_lockfile(path.c_str(), &handle, 0, row.max_age, &hard), row.taken);
    // A second may begin between dating the file and the check: the age
    // then reads that much more.
    const int64_t late = gen_time(nullptr) - dated;
    EXPECT_FALSE(hard);
    EXPECT_FALSE(fs::exists(dir.join(base + ".lock.lock"))) << "the guard is gone after the break";
    std::vector<std::string> warnings;
    for (const auto& m : sink.messages()) warnings.push_back(m.text);
    // The warning expected when the check found the file extra seconds older.
    const auto warning_at = [&](int64_t extra) {
      std::string text = row.warning;
      // An empty template stands for no warning at all, whatever the extra age.
      if (text.empty()) return std::vector<std::string>{};
      if (const auto at = text.find("<F>"); at != std::string::npos) text.replace(at, 3, lock);
      // With extra 1, "3600 seconds old" becomes "3601 seconds old". The warning for the
      // three-byte file speaks of "100 seconds old", doesn't match and stays as it is.
      const std::string age = std::to_string(row.age) + " seconds old";
      if (const auto at = text.find(age); at != std::string::npos) {
        text.replace(at, age.size(), std::to_string(row.age + extra) + " seconds old");
      }
      return std::vector<std::string>{text};
    };
    std::vector<std::string> expected = warning_at(0);
    // Accepts any age from the dated one up to late seconds more and stops at the first match. If
    // none matches, the last candidate is the one shown in the failure.
    for (int64_t extra = 1; extra <= late && warnings != expected; ++extra) expected = warning_at(extra);
    EXPECT_EQ(warnings, expected);
    if (handle != nullptr) {
      EXPECT_TRUE(gen_unlockfile(handle));
    }
    // A refused row leaves its lock file behind. For a row that was taken the file is already
    // gone, and remove then just returns false.
    fs::remove(lock);
  }
}

TEST(GenLockfileTest, MissingDirectoryIsAHardError) {
  test_support::TempDir dir;
  const std::string path = dir.join("missing/data.txt");
  // A non-null marker that is never dereferenced, so the null expected below shows that the call
  // cleared the handle on failure. The flag starts as false for the same reason.
  gen_lock_handle* handle = reinterpret_cast<gen_lock_handle*>(1);
  bool hard = false;
  EXPECT_FALSE(gen_lockfile(path.c_str(), &handle, 5, -1, &hard));
  EXPECT_TRUE(hard);
  EXPECT_EQ(handle, nullptr);
}

}  // namespace
