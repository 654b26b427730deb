// STPSpecClass: one end of a service connection over an STPTransport. It
// keeps the protocol's message tables (the messages it handles and those it
// sends), negotiates them with the peer (CTL_MID_NEGOTIATE, and the
// CTL_MID_INTERFACE and CTL_MID_SYNC control messages, in stp_negotiate.cpp),
// checks and prepares every send of generated protocol code, takes the
// messages of packet types 12 to 15 the transport hands it, decides whether
// one may be delivered now or must wait, builds the reply, calls the handler
// of the packet type and sends the reply itself. Endpoints are reference
// counted: every operation that may send, wait or dispatch holds a reference
// while it runs, so an endpoint released inside a handler survives until its
// own frames return.
//
// Generated protocol classes derive from it: their constructors set the
// group, role and version, install their tables (installHandledTable,
// installSendTable, installTagNames) and override the handler operations.
//
// STP_RetryCondition lets a wait give up once the endpoint's virtual
// connection is down. One thread.
#pragma once

#include <cstdint>

#include "shared/libcxxutil/ut_retryhandler.h"
#include "shared/stp_transport/stp_bmsg.h"
#include "shared/stp_transport/stp_log.h"
#include "shared/stp_transport/stp_transport.h"

// One entry of a message table. Tables are sorted by name in byte order.
struct STPMessageSpec {
  const char* name;  // message name
  const char* spec;  // field spec, data for the peer only
  int32_t id;        // send table: the peer's id after negotiation, -1 when it lacks the message
  uint32_t flags;    // STP_SPEC_* bits
};

// Flag bits of a table entry (the low ones are the packet flags).
constexpr uint32_t STP_SPEC_REPLY_WANTED = 0x1;
constexpr uint32_t STP_SPEC_ONE_WAY = 0x2;
constexpr uint32_t STP_SPEC_DEFER_NESTED = 0x4;
constexpr uint32_t STP_SPEC_DELIVER_NESTED = 0x10;
constexpr uint32_t STP_SPEC_STRICT_WAIT = 0x40;
constexpr uint32_t STP_SPEC_FOREGROUND = 0x80;    // handled table only
constexpr uint32_t STP_SPEC_NO_SEND_LOG = 0x100;  // send table only
// Bit of the peer's negotiate flags: it accepts messages it did not list.
constexpr uint32_t STP_PEER_ACCEPTS_UNLISTED = 0x1;

class STPSpecClass;

// The endpoint's listener on its transport: registered for the endpoint's
// (remoteRN, localRN) pair and each packet type 12 to 15 (a received header
// carries the sender's own route number first).
class STPSpecClass_HandleMessages : public ResponseListener {
 public:
  explicit STPSpecClass_HandleMessages(STPSpecClass* endpoint);
  // true delivered, false delayed.
  bool handle(STPMessage* msg, bool exclusive) override;
  const char* groupName() override;
  // Handled name for types 14 and 15 (empty when out of range), else null.
  const char* messageName(STPMessage* msg) override;
  // Removes every registration first.
  ~STPSpecClass_HandleMessages() override;

  STPSpecClass_HandleMessages(const STPSpecClass_HandleMessages&) = delete;
  STPSpecClass_HandleMessages& operator=(const STPSpecClass_HandleMessages&) = delete;

 private:
  STPSpecClass* endpoint;
  STPTransport* registeredOn;
};

// Allows retries while the endpoint's virtual connection is up; holds one
// reference on the endpoint.
class STP_RetryCondition : public RetryCondition {
 public:
  explicit STP_RetryCondition(STPSpecClass* endpoint);
  ~STP_RetryCondition() override;
  bool allowsRetry() override;

  STP_RetryCondition(const STP_RetryCondition&) = delete;
  STP_RetryCondition& operator=(const STP_RetryCondition&) = delete;

 private:
  STPSpecClass* endpoint;
};

class STPSpecClass {
 public:
  STPSpecClass();
  STPSpecClass(const STPSpecClass&) = delete;
  STPSpecClass& operator=(const STPSpecClass&) = delete;

  // ---- virtual operations, in slot order
  // Runs when the last reference goes (release); asserts "refCount == 0".
  virtual ~STPSpecClass();
  // Asserts "rt != NULL"; replaces the handler and marks it custom.
  virtual void setRetryHandler(RetryHandler* rt);
  virtual RetryHandler* getRetryHandler();
  // Called when connectionDown takes the virtual connection down.
  virtual void connectionStateChanged();
  virtual int32_t defaultLocalRN() = 0;
  virtual int32_t defaultRemoteRN() = 0;
  virtual void enterHandler();
  virtual void leaveHandler();
  // Handlers: msg the received message, reply the reply to fill or null when
  // none is wanted, id the resolved message id. They never send the reply.
  virtual void handleAsciiMessage(STPMessage* msg, STPMessage* reply, int32_t id);
  virtual void handleBinaryMessage(STPMessage* msg, STPMessage* reply, int32_t id);
  // action: the "__action" field; the result goes into the reply's "__ret".
  virtual uint8_t handleCommandMessage(STPMessage* msg, STPMessage* reply, int32_t id,
                                       uint32_t action);

  // ---- construction and attachment
  // Takes a reference on transport and drops the one on a previous one;
  // route number 0 takes the default. Registers the listener, renames the
  // connection and the scope names and installs a default retry handler over
  // the transport (unless a custom one was set).
  void attachTransport(STPTransport* transport, int32_t localRN, int32_t remoteRN,
                       int32_t logId = 0);
  // Asserts "rt != NULL"; takes rt unless a custom handler is set (then rt
  // is deleted).
  void installDefaultRetryHandler(RetryHandler* rt);

  STPTransport* getTransport() const { return transport; }
  int32_t getLocalRN() const { return localRN; }
  int32_t getRemoteRN() const { return remoteRN; }
  const char* getGroupName() const { return groupName; }
  const char* getConnectionName() const { return connectionName; }
  int32_t getRefCount() const { return refCount; }
  uint32_t getHandlerDepth() const { return handlerDepth; }
  bool isNegotiated() const { return negotiated; }
  int32_t getHandledCount() const { return handledCount; }
  int32_t getLogId() const { return logId; }
  const char* getRoleName() const { return roleName; }
  const char* getVstamp() const { return vstamp; }
  uint32_t getNegotiateFlags() const { return negotiateFlags; }
  STPLog* getDefaultLog() const { return defaultLog; }
  bool hasCustomRetryHandler() const { return customRetryHandler; }
  // Handler depth of a send-and-wait that bypasses send/sendDone (one raise
  // per wait, one lower after it).
  void raiseHandlerDepth() { ++handlerDepth; }
  void lowerHandlerDepth() { --handlerDepth; }

  // Logs: null selects defaultLog.
  void setLog(STPLog* log);
  void setSendLog(STPLog* log) { sendLog = log; }
  void setRecvLog(STPLog* log) { recvLog = log; }
  STPLog* getSendLog() const { return sendLog; }
  STPLog* getRecvLog() const { return recvLog; }
  void setLogsGrowable(bool flag);
  // The endpoint as the originator of its log lines.
  const STPLogOriginator* logOriginator() const { return &originator; }

  // ---- reference counting
  void addRef();
  // The last release deletes the endpoint.
  void release();

  // ---- connection state
  void disableSend() { sendEnabled = false; }
  void disableReceive() { recvEnabled = false; }
  void connectionDown();
  bool isConnectionDown() const { return !sendEnabled && !recvEnabled; }
  bool isSendDown() const { return !sendEnabled; }
  bool isReceiveDown() const { return !recvEnabled; }

  // ---- table lookups
  int32_t findMessageId(const char* text, int32_t length) const;
  int32_t findHandledId(const char* name) const;
  const char* handledMessageName(int32_t id) const;
  const STPMessageSpec* findOutgoing(const char* name) const;
  const STPMessageSpec* findOutgoingCounted(const char* text, int32_t length) const;

  // Tables after negotiation (diagnostics and tests).
  int32_t getSendCount() const { return sendCount; }
  const STPMessageSpec* getSendMessages() const { return sendMessages; }
  const char* sendScopeName(int32_t index) const;
  const char* msgScopeName(int32_t index) const;
  int32_t getPeerOnlyCount() const { return peerOnlyCount; }
  const STPMessageSpec* getPeerOnlyMessages() const { return peerOnlyMessages; }
  int32_t getTagCount() const { return tagCount; }
  const int32_t* getTagMap() const { return tagMap; }
  const char* getPeerName() const { return peerName; }
  const char* getPeerVstamp() const { return peerVstamp; }
  uint32_t getPeerFlags() const { return peerFlags; }
  int32_t getDelayedCount() const { return delayedCount; }
  bool isInterfaceReceived() const { return interfaceReceived; }
  bool isSyncPending() const { return syncPending; }

  // ---- sending, used by generated senders
  // Checks and prepares the send of entry (a send-table entry). waits: the
  // caller will wait with a retry handler; pRt: the caller's handler
  // variable or null; condition: an STP_RetryCondition or null.
  bool send(const STPMessageSpec* entry, bool waits, RetryHandler** pRt, RetryCondition* condition,
            STPTransportStatus* status);
  // Whether serial is not 0; undoes what send prepared for the wait.
  bool sendDone(const STPMessageSpec* entry, bool waits, RetryHandler* rt,
                RetryCondition* condition, int32_t serial);
  void logActivity(bool handingOver);

  // ---- receiving
  // Called by the listener: true delivered, false delayed.
  bool deliver(STPMessage* msg, int32_t type, int32_t id);

  // ---- negotiation and interface messages (stp_negotiate.cpp)
  // sendNegotiate then awaitTags; rt and status may be null.
  void negotiate(RetryHandler* rt = nullptr, STPTransportStatus* status = nullptr);
  void sendNegotiate(bool waitForWrite, RetryHandler* rt, STPTransportStatus* status);
  void awaitTags(RetryHandler* rt, STPTransportStatus* status);
  void handleNegotiate(STPMessage* msg);
  void skipNegotiation(RetryHandler* rt);
  void mapIdentically();
  void requestInterface(RetryHandler* rt, STPTransportStatus* status);
  void handleInterface(STPMessage* msg, STPMessage* reply);
  void synchronize(RetryHandler* rt, STPTransportStatus* status);
  void handleSync();

  // The built-in entry of CTL_MID_SYNC's send check.
  static const STPMessageSpec kSynchronizeSpec;

  // Platform aid: allows any process to take the foreground (nothing in this
  // module calls it). The number of failed calls so far.
  static void allowAnyForeground();
  static int32_t allowAnyForegroundFailures();

 protected:
  // For subclass constructors, after groupName is set. The handled and tag
  // tables stay the caller's (static); the send table is copied. Each call
  // replaces what an earlier one installed and builds the scope names
  // "<group>[?,?]::msg_<name>" or "<group>[?,?]::send_<name>".
  void installHandledTable(const STPMessageSpec* table, int32_t count);
  void installSendTable(const STPMessageSpec* table, int32_t count);
  void installTagNames(const char* const* names, int32_t count);

  // Identity of the protocol, set once by a subclass constructor before
  // its tables are installed: group name, side (role), version stamp and
  // the negotiate flags. The texts stay the caller's (static); a null
  // version stamp travels as null.
  void setIdentity(const char* group, const char* role, const char* versionStamp,
                   uint32_t flags);
  // For subclasses that settle negotiation themselves (and their tests).
  void setNegotiatedState(bool value) { negotiated = value; }
  void setPeerFlagsState(uint32_t value) { peerFlags = value; }
  // A send-table entry that negotiation may change.
  STPMessageSpec* sendEntryAt(int32_t index) {
    return sendMessages != nullptr && index >= 0 && index < sendCount ? &sendMessages[index]
                                                                       : nullptr;
  }

 private:
  // ---- members, in declaration order
  char* connectionName;
  bool connectionNameSet;
  bool negotiated;
  bool interfaceReceived;
  bool syncPending;
  STPTransport* transport;
  int32_t localRN;
  int32_t remoteRN;
  STPLog* sendLog;
  STPLog* recvLog;
  uint32_t handlerDepth;
  int32_t refCount;
  bool destroying;
  bool customRetryHandler;
  RetryHandler* retryHandler;
  STPLog* defaultLog;
  int32_t logId;
  const char* groupName;
  int32_t tagCount;
  const char* const* tagNames;
  const char* roleName;
  const char* vstamp;
  uint32_t negotiateFlags;
  int32_t handledCount;
  const STPMessageSpec* handledMessages;
  char** msgScopeNames;
  char* peerName;
  char* peerVstamp;
  uint32_t peerFlags;
  int32_t* tagMap;
  int32_t sendCount;
  STPMessageSpec* sendMessages;
  char** sendScopeNames;
  int32_t peerOnlyCount;
  STPMessageSpec* peerOnlyMessages;  // name and spec owned
  bool sendEnabled;
  bool recvEnabled;
  int32_t delayedCount;
  STPSpecClass_HandleMessages* listener;


  class Originator : public STPLogOriginator {
   public:
    explicit Originator(const STPSpecClass* owner) : owner(owner) {}
    const char* getConnectionName() const override { return owner->getConnectionName(); }
    const STPSpecClass* getEndpoint() const override { return owner; }

   private:
    const STPSpecClass* owner;
  };

  void freeScopeNames(char*** names, int32_t count);
  char** buildScopeNames(const STPMessageSpec* table, int32_t count, const char* kind,
                         bool attached) const;
  void renameScopes();
  void freeSendSpecs();
  void freePeerOnly();
  void writeNote(const char* format, const STPMessage* msg, int32_t id);
  // The steps of deliver. The gate resolves *id and says whether the
  // message may be delivered now (false: delayed).
  bool deliverGate(STPMessage* msg, int32_t type, int32_t* id, bool* peeked, bool* handled);
  STPMessage* deliverPrepare(STPMessage* msg, int32_t id, bool handled);
  void deliverDispatch(STPMessage* msg, STPMessage* reply, int32_t type, int32_t id, bool peeked);
  void deliverReply(STPMessage* msg, STPMessage* reply, int32_t id);
  void appendPeerOnly(const char* name, int32_t length, int32_t id, uint32_t flags);
  void mergeTags(STPMessage* msg);
  void mergeMessages(STPMessage* msg);
  void mergeInterface(STPMessage* msg);
  // The wait of awaitTags and synchronize: until *done or a failure.
  void waitUntil(const bool* done, RetryHandler* rt, STPTransportStatus* status);

  // Specs copied from the peer's CTL_MID_INTERFACE reply (per send entry,
  // null while the entry's spec is the table's own).
  char** ownedSendSpecs;
  int32_t peerOnlyCapacity;
  Originator originator;
};
