// Operating-system seam of the event loop: the socket-notification window,
// the asynchronous socket requests, the combined wait on objects, sockets
// and window input, the zero-time readiness check of the sockets and the
// window-message pumps. On POSIX there are no windows: the window
// functions do nothing and the wait polls the descriptors themselves.
#pragma once

#include <cstdint>

#include "shared/libcxxutil/ut_idle.h"

// Socket event bits of the asynchronous requests (Winsock's FD_ values).
inline constexpr int32_t UT_FD_READ = 0x01;
inline constexpr int32_t UT_FD_WRITE = 0x02;
inline constexpr int32_t UT_FD_OOB = 0x04;
inline constexpr int32_t UT_FD_ACCEPT = 0x08;
inline constexpr int32_t UT_FD_CLOSE = 0x20;

// Window messages the loop names.
inline constexpr uint32_t UT_MSG_SOCKET_NOTIFY = 0x400;    // WM_USER
inline constexpr uint32_t UT_MSG_ATTACHED_NOTIFY = 0x8000;  // attached windows
inline constexpr uint32_t UT_MSG_PUMPED_NOTIFY = 0x3E0;

// Results of the combined wait, as the Windows wait gives them: a value
// below the handle count is the index of the signalled handle; the handle
// count itself is window input.
inline constexpr uint32_t UT_WAIT_TIMEOUT = 258;
inline constexpr uint32_t UT_WAIT_IO_COMPLETION = 0xC0;
inline constexpr uint32_t UT_WAIT_FAILED = 0xFFFFFFFFu;

// A socket in the wait, with the event bits it asked for this turn.
struct UtIdleWaitSocket {
  ut_socket_handle socket;
  int32_t mask;
};

// A socket of the readiness check: wants in, ready flags out.
struct UtIdleReadyQuery {
  ut_socket_handle socket;
  bool wantRead;
  bool wantWrite;
  bool wantExcept;
  bool readable;
  bool writable;
  bool exceptional;
};

// Whether the platform has windows for the socket notifications (on POSIX
// the window fields stay at none and the window functions do nothing).
bool ut_idle_os_uses_windows();
// The hidden window of the socket notifications, or 0 when it cannot be made.
ut_window_handle ut_idle_os_create_window();
// Destroys a window made above and unregisters its class.
void ut_idle_os_destroy_window(ut_window_handle window);
// Asks for (mask not 0) or cancels (mask 0) asynchronous notification.
void ut_idle_os_async_select(ut_socket_handle socket, ut_window_handle window, uint32_t message,
                             int32_t mask);
// Puts the socket back to blocking mode.
void ut_idle_os_set_blocking(ut_socket_handle socket);
// The combined wait (ms negative: no time-out), alertable. The sockets take
// part only where the platform waits on them directly (POSIX); elsewhere
// their readiness arrives as window input through the requests above.
uint32_t ut_idle_os_wait(const uint64_t* handles, int32_t count, int32_t ms,
                         const UtIdleWaitSocket* sockets, int32_t socketCount);
// Writes "Wait failed: %s\n" with the system's text for the last error.
void ut_idle_os_report_wait_failure();
// The alertable wait of the completion functions: no handles, no input, no
// time-out; it ends when an asynchronous call (POSIX: a signal handler) has
// run. ready is asked first, at a point where no such call can slip in
// unseen before the wait starts; the wait is skipped when it answers true.
void ut_idle_os_wait_alertable(bool (*ready)(void* context), void* context);
// Zero-time readiness check of every query; the number of sockets found
// ready in any way, 0 when none, below 0 on failure.
int32_t ut_idle_os_poll_ready(UtIdleReadyQuery* queries, int32_t count);
// Window messages.
void ut_idle_os_drain_messages(ut_window_handle window, uint32_t message);
void ut_idle_os_pump_messages(ut_window_handle window, uint32_t message);
void ut_idle_os_pump_timer_messages(ut_window_handle window);
int64_t ut_idle_os_default_window_proc(ut_window_handle window, uint32_t message, uint64_t wparam,
                                       int64_t lparam);
