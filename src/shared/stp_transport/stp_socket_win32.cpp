// Winsock behind the transport. Each transport starts Windows Sockets 1.0
// for its own lifetime; sockets are kept from child processes through their
// handle information, and error codes are Winsock's own.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cstring>

#include "shared/gen_select.h"
#include "shared/stp_transport/stp_socket_os.h"

namespace {

// Wraps Winsock's IPv4 TCP calls in small functions that report through return values, while a
// thread-local variable keeps the error code of a recorded failure. A successful call does not
// clear that code, so read stp_os_last_error only after a failure and on the same thread.
// Addresses and ports cross this interface in host byte order and are swapped here. stp_os_startup
// has to succeed before the socket functions are used, and a socket then goes from creation or
// accept through option setting, connect or bind and listen, to transfer and close.
thread_local int32_t g_last_error = 0;

void record_error() { g_last_error = WSAGetLastError(); }

SOCKET handle_of(stp_socket s) { return static_cast<SOCKET>(s); }

// Catches just the STP_NO_SOCKET marker and records WSAENOTSOCK itself, so callers see an ordinary
// socket error although Winsock was never called. A stale handle passes this test and is left for
// Winsock to reject.
bool bad_socket(stp_socket s) {
  if (s != STP_NO_SOCKET) return false;
  g_last_error = WSAENOTSOCK;
  return true;
}

// Takes host order and stores network order: 0x7F000001 with port 8080 (0x1F90) becomes the bytes
// 7F 00 00 01 and 1F 90. The cast keeps the low 16 bits of the port, so callers must stay within 0
// to 65535.
sockaddr_in make_address(uint32_t address, int32_t port) {
  sockaddr_in sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(address);
  sa.sin_port = htons(static_cast<u_short>(port));
  return sa;
}

bool address_text(const sockaddr_in& sa, char* text, size_t size) {
  const char* dotted = inet_ntoa(sa.sin_addr);
  if (dotted == nullptr || size == 0) return false;
  const size_t length = strnlen(dotted, size - 1);
  std::memcpy(text, dotted, length);
  text[length] = '\0';
  return true;
}

}  // namespace

// Winsock counts successful startups, so each one needs its own stp_os_cleanup.
bool stp_os_startup() {
  WSADATA data;
  return WSAStartup(MAKEWORD(1, 0), &data) == 0;
}

void stp_os_cleanup() { WSACleanup(); }

int32_t stp_os_last_error() { return g_last_error; }

stp_socket stp_os_new_stream_socket() {
  const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) {
    record_error();
    return STP_NO_SOCKET;
  }
  return static_cast<stp_socket>(s);
}

bool stp_os_set_nonblocking(stp_socket s) {
  if (bad_socket(s)) return false;
  u_long one = 1;
  if (ioctlsocket(handle_of(s), FIONBIO, &one) != 0) {
    record_error();
    return false;
  }
  return true;
}

bool stp_os_set_not_inheritable(stp_socket s) {
  if (bad_socket(s)) return false;
  if (!SetHandleInformation(reinterpret_cast<HANDLE>(handle_of(s)), HANDLE_FLAG_INHERIT, 0)) {
    // SetHandleInformation is a kernel call, so its error comes from GetLastError rather than
    // through record_error.
    g_last_error = static_cast<int32_t>(GetLastError());
    return false;
  }
  return true;
}

void stp_os_set_reuse_and_nodelay(stp_socket s) {
  if (bad_socket(s)) return;
  const char one = 1;
  setsockopt(handle_of(s), SOL_SOCKET, SO_REUSEADDR, &one, 1);
  setsockopt(handle_of(s), IPPROTO_TCP, TCP_NODELAY, &one, 1);
}

bool stp_os_connect(stp_socket s, uint32_t address, int32_t port) {
  if (bad_socket(s)) return false;
  const sockaddr_in sa = make_address(address, port);
  // On a nonblocking socket this normally fails at once with WSAEWOULDBLOCK while the connection
  // is still being made; callers tell that from a real failure through the recorded code.
  if (::connect(handle_of(s), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    record_error();
    return false;
  }
  return true;
}

bool stp_os_bind(stp_socket s, bool loopbackOnly, int32_t port) {
  if (bad_socket(s)) return false;
  // Both constants are in host order, as make_address expects. Port 0 lets the system pick a port,
  // which stp_os_local_port can then report.
  const sockaddr_in sa = make_address(loopbackOnly ? INADDR_LOOPBACK : INADDR_ANY, port);
  if (::bind(handle_of(s), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    record_error();
    return false;
  }
  return true;
}

bool stp_os_listen(stp_socket s, int32_t backlog) {
  if (bad_socket(s)) return false;
  if (::listen(handle_of(s), backlog) != 0) {
    record_error();
    return false;
  }
  return true;
}

stp_socket stp_os_accept(stp_socket listenSocket) {
  if (bad_socket(listenSocket)) return STP_NO_SOCKET;
  const SOCKET s = ::accept(handle_of(listenSocket), nullptr, nullptr);
  if (s == INVALID_SOCKET) {
    record_error();
    return STP_NO_SOCKET;
  }
  return static_cast<stp_socket>(s);
}

// May accept fewer than length bytes; the caller has to send the rest, starting at the returned
// count.
int64_t stp_os_send(stp_socket s, const uint8_t* data, int32_t length) {
  if (bad_socket(s)) return -1;
  const int n = ::send(handle_of(s), reinterpret_cast<const char*>(data), length, 0);
  if (n == SOCKET_ERROR) {
    record_error();
    return -1;
  }
  return n;
}

// For a nonzero length, 0 means the peer closed its sending side in order, while -1 means an
// error, including WSAEWOULDBLOCK when nothing is waiting.
int64_t stp_os_recv(stp_socket s, uint8_t* data, int32_t length) {
  if (bad_socket(s)) return -1;
  const int n = ::recv(handle_of(s), reinterpret_cast<char*>(data), length, 0);
  if (n == SOCKET_ERROR) {
    record_error();
    return -1;
  }
  return n;
}

bool stp_os_shutdown_both(stp_socket s) {
  if (bad_socket(s)) return false;
  if (::shutdown(handle_of(s), SD_BOTH) != 0) {
    record_error();
    return false;
  }
  return true;
}

bool stp_os_close(stp_socket s) {
  if (bad_socket(s)) return false;
  if (::closesocket(handle_of(s)) != 0) {
    record_error();
    return false;
  }
  return true;
}

// Returns -1 on error, 0 on timeout and a positive count when ready. Both flags are cleared first,
// so they are valid on every path.
int stp_os_wait_one(stp_socket s, bool wantWrite, int32_t milliseconds, bool* readable,
                    bool* writable) {
  *readable = false;
  *writable = false;
  if (bad_socket(s)) return -1;
  fd_set reads;
  fd_set writes;
  FD_ZERO(&reads);
  FD_ZERO(&writes);
  FD_SET(handle_of(s), &reads);
  if (wantWrite) FD_SET(handle_of(s), &writes);
  // A negative wait becomes a poll, not an endless wait. For 1500 ms the timeout is 1 second and
  // 500000 microseconds.
  if (milliseconds < 0) milliseconds = 0;
  timeval timeout{milliseconds / 1000, (milliseconds % 1000) * 1000};
  const int rc = ::select(0, &reads, wantWrite ? &writes : nullptr, nullptr, &timeout);
  if (rc == SOCKET_ERROR) {
    record_error();
    return -1;
  }
  if (rc == 0) return 0;
  *readable = FD_ISSET(handle_of(s), &reads) != 0;
  *writable = wantWrite && FD_ISSET(handle_of(s), &writes) != 0;
  return rc;
}

// Tries dotted notation first, so a numeric address needs no name lookup. The result is in host
// order, ready for stp_os_connect.
bool stp_os_resolve(const char* host, uint32_t* address) {
  if (host == nullptr) return false;
  const unsigned long dotted = inet_addr(host);
  if (dotted != INADDR_NONE) {
    *address = ntohl(dotted);
    return true;
  }
  const hostent* entry = gethostbyname(host);
  if (entry == nullptr || entry->h_addrtype != AF_INET || entry->h_addr_list == nullptr ||
      entry->h_addr_list[0] == nullptr) {
    record_error();
    return false;
  }
  in_addr first;
  // The host entry belongs to Winsock and may be overwritten by the thread's next lookup, so the
  // first address is copied out.
  std::memcpy(&first, entry->h_addr_list[0], sizeof first);
  *address = ntohl(first.s_addr);
  return true;
}

bool stp_os_peer_address(stp_socket s, char* text, size_t size) {
  if (bad_socket(s)) return false;
  sockaddr_in sa{};
  int len = sizeof sa;
  if (getpeername(handle_of(s), reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    record_error();
    return false;
  }
  return address_text(sa, text, size);
}

bool stp_os_local_address(stp_socket s, char* text, size_t size) {
  if (bad_socket(s)) return false;
  sockaddr_in sa{};
  int len = sizeof sa;
  if (getsockname(handle_of(s), reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    record_error();
    return false;
  }
  return address_text(sa, text, size);
}

bool stp_os_local_port(stp_socket s, int32_t* port) {
  if (bad_socket(s)) return false;
  sockaddr_in sa{};
  int len = sizeof sa;
  if (getsockname(handle_of(s), reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    record_error();
    return false;
  }
  *port = ntohs(sa.sin_port);
  return true;
}

int stp_os_select_set_wait(gen_select_set* set, int32_t milliseconds) {
  if (milliseconds < 0) milliseconds = 0;
  timeval timeout{milliseconds / 1000, (milliseconds % 1000) * 1000};
  return gen_select_wait(set, &timeout);
}

// Reads the thread's current Winsock code because stp_os_select_set_wait does not store one in
// g_last_error. Ask right after the wait, before another Winsock call replaces the code.
bool stp_os_select_interrupted() { return WSAGetLastError() == WSAEINTR; }
