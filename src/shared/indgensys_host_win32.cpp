/*
 * Answers questions about the Windows machine and carries out small process, file and timing
 * chores through Win32, Winsock and the C runtime. The functions keep no state between calls and
 * can be called in any order. Failures come back as false, 0 or -1 without the system's error
 * code, so 0 from a disk or memory query may mean either a failed call or a true zero.
 */
#include <winsock2.h>
#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <cstdlib>
#include <cstring>

#include "shared/gen_viewpath.h"
#include "shared/indgen_alloc.h"
#include "shared/indgen_string.h"
#include "shared/indgensys_host_os.h"

bool gen_os_windows_version(int32_t* platform, int32_t* major, int32_t* minor) {
  OSVERSIONINFOA info = {};
  // GetVersionExA refuses a structure whose size is not filled in; 148 is five 4-byte fields plus
  // the 128-character service pack text.
  info.dwOSVersionInfoSize = 148;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  if (!GetVersionExA(&info)) return false;
#pragma GCC diagnostic pop
  *platform = static_cast<int32_t>(info.dwPlatformId);
  *major = static_cast<int32_t>(info.dwMajorVersion);
  *minor = static_cast<int32_t>(info.dwMinorVersion);
  return true;
}

void gen_os_sleep_ms(uint64_t milliseconds) {
  // One Sleep of 0xFFFFFFFF would never return.
  while (milliseconds > 0) {
    // Sleep takes a 32-bit count, so a longer wait is cut up: 5000000000 ms becomes steps of
    // 2147483647, 2147483647 and 705032706.
    const DWORD step = milliseconds > 0x7FFFFFFFu ? 0x7FFFFFFFu : static_cast<DWORD>(milliseconds);
    Sleep(step);
    milliseconds -= step;
  }
}

void gen_os_yield() { Sleep(0); }

bool gen_os_set_low_priority(bool low) {
  return SetPriorityClass(GetCurrentProcess(), low ? IDLE_PRIORITY_CLASS : NORMAL_PRIORITY_CLASS) !=
         0;
}

int gen_os_wait_readable(const int* descriptors, int32_t count, int highest, uint32_t timeout_ms) {
  fd_set readable;
  FD_ZERO(&readable);
  // A Winsock fd_set is an array of FD_SETSIZE sockets, not a bit mask, so the loop must not go
  // past that size.
  for (int32_t i = 0; i < count && i < FD_SETSIZE; ++i) {
    FD_SET(static_cast<SOCKET>(descriptors[i]), &readable);
  }
  // Split into seconds and microseconds: 2500 ms gives 2 and 500000.
  timeval timeout = {static_cast<long>(timeout_ms / 1000), static_cast<long>((timeout_ms % 1000) * 1000)};
  const int ready = select(highest + 1, &readable, nullptr, nullptr, &timeout);
  return ready > 0 ? 1 : (ready == 0 ? 0 : -1);
}

uint32_t gen_os_tick_ms() { return static_cast<uint32_t>(GetTickCount()); }

int gen_os_truncate_file(const char* path, int32_t length) {
  const int fd = gen_raw_open(path, _O_RDWR | _O_BINARY, 0);
  if (fd < 0) return -1;
  const int result = gen_os_truncate_fd(fd, length);
  _close(fd);
  return result;
}

int gen_os_truncate_fd(int fd, int32_t length) { return _chsize(fd, length) == 0 ? 0 : -1; }

int32_t gen_os_getpid() { return static_cast<int32_t>(GetCurrentProcessId()); }

bool gen_os_process_alive(int32_t pid) {
  HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) return false;
  DWORD code = 0;
  // An ended process can still be opened while another handle to it exists, so a successful open
  // is not enough and the exit code decides.
  const bool alive = GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
  CloseHandle(process);
  return alive;
}

// The runtime copies the text and passes it on to the process environment,
// so children see it as well.
int gen_os_setenv(const char* name, const char* value) {
  char* text = gen_strcat3(name, "=", value);
  const int result = _putenv(text);
  gen_free_hook(text);
  return result;
}

uint64_t gen_os_disk_free(const char* path) {
  char volume[1024];
  // The volume's mount point is looked up first, so path may name a file or a folder deep in the
  // volume.
  if (!GetVolumePathNameA(path, volume, sizeof volume)) return 0;
  ULARGE_INTEGER available = {};
  if (!GetDiskFreeSpaceExA(volume, &available, nullptr, nullptr)) return 0;
  return available.QuadPart;
}

uint64_t gen_os_total_memory() {
  MEMORYSTATUSEX status = {};
  status.dwLength = sizeof status;
  if (!GlobalMemoryStatusEx(&status)) return 0;
  return status.ullTotalPhys;
}

int32_t gen_os_processor_count() {
  SYSTEM_INFO info = {};
  // The native call reports the real machine even to a 32-bit process running on 64-bit Windows.
  GetNativeSystemInfo(&info);
  return static_cast<int32_t>(info.dwNumberOfProcessors);
}

int gen_os_directory_is_mvfs(const char* directory) {
  char root[1024];
  if (!gen_volume_root_of(directory, root, sizeof root)) return 0;
  char file_system[MAX_PATH + 1] = {};
  if (!GetVolumeInformationA(root, nullptr, 0, nullptr, nullptr, nullptr, file_system,
                             sizeof file_system)) {
    return 0;
  }
  return std::strcmp(file_system, "MVFS") == 0 ? 1 : 0;
}
