// Loading a built module for the test host: opens a shared library by path
// (dlopen on POSIX, LoadLibraryA on Windows), looks up symbols, and names the
// running test program. A module stays loaded until the process ends, so the
// memory it keeps in its own statics is never reported as leaked and a second
// load of the same path finds the same instance.
#pragma once

#include <string>

namespace test_host {

// The library's handle, or null with *error set to the system's text.
void* open_module(const std::string& path, std::string* error);
// The symbol's address, or null.
void* find_module_symbol(void* module, const char* name);
// The path of the running program ("" when unknown).
std::string running_program_path();

}  // namespace test_host
