/*
 * Serves the same calls with the C runtime and Win32. Descriptors belong to the runtime, while
 * mapping and the same-file test need the system handle behind them, which gen_os_file_handle
 * supplies. A view is made through a temporary mapping object that is closed before returning, so
 * the view is all that remains to be released.
 */
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "shared/gen_largefile.h"
#include "shared/gen_largefile_os.h"

const int gen_os_open_read = _O_RDONLY;
const int gen_os_open_read_write = _O_RDWR;
// Without _O_BINARY a text-mode read would turn CR LF into LF and stop at Ctrl-Z, so a copy could
// differ from its source.
const int gen_os_open_read_binary = _O_RDONLY | _O_BINARY;

gen_stat_record* gen_stat_convert(gen_stat_record* status, const gen_runtime_stat* runtime) {
  status->device = static_cast<uint32_t>(runtime->st_dev);
  // Staying unsigned keeps the regular-file bit 0x8000 from turning the mode negative: 0x81B6
  // becomes 33206.
  status->mode = static_cast<unsigned short>(runtime->st_mode);
  status->link_count = static_cast<short>(runtime->st_nlink);
  status->user_id = static_cast<short>(runtime->st_uid);
  status->group_id = static_cast<short>(runtime->st_gid);
  status->raw_device = static_cast<uint32_t>(runtime->st_rdev);
  status->size32 = static_cast<uint32_t>(runtime->st_size);
  status->reserved1 = 0;
  status->reserved2 = 0;
  status->access_time = static_cast<int64_t>(runtime->st_atime);
  status->modification_time = static_cast<int64_t>(runtime->st_mtime);
  status->change_time = static_cast<int64_t>(runtime->st_ctime);
  // The runtime gives no meaningful inode number on Windows file systems, so gen_os_same_file
  // compares file indexes instead.
  status->file_number = static_cast<unsigned short>(runtime->st_ino);
  status->size = static_cast<int64_t>(runtime->st_size);
  status->reserved3 = 0;
  return status;
}

int gen_os_stat(const char* path, gen_stat_record* status) {
  struct _stati64 runtime;
  std::memset(&runtime, 0, sizeof runtime);
  const int result = _stati64(path, &runtime);
  // The conversion runs after a failure too, so the record must be zero again by then.
  if (result != 0) std::memset(&runtime, 0, sizeof runtime);
  gen_stat_convert(status, &runtime);
  return result;
}

int gen_os_fstat(int fd, gen_stat_record* status) {
  struct _stati64 runtime;
  std::memset(&runtime, 0, sizeof runtime);
  const int result = _fstati64(fd, &runtime);
  if (result != 0) std::memset(&runtime, 0, sizeof runtime);
  gen_stat_convert(status, &runtime);
  return result;
}

int64_t gen_os_ftell64(FILE* stream) { return _ftelli64(stream); }

int gen_os_fseek64(FILE* stream, int64_t offset, int origin) {
  return _fseeki64(stream, offset, origin == 0 ? SEEK_SET : origin == 1 ? SEEK_CUR : SEEK_END);
}

int64_t gen_os_lseek64(int fd, int64_t offset, int origin) {
  return _lseeki64(fd, offset, origin == 0 ? SEEK_SET : origin == 1 ? SEEK_CUR : SEEK_END);
}

intptr_t gen_os_file_handle(int fd) {
  const intptr_t handle = _get_osfhandle(fd);
  // The runtime answers -2 for a standard descriptor with no stream behind it; both values become
  // the -1 that callers test for.
  return handle == reinterpret_cast<intptr_t>(INVALID_HANDLE_VALUE) || handle == -2 ? -1 : handle;
}

uint32_t gen_os_map_granularity() {
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  // View offsets must be multiples of this, not of the page size. With 65536, gen_map_fd turns
  // offset 70000 into a view at 65536 and adds 4464 to the address.
  return info.dwAllocationGranularity;
}

void* gen_os_map_view(intptr_t file_handle, int64_t view_offset, int64_t* view_length, int64_t end,
                      bool read_only, bool copy_on_write) {
  HANDLE file = reinterpret_cast<HANDLE>(file_handle);
  if (end == 0) {
    // Up to the end of the file: a mapping object of the file's own size.
    LARGE_INTEGER size;
    // Also refuses an empty file, for which no mapping object can be made.
    if (!GetFileSizeEx(file, &size) || size.QuadPart <= view_offset) {
      errno = EINVAL;
      return nullptr;
    }
    *view_length = size.QuadPart - view_offset;
  }
  // A maximum of 0 makes the object as large as the file. A larger one grows the file under
  // PAGE_READWRITE and fails under PAGE_READONLY. It is passed as two halves: 0x100000010 goes in
  // as 1 and 0x10.
  const uint64_t maximum = static_cast<uint64_t>(end);
  HANDLE mapping = CreateFileMappingA(file, nullptr, read_only ? PAGE_READONLY : PAGE_READWRITE,
                                      static_cast<DWORD>(maximum >> 32), static_cast<DWORD>(maximum),
                                      nullptr);
  if (mapping == nullptr) return nullptr;
  DWORD access = read_only ? FILE_MAP_READ : FILE_MAP_READ | FILE_MAP_WRITE;
  if (copy_on_write) access |= FILE_MAP_COPY;
  const uint64_t start = static_cast<uint64_t>(view_offset);
  void* view = MapViewOfFile(mapping, access, static_cast<DWORD>(start >> 32),
                             static_cast<DWORD>(start), static_cast<SIZE_T>(*view_length));
  // The view keeps the mapping object alive.
  CloseHandle(mapping);
  return view;
}

// The whole view is released by its start address, so the length is not needed. That address must
// be the one MapViewOfFile gave, which is why the handle stores it and not the adjusted pointer
// callers receive.
int gen_os_unmap_view(void* base, int64_t) { return UnmapViewOfFile(base) ? 0 : -1; }

int gen_os_same_file(int fd, const char* path) {
  const intptr_t open_handle = gen_os_file_handle(fd);
  BY_HANDLE_FILE_INFORMATION open_file;
  if (open_handle == -1 ||
      !GetFileInformationByHandle(reinterpret_cast<HANDLE>(open_handle), &open_file)) {
    return 0;
  }
  // An access of 0 asks only for attributes, and sharing everything avoids a conflict with the
  // source already open. The backup flag lets a directory be opened as well.
  HANDLE other = CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (other == INVALID_HANDLE_VALUE) return 0;
  BY_HANDLE_FILE_INFORMATION named;
  const bool known = GetFileInformationByHandle(other, &named) != 0;
  CloseHandle(other);
  // A file index is unique only within its volume, so the serial number has to match along with
  // both halves of the index.
  return known && open_file.dwVolumeSerialNumber == named.dwVolumeSerialNumber &&
                 open_file.nFileIndexHigh == named.nFileIndexHigh &&
                 open_file.nFileIndexLow == named.nFileIndexLow
             ? 1
             : 0;
}

// Only the owner's read and write bits pass: 0x81B6 becomes 0x180. Without the write bit the file
// turns read-only.
int gen_os_chmod(const char* path, int32_t mode) { return _chmod(path, mode & (_S_IREAD | _S_IWRITE)); }

// Must come before the first write: in text mode each LF would go out as CR LF.
void gen_os_set_untranslated(int fd) { _setmode(fd, _O_BINARY); }

int gen_os_close(int fd) { return _close(fd); }
