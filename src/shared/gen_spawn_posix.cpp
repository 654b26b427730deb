// POSIX processes. A Windows command line is split back into its arguments
// as the C runtime of a Windows child would split it, the program is found
// along PATH, and posix_spawn starts it. The process handle is the pid.
// Windows keeps an ended process's exit code readable for as long as its
// handle is open; here a small table keeps the statuses of reaped children
// so that repeated waits and status reads answer the same. Creation flags
// (consoles, detaching) and the hidden console mean nothing here.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "shared/gen_spawn_os.h"
#include "shared/indgen_alloc.h"
#include "shared/indgen_string.h"

extern char** environ;

const bool gen_os_spawn_windows_rules = false;

namespace {

constexpr int32_t kStillActive = 259;
constexpr int32_t kReapedSlots = 128;
constexpr uint32_t kInfinite = 0xFFFFFFFFu;

struct ReapedChild {
  pid_t pid;
  int32_t status;
};

// A ring of the most recently reaped children; the oldest entry gives way.
constinit ReapedChild reaped[kReapedSlots] = {};
constinit int32_t reaped_next = 0;

ReapedChild* find_reaped(pid_t pid) {
  for (ReapedChild& entry : reaped) {
    if (entry.pid == pid) return &entry;
  }
  return nullptr;
}

void remember_reaped(pid_t pid, int32_t status) {
  ReapedChild* entry = find_reaped(pid);
  if (entry == nullptr) {
    entry = &reaped[reaped_next];
    reaped_next = (reaped_next + 1) % kReapedSlots;
  }
  *entry = {pid, status};
}

void forget_reaped(pid_t pid) {
  ReapedChild* entry = find_reaped(pid);
  if (entry != nullptr) *entry = {0, 0};
}

// A child killed by a signal reads as 128 plus the signal, as shells report it.
int32_t status_of(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return -1;
}

// 1 ended (status in *status_out), 0 still running, -1 not a child of ours.
int poll_child(pid_t pid, bool block, int32_t* status_out) {
  if (const ReapedChild* entry = find_reaped(pid)) {
    *status_out = entry->status;
    return 1;
  }
  int wait_status = 0;
  pid_t result = 0;
  while ((result = ::waitpid(pid, &wait_status, block ? 0 : WNOHANG)) < 0 && errno == EINTR) {
  }
  if (result == 0) return 0;
  if (result < 0) return -1;
  *status_out = status_of(wait_status);
  remember_reaped(pid, *status_out);
  return 1;
}

uint64_t now_ms() {
  timespec now = {};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

// Sleeps until one of the children may have ended or wait_ms has passed:
// process descriptors where the kernel has them, short naps otherwise.
void pause_for_children(const pid_t* pids, int32_t count, uint64_t wait_ms) {
  pollfd fds[64];
  int32_t opened = 0;
#ifdef SYS_pidfd_open
  for (; opened < count; ++opened) {
    const long fd = ::syscall(SYS_pidfd_open, pids[opened], 0);
    if (fd < 0) break;
    fds[opened] = {static_cast<int>(fd), POLLIN, 0};
  }
#endif
  if (opened == count) {
    const int timeout = wait_ms > 0x7FFFFFFF ? -1 : static_cast<int>(wait_ms);
    while (::poll(fds, static_cast<nfds_t>(count), timeout) < 0 && errno == EINTR) {
    }
  } else {
    const uint64_t nap = wait_ms < 10 ? wait_ms : 10;
    timespec rest = {0, static_cast<long>(nap * 1000000)};
    while (::nanosleep(&rest, &rest) != 0 && errno == EINTR) {
    }
  }
  for (int32_t i = 0; i < opened; ++i) ::close(fds[i].fd);
}

// The host's form of a name: '/' for every '\\'; a new string.
char* posix_name(const char* name) {
  char* copy = gen_strdup(name);
  for (char* p = copy; *p != '\0'; ++p) {
    if (*p == '\\') *p = '/';
  }
  return copy;
}

bool is_executable_file(const char* path) {
  struct stat info = {};
  return ::stat(path, &info) == 0 && S_ISREG(info.st_mode) && ::access(path, X_OK) == 0;
}

// name made absolute against the current directory, because the child
// changes into its own directory before the program is looked up.
char* absolute_name(const char* name) {
  if (name[0] == '/') return gen_strdup(name);
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return gen_strdup(name);
  return gen_strcat3(cwd, "/", name);
}

// The program to run: a name with a directory part as it stands, a bare
// name along PATH (the platform's default path when PATH is unset); null
// when nothing executable is found.
char* find_program(const char* program) {
  char* name = posix_name(program);
  if (std::strchr(name, '/') != nullptr) {
    char* absolute = absolute_name(name);
    gen_free_hook(name);
    return absolute;
  }
  const char* path = std::getenv("PATH");
  char default_path[256];
  if (path == nullptr) {
    const size_t n = ::confstr(_CS_PATH, default_path, sizeof default_path);
    path = (n > 0 && n <= sizeof default_path) ? default_path : "/bin:/usr/bin";
  }
  char* found = nullptr;
  for (const char* start = path; found == nullptr;) {
    const char* end = std::strchr(start, ':');
    const size_t length = end != nullptr ? static_cast<size_t>(end - start) : std::strlen(start);
    char* dir = length > 0 ? gen_strndup(start, length) : gen_strdup(".");
    char* candidate = gen_strcat3(dir, "/", name);
    gen_free_hook(dir);
    if (is_executable_file(candidate)) {
      found = absolute_name(candidate);
    }
    gen_free_hook(candidate);
    if (end == nullptr) break;
    start = end + 1;
  }
  gen_free_hook(name);
  return found;
}

// The entries of an environment block ("name=value" strings, an empty one
// last) as a vector pointing into the block.
char** environment_vector(const char* block) {
  int32_t count = 0;
  for (const char* p = block; *p != '\0'; p += std::strlen(p) + 1) ++count;
  auto** vector = static_cast<char**>(gen_calloc_hook(static_cast<uint64_t>(count) + 1, sizeof(char*)));
  int32_t i = 0;
  for (const char* p = block; *p != '\0'; p += std::strlen(p) + 1) vector[i++] = const_cast<char*>(p);
  return vector;
}

}  // namespace

int gen_os_create_process(const char* application, const char* command_line,
                          const char* directory, int32_t* handle_out, const intptr_t std_handles[3],
                          bool use_std_handles, uint32_t, const char* environment, bool) {
  *handle_out = 0;
  int32_t argc = 0;
  char** argv = gen_split_windows_command_line(command_line != nullptr ? command_line : "", &argc);
  const char* program = application != nullptr ? application : (argc > 0 ? argv[0] : nullptr);
  char* path = (program != nullptr && program[0] != '\0') ? find_program(program) : nullptr;
  if (path == nullptr) {
    gen_free_argv(argv);
    return 0;
  }
  if (argc == 0) {
    // A child expects its name in the first argument.
    gen_free_argv(argv);
    argv = static_cast<char**>(gen_calloc_hook(2, sizeof(char*)));
    argv[0] = gen_strdup(program);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int failed = 0;
  if (use_std_handles) {
    // Each handle is first copied above all of them, so that one standard
    // slot filled early cannot hide a handle another slot still needs.
    int base = 3;
    for (int i = 0; i < 3; ++i) {
      if (std_handles[i] >= base) base = static_cast<int>(std_handles[i]) + 1;
    }
    for (int i = 0; i < 3 && failed == 0; ++i) {
      if (std_handles[i] != -1) {
        failed = posix_spawn_file_actions_adddup2(&actions, static_cast<int>(std_handles[i]), base + i);
      }
    }
    for (int i = 0; i < 3 && failed == 0; ++i) {
      if (std_handles[i] == -1) {
        failed = posix_spawn_file_actions_addopen(&actions, i, "/dev/null",
                                                  i == 0 ? O_RDONLY : O_WRONLY, 0);
      } else {
        failed = posix_spawn_file_actions_adddup2(&actions, base + i, i);
        if (failed == 0) failed = posix_spawn_file_actions_addclose(&actions, base + i);
      }
    }
  }
  char* dir = (directory != nullptr && directory[0] != '\0') ? posix_name(directory) : nullptr;
  if (failed == 0 && dir != nullptr) failed = posix_spawn_file_actions_addchdir_np(&actions, dir);
  char** envp = environment != nullptr ? environment_vector(environment) : environ;
  pid_t pid = 0;
  if (failed == 0) failed = posix_spawn(&pid, path, &actions, nullptr, argv, envp);
  posix_spawn_file_actions_destroy(&actions);
  if (envp != environ) gen_free_hook(envp);
  gen_free_hook(dir);
  gen_free_hook(path);
  gen_free_argv(argv);
  if (failed != 0 || pid <= 0) return 0;
  forget_reaped(pid);  // an earlier child of the same pid is gone for good
  *handle_out = static_cast<int32_t>(pid);
  return 1;
}

intptr_t gen_os_std_handle(int which) { return which; }

bool gen_os_has_console() { return true; }

intptr_t gen_os_open_output_file(const char* path) {
  char* name = posix_name(path);
  int fd = -1;
  while ((fd = ::open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)) < 0 && errno == EINTR) {
  }
  gen_free_hook(name);
  return fd;
}

void gen_os_close_handle(intptr_t handle) {
  if (handle >= 0) ::close(static_cast<int>(handle));
}

int gen_os_wait_and_release(int32_t handle) {
  if (handle <= 0) return -1;
  int32_t status = -1;
  const int state = poll_child(handle, true, &status);
  forget_reaped(handle);
  return state == 1 ? status : -1;
}

int32_t gen_os_wait_processes(int32_t* exit_code_out, bool wait_all, uint32_t timeout_ms,
                              const int32_t* handles, int32_t count) {
  const uint64_t start = now_ms();
  for (;;) {
    pid_t running[64];
    int32_t running_count = 0;
    int32_t first_ended = -1;
    int32_t first_status = 0;
    for (int32_t i = 0; i < count; ++i) {
      int32_t status = 0;
      const int state = poll_child(handles[i], false, &status);
      if (state < 0) return -1;
      if (state == 0) {
        running[running_count++] = handles[i];
      } else if (first_ended < 0) {
        first_ended = i;
        first_status = status;
      }
    }
    // Wait-any reports the first ended handle; wait-all reports handle 0 once all ended.
    if (first_ended >= 0 && (!wait_all || running_count == 0)) {
      const int32_t i = wait_all ? 0 : first_ended;
      int32_t status = first_status;
      if (wait_all) poll_child(handles[0], false, &status);
      if (exit_code_out != nullptr) *exit_code_out = status;
      return handles[i];
    }
    const uint64_t elapsed = now_ms() - start;
    if (timeout_ms != kInfinite && elapsed >= timeout_ms) return 0;
    const uint64_t left = timeout_ms == kInfinite ? UINT64_MAX : timeout_ms - elapsed;
    pause_for_children(running, running_count, left);
  }
}

bool gen_os_process_exit_code(int32_t handle, int32_t* code_out) {
  if (handle <= 0) return false;
  int32_t status = 0;
  const int state = poll_child(handle, false, &status);
  if (state < 0) return false;
  *code_out = state == 0 ? kStillActive : status;
  return true;
}

// The signal decides the status here; the code is what Windows would report.
bool gen_os_terminate_process(int32_t handle, int32_t) {
  if (handle <= 0) return false;
  // A reaped child's pid may already belong to another process.
  if (find_reaped(handle) != nullptr) return false;
  return ::kill(static_cast<pid_t>(handle), SIGKILL) == 0;
}

int gen_os_execvp(const char* program, const char* const* argv) {
  char* name = posix_name(program);
  ::execvp(name, const_cast<char* const*>(argv));
  gen_free_hook(name);
  return -1;
}

// The processor-time limit of the running process. The soft limit is the
// one that ends it (SIGXCPU); the hard limit is never raised. Unlike the
// Windows job limit it counts system time as well.
void gen_os_set_cpu_time_limit(uint64_t seconds) {
  rlimit limit = {};
  if (::getrlimit(RLIMIT_CPU, &limit) != 0) {
    gen_error_exit(1, "could not query information of job object: %d", errno);
    return;
  }
  rlim_t wanted = seconds >= static_cast<uint64_t>(RLIM_INFINITY) ? RLIM_INFINITY
                                                                    : static_cast<rlim_t>(seconds);
  if (limit.rlim_max != RLIM_INFINITY && wanted > limit.rlim_max) wanted = limit.rlim_max;
  limit.rlim_cur = wanted;
  if (::setrlimit(RLIMIT_CPU, &limit) != 0) {
    gen_error_exit(1, "could not set information of job object: %d", errno);
  }
}

FILE* gen_os_create_exclusive_text(const char* path) {
  char* name = posix_name(path);
  int fd = -1;
  while ((fd = ::open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)) < 0 &&
         errno == EINTR) {
  }
  gen_free_hook(name);
  if (fd < 0) return nullptr;
  FILE* stream = ::fdopen(fd, "w");
  if (stream == nullptr) {
    const int error = errno;
    ::close(fd);
    errno = error;
  }
  return stream;
}
