// Windows side of the select-set tests: loopback TCP pairs, Winsock errors,
// timeval.
#include <winsock2.h>
#include <ws2tcpip.h>

#include "gen_select_test_os.h"

namespace {
// Makes connected loopback TCP pairs from one listener and wraps Winsock's byte, error and
// time-out calls for the tests. The SocketSystem constructor starts Winsock, the first make_pair
// opens the listener that later pairs reuse, and the destructor closes it before ending Winsock.
// Descriptors travel as int32_t and pass through as_socket before each Winsock call; its sign
// extension turns -1 back into INVALID_SOCKET.
SOCKET as_socket(int32_t s) { return static_cast<SOCKET>(static_cast<int64_t>(s)); }
}  // namespace

struct SocketSystem::State {
  bool started = false;
  SOCKET listener = INVALID_SOCKET;
  sockaddr_in address{};

  bool listen_on_loopback() {
    listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (listener == INVALID_SOCKET) return false;
    address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port. The getsockname call below writes the chosen one
    // back into address, where make_pair's connect finds it.
    address.sin_port = 0;
    int length = sizeof address;
    return bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
           getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
           listen(listener, SOMAXCONN) == 0;
  }
};

SocketSystem::SocketSystem() : state_(new State) {
  WSADATA data;
  state_->started = WSAStartup(MAKEWORD(2, 2), &data) == 0;
}

SocketSystem::~SocketSystem() {
  if (state_->listener != INVALID_SOCKET) closesocket(state_->listener);
  if (state_->started) WSACleanup();
  delete state_;
}

bool SocketSystem::make_pair(SocketPair* pair) {
  if (!state_->started) return false;
  if (state_->listener == INVALID_SOCKET && !state_->listen_on_loopback()) return false;
  SOCKET client = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (client == INVALID_SOCKET) return false;
  // The listener's backlog completes the connection before accept is called, so a single thread
  // can make both blocking calls in this order.
  if (connect(client, reinterpret_cast<sockaddr*>(&state_->address), sizeof state_->address) != 0) {
    closesocket(client);
    return false;
  }
  SOCKET server = accept(state_->listener, nullptr, nullptr);
  if (server == INVALID_SOCKET) {
    closesocket(client);
    return false;
  }
  pair->a = static_cast<int32_t>(server);
  pair->b = static_cast<int32_t>(client);
  // The pair counts as made only if both handles survive the trip through 32 bits unchanged.
  return as_socket(pair->a) == server && as_socket(pair->b) == client;
}

void select_test_close(int32_t s) { closesocket(as_socket(s)); }

bool select_test_send_byte(int32_t s) {
  char byte = 'x';
  return send(as_socket(s), &byte, 1, 0) == 1;
}
bool select_test_peek_byte(int32_t s) {
  char byte = 0;
  return recv(as_socket(s), &byte, 1, MSG_PEEK) == 1;
}
bool select_test_recv_byte(int32_t s) {
  char byte = 0;
  return recv(as_socket(s), &byte, 1, 0) == 1;
}

int select_test_invalid_argument() { return WSAEINVAL; }
int select_test_last_error() { return WSAGetLastError(); }

SelectTimeout::SelectTimeout(int64_t seconds, int64_t microseconds) : value_(new timeval{}) {
  value_->tv_sec = static_cast<long>(seconds);
  value_->tv_usec = static_cast<long>(microseconds);
}
SelectTimeout::~SelectTimeout() { delete value_; }
