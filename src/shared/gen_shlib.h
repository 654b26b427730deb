// Shared-library loading: load a library by file name, close it, look up a
// symbol, and report the last loading error as text. Loading also hands the
// library this module's feature-switch settings through its
// GSwitch_SORegistrationCallback export. Every load and lookup is bracketed by
// scope records on the global log scope "Stack".
//
// The last error code (the system's code after every load, close or lookup,
// successes included) and the error text buffer are process-wide and meant
// for the one thread that loads libraries. Codes are the Windows ones on both
// builds: 126 for a library that cannot be loaded, 127 for a missing symbol.
#pragma once

#include <cstdint>

// Loads the library; flags are ignored. The module handle, or null.
void* tvk_open_shared_library(const char* file_name, int32_t flags);
// Releases the library; true when it was released.
bool gen_close_shared_library(void* handle);
// The address of the symbol, or null.
void* tvk_get_shared_library_func_ptr(void* handle, const char* symbol);
// As tvk_get_shared_library_func_ptr; a missing symbol also writes the error
// "Could not resolve "<symbol>"".
void* gen_resolve_symbol(void* handle, const char* symbol);
// The text of the last loading error (which is then reset to 0), in a
// process-wide buffer of 100 characters that the next call overwrites; the
// caller does not release it.
const char* gen_shared_library_error();
