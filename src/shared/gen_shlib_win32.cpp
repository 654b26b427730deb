// Windows loading through LoadLibraryA/GetProcAddress/FreeLibrary; the texts
// come from the system's message table.
#include <windows.h>

#include "shared/gen_shlib_os.h"

static_assert(ERROR_INVALID_HANDLE == GEN_SHLIB_INVALID_HANDLE);

namespace {

int32_t last_code = 0;

// The thread's last error right after a call. It is cleared before the call,
// so a success leaves 0 unless the system itself set a code.
void record() { last_code = static_cast<int32_t>(GetLastError()); }

}  // namespace

void* gen_shlib_os_open(const char* file_name) {
  SetLastError(0);
  HMODULE module = LoadLibraryA(file_name);
  record();
  return reinterpret_cast<void*>(module);
}

bool gen_shlib_os_close(void* handle) {
  SetLastError(0);
  BOOL released = FreeLibrary(static_cast<HMODULE>(handle));
  record();
  return released != FALSE;
}

void* gen_shlib_os_symbol(void* handle, const char* symbol) {
  SetLastError(0);
  FARPROC address = GetProcAddress(static_cast<HMODULE>(handle), symbol);
  record();
  return reinterpret_cast<void*>(address);
}

void gen_shlib_os_refuse_null_handle() {
  SetLastError(ERROR_INVALID_HANDLE);
  record();
}

int32_t gen_shlib_os_last_error() { return last_code; }

bool gen_shlib_os_error_text(int32_t code, char* buffer, size_t size) {
  // Inserts are ignored: a system message with placeholders must not read
  // arguments that were never passed.
  DWORD written = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                 static_cast<DWORD>(code), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), buffer,
                                 static_cast<DWORD>(size), nullptr);
  return written != 0;
}
