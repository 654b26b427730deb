// STPTransport over TCP: connecting, listening and accepting, adopting
// sockets, one wait-and-handle step on one transport or on a set, address
// texts, closing sockets, and the event-loop listener STPSocketListener.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "shared/gen_format.h"
#include "shared/gen_progdir.h"
#include "shared/gen_select.h"
#include "shared/indgen_string.h"
#include "shared/indgeninit.h"
#include "shared/libcxxutil/ut_retryhandler.h"
#include "shared/stp_transport/stp_socket_os.h"
#include "shared/stp_transport/stp_transport.h"
#include "shared/stp_transport/stp_transport_internal.h"

namespace {

// Passed to the system as the number of connections it may queue on a listen socket before one is
// accepted.
constexpr int32_t kListenBacklog = 5;
// Length of one wait in the loops of listenOnFD (without a handler) and listenAndServe. Both loops
// wait again when it runs out, so it limits a single step and not the whole time spent waiting.
constexpr int32_t kServiceMs = 10000;
// Size of an address buffer with its terminator. copy_text may write this many bytes, so each
// buffer it is given must be at least this large.
constexpr size_t kAddressSize = 1024;

struct SocketErrorText {
  int32_t code;
  const char* write;
  const char* read;
};

// Builds both texts from one cause by joining string literals, so text must be a literal. Code
// 10057 becomes "[handleWrite]: Not connected" for a send, and the longer text ending in "Not
// connected" for a receive.
#define STP_SOCKET_ERROR(code, text) \
  {code, "[handleWrite]: " text, "[handleRead] read failed, closing connection, caused by: " text}

// The codes are Winsock error numbers. The texts have static storage, so a pointer to one stays
// valid after the lookup.
const SocketErrorText kSocketErrors[] = {
    STP_SOCKET_ERROR(10004, "Call cancelled"),
    STP_SOCKET_ERROR(10013, "Cannot broadcast"),
    STP_SOCKET_ERROR(10014, "Page fault"),
    STP_SOCKET_ERROR(10022, "Socket is not bound"),
    STP_SOCKET_ERROR(10036, "Call in progress"),
    STP_SOCKET_ERROR(10038, "Not a valid socket"),
    STP_SOCKET_ERROR(10040, "Too big for message-type socket"),
    STP_SOCKET_ERROR(10045, "Operation not supported"),
    STP_SOCKET_ERROR(10050, "Network subsystem has failed"),
    STP_SOCKET_ERROR(10052, "Keep-alive failed"),
    STP_SOCKET_ERROR(10053, "Virtual circuit terminated"),
    STP_SOCKET_ERROR(10054, "Virtual circuit reset"),
    STP_SOCKET_ERROR(10055, "No buffer space is available"),
    STP_SOCKET_ERROR(10057, "Not connected"),
    STP_SOCKET_ERROR(10058, "The socket has been shut down"),
    STP_SOCKET_ERROR(10060, "Low-level timeout failure"),
    STP_SOCKET_ERROR(10065, "Host unreachable"),
    STP_SOCKET_ERROR(10093, "WSA not initialized"),
};

#undef STP_SOCKET_ERROR

// Returns nullptr for a code the table does not list; the two text functions then fall back to a
// general message.
const SocketErrorText* find_error(int32_t code) {
  for (const SocketErrorText& e : kSocketErrors) {
    if (e.code == code) return &e;
  }
  return nullptr;
}

// The status a static function works on: the caller's, or a scratch record.
STPTransportStatus* status_or(STPTransportStatus* st, STPTransportStatus* scratch) {
  // Lets the static functions set and test a status without asking whether the caller passed one.
  // The scratch record has to live in the calling function, and with a null st its content is lost
  // on return.
  return st != nullptr ? st : scratch;
}

// Cuts the text at 1023 bytes and then always writes the terminator. The source needs no
// terminator within that range, because strnlen stops there.
void copy_text(char* to, const char* from) {
  const size_t length = strnlen(from, kAddressSize - 1);
  std::memmove(to, from, length);
  to[length] = '\0';
}

// Four decimal numbers of at most 255 joined by three dots, nothing else.
bool is_dotted_ipv4(const char* text) {
  int parts = 0;
  const char* p = text;
  for (;;) {
    int digits = 0;
    int value = 0;
    while (*p >= '0' && *p <= '9') {
      value = value * 10 + (*p - '0');
      // Stopping at the fourth digit also keeps value below 1000, so a long run of digits cannot
      // overflow it.
      if (++digits > 3) return false;
      ++p;
    }
    // No digits means an empty text, a leading dot, two dots in a row or a dot at the end, as in
    // "1.2.3.".
    if (digits == 0 || value > 255) return false;
    ++parts;
    if (*p == '\0') return parts == 4;
    // A dot after the fourth number is refused here, before a fifth number is read.
    if (*p != '.' || parts == 4) return false;
    ++p;
  }
}

// Shared by all calls of serviceFirst, which fills it before the wait and reads the results back
// from it afterwards.
gen_select_set g_select_set;  // zero-filled; cleared before every wait

}  // namespace

// Never returns null, so the result can go straight into a status.
const char* stp_write_error_text(int32_t code) {
  const SocketErrorText* e = find_error(code);
  return e != nullptr ? e->write : "[handleWrite]: write failed";
}

const char* stp_read_error_text(int32_t code) {
  const SocketErrorText* e = find_error(code);
  return e != nullptr ? e->read
                      : "[handleRead] read failed, closing connection, caused by: Unknown error type";
}

// ---------------------------------------------------------------------------
// State changes

stp_socket STPTransport::getSocket() const {
  // The connection comes before the listen socket. The waits take their socket from here, so the
  // same code serves a transport that listens and one that is connected.
  if (connected) return socket;
  if (listening) return listenSocket;
  return STP_NO_SOCKET;
}

// Makes a client connection. A failed attempt leaves socket and connected as they were, so connect
// can be called again. The result goes to the transport's own status first and is then copied to
// st.
void STPTransport::connect(const char* host, int32_t port, STPTransportStatus* st) {
  if (connected) {
    status->set(STP_STATUS_BAD_STATE, "[connect]: Already connected");
  } else if (listening) {
    status->set(STP_STATUS_BAD_STATE, "[connect]: Already listening as server");
  } else {
    const stp_socket s = connectToServer(host, port, status);
    // connectToServer clears the status before it starts, so OK here speaks of this attempt and
    // not of an earlier call.
    if (status->code == STP_STATUS_OK) {
      socket = s;
      connected = true;
    }
  }
  copyStatus(st);
}

// Opens a listen socket and waits for one client on it. Unless anyAddress is set, the socket is
// bound for loopback only.
void STPTransport::listen(int32_t port, RetryHandler* handler, STPTransportStatus* st,
                          bool anyAddress) {
  if (connected) {
    status->set(STP_STATUS_BAD_STATE, "[listen]: Already connected");
  } else if (listening) {
    status->set(STP_STATUS_BAD_STATE, "[listen]: Already listening as server");
  } else {
    const stp_socket s = getListenSocket(port, status, !anyAddress);
    // With true, the listen socket made here belongs to the transport: it is closed once a client
    // has been accepted or the accept has failed.
    if (status->code == STP_STATUS_OK) listenOnFD(s, true, handler, nullptr);
  }
  copyStatus(st);
}

// Waits until one client has been accepted, a step fails or the handler gives up. Without a
// handler there is no time limit. The inner calls get a null status because the final result is
// copied to st once, at the end.
void STPTransport::listenOnFD(stp_socket s, bool closeAfterAccept, RetryHandler* handler,
                              STPTransportStatus* st) {
  startListenOnFD(s, nullptr);
  if (status->code != STP_STATUS_OK) {
    copyStatus(st);
    return;
  }
  bool accepted = false;
  if (handler != nullptr) handler->start();
  for (;;) {
    // A handler does the waiting itself; otherwise serviceOnce does. In both cases tryAccept then
    // looks at acceptPending to see whether a client has come.
    if (handler != nullptr) {
      handler->wait();
    } else {
      serviceOnce(kServiceMs, nullptr);
    }
    // After a failed wait tryAccept is left out, since it could replace the reason with its own
    // "Not listening as server".
    if (status->code == STP_STATUS_OK) accepted = tryAccept(closeAfterAccept, nullptr);
    if (accepted || status->code != STP_STATUS_OK) break;
    if (handler != nullptr && !handler->retryOp()) break;
  }
  if (handler != nullptr) handler->finish();
  // Only a handler that refuses another try gets here with an OK status and no client; the loop's
  // other exits mean success or an error already recorded.
  if (!accepted && status->code == STP_STATUS_OK) {
    status->set(STP_STATUS_TIMEOUT, "[listenOnFD]: timed out waiting for client");
  }
  copyStatus(st);
}

// Only records the socket: it must already be bound and listening. Who closes it is not stored
// here but decided by the closeAfterAccept given to tryAccept.
void STPTransport::startListenOnFD(stp_socket s, STPTransportStatus* st) {
  if (connected) {
    status->set(STP_STATUS_BAD_STATE, "[startListenOnFD]: Already connected");
  } else if (listening) {
    status->set(STP_STATUS_BAD_STATE, "[startListenOnFD]: Already listening as server");
  } else {
    // listenOnFD tests the status right after this call, so an error from earlier use must not
    // remain.
    status->clear();
    listening = true;
    listenSocket = s;
    acceptPending = false;
  }
  copyStatus(st);
}

// Accepts a client if one was announced through acceptPending. Without one it returns false and
// leaves the status alone, so false by itself does not mean failure; the caller has to look at the
// status as well.
bool STPTransport::tryAccept(bool closeAfterAccept, STPTransportStatus* st) {
  bool accepted = false;
  if (connected) {
    status->set(STP_STATUS_BAD_STATE, "[tryAccept]: Already connected");
  } else if (!listening) {
    status->set(STP_STATUS_BAD_STATE, "[tryAccept]: Not listening as server");
  } else if (acceptPending) {
    const stp_socket listener = listenSocket;
    const stp_socket s = acceptClient(listener, closeAfterAccept, status);
    // Listening has to end before bindFD is called, because bindFD refuses a transport that is
    // still listening.
    listening = false;
    acceptPending = false;
    listenSocket = STP_NO_SOCKET;
    // acceptClient closes the listen socket only after a successful accept, so the failed case is
    // dealt with here. The transport is then neither listening nor connected.
    if (s == STP_NO_SOCKET) {
      // A listen socket this transport owns is not left open behind it.
      if (closeAfterAccept) stp_close_socket(listener, true);
    } else {
      bindFD(s, nullptr);
      accepted = true;
    }
  }
  copyStatus(st);
  return accepted;
}

// Takes over a socket that is already connected. No option is changed here, so non-blocking mode
// and the like must be set beforehand, as acceptClient does.
void STPTransport::bindFD(stp_socket s, STPTransportStatus* st) {
  if (connected) {
    status->set(STP_STATUS_BAD_STATE, "[bindFD]: Already bound");
  } else if (listening) {
    status->set(STP_STATUS_BAD_STATE, "[bindFD]: Already listening");
  } else {
    status->clear();
    socket = s;
    connected = true;
  }
  copyStatus(st);
}

// Serves a single client: waits for it without a time limit, then runs serviceOnce until the
// connection ends or a step reports an error. The status of the last step is what the caller gets.
void STPTransport::listenAndServe(int32_t port, STPTransportStatus* st) {
  listen(port, nullptr, nullptr);
  while (status->code == STP_STATUS_OK && connected) serviceOnce(kServiceMs, nullptr);
  copyStatus(st);
}

// ---------------------------------------------------------------------------
// Waits

void STPTransport::serviceOnce(int32_t milliseconds, STPTransportStatus* st) {
  // handleWrite and handleRead report through this status, and the test before reading depends on
  // it, so each step starts with it cleared.
  status->clear();
  if (!connected && !listening) {
    // The status is set after close, so that this text is the one the caller sees whatever close
    // does to the status.
    close(nullptr);
    status->set(STP_STATUS_IO_ERROR, "[serviceOnce]: not bound and not listening.");
    copyStatus(st);
    return;
  }
  // An in-process link has no socket to wait on, so it reads at once and the timeout plays no
  // part.
  if (inProcess) {
    handleRead(st);
    return;
  }
  int32_t timeout = milliseconds;
  // Input the transport already holds does not make the socket readable, so waiting first could
  // hold it back for the full timeout. It is delivered beforehand and the wait becomes a mere
  // poll. While a send is in progress it stays where it is and the timeout is kept.
  if (getSendInProgress() == 0 && hasPendingInput()) {
    deliverPackets(nullptr);
    timeout = 0;
    if (isDown()) {  // the delivery closed the connection
      copyStatus(st);
      return;
    }
  }
  const stp_socket s = getSocket();
  // Writability is asked for only with output pending. An idle connection is nearly always
  // writable and would end each wait at once.
  const bool wantWrite = connected && sendBuf.pending > 0;
  bool readable = false;
  bool writable = false;
  const int rc = stp_os_wait_one(s, wantWrite, timeout, &readable, &writable);
  if (rc > 0) {
    if (writable) handleWrite(nullptr);
    // A failed write has closed the connection; reading now would only
    // replace its status.
    if (readable && status->code == STP_STATUS_OK) handleRead(nullptr);
  } else if (rc < 0 && stp_os_last_error() != STP_WSAEINTR) {
    // Reached only on a real error. An interrupted wait, like one that timed out, counts as a step
    // in which nothing happened and leaves the status OK.
    close(nullptr);
    status->set(STP_STATUS_IO_ERROR, "[serviceOnce]: select error, closing connection");
  }
  copyStatus(st);
}

// One step over a whole set: deliver what is pending, wait once for all sockets, then handle those
// that are ready. st tells only about a member that is down or a failed wait; errors of a single
// connection stay in that transport's own status.
void STPTransport::serviceFirst(int32_t milliseconds, SplayPtrSet* transports,
                                STPTransportStatus* st) {
  if (st != nullptr) st->clear();
  int32_t timeout = milliseconds;
  gen_select_clear(&g_select_set);
  // Both loops run over this copy, so a handler that changes the set does not disturb them. The
  // entries are plain pointers, so the transports must stay alive until the call returns.
  std::vector<STPTransport*> members;
  if (transports != nullptr) {
    for (SplayPtrSet::Node* n = transports->first(); n != transports->end(); n = n->next) {
      members.push_back(static_cast<STPTransport*>(n->entry()));
    }
  }
  for (STPTransport* t : members) {
    // One member that is down ends the call before any wait. Members ahead of it may already have
    // had their packets delivered.
    if (t->isDown()) {
      if (st != nullptr) st->set(STP_STATUS_IO_ERROR, "[serviceFirst]: not bound and not listening.");
      return;
    }
    if (t->hasPendingInput()) {
      t->deliverPackets(nullptr);
      // One delivery turns the wait for the entire set into a poll, since that member has already
      // made progress.
      timeout = 0;
    }
    const stp_socket s = t->getSocket();
    if (s == STP_NO_SOCKET) continue;  // an in-process link has nothing to wait on
    int32_t flags = 0;
    // A transport that only listens is never watched for writing.
    if (t->connected && t->sendBuf.pending > 0) flags |= GEN_SELECT_WRITE;
    if (t->wantsRead()) flags |= GEN_SELECT_READ;
    if (flags != 0) gen_select_add(static_cast<int32_t>(s), &g_select_set, flags);
  }
  const int rc = stp_os_select_set_wait(&g_select_set, timeout);
  if (rc < 0) {
    // An interrupted wait returns with st still clear, so the caller can simply call again.
    if (!stp_os_select_interrupted() && st != nullptr) {
      st->set(STP_STATUS_IO_ERROR, "[serviceFirst]: select error");
    }
    return;
  }
  if (rc == 0) return;
  for (STPTransport* t : members) {
    // The handlers of an earlier member may have closed this one since the wait, so its state and
    // socket are read again.
    if (t->isDown()) continue;
    const stp_socket s = t->getSocket();
    if (s == STP_NO_SOCKET) continue;
    const auto fd = static_cast<int32_t>(s);
    // Writing comes first, and a failed write may close the transport, hence the second isDown
    // test before reading.
    if (gen_select_isset(fd, &g_select_set, GEN_SELECT_WRITE) != 0) t->handleWrite(nullptr);
    if (gen_select_isset(fd, &g_select_set, GEN_SELECT_READ) != 0 && !t->isDown()) {
      t->handleRead(nullptr);
    }
  }
}

// ---------------------------------------------------------------------------
// Address texts

const char* STPTransport::getPeerAddress(bool useCache) {
  // Returns the transport's own buffer, which a later call without the cache may overwrite. An
  // empty buffer means nothing has been looked up yet.
  if (!connected) return nullptr;
  if (!useCache || peerAddress[0] == '\0') {
    // The lookup fills a local buffer, so a failure leaves the text cached earlier intact.
    char text[kAddressSize] = {};
    if (!stp_os_peer_address(socket, text, sizeof text)) return nullptr;
    copy_text(peerAddress, text);
  }
  return peerAddress;
}

const char* STPTransport::getLocalAddress(bool useCache) {
  if (!connected) return nullptr;
  if (!useCache || localAddress[0] == '\0') {
    // As for the peer, a failed lookup must not damage the cached text.
    char text[kAddressSize] = {};
    if (!stp_os_local_address(socket, text, sizeof text)) return nullptr;
    copy_text(localAddress, text);
  }
  return localAddress;
}

const char* STPTransport::getPeerHostAddress(bool useCache) {
  // Asked before the cached host address is used, so a transport that is not connected gives null
  // even if that cache is filled.
  const char* peer = getPeerAddress(useCache);
  if (peer == nullptr) return nullptr;
  if (useCache && peerHostAddress[0] != '\0') return peerHostAddress;
  // The address of a peer on another machine is the answer as it stands. Only a loopback peer goes
  // on to this machine's own name.
  if (gen_strcasecmp(peer, "127.0.0.1") != 0 && gen_strcasecmp(peer, "localhost") != 0) {
    copy_text(peerHostAddress, peer);
    return peerHostAddress;
  }
  copy_text(peerHostAddress, peer);
  const char* name = gen_host_name(useCache);
  if (name == nullptr || name[0] == '\0') return peerHostAddress;
  if (is_dotted_ipv4(name)) return name;
  uint32_t address = 0;
  if (!stp_os_resolve(name, &address)) return name;
  // The first number comes from the highest byte: 0x7F000001 gives 127, 0, 0 and 1.
  gen_snprintf(peerHostAddress, kAddressSize, "%u.%u.%u.%u", (address >> 24) & 0xFFu,
               (address >> 16) & 0xFFu, (address >> 8) & 0xFFu, address & 0xFFu);
  return peerHostAddress;
}

// ---------------------------------------------------------------------------
// Process-wide socket functions

stp_socket STPTransport::getListenSocket(int32_t port, STPTransportStatus* st, bool loopbackOnly) {
  // On success the caller owns the returned socket. Each failure after its creation closes it
  // again, so STP_NO_SOCKET leaves nothing to clean up.
  STPTransportStatus scratch;
  STPTransportStatus* s = status_or(st, &scratch);
  s->clear();
  const stp_socket fd = stp_os_new_stream_socket();
  if (fd == STP_NO_SOCKET) {
    s->set(STP_STATUS_IO_ERROR, "[STPTransport::getListenSocket]: Could not create listen socket");
    return STP_NO_SOCKET;
  }
  // Address reuse affects bind only if it is set before bind is called.
  stp_os_set_reuse_and_nodelay(fd);
  if (!stp_os_bind(fd, loopbackOnly, port)) {
    stp_close_socket(fd, true);
    s->set(STP_STATUS_IO_ERROR, "[STPTransport::getListenSocket]: Could not bind to port.");
    return STP_NO_SOCKET;
  }
  if (!stp_os_listen(fd, kListenBacklog)) {
    stp_close_socket(fd, true);
    s->set(STP_STATUS_IO_ERROR, "[STPTransport::getListenSocket]: Could not listen on socket");
    return STP_NO_SOCKET;
  }
  stp_os_set_not_inheritable(fd);
  return fd;
}

stp_socket STPTransport::getEphemeralListenSocket(int32_t* port, STPTransportStatus* st,
                                                  bool loopbackOnly) {
  STPTransportStatus scratch;
  STPTransportStatus* s = status_or(st, &scratch);
  // Port 0 lets the system pick a free port, which is then read back from the bound socket.
  const stp_socket fd = getListenSocket(0, s, loopbackOnly);
  if (fd == STP_NO_SOCKET) return STP_NO_SOCKET;
  int32_t chosen = 0;
  if (!stp_os_local_port(fd, &chosen)) {
    s->set(STP_STATUS_IO_ERROR, "[STPTransport::getListenSocket] Failed to getsockname.");
    return fd;
  }
  // *port is written only after the lookup succeeded; otherwise it keeps the caller's value.
  if (port != nullptr) *port = chosen;
  return fd;
}

// Accepts one client from a listen socket and makes it ready for the transport. closeListenSocket
// takes effect only if the accept succeeds, so after a failure the listen socket is still open and
// the caller's concern.
stp_socket STPTransport::acceptClient(stp_socket listenSocket, bool closeListenSocket,
                                      STPTransportStatus* st) {
  STPTransportStatus scratch;
  STPTransportStatus* s = status_or(st, &scratch);
  s->clear();
  const stp_socket fd = stp_os_accept(listenSocket);
  if (fd == STP_NO_SOCKET) {
    s->set(STP_STATUS_IO_ERROR, "[acceptClient]: Could not accept");
    return STP_NO_SOCKET;
  }
  stp_os_set_nonblocking(fd);
  stp_os_set_not_inheritable(fd);
  if (closeListenSocket) stp_close_socket(listenSocket, true);
  stp_os_set_reuse_and_nodelay(fd);
  return fd;
}

// Resolves the host and connects. On success the caller owns the socket; on failure nothing stays
// open and the status text names the cause.
stp_socket STPTransport::connectToServer(const char* host, int32_t port, STPTransportStatus* st) {
  STPTransportStatus scratch;
  STPTransportStatus* s = status_or(st, &scratch);
  s->clear();
  uint32_t address = 0;
  if (!stp_os_resolve(host, &address)) {
    s->set(STP_STATUS_IO_ERROR, "[connectToServer]: Unable to resolve host");
    return STP_NO_SOCKET;
  }
  int32_t error = 0;
  const stp_socket fd = stp_os_new_stream_socket();
  if (fd == STP_NO_SOCKET) {
    error = stp_os_last_error();
  } else if (!stp_os_connect(fd, address, port)) {
    // The error code is read before the socket is closed, because closing can change the last
    // error.
    error = stp_os_last_error();
    stp_close_socket(fd, true);
  } else {
    // Non-blocking mode is set only after the connect. Set earlier, the connect could return while
    // still under way and look like a failure.
    stp_os_set_nonblocking(fd);
    stp_os_set_not_inheritable(fd);
    stp_os_set_reuse_and_nodelay(fd);
    return fd;
  }
  // Only the text differs between the cases; the status code is STP_STATUS_IO_ERROR for all of
  // them.
  switch (error) {
    case STP_WSAEADDRINUSE:
      s->set(STP_STATUS_IO_ERROR, "[ConnectToServer]: address in use");
      break;
    case STP_WSAECONNREFUSED:
      s->set(STP_STATUS_IO_ERROR, "[ConnectToServer]: connection refused");
      break;
    case STP_WSANOTINITIALISED:
      s->set(STP_STATUS_IO_ERROR, "[ConnectToServer]: WSA not initialized");
      break;
    default:
      s->set(STP_STATUS_IO_ERROR, "[ConnectToServer]: connection failed");
      break;
  }
  return STP_NO_SOCKET;
}

// st is only cleared: a failed close is printed to stderr by stp_close_socket and does not show in
// the status.
void STPTransport::closeSocket(stp_socket s, STPTransportStatus* st) {
  if (st != nullptr) st->clear();
  stp_close_socket(s, true);
}

// Accepts STP_NO_SOCKET and does nothing then. A failed shutdown does not keep the socket from
// being closed.
void STPTransport::stp_close_socket(stp_socket s, bool withoutShutdown) {
  if (s == STP_NO_SOCKET) return;
  if (!withoutShutdown && !stp_os_shutdown_both(s)) {
    const int32_t error = stp_os_last_error();
    // The peer may have gone first; nothing to report then.
    if (error != 10022 && error != 10052 && error != 10053 && error != 10054 && error != 10057) {
      stp_print_error("shutdown of socket %d failed with error: %d\n", static_cast<int32_t>(s), error);
    }
  }
  if (!stp_os_close(s)) {
    stp_print_error("close of socket %d failed with error: %d\n", static_cast<int32_t>(s),
                    stp_os_last_error());
  }
}

// Takes a printf-style format, so the arguments must match it in type and number. The program name
// goes in front, or nothing if there is none.
void STPTransport::stp_print_error(const char* format, ...) {
  const char* name = gen_get_program_name();
  gen_fprintf(stderr, "%s: ", name != nullptr ? name : "");
  va_list args;
  va_start(args, format);
  gen_vfprintf(stderr, format, args);
  va_end(args);
  std::fflush(stderr);
}

// ---------------------------------------------------------------------------
// STPSocketListener

STPSocketListener::STPSocketListener(STPTransport* t) : transport(t) {
  // This reference keeps the transport alive as long as the listener exists; the destructor gives
  // it back.
  if (transport != nullptr) transport->incRef();
  if (IdleNotifier* notifier = IdleNotifier::getGlobalNotifier()) notifier->addSocketListener(this);
}

STPSocketListener::~STPSocketListener() {
  // The listener leaves the notifier before it drops its reference, so the event loop cannot call
  // it with a transport already released.
  if (IdleNotifier* notifier = IdleNotifier::getGlobalNotifier()) {
    notifier->removeSocketListener(this);
  }
  if (transport != nullptr) transport->decRef();
}

// False for an in-process transport, which has no socket for the event loop to watch.
bool STPSocketListener::isSocket() { return !transport->isDown() && !transport->isInProcess(); }
ut_socket_handle STPSocketListener::getSocket() { return transport->getSocket(); }
bool STPSocketListener::wantsRead() { return transport->wantsRead(); }
// True only with output waiting, for the same reason as in serviceOnce: a writable idle socket
// would keep waking the loop.
bool STPSocketListener::wantsWrite() { return transport->hasPendingOutput(); }
bool STPSocketListener::wantsExcept() { return false; }
// Pairs with onPendingWork: input the transport already holds has to be delivered without waiting
// for the socket.
bool STPSocketListener::hasPendingWork() { return transport->hasPendingInput(); }
bool STPSocketListener::isClosed() { return transport->isDown(); }
bool STPSocketListener::restoreBlockingAfterWait() { return false; }
// The null status here and in the calls below means that errors stay in the transport's own
// status.
void STPSocketListener::onReadable() { transport->handleRead(nullptr); }
void STPSocketListener::onWritable() { transport->handleWrite(nullptr); }
void STPSocketListener::onExcept() {}
void STPSocketListener::onPendingWork() { transport->deliverPackets(nullptr); }

// Ends only the registration. The reference to the transport is kept until the destructor runs.
void STPSocketListener::onClosed() {
  if (IdleNotifier* notifier = IdleNotifier::getGlobalNotifier()) {
    notifier->removeSocketListener(this);
  }
}
