#include <poll.h>
#include <sys/time.h>
#include <time.h>

#include <cerrno>
#include <vector>

#include "shared/gen_select.h"
#include "shared/gen_select_os.h"

// The arrays are plain descriptor vectors here, waited with poll, so neither
// the 1024-descriptor limit of fd_set nor its bit layout applies. The results
// follow the Windows select: only ready entries stay in each array, the result
// is their total over the three arrays, and a wait with no array at all fails
// with EINVAL. An invalid or negative descriptor fails the wait with EBADF
// (select reports a non-socket as an error too) instead of being skipped.

void gen_select_os_read_timeout(const struct timeval* timeout, int64_t* seconds,
                                int64_t* microseconds) {
  *seconds = static_cast<int64_t>(timeout->tv_sec);
  *microseconds = static_cast<int64_t>(timeout->tv_usec);
}

void gen_select_os_sleep(int64_t milliseconds) {
  if (milliseconds < 0) {
    for (;;) {
      timespec forever{0x7FFFFFFF, 0};
      nanosleep(&forever, nullptr);
    }
  }
  timespec request{static_cast<time_t>(milliseconds / 1000),
                   static_cast<long>((milliseconds % 1000) * 1000000)};
  timespec remaining{};
  const int saved_errno = errno;
  // A signal does not shorten the sleep: the rest is slept again.
  while (nanosleep(&request, &remaining) == -1 && errno == EINTR) request = remaining;
  errno = saved_errno;
}

namespace {

struct Watched {
  gen_select_fd_array* array;
  short events;     // asked of poll
  short ready_if;   // revents bits that make the entry ready
};

}  // namespace

int gen_select_os_wait(int32_t /*highest_plus_one*/, gen_select_fd_array* read_array,
                       gen_select_fd_array* write_array, gen_select_fd_array* error_array,
                       int64_t timeout_us) {
  const Watched arrays[3] = {
      {read_array, POLLIN, POLLIN | POLLHUP | POLLERR},
      {write_array, POLLOUT, POLLOUT | POLLERR},
      {error_array, POLLPRI, POLLPRI},
  };
  if (read_array == nullptr && write_array == nullptr && error_array == nullptr) {
    errno = EINVAL;
    return -1;
  }

  // Kept per thread and only ever grown: a steady wait allocates nothing.
  thread_local std::vector<pollfd> fds;
  fds.clear();
  for (const Watched& w : arrays) {
    if (w.array == nullptr) continue;
    const uint64_t* entries = gen_select_fd_entries(w.array);
    for (uint32_t i = 0; i < w.array->count; ++i) {
      const int fd = static_cast<int32_t>(static_cast<uint32_t>(entries[i]));
      if (fd < 0) {
        errno = EBADF;
        return -1;
      }
      fds.push_back(pollfd{fd, w.events, 0});
    }
  }

  timespec limit{};
  const timespec* limit_ptr = nullptr;
  if (timeout_us >= 0) {
    limit.tv_sec = static_cast<time_t>(timeout_us / 1000000);
    limit.tv_nsec = static_cast<long>((timeout_us % 1000000) * 1000);
    limit_ptr = &limit;
  }
  if (ppoll(fds.data(), static_cast<nfds_t>(fds.size()), limit_ptr, nullptr) < 0) return -1;
  for (const pollfd& p : fds) {
    if (p.revents & POLLNVAL) {
      errno = EBADF;
      return -1;
    }
  }

  int total = 0;
  size_t next = 0;
  for (const Watched& w : arrays) {
    if (w.array == nullptr) continue;
    uint64_t* entries = gen_select_fd_entries(w.array);
    uint32_t kept = 0;
    for (uint32_t i = 0; i < w.array->count; ++i) {
      if (fds[next++].revents & w.ready_if) entries[kept++] = entries[i];
    }
    w.array->count = kept;
    total += static_cast<int>(kept);
  }
  return total;
}
