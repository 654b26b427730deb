// Platform half of the feature switches: the module's own switch section, the
// module's file name and export lookup in a loaded library.
#pragma once

#include <cstddef>

// Start or end of the named section in the image holding this code.
const void* gswitch_os_find_section(const char* name, bool end);
// The module's file name into buffer (capacity size); false when it cannot be
// found (the platform file reports why).
bool gswitch_os_module_file_name(char* buffer, size_t size);
// The file name of the module holding the switch code into buffer (capacity
// size); false when it cannot be found (the reason is reported here).
bool gswitch_os_module_file_name(char* buffer, size_t size);
// The named export of a loaded library, or null.
void* gswitch_os_find_export(void* handle, const char* name);
