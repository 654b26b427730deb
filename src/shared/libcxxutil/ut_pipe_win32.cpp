/*
 * Connects this process with its children through pipes on Windows. Handles travel as intptr_t,
 * with -1 for none. The two child pipe builders make both ends non-inheritable, give the child an
 * inheritable duplicate of its end and close the original. Named pipe ends are overlapped, so
 * ut_os_read and ut_os_write block until their own transfer completes, while the stdin pipe gives
 * the caller a C runtime descriptor instead.
 */
#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <cstdlib>
#include <cstring>

#include "shared/indgen_alloc.h"
#include "shared/libcxxutil/ut_pipe.h"
#include "shared/libcxxutil/ut_pipe_os.h"

namespace {

HANDLE as_handle(intptr_t h) { return reinterpret_cast<HANDLE>(h); }

// An inheritable duplicate with the same access; -1 on failure.
intptr_t inheritable_copy(HANDLE source) {
  HANDLE copy = nullptr;
  // The source stays open and still belongs to the caller. DUPLICATE_SAME_ACCESS makes the access
  // argument of 0 irrelevant, and TRUE makes the copy inheritable.
  if (!DuplicateHandle(GetCurrentProcess(), source, GetCurrentProcess(), &copy, 0, TRUE,
                       DUPLICATE_SAME_ACCESS)) {
    return -1;
  }
  return reinterpret_cast<intptr_t>(copy);
}


}  // namespace

// _fmode is the process-wide default for files opened without a text or binary flag, so the
// returned value has to go back through ut_os_restore_file_mode.
int ut_os_set_binary_file_mode() {
  const int old_mode = _fmode;
  _fmode = _O_BINARY;
  return old_mode;
}

void ut_os_restore_file_mode(int old_mode) { _fmode = old_mode; }

bool ut_os_create_pipe_pair(intptr_t* server_end, intptr_t* client_end) {
  char* name = ut_next_pipe_name();
  SECURITY_ATTRIBUTES security = {sizeof security, nullptr, FALSE};
  // Data flows only from server to client. FILE_FLAG_FIRST_PIPE_INSTANCE makes creation fail when
  // the name is already in use.
  HANDLE server = CreateNamedPipeA(name, PIPE_ACCESS_OUTBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                   PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0,
                                   &security);
  bool ok = server != INVALID_HANDLE_VALUE;
  HANDLE client = INVALID_HANDLE_VALUE;
  if (ok) {
    // Opening the client end connects the pipe at once, so no ConnectNamedPipe call is needed.
    client = CreateFileA(name, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED,
                         nullptr);
    if (client == INVALID_HANDLE_VALUE) {
      CloseHandle(server);
      ok = false;
    }
  }
  gen_free_hook(name);
  if (!ok) return false;
  *server_end = reinterpret_cast<intptr_t>(server);
  *client_end = reinterpret_cast<intptr_t>(client);
  return true;
}

// The server end can only write and the client end only read, so a reading child gets the client
// and a writing child the server.
bool ut_os_child_pipe(bool child_reads, intptr_t* caller_end, intptr_t* child_end) {
  intptr_t server = -1, client = -1;
  if (!ut_os_create_pipe_pair(&server, &client)) return false;
  // The child gets an inheritable duplicate of its end; the original is
  // closed at once, so every end is closed exactly once.
  const intptr_t child_side = child_reads ? client : server;
  const intptr_t caller_side = child_reads ? server : client;
  const intptr_t copy = inheritable_copy(as_handle(child_side));
  CloseHandle(as_handle(child_side));
  if (copy == -1) {
    CloseHandle(as_handle(caller_side));
    return false;
  }
  *child_end = copy;
  *caller_end = caller_side;
  return true;
}

bool ut_os_stdin_pipe(int32_t* caller_fd, intptr_t* child_end) {
  int fds[2];
  // _O_NOINHERIT keeps the write end out of the child, which would never see end of input while it
  // held a copy of that end itself.
  if (_pipe(fds, 8192, _O_BINARY | _O_NOINHERIT) != 0) return false;
  const intptr_t copy = inheritable_copy(as_handle(_get_osfhandle(fds[0])));
  _close(fds[0]);
  if (copy == -1) {
    _close(fds[1]);
    return false;
  }
  *child_end = copy;
  *caller_fd = fds[1];
  return true;
}

intptr_t ut_os_stream_child_handle(FILE* stream) {
  const intptr_t own = _get_osfhandle(_fileno(stream));
  if (own == -1) return -1;
  return inheritable_copy(as_handle(own));
}

void ut_os_release_stream_handle(intptr_t handle) { ut_os_close_handle(handle); }

void ut_os_close_handle(intptr_t handle) {
  if (handle != -1 && handle != 0) CloseHandle(as_handle(handle));
}

const bool ut_os_environment_names_ignore_case = true;

// The strings lie back to back and an empty one ends them. For "A=1" and "BC=2", n goes 0, 4, 9;
// the block gets 10 bytes, the zero fill supplies the final terminator, and the length reported is
// 9. The caller owns the block.
char* ut_os_environment_block(int64_t* length) {
  *length = 0;
  char* strings = GetEnvironmentStringsA();
  if (strings == nullptr) return nullptr;
  int64_t n = 0;
  while (strings[n] != '\0') n += static_cast<int64_t>(std::strlen(strings + n)) + 1;
  auto* block = static_cast<char*>(gen_calloc_hook(static_cast<uint64_t>(n) + 1, 1));
  std::memcpy(block, strings, static_cast<size_t>(n));
  FreeEnvironmentStringsA(strings);
  *length = n;
  return block;
}

// On success the descriptor owns the handle, so close it with ut_os_close_descriptor and not with
// ut_os_close_handle as well. On failure the result is -1 and the handle stays with the caller.
int32_t ut_os_descriptor_for_handle(intptr_t handle) {
  const int fd = _open_osfhandle(handle, 0);
  if (fd >= 0) _setmode(fd, _O_BINARY);
  return fd;
}

intptr_t ut_os_handle_of_descriptor(int32_t fd) { return _get_osfhandle(fd); }

void ut_os_close_descriptor(int32_t fd) {
  if (fd >= 0) _close(fd);
}

bool ut_os_has_input(intptr_t handle) {
  DWORD available = 0;
  // A failed peek, such as on a broken pipe, counts as input, so that the caller goes on to read
  // and meets the end or error there.
  if (!PeekNamedPipe(as_handle(handle), nullptr, 0, nullptr, &available, nullptr)) return true;
  return available > 0;
}

// The pipe ends are overlapped, so even a plain read or write goes through
// an overlapped record and waits for its own completion.
static bool transfer(intptr_t handle, bool writing, void* data, int32_t n, int32_t* count) {
  OVERLAPPED overlapped = {};
  overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  DWORD done = 0;
  const BOOL started = writing ? WriteFile(as_handle(handle), data, static_cast<DWORD>(n), &done, &overlapped)
                               : ReadFile(as_handle(handle), data, static_cast<DWORD>(n), &done, &overlapped);
  // An overlapped call may finish at once or report ERROR_IO_PENDING; both go on to
  // GetOverlappedResult, which blocks and yields the byte count. The wait also keeps the
  // stack-based record alive until the transfer is over.
  const bool ok = (started || GetLastError() == ERROR_IO_PENDING) &&
                  GetOverlappedResult(as_handle(handle), &overlapped, &done, TRUE) != 0;
  if (overlapped.hEvent != nullptr) CloseHandle(overlapped.hEvent);
  if (ok) *count = static_cast<int32_t>(done);
  return ok;
}

bool ut_os_read(intptr_t handle, void* buffer, int32_t size, int32_t* count) {
  return transfer(handle, false, buffer, size, count);
}

bool ut_os_write(intptr_t handle, const void* data, int32_t length, int32_t* count) {
  return transfer(handle, true, const_cast<void*>(data), length, count);
}

// A synchronous write waits for room itself.
bool ut_os_can_write(intptr_t) { return true; }

// Looks GetProcessId up at run time, once; looked_up is set first, so a failed lookup is not
// repeated and later calls return 0 too.
int32_t ut_os_process_id(int32_t process) {
  using GetProcessIdFn = DWORD(WINAPI*)(HANDLE);
  static bool looked_up = false;
  static GetProcessIdFn get_process_id = nullptr;
  if (!looked_up) {
    looked_up = true;
    if (HMODULE kernel = GetModuleHandleA("kernel32.dll")) {
      get_process_id = reinterpret_cast<GetProcessIdFn>(reinterpret_cast<void*>(GetProcAddress(kernel, "GetProcessId")));
    }
  }
  if (get_process_id == nullptr) return 0;
  return static_cast<int32_t>(get_process_id(reinterpret_cast<HANDLE>(static_cast<intptr_t>(process))));
}

void ut_os_close_process(int32_t process) {
  if (process > 0) CloseHandle(reinterpret_cast<HANDLE>(static_cast<intptr_t>(process)));
}
