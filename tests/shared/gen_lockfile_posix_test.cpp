// Lock files on POSIX: a stale lock that cannot be deleted is a hard error;
// special files and links in the lock file's place count as held; processes
// racing to break one stale lock by its age end with one holder; a forked
// child that exits leaves its parent's locks alone.
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "shared/gen_lockfile.h"
#include "shared/gen_spawn.h"
#include "support/message_capture.h"
#include "support/temp_dir.h"

// Runs once before the next exclusive flock of this process (the moment a
// new lock file exists but is not yet held), then flock goes on as usual.
std::function<void()> g_before_exclusive_flock;

extern "C" int flock(int fd, int operation) {
  if ((operation & LOCK_EX) != 0 && g_before_exclusive_flock) {
    const auto hook = std::move(g_before_exclusive_flock);
    g_before_exclusive_flock = nullptr;
    hook();
  }
  return static_cast<int>(::syscall(SYS_flock, fd, operation));
}

namespace {

namespace fs = std::filesystem;

// A lock record of another machine, so that only its age can break it.
std::string foreign_record() {
  const int32_t pid = 1;
  const std::string identity = "Disk1";
  const int32_t length = static_cast<int32_t>(identity.size()) + 1;
  std::string bytes(8, '\0');
  std::memcpy(&bytes[0], &pid, 4);
  std::memcpy(&bytes[4], &length, 4);
  return bytes + identity + std::string(1, '\0');
}

void make_old(const std::string& path) {
  fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(1));
}

// Sets or clears the immutable flag of a file; false where the file system
// or the privileges do not allow it.
bool set_immutable(const std::string& path, bool on) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return ok;
}

// An immutable file for the life of the scope.
struct ImmutableFile {
  std::string path;
  bool on;
  explicit ImmutableFile(std::string p) : path(std::move(p)), on(set_immutable(path, true)) {}
  ~ImmutableFile() {
    if (on) set_immutable(path, false);
  }
};

TEST(GenLockfilePosixTest, AStaleLockThatCannotBeDeletedIsAHardError) {
  test_support::TempDir dir;
  const std::string lock = dir.write_file("data.lock", foreign_record());
  make_old(lock);
  // An immutable file cannot be unlinked, not even by root.
  const ImmutableFile fixed(lock);
  if (!fixed.on) GTEST_SKIP() << "no immutable files here";
  MessageSinkCapture sink;
  gen_lock_handle* handle = nullptr;
  bool hard = false;
  EXPECT_FALSE(gen_lockfile(dir.join("data.txt").c_str(), &handle, 5, 100, &hard));
  EXPECT_TRUE(hard);
  EXPECT_EQ(handle, nullptr);
  ASSERT_EQ(sink.messages().size(), 2u);
  EXPECT_EQ(sink.messages()[0].text.rfind("Breaking lock from pid 1, on " + lock + ". It is ", 0), 0u)
      << sink.messages()[0].text;
  EXPECT_EQ(sink.messages()[1].text.rfind("Unable to remove stale lock file: " + lock + " (errno=", 0), 0u)
      << sink.messages()[1].text;
  EXPECT_FALSE(fs::exists(dir.join("data.lock.lock"))) << "the guard is released on the way out";
}

// Runs the lock attempt in a child, so that an attempt that blocks shows as
// a failure instead of stopping the tests: 1 taken, 0 busy, 2 hard error,
// -1 still blocked after many seconds.
int attempt_in_child(const std::string& path, int32_t max_age) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    gen_lock_handle* handle = nullptr;
    bool hard = false;
    const bool taken = gen_lockfile(path.c_str(), &handle, 0, max_age, &hard);
    ::_exit(taken ? 1 : hard ? 2 : 0);
  }
  if (pid < 0) return -2;
  int status = 0;
  for (int i = 0; i < 1000; ++i) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -3;
    ::usleep(10000);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return -1;
}

TEST(GenLockfilePosixTest, AnythingButARegularFileInThePlaceOfTheLockIsBusy) {
  test_support::TempDir dir;
  const std::string stale = dir.write_file("stale.lock", foreign_record());
  make_old(stale);
  struct Row {
    const char* what;
    int (*make)(const std::string& lock, const std::string& stale);
  };
  const Row rows[] = {
      {"FIFO", [](const std::string& lock, const std::string&) { return ::mkfifo(lock.c_str(), 0600); }},
      {"link to an old lock file",
       [](const std::string& lock, const std::string& target) { return ::symlink(target.c_str(), lock.c_str()); }},
      {"dangling link",
       [](const std::string& lock, const std::string&) { return ::symlink("/no/such/file", lock.c_str()); }},
      {"directory", [](const std::string& lock, const std::string&) { return ::mkdir(lock.c_str(), 0700); }},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string base = "f" + std::to_string(n++);
    const std::string lock = dir.join(base + ".lock");
    ASSERT_EQ(row.make(lock, stale), 0);
    for (const int32_t max_age : {-1, 100}) {
      SCOPED_TRACE(max_age);
      EXPECT_EQ(attempt_in_child(dir.join(base + ".txt"), max_age), 0) << "busy, at once, without a hard error";
    }
    EXPECT_TRUE(fs::exists(fs::symlink_status(lock))) << "left in place";
  }
  EXPECT_TRUE(fs::exists(stale)) << "a link's target is never broken";
}

// Each trial puts an old lock file of another machine in place and lets
// several processes, released at one moment, try to lock with an age
// limit: each may find the file stale, but only one may end up holding.
TEST(GenLockfilePosixTest, ProcessesBreakingOneStaleLockByAgeEndWithOneHolder) {
  test_support::TempDir dir;
  const std::string path = dir.join("data.txt");
  const std::string lock = dir.join("data.lock");
  MessageSinkCapture sink;  // the children's warnings stay in their copies
  constexpr int kTrials = 40;
  constexpr int kProcesses = 4;
  for (int trial = 0; trial < kTrials; ++trial) {
    SCOPED_TRACE(trial);
    dir.write_file("data.lock", foreign_record());
    make_old(lock);
    int go[2], results[2], stop[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(results), 0);
    ASSERT_EQ(::pipe(stop), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < kProcesses; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::close(go[1]);
        ::close(results[0]);
        ::close(stop[1]);
        char byte = 0;
        (void)::read(go[0], &byte, 1);  // returns when the parent closes its end
        gen_lock_handle* handle = nullptr;
        const char held = gen_lockfile_simple(path.c_str(), &handle, 0, 100) ? '1' : '0';
        (void)::write(results[1], &held, 1);
        (void)::read(stop[0], &byte, 1);  // holds the lock until every result is in
        if (handle != nullptr) gen_unlockfile(handle);
        ::_exit(0);
      }
      ASSERT_GT(pid, 0);
      children.push_back(pid);
    }
    ::close(go[0]);
    ::close(results[1]);
    ::close(stop[0]);
    ::close(go[1]);
    int holders = 0;
    for (int i = 0; i < kProcesses; ++i) {
      char held = 0;
      ASSERT_EQ(::read(results[0], &held, 1), 1);
      holders += held == '1';
    }
    ::close(stop[1]);
    ::close(results[0]);
    for (const pid_t pid : children) {
      int status = 0;
      EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    }
    ASSERT_EQ(holders, 1) << "the lock has exactly one holder";
    EXPECT_FALSE(fs::exists(lock)) << "its holder released it";
  }
}

TEST(GenLockfilePosixTest, ANewLockWhoseNameWasTakenOverIsNoLock) {
  test_support::TempDir dir;
  const std::string lock = dir.join("data.lock");
  // Between the exclusive create and the lock, someone removes the new file
  // by name and puts their own in its place.
  bool replaced = false;
  g_before_exclusive_flock = [&] {
    replaced = true;
    ASSERT_EQ(::unlink(lock.c_str()), 0);
    dir.write_file("data.lock", "theirs");
  };
  gen_lock_handle* handle = nullptr;
  bool hard = true;
  const bool taken = gen_lockfile(dir.join("data.txt").c_str(), &handle, 0, -1, &hard);
  g_before_exclusive_flock = nullptr;
  ASSERT_TRUE(replaced);
  EXPECT_FALSE(taken) << "the file held is no longer the lock file";
  EXPECT_FALSE(hard);
  if (handle != nullptr) gen_unlockfile(handle);
  EXPECT_EQ(test_support::read_file(lock), "theirs") << "their file stays";
}

TEST(GenLockfilePosixTest, AForkedChildThatExitsLeavesItsParentsLocks) {
  test_support::TempDir dir;
  const std::string path = dir.join("data.txt");
  const char* argv[] = {LPC2K_LOCK_CHILD, "fork", path.c_str(), dir.path().c_str(), nullptr};
  int32_t handle = 0;
  ASSERT_EQ(gen_spawn_argv(LPC2K_LOCK_CHILD, argv, nullptr, &handle, -1, -1, -1, 0, nullptr), 1);
  int32_t code = -1;
  EXPECT_EQ(gen_wait_processes(&code, false, 0xFFFFFFFFu, &handle, 1), handle);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(test_support::read_file(dir.join("after_fork")), "held") << "the child's exit removed the lock";
  EXPECT_FALSE(fs::exists(dir.join("data.lock"))) << "the taker's own exit released it";
}

}  // namespace
