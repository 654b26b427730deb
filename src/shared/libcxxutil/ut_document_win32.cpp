/*
 * Reads default values under the classes root, starts a browser through UTCommand, opens targets
 * through the shell and waits on a process handle; the calls are independent, and the COM set-up
 * flag is the one state kept between them.
 */
#include <windows.h>
#include <objbase.h>
#include <shellapi.h>

#include "shared/libcxxutil/ut_command.h"
#include "shared/libcxxutil/ut_document_os.h"

bool ut_os_read_registry(const char* key, char* buffer, int32_t capacity, bool plain_string_only) {
  if (capacity < 1) return false;
  buffer[0] = '\0';
  HKEY opened = nullptr;
  if (RegOpenKeyExA(HKEY_CLASSES_ROOT, key, 0, KEY_READ, &opened) != ERROR_SUCCESS) return false;
  DWORD type = 0;
  // One byte is kept for the terminator the registry may have left out.
  DWORD size = static_cast<DWORD>(capacity - 1);
  // A null value name selects the key's default value; size goes in as the room left and comes
  // back as the bytes stored, which places the terminator.
  const LONG result = RegQueryValueExA(opened, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
  RegCloseKey(opened);
  if (result != ERROR_SUCCESS) return false;
  buffer[size < static_cast<DWORD>(capacity) ? size : static_cast<DWORD>(capacity - 1)] = '\0';
  return !plain_string_only || type == REG_SZ;
}

// Closing the handle is all a process that is left running needs here.
bool ut_os_start_browser(const char* command_line) {
  UTCommand command(nullptr);
  command.setCommandLine(command_line);
  command.setKillOnDestroy(false);
  return command.start();
}

bool ut_os_shell_open(const char* target) {
  static bool com_initialised = false;
  if (!com_initialised) {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    com_initialised = true;
  }
  const HINSTANCE result = ShellExecuteA(nullptr, "open", target, nullptr, nullptr, SW_SHOWNORMAL);
  // ShellExecuteA reports success as a value above 32, so 33 gives true and 2 gives false.
  return reinterpret_cast<intptr_t>(result) > 32;
}

int32_t ut_os_wait_single(int32_t process, int32_t timeout_ms) {
  const DWORD result = WaitForSingleObject(reinterpret_cast<HANDLE>(static_cast<intptr_t>(process)),
                                           timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms));
  // WAIT_OBJECT_0 is 0 and WAIT_TIMEOUT is 258, so the result needs no translation.
  return static_cast<int32_t>(result);
}
