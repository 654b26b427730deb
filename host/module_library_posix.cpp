/*
 * Implements the loader with dlopen and dlsym, and finds the program through the /proc/self/exe
 * link.
 */
#include "module_library.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

namespace test_host {

void* open_module(const std::string& path, std::string* error) {
  // RTLD_NOW resolves the module's functions here, so an unresolved one fails the load instead of
  // a later call.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr && error != nullptr) {
    const char* text = dlerror();
    *error = text != nullptr ? text : "dlopen failed";
  }
  return handle;
}

void* find_module_symbol(void* module, const char* name) {
  return module != nullptr ? dlsym(module, name) : nullptr;
}

std::string running_program_path() {
  char buf[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  // readlink adds no terminator, so the length comes from n.
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

}  // namespace test_host
