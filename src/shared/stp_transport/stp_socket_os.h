// The socket calls behind STPTransport (internal). IPv4 stream sockets only.
// Error codes are the Windows socket error numbers on both platforms, so the
// transport's status texts come out the same; calls that fail return -1 (or
// false) and leave their code for stp_os_last_error.
#pragma once

#include <cstddef>
#include <cstdint>

#include "shared/stp_transport/stp_transport.h"

// Windows socket error numbers the transport names.
constexpr int32_t STP_WSAEINTR = 10004;
constexpr int32_t STP_WSAEINVAL = 10022;
constexpr int32_t STP_WSAEWOULDBLOCK = 10035;
constexpr int32_t STP_WSAEADDRINUSE = 10048;
constexpr int32_t STP_WSAENETRESET = 10052;
constexpr int32_t STP_WSAECONNABORTED = 10053;
constexpr int32_t STP_WSAECONNRESET = 10054;
constexpr int32_t STP_WSAENOTCONN = 10057;
constexpr int32_t STP_WSAECONNREFUSED = 10061;
constexpr int32_t STP_WSANOTINITIALISED = 10093;

// Per-transport start and end of the socket library (nothing on POSIX).
bool stp_os_startup();
void stp_os_cleanup();

// The error code of the last failed call on this thread.
int32_t stp_os_last_error();

// A new IPv4 stream socket, not inheritable; STP_NO_SOCKET on failure.
stp_socket stp_os_new_stream_socket();
bool stp_os_set_nonblocking(stp_socket s);
bool stp_os_set_not_inheritable(stp_socket s);
// SO_REUSEADDR and TCP_NODELAY, each set to 1.
void stp_os_set_reuse_and_nodelay(stp_socket s);

// address is an IPv4 address in host order.
bool stp_os_connect(stp_socket s, uint32_t address, int32_t port);
bool stp_os_bind(stp_socket s, bool loopbackOnly, int32_t port);
bool stp_os_listen(stp_socket s, int32_t backlog);
stp_socket stp_os_accept(stp_socket listenSocket);

// Bytes moved (0: the peer closed), or -1. A send never raises a signal.
int64_t stp_os_send(stp_socket s, const uint8_t* data, int32_t length);
int64_t stp_os_recv(stp_socket s, uint8_t* data, int32_t length);

bool stp_os_shutdown_both(stp_socket s);
bool stp_os_close(stp_socket s);

// One wait on one socket for reading and, when asked, writing. > 0 ready
// (flags in the outputs), 0 time-out, < 0 failure.
int stp_os_wait_one(stp_socket s, bool wantWrite, int32_t milliseconds, bool* readable,
                    bool* writable);

// gen_select_wait on the set with a time-out of milliseconds; afterwards
// stp_os_select_interrupted tells whether a failure was an interruption.
struct gen_select_set;
int stp_os_select_set_wait(gen_select_set* set, int32_t milliseconds);
bool stp_os_select_interrupted();

// The IPv4 address in host order of a dotted name, else of the first address
// the resolver gives for the name.
bool stp_os_resolve(const char* host, uint32_t* address);
// Dotted text of the peer's or the socket's own address (at most size bytes).
bool stp_os_peer_address(stp_socket s, char* text, size_t size);
bool stp_os_local_address(stp_socket s, char* text, size_t size);
// The socket's own port.
bool stp_os_local_port(stp_socket s, int32_t* port);
