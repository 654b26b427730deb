/*
 * Binds one USER32 entry point at run time, on the first call, and keeps the outcome in two
 * globals, so a failed lookup is remembered too.
 */
#include <windows.h>

#include "shared/stp_transport/stp_specclass_os.h"

namespace {
using AllowSetForegroundWindowFn = BOOL(WINAPI*)(DWORD);
bool g_looked_up = false;
AllowSetForegroundWindowFn g_allow = nullptr;
}  // namespace

void stp_os_set_foreground_none() { SetForegroundWindow(nullptr); }

int32_t stp_os_allow_any_foreground() {
  if (!g_looked_up) {
    g_looked_up = true;
    HMODULE user32 = GetModuleHandleA("USER32");
    // A library loaded here is not freed, which keeps g_allow valid.
    if (user32 == nullptr) user32 = LoadLibraryA("USER32");
    if (user32 != nullptr) {
      g_allow = reinterpret_cast<AllowSetForegroundWindowFn>(
          reinterpret_cast<void*>(GetProcAddress(user32, "AllowSetForegroundWindow")));
    }
  }
  if (g_allow == nullptr) return -1;
  return g_allow(static_cast<DWORD>(-1)) ? 1 : 0;  // ASFW_ANY
}
