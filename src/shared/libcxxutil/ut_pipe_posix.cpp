// Pipes and child handles on POSIX. Named pipes and inheritable duplicates
// are not needed: close-on-exec pipes are enough, and the child gets its
// ends on descriptors 0, 1 and 2 through the spawn's dup2 actions. The OS
// handle of a pipe end is its descriptor, so a UTPipeHandle closes one
// descriptor. A process handle is the pid.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "shared/indgen_alloc.h"
#include "shared/libcxxutil/ut_pipe_os.h"

extern char** environ;

int ut_os_set_binary_file_mode() { return 0; }
void ut_os_restore_file_mode(int) {}

bool ut_os_create_pipe_pair(intptr_t* server_end, intptr_t* client_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  *client_end = fds[0];
  *server_end = fds[1];
  return true;
}

bool ut_os_child_pipe(bool child_reads, intptr_t* caller_end, intptr_t* child_end) {
  intptr_t server = -1, client = -1;
  if (!ut_os_create_pipe_pair(&server, &client)) return false;
  if (child_reads) {
    *child_end = client;
    *caller_end = server;
    // A full input pipe must not block the caller, who drains the child's
    // output between partial writes.
    ::fcntl(static_cast<int>(server), F_SETFL, ::fcntl(static_cast<int>(server), F_GETFL) | O_NONBLOCK);
  } else {
    *child_end = server;
    *caller_end = client;
  }
  return true;
}

bool ut_os_stdin_pipe(int32_t* caller_fd, intptr_t* child_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  *child_end = fds[0];
  *caller_fd = fds[1];
  return true;
}

intptr_t ut_os_stream_child_handle(FILE* stream) { return ::fileno(stream); }
void ut_os_release_stream_handle(intptr_t) {}

void ut_os_close_handle(intptr_t handle) {
  if (handle >= 0) ::close(static_cast<int>(handle));
}

const bool ut_os_environment_names_ignore_case = false;

char* ut_os_environment_block(int64_t* length) {
  int64_t n = 0;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) n += static_cast<int64_t>(std::strlen(*e)) + 1;
  auto* block = static_cast<char*>(gen_calloc_hook(static_cast<uint64_t>(n) + 1, 1));
  char* p = block;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const size_t m = std::strlen(*e) + 1;
    std::memcpy(p, *e, m);
    p += m;
  }
  *length = n;
  return block;
}

int32_t ut_os_descriptor_for_handle(intptr_t handle) { return static_cast<int32_t>(handle); }
intptr_t ut_os_handle_of_descriptor(int32_t fd) { return fd; }
void ut_os_close_descriptor(int32_t fd) {
  if (fd >= 0) ::close(fd);
}

bool ut_os_has_input(intptr_t handle) {
  pollfd p = {static_cast<int>(handle), POLLIN, 0};
  const int ready = ::poll(&p, 1, 0);
  // An error or a closed writer counts as input: the read returns at once.
  return ready != 0;
}

bool ut_os_read(intptr_t handle, void* buffer, int32_t size, int32_t* count) {
  ssize_t got;
  while ((got = ::read(static_cast<int>(handle), buffer, static_cast<size_t>(size))) < 0 && errno == EINTR) {
  }
  if (got < 0) return false;
  *count = static_cast<int32_t>(got);
  return true;
}

namespace {

// Writes with SIGPIPE held back for this thread, so that a child gone away
// gives EPIPE instead of ending the host process; a SIGPIPE this write
// raised is taken out of the pending set again.
ssize_t write_without_sigpipe(int fd, const void* data, size_t length) {
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigset_t pending;
  sigemptyset(&pending);
  ::sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  ssize_t written;
  while ((written = ::write(fd, data, length)) < 0 && errno == EINTR) {
  }
  const int error = errno;
  if (written < 0 && error == EPIPE && !was_pending) {
    const timespec none = {0, 0};
    while (::sigtimedwait(&pipe_set, nullptr, &none) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  errno = error;
  return written;
}

}  // namespace

// The whole length, as a synchronous write on Windows: partial writes go on
// with the rest, and a full non-blocking pipe is waited on until its reader
// makes room.
bool ut_os_write(intptr_t handle, const void* data, int32_t length, int32_t* count) {
  const int fd = static_cast<int>(handle);
  const auto* bytes = static_cast<const char*>(data);
  int32_t done = 0;
  while (done < length) {
    const ssize_t written = write_without_sigpipe(fd, bytes + done, static_cast<size_t>(length - done));
    if (written > 0) {
      done += static_cast<int32_t>(written);
    } else if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p = {fd, POLLOUT, 0};
      while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
      }
    } else {
      *count = done;
      return false;
    }
  }
  *count = done;
  return true;
}

bool ut_os_can_write(intptr_t handle) {
  pollfd p = {static_cast<int>(handle), POLLOUT, 0};
  // An error or a gone reader counts too: the write then fails at once.
  return ::poll(&p, 1, 0) != 0;
}

int32_t ut_os_process_id(int32_t process) { return process; }
void ut_os_close_process(int32_t) {}
