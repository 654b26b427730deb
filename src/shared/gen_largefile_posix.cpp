/*
 * Serves the library's status, positioning, mapping and copy calls with POSIX system calls. Names
 * go through os_name before stat or chmod sees them, and status results go through
 * gen_stat_convert, so a failed call still fills the caller's record. Mapping settles the file
 * size first and calls mmap last. Failures are plain results with errno set, and no state is kept
 * between calls.
 */
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "shared/gen_largefile.h"
#include "shared/gen_largefile_os.h"

namespace {

// Names may carry Windows separators; the system wants '/'.
std::string os_name(const char* name) {
  // The name must not be null; gen_stat and gen_copy_file_raw check theirs before it gets here.
  std::string converted(name);
  for (char& c : converted) {
    if (c == '\\') c = '/';
  }
  return converted;
}

// Any value but 0 and 1 becomes SEEK_END, so the range check in gen_fseek64 and gen_lseek64 has to
// come first.
int seek_origin(int origin) { return origin == 0 ? SEEK_SET : origin == 1 ? SEEK_CUR : SEEK_END; }

}  // namespace

// There is no untranslated mode to ask for: every POSIX open is binary.
const int gen_os_open_read = O_RDONLY;
const int gen_os_open_read_write = O_RDWR;
const int gen_os_open_read_binary = O_RDONLY;

// Assigns every field, so status may arrive uninitialised, and a zeroed runtime record yields an
// all-zero result.
gen_stat_record* gen_stat_convert(gen_stat_record* status, const gen_runtime_stat* runtime) {
  status->device = static_cast<uint64_t>(runtime->st_dev);
  status->mode = static_cast<int32_t>(runtime->st_mode);
  status->link_count = static_cast<int32_t>(runtime->st_nlink);
  status->user_id = static_cast<int32_t>(runtime->st_uid);
  status->group_id = static_cast<int32_t>(runtime->st_gid);
  status->raw_device = static_cast<uint64_t>(runtime->st_rdev);
  // Wraps at 4 GiB: a size of 4294967297 gives 1 here.
  status->size32 = static_cast<uint32_t>(runtime->st_size);
  status->reserved1 = 0;
  status->reserved2 = 0;
  status->access_time = static_cast<int64_t>(runtime->st_atim.tv_sec);
  status->modification_time = static_cast<int64_t>(runtime->st_mtim.tv_sec);
  status->change_time = static_cast<int64_t>(runtime->st_ctim.tv_sec);
  status->file_number = static_cast<uint64_t>(runtime->st_ino);
  status->size = static_cast<int64_t>(runtime->st_size);
  status->reserved3 = 0;
  return status;
}

int gen_os_stat(const char* path, gen_stat_record* status) {
  struct stat runtime;
  std::memset(&runtime, 0, sizeof runtime);
  const int result = ::stat(os_name(path).c_str(), &runtime);
  // Clears whatever a failed call may have left; memset leaves errno as stat set it.
  if (result != 0) std::memset(&runtime, 0, sizeof runtime);
  gen_stat_convert(status, &runtime);
  return result;
}

int gen_os_fstat(int fd, gen_stat_record* status) {
  struct stat runtime;
  std::memset(&runtime, 0, sizeof runtime);
  const int result = ::fstat(fd, &runtime);
  if (result != 0) std::memset(&runtime, 0, sizeof runtime);
  gen_stat_convert(status, &runtime);
  return result;
}

int64_t gen_os_ftell64(FILE* stream) { return static_cast<int64_t>(::ftello(stream)); }

int gen_os_fseek64(FILE* stream, int64_t offset, int origin) {
  return ::fseeko(stream, static_cast<off_t>(offset), seek_origin(origin));
}

int64_t gen_os_lseek64(int fd, int64_t offset, int origin) {
  return static_cast<int64_t>(::lseek(fd, static_cast<off_t>(offset), seek_origin(origin)));
}

intptr_t gen_os_file_handle(int fd) { return fd >= 0 ? fd : -1; }

uint32_t gen_os_map_granularity() {
  const long page = ::sysconf(_SC_PAGESIZE);
  // The fallback keeps the result above 0, since gen_map_fd divides by it.
  return page > 0 ? static_cast<uint32_t>(page) : 4096u;
}

// A mapping that reaches past the end of the file would fault on access, so
// the size is settled first: a writable mapping grows the file the way a
// read-write mapping object does on Windows, a read-only one fails.
void* gen_os_map_view(intptr_t file_handle, int64_t view_offset, int64_t* view_length, int64_t end,
                      bool read_only, bool copy_on_write) {
  const int fd = static_cast<int>(file_handle);
  struct stat runtime;
  if (::fstat(fd, &runtime) != 0) return nullptr;
  // gen_map_fd passes 0 only for a length of 0. With 4096-byte pages, offset 5000 in a 6000-byte
  // file arrives as view_offset 4096 and maps 1904 bytes.
  if (end == 0) {
    if (runtime.st_size <= view_offset) {
      errno = EINVAL;
      return nullptr;
    }
    *view_length = runtime.st_size - view_offset;
  } else if (end > runtime.st_size) {
    if (read_only) {
      errno = EINVAL;
      return nullptr;
    }
    // The added bytes read as zeros. This changes the file itself, even when the view is
    // copy-on-write.
    if (::ftruncate(fd, static_cast<off_t>(end)) != 0) return nullptr;
  }
  if (*view_length <= 0) {
    errno = EINVAL;
    return nullptr;
  }
  // A copy-on-write view is writable in memory whatever the file allows.
  const int protection = (read_only && !copy_on_write) ? PROT_READ : PROT_READ | PROT_WRITE;
  // MAP_PRIVATE keeps writes in this process; MAP_SHARED carries them to the file.
  const int flags = copy_on_write ? MAP_PRIVATE : MAP_SHARED;
  void* view = ::mmap(nullptr, static_cast<size_t>(*view_length), protection, flags, fd,
                      static_cast<off_t>(view_offset));
  // MAP_FAILED is not a null pointer, and callers test for null.
  return view == MAP_FAILED ? nullptr : view;
}

int gen_os_unmap_view(void* base, int64_t length) {
  return ::munmap(base, static_cast<size_t>(length));
}

int gen_os_same_file(int fd, const char* path) {
  struct stat open_file;
  struct stat named;
  // A target that does not exist yet counts as a different file, so the copy can go on to create
  // it.
  if (::fstat(fd, &open_file) != 0 || ::stat(os_name(path).c_str(), &named) != 0) return 0;
  // Inode numbers are unique only within one device, so both must match. Hard links and symbolic
  // links to the source match too.
  return open_file.st_dev == named.st_dev && open_file.st_ino == named.st_ino ? 1 : 0;
}

int gen_os_chmod(const char* path, int32_t mode) {
  // Drops the file type bits that gen_stat reports: 0100644 becomes 0644.
  return ::chmod(os_name(path).c_str(), static_cast<mode_t>(mode & 07777));
}

void gen_os_set_untranslated(int) {}

int gen_os_close(int fd) { return ::close(fd); }
