// POSIX loading through dlopen/dlsym/dlclose. The loader reports failures
// only as text, which the next loader call discards, so the text is copied
// at once together with the Windows code that names the same failure.
#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "shared/gen_shlib_os.h"

namespace {

constexpr int32_t kModuleNotFound = 126;
constexpr int32_t kProcedureNotFound = 127;

int32_t last_code = 0;
char last_text[512] = "";

// Copies text into buffer (size > 0 characters with the NUL), cut to fit.
void copy_cut(char* buffer, size_t size, const char* text) {
  size_t length = std::min(strlen(text), size - 1);
  memcpy(buffer, text, length);
  buffer[length] = '\0';
}

void record(int32_t code, const char* text, const char* fallback) {
  last_code = code;
  copy_cut(last_text, sizeof last_text, text != nullptr ? text : fallback);
}

void record_success() {
  last_code = 0;
  last_text[0] = '\0';
}

}  // namespace

void* gen_shlib_os_open(const char* file_name) {
  // Names may carry either separator; the system knows only '/'.
  std::string name(file_name != nullptr ? file_name : "");
  std::replace(name.begin(), name.end(), '\\', '/');
  dlerror();
  // An empty name would hand back the program itself, which a Windows load
  // of "" never does.
  void* handle = name.empty() ? nullptr : dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    record(kModuleNotFound, name.empty() ? nullptr : dlerror(), "cannot load a library without a name");
  } else {
    record_success();
  }
  return handle;
}

bool gen_shlib_os_close(void* handle) {
  dlerror();
  if (dlclose(handle) != 0) {
    record(GEN_SHLIB_INVALID_HANDLE, dlerror(), "shared library could not be closed");
    return false;
  }
  record_success();
  return true;
}

void* gen_shlib_os_symbol(void* handle, const char* symbol) {
  dlerror();
  void* address = dlsym(handle, symbol != nullptr ? symbol : "");
  // A symbol whose value is null serves no caller; it counts as missing.
  if (address == nullptr) {
    record(kProcedureNotFound, dlerror(), "undefined symbol");
  } else {
    record_success();
  }
  return address;
}

void gen_shlib_os_refuse_null_handle() { record(GEN_SHLIB_INVALID_HANDLE, "invalid shared library handle", nullptr); }

int32_t gen_shlib_os_last_error() { return last_code; }

bool gen_shlib_os_error_text(int32_t code, char* buffer, size_t size) {
  if (size == 0) return false;
  const char* text = nullptr;
  if (code == 0) {
    text = strerror(0);
  } else if (code == last_code && last_text[0] != '\0') {
    text = last_text;
  }
  if (text == nullptr) return false;
  copy_cut(buffer, size, text);
  return true;
}
