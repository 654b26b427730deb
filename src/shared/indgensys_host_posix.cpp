#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "shared/gen_viewpath.h"
#include "shared/indgensys_host_os.h"

namespace {

// The host's names for files use '/'; the library's may carry '\\'.
void to_posix_name(const char* name, char* out, size_t capacity) {
  size_t i = 0;
  for (; name[i] != '\0' && i + 1 < capacity; ++i) out[i] = name[i] == '\\' ? '/' : name[i];
  out[i] = '\0';
}

// The state letter of /proc/<pid>/stat: after the last ')' of the command name.
char process_state(int32_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return '?';
  char text[512];
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return '?';
  text[n] = '\0';
  const char* close_paren = std::strrchr(text, ')');
  if (close_paren == nullptr || close_paren[1] != ' ') return '?';
  return close_paren[2];
}

}  // namespace

// There is no Windows version record to read here; every version test answers 0.
bool gen_os_windows_version(int32_t*, int32_t*, int32_t*) { return false; }

void gen_os_sleep_ms(uint64_t milliseconds) {
  timespec rest = {static_cast<time_t>(milliseconds / 1000),
                   static_cast<long>((milliseconds % 1000) * 1000000)};
  while (::nanosleep(&rest, &rest) != 0 && errno == EINTR) {
  }
}

void gen_os_yield() { ::sched_yield(); }

// The idle priority class becomes the lowest nice value, normal becomes 0;
// leaving a raised nice value needs privileges, as the platform decides.
bool gen_os_set_low_priority(bool low) {
  return ::setpriority(PRIO_PROCESS, 0, low ? 19 : 0) == 0;
}

int gen_os_wait_readable(const int* descriptors, int32_t count, int, uint32_t timeout_ms) {
  pollfd fds[64];
  const int32_t n = count < 64 ? count : 64;
  for (int32_t i = 0; i < n; ++i) fds[i] = {descriptors[i], POLLIN, 0};
  const int timeout = timeout_ms > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int>(timeout_ms);
  const int ready = ::poll(fds, static_cast<nfds_t>(n), timeout);
  return ready > 0 ? 1 : (ready == 0 ? 0 : -1);
}

uint32_t gen_os_tick_ms() {
  timespec now = {};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint32_t>(static_cast<uint64_t>(now.tv_sec) * 1000u +
                               static_cast<uint64_t>(now.tv_nsec) / 1000000u);
}

int gen_os_truncate_file(const char* path, int32_t length) {
  const int fd = gen_raw_open(path, O_RDWR | O_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int result = gen_os_truncate_fd(fd, length);
  ::close(fd);
  return result;
}

int gen_os_truncate_fd(int fd, int32_t length) {
  int result = 0;
  while ((result = ::ftruncate(fd, static_cast<off_t>(length))) != 0 && errno == EINTR) {
  }
  return result == 0 ? 0 : -1;
}

int32_t gen_os_getpid() { return static_cast<int32_t>(::getpid()); }

// A process that has ended but not been reaped still answers kill(); as on
// Windows, where its exit code no longer reads "still active", it counts as
// ended. EPERM means it exists under another user.
bool gen_os_process_alive(int32_t pid) {
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  const char state = process_state(pid);
  return state != 'Z' && state != 'X';
}

int gen_os_setenv(const char* name, const char* value) { return ::setenv(name, value, 1); }

uint64_t gen_os_disk_free(const char* path) {
  char name[4096];
  to_posix_name(path, name, sizeof name);
  struct statvfs info = {};
  if (::statvfs(name, &info) != 0) return 0;
  return static_cast<uint64_t>(info.f_bavail) * static_cast<uint64_t>(info.f_frsize);
}

uint64_t gen_os_total_memory() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) return 0;
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size);
}

int32_t gen_os_processor_count() {
  const long count = ::sysconf(_SC_NPROCESSORS_ONLN);
  return count > 0 ? static_cast<int32_t>(count) : 1;
}

// The mount whose point is the longest prefix of the directory decides.
int gen_os_directory_is_mvfs(const char* directory) {
  char name[4096];
  to_posix_name(directory, name, sizeof name);
  FILE* mounts = std::fopen("/proc/self/mounts", "re");
  if (mounts == nullptr) return 0;
  char line[4096];
  size_t best = 0;
  bool best_is_mvfs = false;
  while (std::fgets(line, sizeof line, mounts) != nullptr) {
    char point[2048];
    char type[256];
    if (std::sscanf(line, "%*s %2047s %255s", point, type) != 2) continue;
    const size_t n = std::strlen(point);
    const bool covers = std::strncmp(name, point, n) == 0 &&
                        (n == 1 || name[n] == '/' || name[n] == '\0');
    if (covers && n >= best) {
      best = n;
      best_is_mvfs = std::strcmp(type, "mvfs") == 0;
    }
  }
  std::fclose(mounts);
  return best_is_mvfs ? 1 : 0;
}
