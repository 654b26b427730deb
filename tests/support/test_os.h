// Platform calls and facts the tests need, so that test files hold no
// platform conditionals: each is defined in test_os_posix.cpp and
// test_os_win32.cpp, as the module's own OS seams are.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

namespace test_support {

// True in the Windows build.
bool is_windows();

// The process's current directory ("" when it cannot be read), and a change
// of it (0 on success).
std::string current_dir();
int change_dir(const std::string& dir);

// The running program's own file.
std::string executable_path();

// Runtime descriptors: the flag that opens untranslated (0 where there is no
// translation), closing, and the system handle behind a descriptor (what
// gen_map_fd takes).
int binary_open_flag();
int close_descriptor(int fd);
intptr_t system_file_handle(int fd);

// The runtime's own status of a path, for comparing with the module's.
struct RuntimeStatus {
  int64_t mode, device, link_count, user_id, group_id, file_number, size;
  int64_t modification_time, access_time, change_time;
};
bool runtime_status(const std::string& path, RuntimeStatus* status);

// POSIX ownership and modes, for the tests of files another user could have
// planted (all -1 on Windows, where such tests skip): the effective user, and
// a change of a path's mode bits or of its owner (0 on success).
int64_t effective_user_id();
int change_mode(const std::string& path, int mode);
int change_owner(const std::string& path, int64_t user, int64_t group);

// Makes a file read-only (0 on success).
int make_read_only(const std::string& path);
// Gives a file a mode a copy must keep (read-only on Windows, 0751
// elsewhere) and returns the mode bits that are compared; -1 on failure.
int set_copied_mode(const std::string& path);

// Sets an environment variable; null removes it (on Windows, sets it empty,
// which the runtime treats as removal).
void set_environment(const char* name, const char* value);

// Descriptor duplication, a stream's descriptor and the process id, for
// redirecting standard error.
int duplicate_descriptor(int fd);
int duplicate_descriptor_to(int fd, int target);
int stream_descriptor(FILE* stream);
int process_id();

// The id of a process that has ended (on Windows, an id far above those the
// system hands out); -1 when none can be made.
int32_t ended_process_id();

// The sockets this process holds open (0 on Windows, whose sockets are no
// descriptors to count); -1 when they cannot be counted.
int open_socket_count();

// The environment variable that names the user's application-data directory.
const char* app_data_variable();

// The system's own answers, as oracles: the login name of the user running
// the tests (nullopt when the system has none) and the host name.
std::optional<std::string> login_name();
std::string host_name();

}  // namespace test_support
