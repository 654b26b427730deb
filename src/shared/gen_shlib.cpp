#include "shared/gen_shlib.h"

#include "shared/gen_format.h"
#include "shared/gen_shlib_os.h"
#include "shared/gen_switch.h"
#include "shared/genout.h"
#include "shared/libcxxutil/ut_tvklog.h"

namespace {

// The code the last load, close or lookup left; consumed by
// gen_shared_library_error.
constinit int32_t last_error = 0;
constinit char error_text[100] = "";

void record_last_error() { last_error = gen_shlib_os_last_error(); }

}  // namespace

void* tvk_open_shared_library(const char* file_name, int32_t /*flags*/) {
  KestoScope_beginf(&KestoLog_global_scope, "tvk_open_shared_library: %s", file_name);
  void* handle = gen_shlib_os_open(file_name);
  record_last_error();
  if (handle != nullptr) {
    KestoScope_begin(&KestoLog_global_scope, "tvk_open_shared_library: GSwitch_RegisterSharedLibrary");
    GSwitch_RegisterSharedLibrary(file_name, handle);
    KestoScope_end(&KestoLog_global_scope);
    // This module's logging client has no registration to pass on; the scope
    // pair keeps the trace of a load the same shape.
    KestoScope_begin(&KestoLog_global_scope, "tvk_open_shared_library: TVKLog_RegisterSharedLibrary");
    KestoScope_end(&KestoLog_global_scope);
  }
  KestoScope_end(&KestoLog_global_scope);
  return handle;
}

bool gen_close_shared_library(void* handle) {
  // A null handle is refused here: the POSIX loader would dereference it.
  bool released = false;
  if (handle == nullptr) {
    gen_shlib_os_refuse_null_handle();
  } else {
    released = gen_shlib_os_close(handle);
  }
  record_last_error();
  return released;
}

void* tvk_get_shared_library_func_ptr(void* handle, const char* symbol) {
  KestoScope_beginf(&KestoLog_global_scope, "tvk_get_shared_library_func_ptr: %s", symbol);
  // A null handle would search the whole process on POSIX and the program
  // on Windows; it names no library, so nothing is found.
  void* address = nullptr;
  if (handle == nullptr) {
    gen_shlib_os_refuse_null_handle();
  } else {
    address = gen_shlib_os_symbol(handle, symbol);
  }
  record_last_error();
  KestoScope_end(&KestoLog_global_scope);
  return address;
}

void* gen_resolve_symbol(void* handle, const char* symbol) {
  void* address = tvk_get_shared_library_func_ptr(handle, symbol);
  if (address == nullptr) gen_error("Could not resolve \"%s\"", symbol);
  return address;
}

const char* gen_shared_library_error() {
  if (!gen_shlib_os_error_text(last_error, error_text, sizeof error_text)) {
    gen_snprintf(error_text, sizeof error_text, "Unknown dynamic library error: %d", last_error);
  }
  last_error = 0;
  return error_text;
}
