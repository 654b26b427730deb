// Event loop, POSIX side. There are no windows: the window functions do
// nothing, and the turn's wait is one poll() over the objects' descriptors
// (an eventfd or a pipe's read end) and the sockets of the turn, so socket
// readiness takes the place of window input. A signal that interrupts the
// wait stands for an asynchronous procedure call.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "shared/gen_format.h"
#include "shared/indgen_alloc.h"
#include "shared/libcxxutil/ut_idle_os.h"

namespace {

// errno of the last failed wait, kept for its report (later calls of the
// turn may change errno before the report is written).
int last_wait_errno = 0;

int descriptor_of(int64_t value) {
  return (value >= 0 && value <= INT_MAX) ? static_cast<int>(value) : -1;
}

// A hang-up is always reported, which covers the close event.
short socket_events(int32_t mask) {
  short events = 0;
  if ((mask & (UT_FD_READ | UT_FD_ACCEPT)) != 0) events |= POLLIN;
  if ((mask & UT_FD_WRITE) != 0) events |= POLLOUT;
  if ((mask & UT_FD_OOB) != 0) events |= POLLPRI;
  return events;
}

}  // namespace

bool ut_idle_os_uses_windows() { return false; }
ut_window_handle ut_idle_os_create_window() { return UT_NO_WINDOW; }
void ut_idle_os_destroy_window(ut_window_handle) {}
void ut_idle_os_async_select(ut_socket_handle, ut_window_handle, uint32_t, int32_t) {}

void ut_idle_os_set_blocking(ut_socket_handle socket) {
  int fd = descriptor_of(socket);
  if (fd < 0) return;
  int flags = fcntl(fd, F_GETFL);
  if (flags != -1 && (flags & O_NONBLOCK) != 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

uint32_t ut_idle_os_wait(const uint64_t* handles, int32_t count, int32_t ms,
                         const UtIdleWaitSocket* sockets, int32_t socketCount) {
  int32_t total = count + socketCount;
  pollfd local[32];
  pollfd* fds = local;
  if (total > 32) {
    fds = static_cast<pollfd*>(gen_calloc_hook(static_cast<uint64_t>(total), sizeof(pollfd)));
  }
  for (int32_t i = 0; i < count; ++i) {
    // A handle that cannot be a descriptor fails the wait, as an invalid
    // handle does on Windows.
    if (handles[i] > static_cast<uint64_t>(INT_MAX)) {
      if (fds != local) gen_free_hook(fds);
      last_wait_errno = EBADF;
      return UT_WAIT_FAILED;
    }
    fds[i] = pollfd{static_cast<int>(handles[i]), POLLIN, 0};
  }
  for (int32_t i = 0; i < socketCount; ++i) {
    fds[count + i] = pollfd{descriptor_of(sockets[i].socket), socket_events(sockets[i].mask), 0};
  }

  uint32_t result;
  int n = poll(fds, static_cast<nfds_t>(total), ms < 0 ? -1 : ms);
  if (n == 0) {
    result = UT_WAIT_TIMEOUT;
  } else if (n < 0) {
    if (errno == EINTR) {
      result = UT_WAIT_IO_COMPLETION;
    } else {
      last_wait_errno = errno;
      result = UT_WAIT_FAILED;
    }
  } else {
    result = static_cast<uint32_t>(count);  // socket readiness: the input case
    for (int32_t i = 0; i < count; ++i) {
      if ((fds[i].revents & POLLNVAL) != 0) {
        last_wait_errno = EBADF;
        result = UT_WAIT_FAILED;
        break;
      }
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        result = static_cast<uint32_t>(i);
        break;
      }
    }
  }
  if (fds != local) gen_free_hook(fds);
  return result;
}

void ut_idle_os_report_wait_failure() {
  gen_fprintf(stderr, "Wait failed: %s\n", std::strerror(last_wait_errno));
  std::fflush(stderr);
}

void ut_idle_os_wait_alertable(bool (*ready)(void* context), void* context) {
  // Signals stay blocked from the check until ppoll opens them atomically,
  // so a handler that runs after the check still ends the wait.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &previous);
  if (!ready(context)) ppoll(nullptr, 0, nullptr, &previous);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

int32_t ut_idle_os_poll_ready(UtIdleReadyQuery* queries, int32_t count) {
  if (count <= 0) return 0;
  pollfd local[32];
  pollfd* fds = local;
  if (count > 32) {
    fds = static_cast<pollfd*>(gen_calloc_hook(static_cast<uint64_t>(count), sizeof(pollfd)));
  }
  for (int32_t i = 0; i < count; ++i) {
    short events = 0;
    if (queries[i].wantRead) events |= POLLIN;
    if (queries[i].wantWrite) events |= POLLOUT;
    if (queries[i].wantExcept) events |= POLLPRI;
    fds[i] = pollfd{descriptor_of(queries[i].socket), events, 0};
  }
  int n;
  do {
    n = poll(fds, static_cast<nfds_t>(count), 0);
  } while (n < 0 && errno == EINTR);
  int32_t ready = 0;
  if (n > 0) {
    for (int32_t i = 0; i < count; ++i) {
      short re = fds[i].revents;
      UtIdleReadyQuery& q = queries[i];
      // The same readiness a descriptor-set select reports.
      q.readable = q.wantRead && (re & (POLLIN | POLLHUP | POLLERR)) != 0;
      q.writable = q.wantWrite && (re & (POLLOUT | POLLERR)) != 0;
      q.exceptional = q.wantExcept && (re & POLLPRI) != 0;
      if (q.readable || q.writable || q.exceptional) ++ready;
    }
  }
  if (fds != local) gen_free_hook(fds);
  return n < 0 ? -1 : ready;
}

void ut_idle_os_drain_messages(ut_window_handle, uint32_t) {}
void ut_idle_os_pump_messages(ut_window_handle, uint32_t) {}
void ut_idle_os_pump_timer_messages(ut_window_handle) {}
int64_t ut_idle_os_default_window_proc(ut_window_handle, uint32_t, uint64_t, int64_t) { return 0; }
