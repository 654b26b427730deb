// Windows side of the tests' platform calls.
#include <winsock2.h>

#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <windows.h>

#include "support/test_os.h"

namespace test_support {

bool is_windows() { return true; }

std::string current_dir() {
  char buffer[4096];
  const char* got = _getcwd(buffer, sizeof buffer);
  return got != nullptr ? got : "";
}

int change_dir(const std::string& dir) { return _chdir(dir.c_str()); }

std::string executable_path() {
  char buffer[4096] = {};
  // A null module stands for the program's own executable. The zeroed buffer turns a failure into
  // "".
  GetModuleFileNameA(nullptr, buffer, sizeof buffer);
  return buffer;
}

int binary_open_flag() { return O_BINARY; }
int close_descriptor(int fd) { return _close(fd); }
// A descriptor that is not open gives -1, the value of INVALID_HANDLE_VALUE.
intptr_t system_file_handle(int fd) { return _get_osfhandle(fd); }

bool runtime_status(const std::string& path, RuntimeStatus* status) {
  // This variant carries a 64-bit size. The user, group and file number fields exist here but hold
  // no meaningful identity on Windows.
  struct _stati64 s;
  if (_stati64(path.c_str(), &s) != 0) return false;
  *status = RuntimeStatus{static_cast<int64_t>(s.st_mode),  static_cast<int64_t>(s.st_dev),
                          static_cast<int64_t>(s.st_nlink), static_cast<int64_t>(s.st_uid),
                          static_cast<int64_t>(s.st_gid),   static_cast<int64_t>(s.st_ino),
                          static_cast<int64_t>(s.st_size),  static_cast<int64_t>(s.st_mtime),
                          static_cast<int64_t>(s.st_atime), static_cast<int64_t>(s.st_ctime)};
  return true;
}

int64_t effective_user_id() { return -1; }
int change_mode(const std::string&, int) { return -1; }
int change_owner(const std::string&, int64_t, int64_t) { return -1; }

// Leaving out _S_IWRITE is what sets the read-only attribute; files stay readable whatever the
// mode says.
int make_read_only(const std::string& path) { return _chmod(path.c_str(), _S_IREAD); }

int set_copied_mode(const std::string& path) {
  // The only bit worth comparing is the write bit: it is clear in the source after this call, so
  // masking a faithful copy's mode with _S_IWRITE gives 0.
  return _chmod(path.c_str(), _S_IREAD) == 0 ? _S_IWRITE : -1;
}

const char* app_data_variable() { return "APPDATA"; }

void set_environment(const char* name, const char* value) {
  _putenv_s(name, value != nullptr ? value : "");
}

int duplicate_descriptor(int fd) { return _dup(fd); }
// _dup2 returns 0 on success, where the POSIX call returns the target descriptor, so portable
// callers can test only for a negative result.
int duplicate_descriptor_to(int fd, int target) { return _dup2(fd, target); }
int stream_descriptor(FILE* stream) { return _fileno(stream); }
int process_id() { return _getpid(); }

// The value is positive as an int32_t, so it cannot be confused with the -1 that reports failure.
int32_t ended_process_id() { return 0x7FFFFFF0; }

int open_socket_count() { return 0; }

std::optional<std::string> login_name() {
  char name[256] = {};
  // The size goes in as the buffer's capacity, terminator included, and a failed call yields
  // nullopt rather than an empty name.
  DWORD size = sizeof name;
  if (!GetUserNameA(name, &size)) return std::nullopt;
  return std::string(name);
}

std::string host_name() {
  WSADATA data;
  // gethostname works only after Winsock has been started. Startups are counted, so the matching
  // WSACleanup leaves any other use of Winsock in the process running.
  if (WSAStartup(MAKEWORD(1, 1), &data) != 0) return "";
  char name[256] = {};
  const bool got = gethostname(name, sizeof name) == 0;
  WSACleanup();
  return got ? name : "";
}

}  // namespace test_support
