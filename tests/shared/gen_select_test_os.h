// Platform side of the select-set tests, defined in gen_select_posix_test.cpp
// and gen_select_win32_test.cpp: connected socket pairs, their byte traffic,
// the platform's error reports and its time-out record.
#pragma once

#include <cstdint>

struct timeval;

// Descriptors as the set sees them.
struct SocketPair {
  int32_t a = -1;
  int32_t b = -1;
};

// Connected pairs: socketpair on POSIX, a loopback TCP connection on Windows
// (whose socket system lives as long as this object).
class SocketSystem {
 public:
  SocketSystem();
  ~SocketSystem();
  SocketSystem(const SocketSystem&) = delete;
  SocketSystem& operator=(const SocketSystem&) = delete;
  bool make_pair(SocketPair* pair);

 private:
  struct State;
  State* state_;
};

void select_test_close(int32_t s);
// One byte out; one byte in, left queued (a blocking peek) or taken.
bool select_test_send_byte(int32_t s);
bool select_test_peek_byte(int32_t s);
bool select_test_recv_byte(int32_t s);
// The error a refused wait reports, and the platform's error of the last
// socket call.
int select_test_invalid_argument();
int select_test_last_error();

// A time-out in the platform's timeval.
class SelectTimeout {
 public:
  SelectTimeout(int64_t seconds, int64_t microseconds);
  ~SelectTimeout();
  SelectTimeout(const SelectTimeout&) = delete;
  SelectTimeout& operator=(const SelectTimeout&) = delete;
  const timeval* get() const { return value_; }

 private:
  timeval* value_;
};
