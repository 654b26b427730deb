#include "shared/gen_largefile.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "shared/gen_dir.h"
#include "shared/gen_file_os.h"
#include "shared/gen_largefile_os.h"
#include "shared/gen_viewpath.h"
#include "shared/indgen_alloc.h"

namespace {

constexpr int32_t kTypeMask = 0xF000;
constexpr int32_t kRegularFile = 0x8000;
constexpr uint32_t kCopyBlock = 8192;

// Asked once, at the first mapping.
uint32_t map_granularity = 0;

}  // namespace

int gen_open(const char* path, int flags, int mode) { return V_open(path, flags, mode); }
int gen_creat(const char* path, int mode) { return V_creat(path, mode); }
FILE* gen_fopen(const char* path, const char* mode) { return V_fopen(path, mode); }
FILE* gen_freopen(const char* path, const char* mode, FILE* stream) {
  return V_freopen(path, mode, stream);
}

int gen_open_plain(const char* path, int flags, int mode) { return gen_raw_open(path, flags, mode); }
int gen_creat_plain(const char* path, int mode) { return gen_raw_creat(path, mode); }
FILE* gen_fopen_plain(const char* path, const char* mode) { return gen_raw_fopen(path, mode); }
FILE* gen_freopen_plain(const char* path, const char* mode, FILE* stream) {
  return gen_raw_freopen(path, mode, stream);
}

int gen_stat(const char* path, gen_stat_record* status) {
  if (status == nullptr) {
    errno = EINVAL;
    return -1;
  }
  if (path == nullptr) {
    std::memset(status, 0, sizeof *status);
    errno = EINVAL;
    return -1;
  }
  const int result = gen_os_stat(path, status);
  // The runtime's size can be stale while another handle writes; the end
  // position is current. Only regular files are opened for this: a FIFO
  // would block, and a directory's size is the runtime's.
  if (result == 0 && (status->mode & kTypeMask) == kRegularFile) {
    const int saved_errno = errno;
    if (FILE* stream = gen_fopen(path, "rb")) {
      if (gen_fseek64(stream, 0, 2) == 0) {
        const int64_t end = gen_ftell64(stream);
        if (end >= 0 && end != status->size) {
          status->size = end;
          status->size32 = static_cast<uint32_t>(end);
        }
      }
      gen_fclose(stream);
    }
    errno = saved_errno;
  }
  return result;
}

int gen_fstat(int fd, gen_stat_record* status) {
  if (status == nullptr) {
    errno = EINVAL;
    return -1;
  }
  // The Windows runtime treats a negative descriptor as a fatal parameter fault.
  if (fd < 0) {
    std::memset(status, 0, sizeof *status);
    errno = EBADF;
    return -1;
  }
  return gen_os_fstat(fd, status);
}

int64_t gen_file_size64(const char* path) {
  gen_stat_record status;
  return gen_stat(path, &status) == 0 ? status.size : -1;
}

int64_t gen_ftell64(FILE* stream) {
  if (stream == nullptr) {
    errno = EBADF;
    return -1;
  }
  return gen_os_ftell64(stream);
}

int gen_fseek64(FILE* stream, int64_t offset, int origin) {
  if (stream == nullptr) {
    errno = EBADF;
    return -1;
  }
  if (origin < 0 || origin > 2) {
    errno = EINVAL;
    return -1;
  }
  return gen_os_fseek64(stream, offset, origin) == 0 ? 0 : -1;
}

int64_t gen_lseek64(int fd, int64_t offset, int origin) {
  if (fd < 0) {
    errno = EBADF;
    return -1;
  }
  if (origin < 0 || origin > 2) {
    errno = EINVAL;
    return -1;
  }
  return gen_os_lseek64(fd, offset, origin);
}

uint32_t gen_map_granularity() {
  if (map_granularity == 0) map_granularity = gen_os_map_granularity();
  return map_granularity;
}

void* gen_map_fd(intptr_t file_handle, int64_t length, int64_t offset, bool read_only,
                 bool copy_on_write, gen_map_handle** handle_out) {
  if (handle_out != nullptr) *handle_out = nullptr;
  const uint32_t granularity = gen_map_granularity();
  if (file_handle == -1) return nullptr;
  if (granularity == 0 || length < 0 || offset < 0 || length > INT64_MAX - offset) {
    errno = EINVAL;
    return nullptr;
  }
  const int64_t delta = offset % granularity;
  int64_t view_length = length + delta;
  void* view = gen_os_map_view(file_handle, offset - delta, &view_length,
                               length == 0 ? 0 : offset + length, read_only, copy_on_write);
  if (view == nullptr) return nullptr;
  if (handle_out != nullptr) {
    auto* handle = static_cast<gen_map_handle*>(gen_calloc_hook(1, sizeof(gen_map_handle)));
    handle->length = view_length;
    handle->base = view;
    *handle_out = handle;
  }
  return static_cast<char*>(view) + delta;
}

void* gen_map_file(const char* path, int64_t length, int64_t offset, bool read_only,
                   bool copy_on_write, gen_map_handle** handle_out) {
  if (handle_out != nullptr) *handle_out = nullptr;
  const int fd = gen_open(path, read_only ? gen_os_open_read : gen_os_open_read_write, 0);
  if (fd < 0) return nullptr;
  const intptr_t file_handle = gen_os_file_handle(fd);
  void* answer = file_handle == -1 ? nullptr
                                   : gen_map_fd(file_handle, length, offset, read_only,
                                                copy_on_write, handle_out);
  // The view keeps the file; the descriptor is closed on every path.
  const int saved_errno = errno;
  gen_os_close(fd);
  errno = saved_errno;
  return answer;
}

int gen_unmap(gen_map_handle* handle) {
  if (handle == nullptr) return -1;
  const int result = gen_os_unmap_view(handle->base, handle->length);
  gen_free_hook(handle);
  return result == 0 ? 0 : -1;
}

int gen_copy_file_raw(const char* source, const char* target) {
  const int in = gen_open(source, gen_os_open_read_binary, 0);
  if (in < 0) return -1;
  // POSIX opens a directory for reading; refuse it before the target is
  // created, or an existing target would be truncated and then deleted.
  gen_stat_record source_status;
  if (gen_fstat(in, &source_status) == 0 && (source_status.mode & 0xF000) == 0x4000) {
    gen_os_close(in);
    errno = EISDIR;
    return -1;
  }
  // Creating the target truncates it: were it the source, the data would be gone.
  if (target == nullptr || gen_os_same_file(in, target) == 1) {
    gen_os_close(in);
    errno = EINVAL;
    return -1;
  }
  const int out = gen_creat(target, 0666);
  if (out < 0) {
    const int saved_errno = errno;
    gen_os_close(in);
    errno = saved_errno;
    return -1;
  }
  // The source is read untranslated; the target must be written the same
  // way, whatever default mode the process has.
  gen_os_set_untranslated(out);
  char block[kCopyBlock];
  bool copied = true;
  for (;;) {
    const int32_t got = gen_os_read(in, block, kCopyBlock);
    if (got == 0) break;
    if (got < 0 || gen_os_write(out, block, static_cast<uint32_t>(got)) != got) {
      copied = false;
      break;
    }
  }
  const int saved_errno = errno;
  gen_os_close(in);
  // A close can be the first to report that the data did not reach the disk.
  if (gen_os_close(out) != 0) copied = false;
  if (!copied) {
    gen_delete_file(target);
    errno = saved_errno;
    return -1;
  }
  gen_stat_record status;
  if (gen_stat(source, &status) == 0) gen_os_chmod(target, status.mode);
  return 0;
}

int gen_minus_one() { return -1; }
