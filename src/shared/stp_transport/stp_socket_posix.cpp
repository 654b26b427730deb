// BSD sockets behind the transport. Descriptors are created close-on-exec
// (the counterpart of a handle that children do not inherit), every send
// passes MSG_NOSIGNAL so that a write to a closed peer never raises SIGPIPE in
// the host, waits use poll, and errno values are turned into the Windows
// socket error numbers the status texts are keyed by.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "shared/gen_select.h"
#include "shared/stp_transport/stp_socket_os.h"

namespace {

thread_local int32_t g_last_error = 0;

struct ErrnoMapping {
  int posix;
  int32_t windows;
};

const ErrnoMapping kErrnoMap[] = {
    {EINTR, 10004},        {EBADF, 10038},           {EACCES, 10013},
    {EFAULT, 10014},       {EINVAL, 10022},          {EMFILE, 10024},
    {EAGAIN, 10035},       {EWOULDBLOCK, 10035},     {EINPROGRESS, 10036},
    {EALREADY, 10037},     {ENOTSOCK, 10038},        {EDESTADDRREQ, 10039},
    {EMSGSIZE, 10040},     {EPROTOTYPE, 10041},      {ENOPROTOOPT, 10042},
    {EPROTONOSUPPORT, 10043}, {ESOCKTNOSUPPORT, 10044}, {EOPNOTSUPP, 10045},
    {EPFNOSUPPORT, 10046}, {EAFNOSUPPORT, 10047},    {EADDRINUSE, 10048},
    {EADDRNOTAVAIL, 10049}, {ENETDOWN, 10050},       {ENETUNREACH, 10051},
    {ENETRESET, 10052},    {ECONNABORTED, 10053},    {ECONNRESET, 10054},
    {ENOBUFS, 10055},      {EISCONN, 10056},         {ENOTCONN, 10057},
    {EPIPE, 10058},        {ESHUTDOWN, 10058},       {ETOOMANYREFS, 10059},
    {ETIMEDOUT, 10060},    {ECONNREFUSED, 10061},    {ELOOP, 10062},
    {ENAMETOOLONG, 10063}, {EHOSTDOWN, 10064},       {EHOSTUNREACH, 10065},
};

// Records errno as its Windows number (an unknown errno keeps its own
// value, which names no text of the tables).
void record_errno() {
  const int e = errno;
  g_last_error = e;
  for (const ErrnoMapping& m : kErrnoMap) {
    if (m.posix == e) {
      g_last_error = m.windows;
      return;
    }
  }
}

int fd_of(stp_socket s) {
  if (s < 0 || s > 0x7FFFFFFF) return -1;
  return static_cast<int>(s);
}

bool bad_fd(stp_socket s) {
  if (fd_of(s) >= 0) return false;
  g_last_error = 10038;
  return true;
}

sockaddr_in make_address(uint32_t address, int32_t port) {
  sockaddr_in sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(address);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  return sa;
}

bool address_text(const sockaddr_in& sa, char* text, size_t size) {
  char buffer[INET_ADDRSTRLEN] = {};
  if (inet_ntop(AF_INET, &sa.sin_addr, buffer, sizeof buffer) == nullptr) {
    record_errno();
    return false;
  }
  if (size == 0) return false;
  const size_t length = strnlen(buffer, size - 1);
  std::memcpy(text, buffer, length);
  text[length] = '\0';
  return true;
}

}  // namespace

bool stp_os_startup() { return true; }
void stp_os_cleanup() {}

int32_t stp_os_last_error() { return g_last_error; }

stp_socket stp_os_new_stream_socket() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    record_errno();
    return STP_NO_SOCKET;
  }
  return fd;
}

bool stp_os_set_nonblocking(stp_socket s) {
  if (bad_fd(s)) return false;
  const int flags = fcntl(fd_of(s), F_GETFL, 0);
  if (flags < 0 || fcntl(fd_of(s), F_SETFL, flags | O_NONBLOCK) < 0) {
    record_errno();
    return false;
  }
  return true;
}

bool stp_os_set_not_inheritable(stp_socket s) {
  if (bad_fd(s)) return false;
  const int flags = fcntl(fd_of(s), F_GETFD, 0);
  if (flags < 0 || fcntl(fd_of(s), F_SETFD, flags | FD_CLOEXEC) < 0) {
    record_errno();
    return false;
  }
  return true;
}

void stp_os_set_reuse_and_nodelay(stp_socket s) {
  if (bad_fd(s)) return;
  const int one = 1;
  setsockopt(fd_of(s), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  setsockopt(fd_of(s), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

bool stp_os_connect(stp_socket s, uint32_t address, int32_t port) {
  if (bad_fd(s)) return false;
  const sockaddr_in sa = make_address(address, port);
  int rc;
  do {
    rc = ::connect(fd_of(s), reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) {
    record_errno();
    return false;
  }
  return true;
}

bool stp_os_bind(stp_socket s, bool loopbackOnly, int32_t port) {
  if (bad_fd(s)) return false;
  const sockaddr_in sa = make_address(loopbackOnly ? INADDR_LOOPBACK : INADDR_ANY, port);
  if (::bind(fd_of(s), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) < 0) {
    record_errno();
    return false;
  }
  return true;
}

bool stp_os_listen(stp_socket s, int32_t backlog) {
  if (bad_fd(s)) return false;
  if (::listen(fd_of(s), backlog) < 0) {
    record_errno();
    return false;
  }
  return true;
}

stp_socket stp_os_accept(stp_socket listenSocket) {
  if (bad_fd(listenSocket)) return STP_NO_SOCKET;
  int fd;
  do {
    fd = ::accept4(fd_of(listenSocket), nullptr, nullptr, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    record_errno();
    return STP_NO_SOCKET;
  }
  return fd;
}

int64_t stp_os_send(stp_socket s, const uint8_t* data, int32_t length) {
  if (bad_fd(s)) return -1;
  ssize_t n;
  do {
    n = ::send(fd_of(s), data, static_cast<size_t>(length), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    record_errno();
    return -1;
  }
  return n;
}

int64_t stp_os_recv(stp_socket s, uint8_t* data, int32_t length) {
  if (bad_fd(s)) return -1;
  ssize_t n;
  do {
    n = ::recv(fd_of(s), data, static_cast<size_t>(length), 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    record_errno();
    return -1;
  }
  return n;
}

bool stp_os_shutdown_both(stp_socket s) {
  if (bad_fd(s)) return false;
  if (::shutdown(fd_of(s), SHUT_RDWR) < 0) {
    record_errno();
    return false;
  }
  return true;
}

bool stp_os_close(stp_socket s) {
  if (bad_fd(s)) return false;
  // The descriptor is gone after close whatever it reports, so an EINTR is
  // not retried.
  if (::close(fd_of(s)) < 0) {
    record_errno();
    return false;
  }
  return true;
}

int stp_os_wait_one(stp_socket s, bool wantWrite, int32_t milliseconds, bool* readable,
                    bool* writable) {
  *readable = false;
  *writable = false;
  if (bad_fd(s)) return -1;
  pollfd p{fd_of(s), static_cast<short>(POLLIN | (wantWrite ? POLLOUT : 0)), 0};
  const int rc = ::poll(&p, 1, milliseconds < 0 ? 0 : milliseconds);
  if (rc < 0) {
    record_errno();
    return -1;
  }
  if (rc == 0) return 0;
  if ((p.revents & POLLNVAL) != 0) {
    g_last_error = 10038;
    errno = EBADF;
    return -1;
  }
  // A hang-up or an error shows as readable, as select reports it: the read
  // then finds the end or the error.
  *readable = (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
  *writable = wantWrite && (p.revents & (POLLOUT | POLLERR)) != 0;
  return (*readable || *writable) ? 1 : 0;
}

bool stp_os_resolve(const char* host, uint32_t* address) {
  if (host == nullptr) return false;
  in_addr dotted{};
  if (inet_pton(AF_INET, host, &dotted) == 1) {
    *address = ntohl(dotted.s_addr);
    return true;
  }
  addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &result) != 0 || result == nullptr) return false;
  bool found = false;
  for (const addrinfo* ai = result; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET && ai->ai_addr != nullptr) {
      *address = ntohl(reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr.s_addr);
      found = true;
      break;
    }
  }
  freeaddrinfo(result);
  return found;
}

bool stp_os_peer_address(stp_socket s, char* text, size_t size) {
  if (bad_fd(s)) return false;
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (getpeername(fd_of(s), reinterpret_cast<sockaddr*>(&sa), &len) < 0) {
    record_errno();
    return false;
  }
  return sa.sin_family == AF_INET && address_text(sa, text, size);
}

bool stp_os_local_address(stp_socket s, char* text, size_t size) {
  if (bad_fd(s)) return false;
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (getsockname(fd_of(s), reinterpret_cast<sockaddr*>(&sa), &len) < 0) {
    record_errno();
    return false;
  }
  return sa.sin_family == AF_INET && address_text(sa, text, size);
}

bool stp_os_local_port(stp_socket s, int32_t* port) {
  if (bad_fd(s)) return false;
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (getsockname(fd_of(s), reinterpret_cast<sockaddr*>(&sa), &len) < 0) {
    record_errno();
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

bool stp_os_select_interrupted() { return errno == EINTR; }
