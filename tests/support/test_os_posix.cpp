// POSIX side of the tests' platform calls.
#include <dirent.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/test_os.h"

namespace test_support {

bool is_windows() { return false; }

std::string current_dir() {
  char buffer[4096];
  // getcwd fails rather than truncating when the path does not fit, and that gives "".
  const char* got = getcwd(buffer, sizeof buffer);
  return got != nullptr ? got : "";
}

int change_dir(const std::string& dir) { return chdir(dir.c_str()); }

std::string executable_path() {
  char buffer[4096] = {};
  // readlink writes no terminator. The zeroed buffer and the byte held back from the size keep the
  // result a valid C string.
  if (readlink("/proc/self/exe", buffer, sizeof buffer - 1) < 0) return "";
  return buffer;
}

int binary_open_flag() { return 0; }
int close_descriptor(int fd) { return close(fd); }
intptr_t system_file_handle(int fd) { return fd; }

bool runtime_status(const std::string& path, RuntimeStatus* status) {
  struct stat s;
  // stat follows links, so a link reports the status of its target.
  if (stat(path.c_str(), &s) != 0) return false;
  *status = RuntimeStatus{static_cast<int64_t>(s.st_mode),  static_cast<int64_t>(s.st_dev),
                          static_cast<int64_t>(s.st_nlink), static_cast<int64_t>(s.st_uid),
                          static_cast<int64_t>(s.st_gid),   static_cast<int64_t>(s.st_ino),
                          static_cast<int64_t>(s.st_size),  static_cast<int64_t>(s.st_mtime),
                          static_cast<int64_t>(s.st_atime), static_cast<int64_t>(s.st_ctime)};
  return true;
}

int64_t effective_user_id() { return static_cast<int64_t>(geteuid()); }
int change_mode(const std::string& path, int mode) { return chmod(path.c_str(), static_cast<mode_t>(mode)); }
// An id of -1 converts to the all-ones value, which chown takes as "leave this one unchanged".
int change_owner(const std::string& path, int64_t user, int64_t group) {
  return chown(path.c_str(), static_cast<uid_t>(user), static_cast<gid_t>(group));
}

int make_read_only(const std::string& path) { return chmod(path.c_str(), 0444); }

int set_copied_mode(const std::string& path) {
  // The success value is a mask, not the mode that was set: the file gets 0751, and masking its
  // st_mode with 07777 yields 0751 again, with the set-id and sticky bits included in the
  // comparison.
  return chmod(path.c_str(), 0751) == 0 ? 07777 : -1;
}

const char* app_data_variable() { return "XDG_CONFIG_HOME"; }

void set_environment(const char* name, const char* value) {
  if (value != nullptr) {
    // The last argument makes setenv replace a value that is already there.
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
}

int duplicate_descriptor(int fd) { return dup(fd); }
int duplicate_descriptor_to(int fd, int target) { return dup2(fd, target); }
int stream_descriptor(FILE* stream) { return fileno(stream); }
int process_id() { return static_cast<int>(getpid()); }

int32_t ended_process_id() {
  const pid_t child = fork();
  if (child < 0) return -1;
  // _exit skips the exit handlers and stream buffers inherited from the test program, so the child
  // neither runs cleanup nor prints buffered output twice.
  if (child == 0) _exit(0);
  int status = 0;
  // Waiting reaps the child. Without it the child would stay a zombie, and its id would still name
  // an existing process.
  waitpid(child, &status, 0);
  return static_cast<int32_t>(child);
}

int open_socket_count() {
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent* e = readdir(d)) {
    char target[256] = {};
    const std::string link = std::string("/proc/self/fd/") + e->d_name;
    // A socket's entry links to text such as "socket:[12345]", so the prefix decides. The dot
    // entries are no links and fail readlink, and the descriptor opendir itself uses links to a
    // directory, so none of them is counted.
    if (readlink(link.c_str(), target, sizeof target - 1) > 0 &&
        std::string(target).rfind("socket:", 0) == 0) {
      ++n;
    }
  }
  closedir(d);
  return n;
}

std::optional<std::string> login_name() {
  const passwd* entry = getpwuid(geteuid());
  if (entry == nullptr) return std::nullopt;
  // The entry lives in storage that later password lookups may overwrite, so the name is copied
  // out.
  return std::string(entry->pw_name);
}

std::string host_name() {
  char name[256] = {};
  if (gethostname(name, sizeof name) != 0) return "";
  return name;
}

}  // namespace test_support
