/*
 * Answers the platform questions of gen_progdir on Windows through the ANSI system calls, the
 * shell library and Winsock. The application-data directory is the involved case: environment
 * variables and two generations of shell calls are tried in turn. The other functions each wrap
 * one query and turn failure, including a result that does not fit, into null or false. winsock2.h
 * has to precede windows.h, which may otherwise bring in the older winsock.h with clashing
 * declarations.
 */
#include <winsock2.h>
#include <windows.h>
#include <direct.h>
#include <shlobj.h>

#include <cstring>

#include "shared/gen_dir.h"
#include "shared/gen_progdir.h"
#include "shared/gen_progdir_os.h"
#include "shared/indgen_alloc.h"
#include "shared/indgen_string.h"
#include "shared/indgensys.h"

namespace {

constexpr int kAppDataFolder = 26;  // the per-user application-data folder

// The shell's folder path lands here, as the shell functions want it.
constinit char shell_folder_buffer[MAX_PATH] = {};

bool copy_into(const char* text, char* buffer, int32_t capacity) {
  const size_t length = std::strlen(text);
  if (capacity <= 0 || length + 1 > static_cast<size_t>(capacity)) return false;
  std::memcpy(buffer, text, length + 1);
  return true;
}

// Returns the environment's text, not a copy, so callers duplicate it before handing it out.
const char* existing_dir_from(const char* variable) {
  const char* value = gen_getenv(variable, nullptr);
  return (value != nullptr && gen_isdir(value) == 1) ? value : nullptr;
}

using SpecialFolderPathFn = BOOL(WINAPI*)(HWND, LPSTR, int, BOOL);
using SpecialFolderLocationFn = HRESULT(WINAPI*)(HWND, int, void**);
using PathFromIdListFn = BOOL(WINAPI*)(const void*, LPSTR);
using GetMallocFn = HRESULT(WINAPI*)(IMalloc**);

// Yields null for a missing library or export, which callers test before calling. Nothing checks
// that Fn matches the real signature.
template <class Fn>
Fn shell_function(HMODULE shell, const char* name) {
  return shell != nullptr ? reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(shell, name)))
                          : nullptr;
}

// Tries the one-step call first and, if it is absent or fails, goes through an item list. The
// result points to shell_folder_buffer, so it outlives FreeLibrary but is overwritten by the next
// call.
const char* shell_app_data_dir() {
  HMODULE shell = LoadLibraryA("SHELL32");
  if (shell == nullptr) return nullptr;
  const char* result = nullptr;
  if (auto folder_path = shell_function<SpecialFolderPathFn>(shell, "SHGetSpecialFolderPathA")) {
    if (folder_path(nullptr, shell_folder_buffer, kAppDataFolder, TRUE)) result = shell_folder_buffer;
  }
  if (result == nullptr) {
    auto location = shell_function<SpecialFolderLocationFn>(shell, "SHGetSpecialFolderLocation");
    auto from_list = shell_function<PathFromIdListFn>(shell, "SHGetPathFromIDListA");
    auto get_malloc = shell_function<GetMallocFn>(shell, "SHGetMalloc");
    void* id_list = nullptr;
    if (location != nullptr && from_list != nullptr &&
        SUCCEEDED(location(nullptr, kAppDataFolder, &id_list)) && id_list != nullptr) {
      if (from_list(id_list, shell_folder_buffer)) result = shell_folder_buffer;
      IMalloc* allocator = nullptr;
      // The item list was allocated by the shell and has to be released through the shell's own
      // allocator.
      if (get_malloc != nullptr && SUCCEEDED(get_malloc(&allocator)) && allocator != nullptr) {
        allocator->Free(id_list);
        allocator->Release();
      }
    }
  }
  FreeLibrary(shell);
  return result;
}

}  // namespace

char progdir_os_path_list_separator() { return ';'; }

char* progdir_os_host_executable() {
  char buffer[261] = {};
  const DWORD length = GetModuleFileNameA(nullptr, buffer, sizeof buffer);
  // A path too long for the buffer is cut and reported with the full buffer size, so 261 counts as
  // failure and at most 260 characters are accepted.
  if (length == 0 || length >= sizeof buffer) return nullptr;
  return gen_strndup(buffer, length);
}

bool progdir_os_user_name(char* buffer, int32_t capacity) {
  DWORD size = static_cast<DWORD>(capacity);
  return capacity > 0 && GetUserNameA(buffer, &size) != 0;
}

char* progdir_os_app_data_dir() {
  // The order decides the result: APPDATA is consulted only when gen_os_is_xp_or_later agrees,
  // then the shell is asked, and USERPROFILE is the last choice.
  if (gen_os_is_xp_or_later() != 0) {
    if (const char* dir = existing_dir_from("APPDATA")) return gen_strdup(dir);
  }
  if (const char* dir = shell_app_data_dir()) return gen_strdup(dir);
  if (const char* dir = existing_dir_from("USERPROFILE")) return gen_strdup(dir);
  return nullptr;
}

bool progdir_os_short_host_name(char* buffer, int32_t capacity) {
  WSADATA data{};
  // Winsock counts start-ups, so only a successful one is paired with a cleanup. The query is made
  // even after a failed start-up and then simply reports its own failure.
  const bool started = WSAStartup(MAKEWORD(1, 1), &data) == 0;
  const bool ok = capacity > 0 && gethostname(buffer, capacity) == 0;
  if (started) WSACleanup();
  if (ok) buffer[capacity - 1] = '\0';
  return ok;
}

bool progdir_os_official_host_name(const char* name, char* buffer, int32_t capacity) {
  WSADATA data{};
  const bool started = WSAStartup(MAKEWORD(1, 1), &data) == 0;
  const hostent* entry = gethostbyname(name);
  // The entry belongs to Winsock, so its name is copied before WSACleanup.
  const bool ok = entry != nullptr && entry->h_name != nullptr && copy_into(entry->h_name, buffer, capacity);
  if (started) WSACleanup();
  return ok;
}

char* progdir_os_system_name() {
  OSVERSIONINFOA info{};
  // GetVersionExA fails unless the structure's size is filled in beforehand.
  info.dwOSVersionInfoSize = sizeof info;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  const bool known = GetVersionExA(&info) != 0;
#pragma GCC diagnostic pop
  if (!known) return gen_strdup("Windows");
  char text[256] = {};
  gen_windows_os_name(text, sizeof text, info.dwPlatformId, info.dwMajorVersion, info.dwMinorVersion,
                      info.szCSDVersion);
  return gen_strdup(text);
}

bool progdir_os_current_dir(char* buffer, int32_t capacity) {
  return capacity > 0 && _getcwd(buffer, capacity) != nullptr;
}
