// The runner's wait step on POSIX: one poll over the collected pipes, the
// input pipe while writing and a process descriptor (pidfd) that becomes
// readable when the child ends, in place of overlapped reads and a wait on
// several handles. Without pidfd the poll is cut into short slices and the
// child is asked after each. A pipe is done at its end of file, the process
// once its exit status was taken; the child is finished when all are done.
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "shared/gen_spawn_os.h"
#include "shared/indgen_alloc.h"
#include "shared/libcxxutil/ut_command.h"

namespace {

constexpr int32_t kReadSize = 8192;
constexpr int32_t kStillActive = 259;
constexpr int kSliceWithoutPidfd = 20;

int64_t now_ms() {
  timespec t = {};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

}  // namespace

void UTCommand::openReadState() {
  _process_wait = -1;
#ifdef SYS_pidfd_open
  if (_child_pid > 0) {
    const long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(_child_pid), 0);
    if (fd >= 0) _process_wait = fd;
  }
#endif
}

void UTCommand::closeReadState() {
  if (_process_wait >= 0) ::close(static_cast<int>(_process_wait));
  _process_wait = -1;
}

void UTCommand::finishReads() {}

void UTCommand::pump(int32_t milliseconds) {
  if (_wait_mask != 0) {
    ++_pump_count;
    struct Stream {
      int32_t bit;
      UTPipeHandle* pipe;
      MarshalBuffer* text;
      char** buffer;
    };
    Stream streams[2] = {{2, _stdout_handle, _stdout_text, &_stdout_buf},
                         {4, _stderr_handle, _stderr_text, &_stderr_buf}};
    pollfd fds[4];
    Stream* polled[4] = {};
    int n = 0;
    for (Stream& s : streams) {
      if ((_wait_mask & s.bit) != 0 && s.pipe != nullptr) {
        polled[n] = &s;
        fds[n++] = {static_cast<int>(s.pipe->osHandle()), POLLIN, 0};
      }
    }
    if ((_wait_mask & 8) != 0 && _process_wait >= 0) fds[n++] = {static_cast<int>(_process_wait), POLLIN, 0};
    if ((_wait_mask & 1) != 0 && _stdin_handle != nullptr) {
      fds[n++] = {static_cast<int>(_stdin_handle->osHandle()), POLLOUT, 0};
    }
    // Without a process descriptor the child's end is noticed between slices.
    const bool sliced = (_wait_mask & 8) != 0 && _process_wait < 0;
    const int64_t deadline = milliseconds < 0 ? -1 : now_ms() + milliseconds;
    int ready = 0;
    for (;;) {
      int timeout = milliseconds < 0 ? -1 : static_cast<int>(deadline - now_ms() > 0 ? deadline - now_ms() : 0);
      if (sliced && (timeout < 0 || timeout > kSliceWithoutPidfd)) timeout = kSliceWithoutPidfd;
      ready = ::poll(fds, static_cast<nfds_t>(n), timeout);
      if (ready < 0 && errno == EINTR) continue;
      if (ready != 0 || !sliced) break;
      int32_t code = 0;
      if (gen_os_process_exit_code(_child_pid, &code) && code != kStillActive) break;
      if (milliseconds >= 0 && now_ms() >= deadline) break;
    }
    if (ready < 0) {
      // A failed wait ends the run as if the child had finished.
      _wait_mask = 0;
    } else {
      for (int i = 0; i < n; ++i) {
        Stream* s = polled[i];
        if (s == nullptr || (fds[i].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) == 0) continue;
        if (*s->buffer == nullptr) *s->buffer = static_cast<char*>(gen_calloc_hook(kReadSize + 1, 1));
        int32_t got = 0;
        if (s->pipe->read(&got, *s->buffer, kReadSize + 1) && got > 0) {
          if (s->text != nullptr) s->text->appendText(*s->buffer, got);
        } else {
          // End of file: the child and everything it started closed this end.
          _wait_mask &= ~s->bit;
          s->pipe->markClosed();
        }
      }
      if ((_wait_mask & 8) != 0) {
        int32_t code = 0;
        if (!gen_os_process_exit_code(_child_pid, &code)) {
          _exit_known = false;
          _exit_status = _exit_code = -1;
          _wait_mask &= ~8;
        } else if (code != kStillActive) {
          _exit_known = true;
          _exit_status = _exit_code = code;
          _wait_mask &= ~8;
        }
      }
    }
  }
  if (_wait_mask == 0) closeReadState();
  finishedStep();
}
