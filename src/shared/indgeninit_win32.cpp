// Module initialisation on Windows: memory priority, Windows Sockets 1.1 and
// the runtime's binary default file mode.
#include <winsock2.h>
#include <windows.h>

#include <fcntl.h>
#include <stdlib.h>

#include "shared/indgeninit_os.h"

namespace {

// The memory-priority class of SetProcessInformation and its record.
constexpr int kProcessMemoryPriority = 0;
// The single-ULONG record handed to SetProcessInformation; its size is passed along with it, so a
// field added here would change the call.
struct MemoryPriorityInformation {
  ULONG MemoryPriority;
};
constexpr ULONG kMemoryPriorityNormal = 5;
// The information class of NtSetInformationProcess for the page priority.
constexpr ULONG kProcessPagePriority = 39;

using SetProcessInformationFn = BOOL(WINAPI*)(HANDLE, int, LPVOID, DWORD);
using NtSetInformationProcessFn = LONG(WINAPI*)(HANDLE, ULONG, PVOID, ULONG);

}  // namespace

// Acts only on a process in the normal priority class; any other class, or a failed class query,
// leaves memory priority untouched. Both entry points are looked up at run time, so the program
// still loads on a Windows that lacks them.
void gen_init_os_memory_priority() {
  HANDLE process = GetCurrentProcess();
  if (GetPriorityClass(process) != NORMAL_PRIORITY_CLASS) return;
  if (HMODULE kernel = GetModuleHandleA("KERNEL32")) {
    auto set_information = reinterpret_cast<SetProcessInformationFn>(
        reinterpret_cast<void*>(GetProcAddress(kernel, "SetProcessInformation")));
    if (set_information != nullptr) {
      MemoryPriorityInformation info{kMemoryPriorityNormal};
      set_information(process, kProcessMemoryPriority, &info, sizeof info);
      // The result is ignored: once this entry point exists, the NTDLL route below is not tried,
      // even if the call failed.
      return;
    }
  }
  if (HMODULE ntdll = GetModuleHandleA("NTDLL")) {
    auto set_information = reinterpret_cast<NtSetInformationProcessFn>(
        reinterpret_cast<void*>(GetProcAddress(ntdll, "NtSetInformationProcess")));
    if (set_information != nullptr) {
      ULONG value = kMemoryPriorityNormal;
      set_information(process, kProcessPagePriority, &value, sizeof value);
    }
  }
}

// The result is kept by common_init, and gen_destruct calls the cleanup only when it was 0.
int gen_init_os_socket_startup() {
  WSADATA data;
  return WSAStartup(MAKEWORD(1, 1), &data);
}

void gen_init_os_socket_cleanup() { WSACleanup(); }

void gen_init_os_binary_file_mode() { _fmode = _O_BINARY; }

char gen_init_os_path_separator() { return '\\'; }
