/*
 * Turns each path into the form the system reads, makes one call on it and returns that call's
 * result, leaving errno for the caller. The converted name is a local object, so its text lives
 * until the call has returned. Nothing is kept between calls.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "shared/gen_viewpath_os.h"
#include "shared/indgen_alloc.h"

namespace {

// The name as the POSIX system reads it: every '\\' becomes '/'.
class OsName {
 public:
  // A name without a backslash is borrowed, not copied, so the caller's string must outlive this
  // object.
  explicit OsName(const char* name) {
    const size_t length = std::strlen(name);
    if (std::strchr(name, '\\') == nullptr) {
      text_ = name;
      return;
    }
    owned_ = static_cast<char*>(gen_calloc_hook(length + 1, 1));
    for (size_t i = 0; i < length; ++i) owned_[i] = name[i] == '\\' ? '/' : name[i];
    text_ = owned_;
  }
  ~OsName() {
    if (owned_ != nullptr) {
      // This runs after the system call and before the caller reads errno, so the release must not
      // disturb it.
      const int saved = errno;
      gen_free_hook(owned_);
      errno = saved;
    }
  }
  // A copied object would release owned_ a second time.
  OsName(const OsName&) = delete;
  OsName& operator=(const OsName&) = delete;
  const char* get() const { return text_; }

 private:
  const char* text_ = nullptr;
  char* owned_ = nullptr;
};

}  // namespace

int vp_os_open(const char* path, int flags, int mode) {
  OsName name(path);
  return ::open(name.get(), flags, static_cast<mode_t>(mode));
}

FILE* vp_os_fopen(const char* path, const char* mode) {
  OsName name(path);
  return std::fopen(name.get(), mode);
}

FILE* vp_os_freopen(const char* path, const char* mode, FILE* stream) {
  OsName name(path);
  return std::freopen(name.get(), mode, stream);
}

int vp_os_creat(const char* path, int mode) {
  OsName name(path);
  return ::creat(name.get(), static_cast<mode_t>(mode));
}

int vp_os_access(const char* path, int mode) {
  OsName name(path);
  return ::access(name.get(), mode);
}

int vp_os_chdir(const char* path) {
  OsName name(path);
  return ::chdir(name.get());
}

int vp_os_unlink(const char* path) {
  OsName name(path);
  return ::unlink(name.get());
}

int vp_os_close(int fd) { return ::close(fd); }

int vp_os_binary_flag() { return 0; }

char* vp_os_getcwd() {
  for (size_t size = 1024;; size *= 2) {
    char* buffer = static_cast<char*>(gen_calloc_hook(size, 1));
    if (::getcwd(buffer, size) != nullptr) return buffer;
    const int error = errno;
    gen_free_hook(buffer);
    // Only ERANGE, a buffer too small, is worth another round: sizes double from 1024 up to 1 MiB,
    // the last one tried.
    if (error != ERANGE || size >= (size_t{1} << 20)) {
      errno = error;
      return nullptr;
    }
  }
}

void vp_os_set_fd_inherit(int fd, bool inherit) {
  if (fd < 0) return;
  // The present flags are read first so that only FD_CLOEXEC changes.
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags < 0) return;
  ::fcntl(fd, F_SETFD, inherit ? (flags & ~FD_CLOEXEC) : (flags | FD_CLOEXEC));
}
