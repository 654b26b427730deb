/*
 * Supplies the Windows side of starting, waiting for and ending child processes, along with the
 * files and handles they are given. gen_os_create_process hands back a process handle narrowed to
 * 32 bits, which the wait, exit code and terminate functions widen again through as_handle. That
 * handle stays open until gen_os_wait_and_release closes it; the other process functions here
 * leave it open. File and standard handles travel as intptr_t instead, with -1 for a file that
 * could not be opened.
 */
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <process.h>

#include <cerrno>
#include <cstdint>

#include "shared/gen_dir.h"
#include "shared/gen_path.h"
#include "shared/gen_spawn.h"
#include "shared/gen_spawn_os.h"
#include "shared/indgen_alloc.h"
#include "shared/indgen_string.h"
#include "shared/indgensys.h"

const bool gen_os_spawn_windows_rules = true;

namespace {

// Windows handles carry at most 32 significant bits, so an int32_t can hold one. The cast through
// intptr_t sign-extends it to pointer width, which undoes the narrowing in gen_os_create_process.
HANDLE as_handle(int32_t handle) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(handle)); }

// A program name without a directory that is not a file here is looked up
// along the system search path with ".exe" as its default extension; a new
// string, or null to keep the name as given.
char* search_application(const char* application) {
  if (application == nullptr || gen_file_exists(application) == 1) return nullptr;
  if (!gen_is_bare_name(application)) return nullptr;
  // Without a buffer the call returns the size with the terminator, while a successful call
  // returns the length without it. For a path of 13 characters needed is 14, the buffer gets 15
  // bytes and the second call returns 13.
  const DWORD needed = SearchPathA(nullptr, application, ".exe", 0, nullptr, nullptr);
  if (needed == 0) return nullptr;
  auto* found = static_cast<char*>(gen_calloc_hook(static_cast<uint64_t>(needed) + 1, 1));
  const DWORD length = SearchPathA(nullptr, application, ".exe", needed + 1, found, nullptr);
  // A length above needed means the result grew between the two calls and did not fit, so the name
  // is kept as given.
  if (length == 0 || length > needed) {
    gen_free_hook(found);
    return nullptr;
  }
  return found;
}

using CreateJobObjectFn = HANDLE(WINAPI*)(LPSECURITY_ATTRIBUTES, LPCSTR);
using AssignProcessToJobObjectFn = BOOL(WINAPI*)(HANDLE, HANDLE);
using QueryInformationJobObjectFn = BOOL(WINAPI*)(HANDLE, JOBOBJECTINFOCLASS, LPVOID, DWORD, LPDWORD);
using SetInformationJobObjectFn = BOOL(WINAPI*)(HANDLE, JOBOBJECTINFOCLASS, LPVOID, DWORD);

template <class T>
T kernel_function(HMODULE kernel, const char* name) {
  return reinterpret_cast<T>(reinterpret_cast<void*>(GetProcAddress(kernel, name)));
}

}  // namespace

// Returns 1 with an open process handle that the caller must release, or 0 with *handle_out left
// at 0.
int gen_os_create_process(const char* application, const char* command_line,
                          const char* directory, int32_t* handle_out, const intptr_t std_handles[3],
                          bool use_std_handles, uint32_t creation_flags, const char* environment,
                          bool hide_console) {
  *handle_out = 0;
  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_FORCEOFFFEEDBACK;
  if (hide_console && (creation_flags & DETACHED_PROCESS) != 0) {
    // The two console flags exclude each other, so one replaces the other: the child gets a
    // console of its own, whose window SW_HIDE keeps out of sight.
    creation_flags = (creation_flags & ~static_cast<uint32_t>(DETACHED_PROCESS)) | CREATE_NEW_CONSOLE;
    startup.dwFlags |= STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_HIDE;
  }
  if (use_std_handles) {
    // The child can use these handles only if they are inheritable, as those from
    // gen_os_open_output_file are; the TRUE passed to CreateProcessA turns inheritance on.
    startup.dwFlags |= STARTF_USESTDHANDLES;
    startup.hStdInput = reinterpret_cast<HANDLE>(std_handles[0]);
    startup.hStdOutput = reinterpret_cast<HANDLE>(std_handles[1]);
    startup.hStdError = reinterpret_cast<HANDLE>(std_handles[2]);
  }
  char* found = search_application(application);
  // CreateProcessA may write into the command line.
  char* line = command_line != nullptr ? gen_strdup(command_line) : nullptr;
  PROCESS_INFORMATION info = {};
  const BOOL created =
      CreateProcessA(found != nullptr ? found : application, line, nullptr, nullptr, TRUE,
                     creation_flags, const_cast<char*>(environment),
                     (directory != nullptr && directory[0] != '\0') ? directory : nullptr, &startup,
                     &info);
  gen_free_hook(line);
  gen_free_hook(found);
  if (!created) return 0;
  // Closing the thread handle does not stop the thread; only the process handle is needed for
  // waiting.
  CloseHandle(info.hThread);
  *handle_out = static_cast<int32_t>(reinterpret_cast<intptr_t>(info.hProcess));
  return 1;
}

intptr_t gen_os_std_handle(int which) {
  static constexpr DWORD kIds[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  return reinterpret_cast<intptr_t>(GetStdHandle(kIds[which]));
}

bool gen_os_has_console() {
  char title[2];
  // A zero length alone proves nothing, since a title can be empty; the error code tells a missing
  // console apart.
  return !(GetConsoleTitleA(title, sizeof title) == 0 && GetLastError() == ERROR_INVALID_HANDLE);
}

intptr_t gen_os_open_output_file(const char* path) {
  // TRUE makes the handle inheritable, so a child process can write to the file.
  SECURITY_ATTRIBUTES security = {sizeof security, nullptr, TRUE};
  // OPEN_ALWAYS keeps the contents of an existing file and starts at offset 0, so the SetEndOfFile
  // below cuts it to nothing.
  HANDLE file = CreateFileA(path, GENERIC_WRITE, 0, &security, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                            nullptr);
  if (file == INVALID_HANDLE_VALUE) return -1;
  // An older, longer output must not survive behind the new one.
  if (!SetEndOfFile(file)) {
    CloseHandle(file);
    return -1;
  }
  return reinterpret_cast<intptr_t>(file);
}

void gen_os_close_handle(intptr_t handle) {
  // Both -1 and 0 stand for no handle, so a failed open can be passed here without a check.
  if (handle != -1 && handle != 0) CloseHandle(reinterpret_cast<HANDLE>(handle));
}

int gen_os_wait_and_release(int32_t handle) {
  // Null and negative values are turned away before anything is waited on or closed. Past this
  // point the handle is closed whatever the wait gives, so the caller must not use it again.
  if (handle <= 0) return -1;
  HANDLE process = as_handle(handle);
  int result = -1;
  DWORD code = 0;
  if (WaitForSingleObject(process, INFINITE) == WAIT_OBJECT_0 && GetExitCodeProcess(process, &code)) {
    result = static_cast<int>(code);
  }
  CloseHandle(process);
  return result;
}

// Returns the finished process's handle as it stands in the caller's array, 0 on timeout and -1 on
// failure. With wait_all the exit code is still that of a single process, the one the result index
// names.
int32_t gen_os_wait_processes(int32_t* exit_code_out, bool wait_all, uint32_t timeout_ms,
                              const int32_t* handles, int32_t count) {
  HANDLE objects[MAXIMUM_WAIT_OBJECTS];
  for (int32_t i = 0; i < count; ++i) objects[i] = as_handle(handles[i]);
  const DWORD result =
      WaitForMultipleObjects(static_cast<DWORD>(count), objects, wait_all ? TRUE : FALSE, timeout_ms);
  if (result == WAIT_TIMEOUT) return 0;
  if (result >= WAIT_OBJECT_0 && result < WAIT_OBJECT_0 + static_cast<DWORD>(count)) {
    const int32_t i = static_cast<int32_t>(result - WAIT_OBJECT_0);
    DWORD code = 0;
    if (!GetExitCodeProcess(objects[i], &code)) return -1;
    if (exit_code_out != nullptr) *exit_code_out = static_cast<int32_t>(code);
    return handles[i];
  }
  return -1;
}

bool gen_os_process_exit_code(int32_t handle, int32_t* code_out) {
  if (handle <= 0) return false;
  DWORD code = 0;
  // This does not wait: a process still running reports STILL_ACTIVE (259) as its code.
  if (!GetExitCodeProcess(as_handle(handle), &code)) return false;
  *code_out = static_cast<int32_t>(code);
  return true;
}

bool gen_os_terminate_process(int32_t handle, int32_t code) {
  if (handle <= 0) return false;
  // Termination is only requested here, and the handle stays open for the caller to wait on and
  // release.
  return TerminateProcess(as_handle(handle), static_cast<UINT>(code)) != 0;
}

// The runtime joins the arguments with blanks, so each is quoted for the
// child's own splitting.
int gen_os_execvp(const char* program, const char* const* argv) {
  int32_t count = 0;
  while (argv[count] != nullptr) ++count;
  // The extra zeroed slot is the null that ends the vector.
  auto** quoted = static_cast<char**>(gen_calloc_hook(static_cast<uint64_t>(count) + 1, sizeof(char*)));
  for (int32_t i = 0; i < count; ++i) quoted[i] = gen_quote_arg(argv[i]);
  // On success this call does not return, so the clean-up and the -1 below belong to failure.
  _execvp(program, quoted);
  for (int32_t i = 0; i < count; ++i) gen_free_hook(quoted[i]);
  gen_free_hook(quoted);
  return -1;
}

void gen_os_set_cpu_time_limit(uint64_t seconds) {
  HMODULE kernel = GetModuleHandleA("KERNEL32");
  if (kernel == nullptr) return;
  auto create_job = kernel_function<CreateJobObjectFn>(kernel, "CreateJobObjectA");
  auto assign = kernel_function<AssignProcessToJobObjectFn>(kernel, "AssignProcessToJobObject");
  auto query = kernel_function<QueryInformationJobObjectFn>(kernel, "QueryInformationJobObject");
  auto set = kernel_function<SetInformationJobObjectFn>(kernel, "SetInformationJobObject");
  if (create_job == nullptr || assign == nullptr || query == nullptr || set == nullptr) return;
  char* name = gen_strcat_int("TVK_SET_CPU_TIME_LIMIT_", gen_getpid());
  // The job stays open for the life of the process.
  HANDLE job = create_job(nullptr, name);
  gen_free_hook(name);
  if (job == nullptr) {
    gen_error_exit(1, "could not create a job object");
    return;
  }
  if (!assign(job, GetCurrentProcess())) {
    gen_error_exit(1, "could not assign process to a job object");
    return;
  }
  JOBOBJECT_BASIC_LIMIT_INFORMATION limits = {};
  // The present limits are read first so that the later set adds the time limit without dropping
  // the others.
  if (!query(job, JobObjectBasicLimitInformation, &limits, sizeof limits, nullptr)) {
    gen_error_exit(1, "could not query information of job object: %d", static_cast<int>(GetLastError()));
    return;
  }
  constexpr uint64_t kTicksPerSecond = 10000000u;
  // The limit counts units of 100 nanoseconds, so 60 seconds become 600000000. Above 922337203685
  // seconds the product would pass INT64_MAX, so it is held there.
  const uint64_t ticks =
      seconds > static_cast<uint64_t>(INT64_MAX) / kTicksPerSecond ? INT64_MAX : seconds * kTicksPerSecond;
  limits.PerProcessUserTimeLimit.QuadPart = static_cast<LONGLONG>(ticks);
  limits.LimitFlags |= JOB_OBJECT_LIMIT_PROCESS_TIME;
  if (!set(job, JobObjectBasicLimitInformation, &limits, sizeof limits)) {
    gen_error_exit(1, "could not set information of job object: %d", static_cast<int>(GetLastError()));
  }
}

FILE* gen_os_create_exclusive_text(const char* path) {
  // CREATE_NEW makes the existence check and the creation one step, so two callers cannot both
  // create the file.
  HANDLE file = CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    // Win32 calls do not set errno, so it is filled in here: EEXIST for a name already taken,
    // EACCES for any other cause.
    errno = (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) ? EEXIST : EACCES;
    return nullptr;
  }
  // On success the descriptor owns the handle, and later the stream owns the descriptor. Each
  // failure path therefore closes just the outermost owner.
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(file), _O_WRONLY | _O_TEXT);
  if (fd < 0) {
    CloseHandle(file);
    return nullptr;
  }
  FILE* stream = _fdopen(fd, "wt");
  if (stream == nullptr) _close(fd);
  return stream;
}
