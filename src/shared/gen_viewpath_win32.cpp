/*
 * Hands paths unchanged to the C runtime, which takes both '/' and '\\' as separators, and returns
 * its results directly. The access test first adjusts its mode, and the current directory is
 * copied into memory from the library's allocation hook.
 */
#include <windows.h>
#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "shared/gen_viewpath_os.h"
#include "shared/indgen_alloc.h"

int vp_os_open(const char* path, int flags, int mode) { return ::_open(path, flags, mode); }

FILE* vp_os_fopen(const char* path, const char* mode) { return std::fopen(path, mode); }

FILE* vp_os_freopen(const char* path, const char* mode, FILE* stream) {
  return std::freopen(path, mode, stream);
}

int vp_os_creat(const char* path, int mode) { return ::_creat(path, mode); }

int vp_os_access(const char* path, int mode) {
  // The runtime rejects the execute bit through its invalid-parameter
  // handler; it has no execute permission, so test reading instead.
  if ((mode & 1) != 0) mode = (mode & ~1) | 4;
  // Mode 1 arrives here as 4 and mode 3 as 6, while 0 still tests existence only.
  return ::_access(path, mode & 6);
}

int vp_os_chdir(const char* path) { return ::_chdir(path); }

int vp_os_unlink(const char* path) { return ::_unlink(path); }

int vp_os_close(int fd) { return ::_close(fd); }

int vp_os_binary_flag() { return _O_BINARY; }

char* vp_os_getcwd() {
  char* runtime = ::_getcwd(nullptr, 0);
  if (runtime == nullptr) return nullptr;
  const size_t length = std::strlen(runtime);
  // The extra zeroed byte ends the string, since only length bytes are copied. The caller releases
  // this copy with gen_free_hook, not free.
  char* copy = static_cast<char*>(gen_calloc_hook(length + 1, 1));
  std::memcpy(copy, runtime, length);
  std::free(runtime);
  return copy;
}

void vp_os_set_fd_inherit(int fd, bool inherit) {
  if (fd < 0) return;
  const intptr_t handle = ::_get_osfhandle(fd);
  // The runtime gives -1 for a bad descriptor and -2 for one with no stream behind it.
  if (handle == -1 || handle == -2) return;
  ::SetHandleInformation(reinterpret_cast<HANDLE>(handle), HANDLE_FLAG_INHERIT,
                         inherit ? HANDLE_FLAG_INHERIT : 0);
}
