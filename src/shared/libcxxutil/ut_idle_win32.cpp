// Event loop, Windows side: the hidden notification window, the
// asynchronous socket requests, the combined alertable wait on handles and
// window input, the zero-time select of the sockets and the message pumps.
#include <winsock2.h>
#include <windows.h>

#include <cstddef>
#include <cstdio>

#include "shared/gen_format.h"
#include "shared/indgen_alloc.h"
#include "shared/libcxxutil/ut_idle_os.h"

namespace {

constexpr const char* kWindowClass = "TVK_Dummy_WSAAsyncSelect";

// Last-error value of the last failed wait, kept for its report (the
// requests cancelled after the wait may change the thread's last error).
DWORD last_wait_error = 0;

HWND window_of(ut_window_handle window) {
  return reinterpret_cast<HWND>(static_cast<uintptr_t>(window));
}

LRESULT CALLBACK socket_window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  return static_cast<LRESULT>(IdleNotifier::socketWindowProc(
      static_cast<ut_window_handle>(reinterpret_cast<uintptr_t>(window)), message,
      static_cast<uint64_t>(wparam), static_cast<int64_t>(lparam)));
}

// A descriptor set of any size: Winsock's select reads fd_count entries of
// the array that follows it, so the set is allocated for the sockets at hand
// instead of the fixed 64 of the default set type.
struct SocketSet {
  explicit SocketSet(int32_t capacity) {
    size_t bytes = offsetof(fd_set, fd_array) + static_cast<size_t>(capacity) * sizeof(SOCKET);
    set = static_cast<fd_set*>(gen_calloc_hook(1, bytes));
  }
  ~SocketSet() { gen_free_hook(set); }
  SocketSet(const SocketSet&) = delete;
  SocketSet& operator=(const SocketSet&) = delete;

  void add(SOCKET s) {
    for (u_int i = 0; i < set->fd_count; ++i) {
      if (set->fd_array[i] == s) return;
    }
    set->fd_array[set->fd_count++] = s;
  }
  bool has(SOCKET s) const {
    for (u_int i = 0; i < set->fd_count; ++i) {
      if (set->fd_array[i] == s) return true;
    }
    return false;
  }
  fd_set* orNull() { return set->fd_count == 0 ? nullptr : set; }

  fd_set* set;
};

}  // namespace

bool ut_idle_os_uses_windows() { return true; }

ut_window_handle ut_idle_os_create_window() {
  HINSTANCE module = GetModuleHandleA(nullptr);
  WNDCLASSA wc{};
  wc.style = 0;
  wc.lpfnWndProc = &socket_window_proc;
  wc.hInstance = module;
  wc.lpszClassName = kWindowClass;
  RegisterClassA(&wc);
  HWND window = CreateWindowExA(0, kWindowClass, "MainWClass", 0, 0, 0, 10, 10, nullptr, nullptr,
                                module, nullptr);
  if (window == nullptr) {
    // Where the host has no display to make top-level windows on, a
    // message-only window still receives the socket notifications.
    window = CreateWindowExA(0, kWindowClass, "MainWClass", 0, 0, 0, 10, 10, HWND_MESSAGE,
                             nullptr, module, nullptr);
  }
  return static_cast<ut_window_handle>(reinterpret_cast<uintptr_t>(window));
}

void ut_idle_os_destroy_window(ut_window_handle window) {
  DestroyWindow(window_of(window));
  UnregisterClassA(kWindowClass, GetModuleHandleA(nullptr));
}

void ut_idle_os_async_select(ut_socket_handle socket, ut_window_handle window, uint32_t message,
                             int32_t mask) {
  WSAAsyncSelect(static_cast<SOCKET>(socket), window_of(window), message, mask);
}

void ut_idle_os_set_blocking(ut_socket_handle socket) {
  u_long nonblocking = 0;
  ioctlsocket(static_cast<SOCKET>(socket), FIONBIO, &nonblocking);
}

uint32_t ut_idle_os_wait(const uint64_t* handles, int32_t count, int32_t ms,
                         const UtIdleWaitSocket*, int32_t) {
  static_assert(sizeof(HANDLE) == sizeof(uint64_t), "handles are held as 64-bit values");
  DWORD r = MsgWaitForMultipleObjectsEx(static_cast<DWORD>(count),
                                        reinterpret_cast<const HANDLE*>(handles),
                                        ms < 0 ? INFINITE : static_cast<DWORD>(ms), QS_ALLINPUT,
                                        MWMO_ALERTABLE);
  if (r == WAIT_FAILED) last_wait_error = GetLastError();
  return static_cast<uint32_t>(r);
}

void ut_idle_os_report_wait_failure() {
  char* text = nullptr;
  FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                     FORMAT_MESSAGE_IGNORE_INSERTS,
                 nullptr, last_wait_error, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                 reinterpret_cast<LPSTR>(&text), 0, nullptr);
  gen_fprintf(stderr, "Wait failed: %s\n", text);
  std::fflush(stderr);
  if (text != nullptr) LocalFree(text);
}

void ut_idle_os_wait_alertable(bool (*ready)(void* context), void* context) {
  // Calls queued before the wait run as soon as it starts, so checking
  // first loses nothing.
  if (!ready(context)) MsgWaitForMultipleObjectsEx(0, nullptr, INFINITE, 0, MWMO_ALERTABLE);
}

int32_t ut_idle_os_poll_ready(UtIdleReadyQuery* queries, int32_t count) {
  if (count <= 0) return 0;
  SocketSet readSet(count);
  SocketSet writeSet(count);
  SocketSet exceptSet(count);
  for (int32_t i = 0; i < count; ++i) {
    SOCKET s = static_cast<SOCKET>(queries[i].socket);
    if (queries[i].wantRead) readSet.add(s);
    if (queries[i].wantWrite) writeSet.add(s);
    if (queries[i].wantExcept) exceptSet.add(s);
  }
  timeval zero{0, 0};
  int n = select(0, readSet.orNull(), writeSet.orNull(), exceptSet.orNull(), &zero);
  if (n <= 0) return n < 0 ? -1 : 0;
  int32_t ready = 0;
  for (int32_t i = 0; i < count; ++i) {
    UtIdleReadyQuery& q = queries[i];
    SOCKET s = static_cast<SOCKET>(q.socket);
    q.readable = q.wantRead && readSet.has(s);
    q.writable = q.wantWrite && writeSet.has(s);
    q.exceptional = q.wantExcept && exceptSet.has(s);
    if (q.readable || q.writable || q.exceptional) ++ready;
  }
  return ready;
}

void ut_idle_os_drain_messages(ut_window_handle window, uint32_t message) {
  MSG msg;
  while (PeekMessageA(&msg, window_of(window), message, message, PM_REMOVE)) {
  }
}

void ut_idle_os_pump_messages(ut_window_handle window, uint32_t message) {
  MSG msg;
  while (PeekMessageA(&msg, window_of(window), message, message, PM_REMOVE)) {
    TranslateMessage(&msg);
    DispatchMessageA(&msg);
  }
}

void ut_idle_os_pump_timer_messages(ut_window_handle window) {
  MSG msg;
  while (PeekMessageA(&msg, window_of(window), WM_TIMER, WM_TIMER, PM_REMOVE)) {
    TranslateMessage(&msg);
    DispatchMessageA(&msg);
  }
}

int64_t ut_idle_os_default_window_proc(ut_window_handle window, uint32_t message, uint64_t wparam,
                                       int64_t lparam) {
  return static_cast<int64_t>(DefWindowProcA(window_of(window), message,
                                             static_cast<WPARAM>(wparam),
                                             static_cast<LPARAM>(lparam)));
}
