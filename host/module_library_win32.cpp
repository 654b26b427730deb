/*
 * Implements the loader with LoadLibraryA and GetProcAddress, passing the HMODULE around as a
 * plain pointer.
 */
#include "module_library.h"

#include <windows.h>

namespace test_host {

void* open_module(const std::string& path, std::string* error) {
  HMODULE handle = LoadLibraryA(path.c_str());
  if (handle == nullptr && error != nullptr) {
    // Read at once, before another system call can replace the code.
    const DWORD code = GetLastError();
    char text[512] = {0};
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                   text, sizeof text - 1, nullptr);
    *error = "LoadLibraryA failed (" + std::to_string(code) + "): " + text;
  }
  return reinterpret_cast<void*>(handle);
}

void* find_module_symbol(void* module, const char* name) {
  if (module == nullptr) return nullptr;
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module), name));
}

std::string running_program_path() {
  char buf[MAX_PATH + 1] = {0};
  const DWORD n = GetModuleFileNameA(nullptr, buf, MAX_PATH);
  // A result of MAX_PATH means that the path was cut short, so it is treated as unknown.
  return n > 0 && n < MAX_PATH ? std::string(buf, n) : std::string();
}

}  // namespace test_host
