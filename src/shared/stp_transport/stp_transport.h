// STPTransport: one STP connection (a connected TCP socket, a listen socket
// waiting for one client, or an in-process link to a peer transport in the
// same process). It queues outgoing packets in its send buffer, cuts received
// packets out of its receive buffer, hands them to the ResponseListener
// registered for their route numbers and type or keeps them in queues, runs
// the request chains (tag contexts, message depth, delivery gate) and the
// waits for sends and replies, and offers the socket functions and the
// in-process link's shared-counter contract.
//
// The class is split over several files: buffers, framing and delivery
// (stp_transport.cpp), request chains and waits (stp_transport_chain.cpp),
// sockets (stp_transport_socket.cpp over stp_socket_posix/_win32.cpp) and the
// in-process link (stp_transport_inproc.cpp).
//
// One thread; transports are re-entered from their own handlers. Sockets are
// held as 64-bit handles, -1 meaning none (descriptor 0 is a valid socket on
// POSIX); failures are reported through STPTransportStatus.
#pragma once

#include <cstdint>
#include <map>

#include "shared/libcxxutil/ut_idle.h"
#include "shared/libcxxutil/ut_ptrlist.h"
#include "shared/libcxxutil/ut_splay.h"
#include "shared/stp_transport/stp_bmsg.h"

class RetryHandler;
class RetryCondition;
class STPTransport;

// A socket handle; STP_NO_SOCKET means none.
using stp_socket = ut_socket_handle;
inline constexpr stp_socket STP_NO_SOCKET = -1;

// Status codes.
constexpr int32_t STP_STATUS_OK = 0;
constexpr int32_t STP_STATUS_IO_ERROR = 1;     // link failed or sent invalid data; closed
constexpr int32_t STP_STATUS_BAD_STATE = 3;    // operation does not fit, or invalid header
constexpr int32_t STP_STATUS_CLOSED = 5;       // closed by the peer, or down
constexpr int32_t STP_STATUS_TIMEOUT = 7;      // a wait ran out or its handler stopped it
constexpr int32_t STP_STATUS_UNSUPPORTED = 8;  // the peer lacks the message

// The result of the last operation: a static text (never null, empty when no
// error) and a code.
struct STPTransportStatus {
  const char* message = "";
  int32_t code = 0;

  void set(int32_t newCode, const char* text) {
    code = newCode;
    message = text != nullptr ? text : "";
  }
  void clear() { set(STP_STATUS_OK, ""); }
};

// Receives messages from a transport. handle returns true when it took the
// message (the transport then deletes it), false to have it offered again
// later. exclusive: the only listener for the key and not an awaited reply.
class ResponseListener {
 public:
  virtual bool handle(STPMessage* msg, bool exclusive) = 0;
  virtual const char* groupName() = 0;
  virtual const char* messageName(STPMessage* msg) = 0;
  virtual ~ResponseListener();
};

// Chooses the transport that serves a route number (routers only).
class STPForwarder {
 public:
  virtual STPTransport* route(int32_t remoteRN) = 0;
  virtual ~STPForwarder();
};

// One entry of the tag-context stack.
struct STPTagContext {
  uint16_t origin = 0;
  uint16_t sequence = 0;
  uint16_t depth = 0;
  uint32_t flags = 0;
  STPTagContext* next = nullptr;  // the entry below (or the next spare one)

  int32_t tag() const { return static_cast<int32_t>((uint32_t{origin} << 16) | sequence); }
};

// Counts as a running handler for the delivery gate while it lives (only
// when a transport exists at construction).
class STPMessageDepthScope {
 public:
  STPMessageDepthScope();
  ~STPMessageDepthScope();
  STPMessageDepthScope(const STPMessageDepthScope&) = delete;
  STPMessageDepthScope& operator=(const STPMessageDepthScope&) = delete;

  bool active;
};

// The read callback of an in-process link: the reader's id.
typedef void (*STPReadCallback)(int32_t id);

// Key of the listener map: ordered by localRN, then remoteRN, then type.
struct STPListenerKey {
  int32_t localRN;
  int32_t remoteRN;
  int32_t type;
  bool operator<(const STPListenerKey& o) const {
    if (localRN != o.localRN) return localRN < o.localRN;
    if (remoteRN != o.remoteRN) return remoteRN < o.remoteRN;
    return type < o.type;
  }
};

// A (localRN, remoteRN) pair of the sync list.
struct STPSyncPair {
  int32_t localRN;
  int32_t remoteRN;
};

// One of the transport's two byte buffers: the unread bytes are at
// data + offset, pending long.
struct STPBuffer {
  int32_t offset = 0;
  int32_t pending = 0;
  int32_t initialSize = 0;
  int32_t capacity = 0;
  uint8_t* data = nullptr;
};

class STPTransport {
 public:
  // Size every transport of this module is built with.
  static constexpr int32_t kDefaultBufferSize = 0x8000;
  // Largest size either buffer may grow to: room for a few packets of the
  // largest size accepted, and sums of two sizes still fit in 32 bits.
  static constexpr int32_t kMaxBufferSize = 0x40000000;

  explicit STPTransport(int32_t initialSize = kDefaultBufferSize);
  STPTransport(const STPTransport&) = delete;
  STPTransport& operator=(const STPTransport&) = delete;

  // ---- lifetime
  void incRef();
  void decRef();
  int32_t getRefCount() const { return refCount; }
  int32_t getId() const { return id; }
  static STPTransport* findById(int32_t id);

  // ---- queries
  STPTransportStatus* getStatus() { return status; }
  bool isConnected() const { return connected; }
  bool isListening() const { return listening; }
  bool isDown() const { return !connected && !listening; }
  bool isInProcess() const { return inProcess; }
  bool hasPendingOutput() const;
  bool hasQueuedOutput() const;
  bool hasPendingInput();
  bool wantsRead() const;
  bool hasDeferredMessages() const { return deferred.count > 0; }
  bool getLastSent(int32_t* type, int32_t* messageId) const;

  // Buffer views (diagnostics and tests).
  const STPBuffer& sendBuffer() const { return sendBuf; }
  const STPBuffer& receiveBuffer() const { return recvBuf; }
  bool hasPartialPacket() const { return partialPacket; }
  int32_t queuedReplyCount() const { return replies.count; }
  int32_t unsolicitedCount() const { return unsolicited.count; }
  int32_t deferredCount() const { return deferred.count; }
  bool isAwaited(int32_t serial);
  int32_t getSerialCounter() const { return serialCounter; }

  // ---- listeners
  void addListener(int32_t localRN, int32_t remoteRN, ResponseListener* listener, int32_t type);
  void removeListener(ResponseListener* listener);

  // ---- packet flow
  int32_t enqueueMessage(STPMessage* msg);
  void handleWrite(STPTransportStatus* st = nullptr);
  void handleRead(STPTransportStatus* st = nullptr);
  void deliverPackets(STPTransportStatus* st = nullptr);
  void dispatchMessage(STPMessage* msg);
  bool deliverQueuedMessage(int32_t localRN, int32_t remoteRN, int32_t type);
  STPMessage* takeReply(int32_t serial);
  void dropQueuedReplies();

  // ---- forwarding
  void setForwarder(STPForwarder* f) { forwarder = f; }
  void forwardPacket(STPTransport* target, int32_t headerLength, int32_t bodyLength);

  // ---- sync records
  void recordSync(STPMessage* msg);
  bool takeSync(int32_t localRN, int32_t remoteRN);

  // ---- closing
  void close(STPTransportStatus* st = nullptr);
  void resetConnection();
  void setCloseWithoutShutdown() { closeWithoutShutdown = true; }

  // ---- request chains, gate and waits (process-wide state)
  static STPMessage* newRequest(int32_t localRN, int32_t remoteRN, int32_t type, int32_t messageId,
                                int32_t flags);
  static STPMessage* newServiceRequest(int32_t localRN, int32_t remoteRN, int32_t type,
                                       int32_t messageId, int32_t flags);
  static STPMessage* newReply(int32_t localRN, int32_t remoteRN, int32_t replyTo, int32_t flags);
  static STPMessage* newStandaloneReply(int32_t localRN, int32_t remoteRN, int32_t replyTo,
                                        int32_t flags);
  int32_t sendMessage(STPMessage* msg, RetryHandler* handler = nullptr,
                      STPTransportStatus* st = nullptr);
  int32_t enqueueAndFlush(STPMessage* msg, int32_t attempts, STPTransportStatus* st = nullptr);
  STPMessage* awaitResponse(int32_t serial, RetryHandler* handler = nullptr,
                            RetryCondition* condition = nullptr, STPTransportStatus* st = nullptr);
  bool canDeliver(const STPMessage* msg);

  static void incrementMessageDepth();
  static void decrementMessageDepth();
  static int32_t getMessageDepth();
  static bool inNestedMessage();
  static int32_t getSendInProgress();
  static int32_t getStrictWaits();

  static STPTagContext* newTagContext();
  static STPTagContext* currentTagContext();
  static void pushTagContext(int32_t tag, int32_t depth, int32_t flags);
  static void popTagContext();
  static int32_t getTagStackDepth();
  static void setTagOrigin(int32_t origin);

  void sendSync(int32_t localRN, int32_t remoteRN);
  void awaitSync(int32_t localRN, int32_t remoteRN, RetryHandler* handler = nullptr,
                 STPTransportStatus* st = nullptr);

  // ---- sockets
  stp_socket getSocket() const;
  void connect(const char* host, int32_t port, STPTransportStatus* st = nullptr);
  // Listens on the loopback address unless anyAddress is set.
  void listen(int32_t port, RetryHandler* handler = nullptr, STPTransportStatus* st = nullptr,
              bool anyAddress = false);
  void listenOnFD(stp_socket listenSocket, bool closeAfterAccept, RetryHandler* handler = nullptr,
                  STPTransportStatus* st = nullptr);
  void startListenOnFD(stp_socket listenSocket, STPTransportStatus* st = nullptr);
  bool tryAccept(bool closeAfterAccept, STPTransportStatus* st = nullptr);
  void bindFD(stp_socket socket, STPTransportStatus* st = nullptr);
  void listenAndServe(int32_t port, STPTransportStatus* st = nullptr);
  void serviceOnce(int32_t milliseconds, STPTransportStatus* st = nullptr);
  static void serviceFirst(int32_t milliseconds, SplayPtrSet* transports,
                           STPTransportStatus* st = nullptr);
  const char* getPeerAddress(bool useCache);
  const char* getPeerHostAddress(bool useCache);
  const char* getLocalAddress(bool useCache);

  // Process-wide socket functions. Sockets that could not be made are
  // STP_NO_SOCKET, with the reason in the status.
  static stp_socket getListenSocket(int32_t port, STPTransportStatus* st, bool loopbackOnly = true);
  static stp_socket getEphemeralListenSocket(int32_t* port, STPTransportStatus* st,
                                             bool loopbackOnly = true);
  static stp_socket acceptClient(stp_socket listenSocket, bool closeListenSocket,
                                 STPTransportStatus* st);
  static stp_socket connectToServer(const char* host, int32_t port, STPTransportStatus* st);
  static void closeSocket(stp_socket socket, STPTransportStatus* st);
  static void stp_close_socket(stp_socket socket, bool withoutShutdown);
  static void stp_print_error(const char* format, ...);

  // ---- in-process link
  bool attachSharedBuffers(int32_t* peerOffset, int32_t* peerPending, int32_t* peerCapacity,
                           uint8_t** peerData, STPReadCallback notify, int32_t notifyArg);
  void getSendBufferCounters(int32_t** offset, int32_t** pending, int32_t** capacity,
                             uint8_t*** data);
  bool getReadCallback(STPReadCallback* function, int32_t* id);
  void readFromSharedBuffer();
  static bool makeInProcessPair(STPTransport** first, STPTransport** second);
  static bool linkInProcessPair(STPTransport* first, STPTransport* second);
  // The module's read callback: handleRead on the transport registered as id.
  static void readCallback(int32_t id);

 private:
  ~STPTransport();

  void copyStatus(STPTransportStatus* st) const;
  void replaceBuffer(STPBuffer* buffer, int32_t newCapacity);
  void shrinkDrainedBuffer(STPBuffer* buffer);
  void freshBuffer(STPBuffer* buffer);
  void releaseForwardingBlocks();
  void unlinkForwarding();
  bool deliverDeferred();
  bool receiveRoomFor(int64_t incoming);
  int32_t listenerCount(const STPListenerKey& key) const;
  bool hasListener(const STPListenerKey& key, ResponseListener* listener) const;
  static void freeMessages(UTPtrList* list);
  static void queueMessage(UTPtrList* list, STPMessage* msg);

  bool destroying = false;
  int32_t refCount = 1;
  STPTransportStatus* status;
  int32_t serialCounter = 1;
  bool listening = false;
  stp_socket listenSocket = STP_NO_SOCKET;
  bool acceptPending = false;
  bool connected = false;
  stp_socket socket = STP_NO_SOCKET;
  bool closeWithoutShutdown = false;
  char peerAddress[1024] = {};
  char peerHostAddress[1024] = {};
  char localAddress[1024] = {};
  bool sentAny = false;
  int32_t lastSentType = 0;
  int32_t lastSentMessageId = 0;
  STPBuffer sendBuf;
  STPBuffer recvBuf;
  bool partialPacket = false;
  UTValueList<STPMessage*> replies;
  UTValueList<STPMessage*> unsolicited;
  UTValueList<STPMessage*> deferred;
  SplayIntSet awaitedSerials;
  std::multimap<STPListenerKey, ResponseListener*> listeners;
  UTValueList<STPSyncPair> syncList;
  STPForwarder* forwarder = nullptr;
  bool inProcess = false;
  int32_t* peerOffset = nullptr;
  int32_t* peerPending = nullptr;
  int32_t* peerCapacity = nullptr;
  uint8_t** peerData = nullptr;
  STPReadCallback notifyFunction = nullptr;
  int32_t notifyArgument = 0;
  SplayPtrSet _forwarding_blocked_by_set;
  SplayPtrSet _forwarding_blocking_set;
  int32_t id = 0;
  bool wsaStarted = false;
};

// Lets the event loop drive a transport; holds one reference on it.
class STPSocketListener : public SocketListener {
 public:
  explicit STPSocketListener(STPTransport* transport);
  ~STPSocketListener() override;

  bool isSocket() override;
  ut_socket_handle getSocket() override;
  bool wantsRead() override;
  bool wantsWrite() override;
  bool wantsExcept() override;
  bool hasPendingWork() override;
  bool isClosed() override;
  bool restoreBlockingAfterWait() override;
  void onReadable() override;
  void onWritable() override;
  void onExcept() override;
  void onPendingWork() override;
  void onClosed() override;

  STPTransport* getTransport() const { return transport; }

 private:
  STPTransport* transport;
};
