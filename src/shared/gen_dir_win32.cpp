/*
 * Wraps file and directory operations in ANSI Win32 calls and C runtime calls. The operations that
 * change the file system return 0 or -1; apart from the transacted move, they leave the reason in
 * errno, set either by the runtime or by translating the Win32 last error. Directory searches hand
 * their handle around as an integer, with -1 meaning none, and keep the current entry in a buffer
 * the caller supplies. The only state kept between calls is the table of transaction functions,
 * which are looked up at run time.
 */
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <sys/utime.h>
#include <direct.h>

#include <cerrno>

#include "shared/gen_dir_os.h"
#include "shared/gen_path.h"
#include "shared/indgen_alloc.h"
#include "shared/indgensys.h"

const int gen_dir_os_binary_flag = _O_BINARY;
const int gen_dir_os_text_flag = _O_TEXT;
const char* const gen_dir_os_program_suffix = ".exe";

namespace {

// Several Win32 codes fold into one errno value, and unlisted codes become EINVAL.
// gen_dir_os_rename_blocked_by_target depends on the EEXIST and EACCES groups, so moving a code
// between groups changes its answer.
int errno_from_error(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
      return ENOENT;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
      return EEXIST;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return EACCES;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    default:
      return EINVAL;
  }
}

// Reads the thread's last-error value, which later API calls may replace, so call it directly
// after the failure. The fixed -1 lets callers return its result as their own.
int fail_with_last_error() {
  errno = errno_from_error(GetLastError());
  return -1;
}

// Checking the handle first lets callers pass the result of CreateFileA or _get_osfhandle
// untested, since both signal failure with the same value.
bool file_identity(HANDLE handle, BY_HANDLE_FILE_INFORMATION* info) {
  return handle != INVALID_HANDLE_VALUE && GetFileInformationByHandle(handle, info) != 0;
}

using CreateTransactionFn = HANDLE(WINAPI*)(LPSECURITY_ATTRIBUTES, LPGUID, DWORD, DWORD, DWORD,
                                            DWORD, LPWSTR);
using CommitTransactionFn = BOOL(WINAPI*)(HANDLE);
using MoveFileTransactedFn = BOOL(WINAPI*)(LPCSTR, LPCSTR, LPPROGRESS_ROUTINE, LPVOID, DWORD,
                                           HANDLE);

struct TransactionCalls {
  // Tells whether the three pointers below are usable together; after a partial lookup some may be
  // set while this is still false, so test this and not the pointers.
  bool found = false;
  CreateTransactionFn create = nullptr;
  CommitTransactionFn commit = nullptr;
  MoveFileTransactedFn move = nullptr;
};

// Looked up until one lookup finds all three; kept from then on.
const TransactionCalls& transaction_calls() {
  static TransactionCalls calls;
  if (!calls.found) {
    // The library is not released here, so the function pointers kept in the static table stay
    // valid.
    HMODULE ktm = LoadLibraryA("KtmW32.dll");
    HMODULE kernel = GetModuleHandleA("kernel32.dll");
    if (ktm != nullptr && kernel != nullptr) {
      calls.create = reinterpret_cast<CreateTransactionFn>(
          reinterpret_cast<void*>(GetProcAddress(ktm, "CreateTransaction")));
      calls.commit = reinterpret_cast<CommitTransactionFn>(
          reinterpret_cast<void*>(GetProcAddress(ktm, "CommitTransaction")));
      calls.move = reinterpret_cast<MoveFileTransactedFn>(
          reinterpret_cast<void*>(GetProcAddress(kernel, "MoveFileTransactedA")));
      calls.found = calls.create != nullptr && calls.commit != nullptr && calls.move != nullptr;
    }
  }
  return calls;
}

}  // namespace

// Lets a caller reserve the search buffer without knowing the Win32 type behind the void pointer.
uint64_t gen_dir_os_find_data_size() { return sizeof(WIN32_FIND_DATAA); }

intptr_t gen_dir_os_find_first(const char* dir, void* find_data) {
  if (dir == nullptr || find_data == nullptr) return -1;
  // The pattern "*.*" also matches names without a dot, and the listing can include "." and "..".
  // The joined string belongs to this function and is freed once the search has started.
  char* pattern = gen_path_join(dir, "*.*");
  HANDLE handle = FindFirstFileA(pattern, static_cast<WIN32_FIND_DATAA*>(find_data));
  gen_free_hook(pattern);
  if (handle == INVALID_HANDLE_VALUE) return fail_with_last_error();
  // The first entry is already in find_data at this point, so read it before calling
  // gen_dir_os_find_next, which overwrites it.
  return reinterpret_cast<intptr_t>(handle);
}

// False means either the end of the listing or a failure; errno is not set to tell them apart.
bool gen_dir_os_find_next(intptr_t handle, void* find_data) {
  if (handle == -1 || find_data == nullptr) return false;
  return FindNextFileA(reinterpret_cast<HANDLE>(handle), static_cast<WIN32_FIND_DATAA*>(find_data)) != 0;
}

void gen_dir_os_find_close(intptr_t handle) {
  // Search handles need FindClose; CloseHandle does not apply to them.
  if (handle != -1) FindClose(reinterpret_cast<HANDLE>(handle));
}

const char* gen_dir_os_find_name(const void* find_data) {
  // The name lies inside find_data, so it lasts only until the next entry is read or the buffer is
  // freed.
  return static_cast<const WIN32_FIND_DATAA*>(find_data)->cFileName;
}

uint32_t gen_dir_os_find_attributes(const void* find_data) {
  return static_cast<const WIN32_FIND_DATAA*>(find_data)->dwFileAttributes;
}

int64_t gen_dir_os_file_attributes(const char* path) {
  if (path == nullptr) return -1;
  const DWORD attributes = GetFileAttributesA(path);
  // The failure value is 0xFFFFFFFF, which would widen to 4294967295 in the 64-bit result, so it
  // is turned into -1 explicitly.
  if (attributes == INVALID_FILE_ATTRIBUTES) return -1;
  return attributes;
}

int gen_dir_os_is_link(const char* path) {
  if (path == nullptr) return 0;
  const DWORD attributes = GetFileAttributesA(path);
  // Tests for a reparse point of whatever kind, not just symbolic links. A path whose attributes
  // cannot be read counts as no link.
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? 1 : 0;
}

// A directory link or junction is removed as an empty directory, which
// leaves its target alone; a file link as a file.
int gen_dir_os_remove_link(const char* path) {
  if (path == nullptr) {
    errno = EINVAL;
    return -1;
  }
  const DWORD attributes = GetFileAttributesA(path);
  if (attributes == INVALID_FILE_ATTRIBUTES) return fail_with_last_error();
  // A read-only entry would refuse removal. The result is not checked because the removal that
  // follows reports its own failure.
  if (attributes & FILE_ATTRIBUTE_READONLY) SetFileAttributesA(path, attributes & ~FILE_ATTRIBUTE_READONLY);
  const BOOL removed = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? RemoveDirectoryA(path) : DeleteFileA(path);
  return removed ? 0 : fail_with_last_error();
}

// The mode is ignored because _mkdir takes no permissions.
int gen_dir_os_mkdir(const char* path, int32_t) {
  if (path == nullptr) {
    errno = EINVAL;
    return -1;
  }
  return _mkdir(path);
}

int gen_dir_os_rmdir(const char* path) {
  if (path == nullptr) {
    errno = EINVAL;
    return -1;
  }
  return _rmdir(path);
}

// The runtime honours the owner-write bit alone: with it the read-only
// attribute is cleared, without it set.
int gen_dir_os_chmod(const char* path, int32_t mode) {
  if (path == nullptr) {
    errno = EINVAL;
    return -1;
  }
  // Mode 0644 contains 0200 and gives a writable file; 0444 does not and gives a read-only one.
  return _chmod(path, _S_IREAD | ((mode & 0200) != 0 ? _S_IWRITE : 0));
}

int gen_dir_os_close(int fd) { return _close(fd); }

void gen_dir_os_set_binary(int fd) {
  // The runtime treats a negative descriptor as an invalid parameter, so it is skipped here.
  if (fd >= 0) _setmode(fd, _O_BINARY);
}

int gen_dir_os_rename(const char* source, const char* target) {
  if (source == nullptr || target == nullptr) {
    errno = EINVAL;
    return -1;
  }
  // Allowing a copy lets a file move to another volume, where the move becomes a copy followed by
  // a delete and is no longer a single step.
  if (MoveFileExA(source, target, MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED)) return 0;
  return fail_with_last_error();
}

// An existing target stops a replacing move only when it is read-only (or the
// platform would not replace at all); a locked source or target is not cured
// by deleting the target.
bool gen_dir_os_rename_blocked_by_target(const char* target, int error) {
  // Expects the errno value that gen_dir_os_rename left behind.
  if (error == EEXIST) return true;
  if (error != EACCES || target == nullptr) return false;
  const DWORD attributes = GetFileAttributesA(target);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
         (attributes & FILE_ATTRIBUTE_READONLY) != 0;
}

int gen_dir_os_move_transacted(const char* source, const char* target) {
  // The version test comes before the lookup, so older systems never try to load the transaction
  // library. Failures here give -1 without an errno translation.
  if (source == nullptr || target == nullptr || gen_os_is_vista_or_later() == 0) return -1;
  const TransactionCalls& calls = transaction_calls();
  if (!calls.found) return -1;
  HANDLE transaction = calls.create(nullptr, nullptr, 0, 0, 0, 0, nullptr);
  if (transaction == INVALID_HANDLE_VALUE || transaction == nullptr) return -1;
  // The commit runs only after a successful move. Closing the handle of an uncommitted transaction
  // rolls it back, so a failed move needs no separate undo.
  const bool moved = calls.move(source, target, nullptr, nullptr, MOVEFILE_REPLACE_EXISTING, transaction) &&
                     calls.commit(transaction);
  CloseHandle(transaction);
  return moved ? 0 : -1;
}

int gen_dir_os_is_same_file(int fd, const char* path) {
  if (fd < 0 || path == nullptr) return 0;
  BY_HANDLE_FILE_INFORMATION open_info{};
  BY_HANDLE_FILE_INFORMATION path_info{};
  // This handle still belongs to the descriptor and must not be closed here, unlike the one opened
  // for the path below.
  if (!file_identity(reinterpret_cast<HANDLE>(_get_osfhandle(fd)), &open_info)) return 0;
  // Zero access rights are enough to query identity, full sharing avoids clashes with other
  // openers, and backup semantics allow directories to be opened.
  HANDLE handle = CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  const bool known = file_identity(handle, &path_info);
  if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  if (!known) return 0;
  // Volume serial number and file index together identify a file, so two hard links to one file
  // compare equal although their paths differ.
  return open_info.dwVolumeSerialNumber == path_info.dwVolumeSerialNumber &&
                 open_info.nFileIndexHigh == path_info.nFileIndexHigh &&
                 open_info.nFileIndexLow == path_info.nFileIndexLow
             ? 1
             : 0;
}

int gen_dir_os_set_file_times(const char* path, int64_t access_time, int64_t modification_time,
                          bool now) {
  if (path == nullptr) {
    errno = EINVAL;
    return -1;
  }
  // A null time block makes the runtime use the current time; both time arguments are then
  // ignored.
  if (now) return _utime64(path, nullptr);
  __utimbuf64 times{};
  times.actime = access_time;
  times.modtime = modification_time;
  return _utime64(path, &times);
}
