/*
 * Forms full paths with GetFullPathNameA, whose result already follows the header's
 * length-or-needed-size rule.
 */
#include <windows.h>

#include "shared/indgensys_os.h"

int32_t gen_os_full_path(const char* name, char* buffer, int32_t capacity) {
  const DWORD length = GetFullPathNameA(name, static_cast<DWORD>(capacity), buffer, nullptr);
  return length > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int32_t>(length);
}
