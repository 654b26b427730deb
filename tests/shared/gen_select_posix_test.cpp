// POSIX side of the select-set tests: socketpair, errno, timeval.
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

#include "gen_select_test_os.h"

// Empty because POSIX sockets need no start-up or shutdown.
struct SocketSystem::State {};

SocketSystem::SocketSystem() : state_(nullptr) {}
SocketSystem::~SocketSystem() = default;

// On failure the pair is left as it was.
bool SocketSystem::make_pair(SocketPair* pair) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return false;
  pair->a = fds[0];
  pair->b = fds[1];
  return true;
}

void select_test_close(int32_t s) { close(s); }

bool select_test_send_byte(int32_t s) {
  char byte = 'x';
  return send(s, &byte, 1, 0) == 1;
}
bool select_test_peek_byte(int32_t s) {
  // MSG_PEEK leaves the byte queued, so the socket stays readable after this returns.
  char byte = 0;
  return recv(s, &byte, 1, MSG_PEEK) == 1;
}
bool select_test_recv_byte(int32_t s) {
  char byte = 0;
  return recv(s, &byte, 1, 0) == 1;
}

int select_test_invalid_argument() { return EINVAL; }
int select_test_last_error() { return errno; }

// The values are stored as given, without carrying or clamping, so negative and oversized times
// reach the code under test.
SelectTimeout::SelectTimeout(int64_t seconds, int64_t microseconds) : value_(new timeval{}) {
  value_->tv_sec = static_cast<decltype(value_->tv_sec)>(seconds);
  value_->tv_usec = static_cast<decltype(value_->tv_usec)>(microseconds);
}
SelectTimeout::~SelectTimeout() { delete value_; }
