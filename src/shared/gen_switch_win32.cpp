// Switch section and export lookup in a PE image.
#include <windows.h>
#include <psapi.h>

#include <cstdlib>

#include "shared/genout.h"

#include "shared/gen_switch_internal.h"
#include "shared/gen_switch_os.h"

const void* gswitch_os_find_section(const char* name, bool end) {
  // The image holding this code, found from an address inside it.
  HMODULE image = nullptr;
  // UNCHANGED_REFCOUNT leaves the module's reference count alone, so the handle must not be passed
  // to FreeLibrary.
  if (!GetModuleHandleExA(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          reinterpret_cast<LPCSTR>(&gswitch_os_find_section), &image)) {
    return nullptr;
  }
  return GSwitch_FindPeSection(image, name, end);
}

bool gswitch_os_module_file_name(char* buffer, size_t size) {
  constexpr DWORD kModuleRoom = 512;
  HANDLE process = GetCurrentProcess();
  HMODULE modules[kModuleRoom];
  DWORD needed = 0;
  DWORD count = 0;
  if (EnumProcessModules(process, modules, sizeof modules, &needed)) {
    count = needed / sizeof(HMODULE);
  } else {
    gen_error("Unable to enumerate modules.\n");
  }
  const auto here = reinterpret_cast<uintptr_t>(&gswitch_os_module_file_name);
  // EnumProcessModules sets needed to the bytes for the whole list even when the array holds less.
  // With 600 modules count is 600 but only 512 handles were written, so the walk is clamped to the
  // array.
  const DWORD listed = count < kModuleRoom ? count : kModuleRoom;
  for (DWORD i = 0; i < listed; ++i) {
    MODULEINFO info{};
    if (!GetModuleInformation(process, modules[i], &info, sizeof info)) continue;
    const auto base = reinterpret_cast<uintptr_t>(info.lpBaseOfDll);
    // An image spans base up to, but not including, base + SizeOfImage; the one whose span holds
    // this function's own address is the module to name.
    if (here < base || here >= base + info.SizeOfImage) continue;
    const DWORD length = GetModuleFileNameA(modules[i], buffer, static_cast<DWORD>(size));
    // GetModuleFileNameA returns the buffer size when it cuts a name short, so length >= size is a
    // failure just as 0 is.
    if (length == 0 || length >= size) {
      gen_error("Unable to determine module filename.\n");
      return false;
    }
    return true;
  }
  if (count > kModuleRoom - 1) gen_error("Number of modules larger than expected.\n");
  return false;
}

void* gswitch_os_find_export(void* handle, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle), name));
}
