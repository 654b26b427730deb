// STPSpecClass: construction, attachment, reference counts, table lookups,
// the send checks of generated senders and the delivery of received
// messages to the handlers. Negotiation lives in stp_negotiate.cpp.
#include "shared/stp_transport/stp_specclass.h"

#include <cstdint>
#include <cstring>

#include "shared/gen_format.h"
#include "shared/genout.h"
#include "shared/indgen_alloc.h"
#include "shared/indgen_string.h"
#include "shared/libcxxutil/ut_tvklog.h"
#include "shared/stp_transport/stp_ascii.h"
#include "shared/stp_transport/stp_retryhandler.h"
#include "shared/stp_transport/stp_specclass_os.h"

namespace {

// Implements a reference-counted endpoint that sends and receives typed messages over a shared
// transport. Attaching creates a listener, through which the transport hands in messages; deliver
// then gates, prepares, dispatches and answers each one. For sending, a caller looks up an entry,
// passes send, transmits, and reports the serial to sendDone. Handler depth, delayed-message count
// and reference count are shared by these paths and must stay balanced, since the last release
// deletes the endpoint. No lock is taken here.
const char kUnknownGroup[] = "UnknownGroupName";
const char kNoName[] = "N/A";
char gEmptyName[1] = {'\0'};

int32_t g_foreground_failures = 0;

const char* groupOrUnknown(const char* group) { return group != nullptr ? group : kUnknownGroup; }

// The text need not be terminated, so the check on name[length] is what rejects prefixes: "pin"
// with length 3 matches the first three letters of "ping", but name[3] is 'g', not the terminator.
bool nameEquals(const char* name, const char* text, int32_t length) {
  if (name == nullptr || text == nullptr || length <= 0) return false;
  return std::strncmp(name, text, static_cast<size_t>(length)) == 0 && name[length] == '\0';
}

// A named lookup cannot pass a plain word at the front of a body (it skips
// through the next item's colon), so the "__action" of a command whose id
// came with the header would be missed. A leading plain word (the message
// name) is stepped over, as the peek of an unresolved id does.
void skipLeadingWord(STPMessage* msg) {
  const int32_t scan = msg->textCursor();
  int32_t length = 0;
  const char* word = asciiPeekWord(msg, &length);
  // An empty word or one holding a colon is already a named item, so the cursor goes back for the
  // lookup to find it.
  if (length <= 0 || std::memchr(word, ':', static_cast<size_t>(length)) != nullptr) {
    msg->setTextCursor(scan);
  }
}

}  // namespace

const STPMessageSpec STPSpecClass::kSynchronizeSpec = {"__synchronize", "", CTL_MID_SYNC, 0x102};

// ---------------------------------------------------------------------------
// Listener

STPSpecClass_HandleMessages::STPSpecClass_HandleMessages(STPSpecClass* owner)
    : endpoint(owner), registeredOn(owner->getTransport()) {
  // Without a transport nothing is registered, and the destructor then has nothing to remove.
  if (registeredOn == nullptr) return;
  // Registers once per packet type under the endpoint's current RN pair, so attachTransport must
  // set both numbers before it creates the listener.
  for (int32_t type = STP_TYPE_CONTROL; type <= STP_TYPE_BINARY; ++type) {
    registeredOn->addListener(endpoint->getRemoteRN(), endpoint->getLocalRN(), this, type);
  }
}

// Uses the remembered transport without holding a reference to it. The endpoint must therefore
// delete the listener before it drops its own transport reference.
STPSpecClass_HandleMessages::~STPSpecClass_HandleMessages() {
  if (registeredOn != nullptr) registeredOn->removeListener(this);
}

bool STPSpecClass_HandleMessages::handle(STPMessage* msg, bool) {
  // deliver may destroy the endpoint, and with it this listener: nothing
  // here may be touched once it returns.
  return endpoint->deliver(msg, msg->type(), msg->messageId());
}

const char* STPSpecClass_HandleMessages::groupName() { return endpoint->getGroupName(); }

const char* STPSpecClass_HandleMessages::messageName(STPMessage* msg) {
  if (msg == nullptr) return nullptr;
  // Control and command packets get no name here. For the other two types an unknown id gives an
  // empty string, not null.
  if (msg->type() != STP_TYPE_ASCII && msg->type() != STP_TYPE_BINARY) return nullptr;
  return endpoint->handledMessageName(msg->messageId());
}

// ---------------------------------------------------------------------------
// Retry condition

STP_RetryCondition::STP_RetryCondition(STPSpecClass* owner) : endpoint(owner) {
  // The reference keeps the endpoint alive as long as the condition exists, so allowsRetry can
  // still ask it about the connection after other owners let go.
  endpoint->addRef();
}

STP_RetryCondition::~STP_RetryCondition() { endpoint->release(); }

bool STP_RetryCondition::allowsRetry() { return !endpoint->isConnectionDown(); }

// ---------------------------------------------------------------------------
// Construction and destruction

STPSpecClass::STPSpecClass()
    : connectionName(nullptr),
      connectionNameSet(false),
      negotiated(false),
      interfaceReceived(false),
      syncPending(false),
      transport(nullptr),
      localRN(0),
      remoteRN(0),
      sendLog(nullptr),
      recvLog(nullptr),
      handlerDepth(0),
      refCount(1),
      destroying(false),
      customRetryHandler(false),
      retryHandler(nullptr),
      defaultLog(nullptr),
      logId(0),
      groupName(nullptr),
      tagCount(0),
      tagNames(nullptr),
      roleName(""),
      vstamp(""),
      negotiateFlags(0),
      handledCount(0),
      handledMessages(nullptr),
      msgScopeNames(nullptr),
      peerName(nullptr),
      peerVstamp(nullptr),
      peerFlags(0),
      tagMap(nullptr),
      sendCount(0),
      sendMessages(nullptr),
      sendScopeNames(nullptr),
      peerOnlyCount(0),
      peerOnlyMessages(nullptr),
      sendEnabled(true),
      recvEnabled(true),
      delayedCount(0),
      listener(nullptr),
      ownedSendSpecs(nullptr),
      peerOnlyCapacity(0),
      originator(this) {
  // A placeholder that makes log lines traceable to one object until attachTransport builds the
  // real name.
  connectionName = gen_asprintf("Uninitialized STPSpecClass: 0x%I64x",
                                static_cast<uint64_t>(reinterpret_cast<uintptr_t>(this)));
  // Installed as a default, with customRetryHandler still false, so attachTransport can swap in a
  // handler bound to the transport.
  installDefaultRetryHandler(new STPRetryHandler());
  defaultLog = new STPLog();
  setLog(nullptr);
}

STPSpecClass::~STPSpecClass() {
  // Destruction is meant to come through release, which brings the count to zero first; the
  // creator's own reference is the initial 1.
  gen_assert(refCount == 0, "refCount == 0", "stp_specclass", __LINE__, 0);
  delete retryHandler;
  retryHandler = nullptr;
  if (transport != nullptr) {
    // The listener's destructor calls into the transport, so it has to go before decRef, which may
    // drop the last reference.
    delete listener;
    listener = nullptr;
    transport->decRef();
    transport = nullptr;
  }
  gen_free_ptr(&peerName);
  gen_free_ptr(&peerVstamp);
  gen_free_ptr(&tagMap);
  // Must run before sendMessages is freed, because it writes to the entries whose spec strings it
  // releases.
  freeSendSpecs();
  gen_free_ptr(&sendMessages);
  freePeerOnly();
  delete defaultLog;
  defaultLog = nullptr;
  sendLog = recvLog = nullptr;
  gen_free_ptr(&connectionName);
  // Both counts must still be those the name arrays were built with, as they bound the loops that
  // free the strings.
  freeScopeNames(&msgScopeNames, handledCount);
  freeScopeNames(&sendScopeNames, sendCount);
}

// ---------------------------------------------------------------------------
// Tables of subclasses

void STPSpecClass::freeScopeNames(char*** names, int32_t count) {
  if (*names == nullptr) return;
  for (int32_t i = 0; i < count; ++i) gen_free_hook((*names)[i]);
  gen_free_ptr(names);
}

char** STPSpecClass::buildScopeNames(const STPMessageSpec* table, int32_t count, const char* kind,
                                     bool attached) const {
  // An empty table has no array at all, which freeScopeNames and the scope-name getters accept as
  // null.
  if (count <= 0 || table == nullptr) return nullptr;
  auto** names = static_cast<char**>(gen_calloc_hook(static_cast<uint64_t>(count), sizeof(char*)));
  const char* group = groupOrUnknown(groupName);
  for (int32_t i = 0; i < count; ++i) {
    // For group "Foo", RNs 3 and 5 and message "ping", an attached endpoint gives
    // "Foo[3,5]::msg_ping"; before attachment the numbers are unknown and it gives
    // "Foo[?,?]::msg_ping".
    names[i] = attached
                   ? gen_asprintf("%s[%d,%d]::%s_%s", group, localRN, remoteRN, kind, table[i].name)
                   : gen_asprintf("%s[?,?]::%s_%s", group, kind, table[i].name);
  }
  return names;
}

// Keeps the pointers without copying, and the destructor does not free them, so the strings must
// outlive the endpoint. Set the identity before installing tables, or their scope names are built
// with the previous group or the fallback one.
void STPSpecClass::setIdentity(const char* group, const char* role, const char* versionStamp,
                               uint32_t flags) {
  groupName = group;
  roleName = role;
  vstamp = versionStamp;
  negotiateFlags = flags;
}

void STPSpecClass::installHandledTable(const STPMessageSpec* table, int32_t count) {
  // Frees under the old count, so this must come before handledCount changes.
  freeScopeNames(&msgScopeNames, handledCount);
  // The table is borrowed, unlike the send table, and must stay valid while installed. An entry's
  // index in it is the message id used for dispatch.
  handledMessages = table;
  handledCount = table != nullptr && count > 0 ? count : 0;
  msgScopeNames = buildScopeNames(handledMessages, handledCount, "msg", connectionNameSet);
}

void STPSpecClass::installSendTable(const STPMessageSpec* table, int32_t count) {
  // These frees depend on the old sendCount and the old array, so they come before either is
  // replaced.
  freeScopeNames(&sendScopeNames, sendCount);
  freeSendSpecs();
  gen_free_ptr(&sendMessages);
  sendCount = table != nullptr && count > 0 ? count : 0;
  if (sendCount > 0) {
    // A private copy, because entries are changed per endpoint; freeSendSpecs, for one, rewrites
    // their spec pointers. Pointers returned earlier by findOutgoing for this table become invalid
    // when it is replaced.
    sendMessages = static_cast<STPMessageSpec*>(
        gen_memdup(table, static_cast<uint64_t>(sendCount) * sizeof(STPMessageSpec)));
  }
  sendScopeNames = buildScopeNames(sendMessages, sendCount, "send", connectionNameSet);
}

void STPSpecClass::installTagNames(const char* const* names, int32_t count) {
  gen_free_ptr(&tagMap);
  tagNames = names;
  tagCount = names != nullptr && count > 0 ? count : 0;
  if (tagCount > 0) {
    tagMap =
        static_cast<int32_t*>(gen_calloc_hook(static_cast<uint64_t>(tagCount), sizeof(int32_t)));
    // The zeros from the allocation would look like index 0, so each slot is set to -1 instead.
    for (int32_t i = 0; i < tagCount; ++i) tagMap[i] = -1;
  }
}

void STPSpecClass::freeSendSpecs() {
  if (ownedSendSpecs == nullptr) return;
  for (int32_t i = 0; i < sendCount; ++i) {
    // ownedSendSpecs runs parallel to sendMessages. The entry is pointed at a static empty string
    // before its owned text is freed, so the table never keeps a dangling pointer.
    if (ownedSendSpecs[i] != nullptr && sendMessages != nullptr) sendMessages[i].spec = "";
    gen_free_hook(ownedSendSpecs[i]);
  }
  gen_free_ptr(&ownedSendSpecs);
}

void STPSpecClass::freePeerOnly() {
  for (int32_t i = 0; i < peerOnlyCount; ++i) {
    // The entry type holds const pointers, but these names and specs are heap strings owned by the
    // endpoint, hence the casts.
    gen_free_hook(const_cast<char*>(peerOnlyMessages[i].name));
    gen_free_hook(const_cast<char*>(peerOnlyMessages[i].spec));
  }
  gen_free_ptr(&peerOnlyMessages);
  peerOnlyCount = 0;
  peerOnlyCapacity = 0;
}

const char* STPSpecClass::sendScopeName(int32_t index) const {
  if (sendScopeNames == nullptr || index < 0 || index >= sendCount) return nullptr;
  return sendScopeNames[index];
}

const char* STPSpecClass::msgScopeName(int32_t index) const {
  if (msgScopeNames == nullptr || index < 0 || index >= handledCount) return nullptr;
  return msgScopeNames[index];
}

// ---------------------------------------------------------------------------
// Virtual defaults

void STPSpecClass::setRetryHandler(RetryHandler* rt) {
  gen_assert(rt != nullptr, "rt != NULL", "stp_specclass", __LINE__, 0);
  if (rt == nullptr) return;
  // The endpoint owns its handler. Installing the same pointer again must not delete it.
  if (retryHandler != rt) delete retryHandler;
  retryHandler = rt;
  // From here on attachTransport no longer replaces the handler with a default one.
  customRetryHandler = true;
}

RetryHandler* STPSpecClass::getRetryHandler() { return retryHandler; }

// Called by connectionDown after both directions are off; a subclass overrides it to react.
void STPSpecClass::connectionStateChanged() {}

void STPSpecClass::enterHandler() {}

void STPSpecClass::leaveHandler() {}

void STPSpecClass::handleAsciiMessage(STPMessage*, STPMessage*, int32_t) {
  gen_warning("unexpected stp ascii message");
}

void STPSpecClass::handleBinaryMessage(STPMessage*, STPMessage*, int32_t) {
  gen_warning("unexpected stp binary message");
}

// The returned byte goes back to the peer as "__ret" when a reply was requested, so an unhandled
// command answers 0.
uint8_t STPSpecClass::handleCommandMessage(STPMessage*, STPMessage*, int32_t, uint32_t) {
  gen_warning("unexpected stp command message");
  return 0;
}

// ---------------------------------------------------------------------------
// Attachment, handlers, logs

void STPSpecClass::installDefaultRetryHandler(RetryHandler* rt) {
  gen_assert(rt != nullptr, "rt != NULL", "stp_specclass", __LINE__, 0);
  if (rt == nullptr) return;
  // Ownership of rt passes in on every path, so a default that loses to a custom handler is
  // deleted here, unless it is that very handler.
  if (customRetryHandler) {
    if (rt != retryHandler) delete rt;
    return;
  }
  if (retryHandler != rt) delete retryHandler;
  retryHandler = rt;
}

void STPSpecClass::renameScopes() {
  freeScopeNames(&msgScopeNames, handledCount);
  msgScopeNames = buildScopeNames(handledMessages, handledCount, "msg", true);
  freeScopeNames(&sendScopeNames, sendCount);
  sendScopeNames = buildScopeNames(sendMessages, sendCount, "send", true);
}

void STPSpecClass::attachTransport(STPTransport* newTransport, int32_t newLocalRN,
                                   int32_t newRemoteRN, int32_t newLogId) {
  // The new reference is taken before the old one is dropped, so attaching the same transport
  // again cannot destroy it in between.
  if (newTransport != nullptr) newTransport->incRef();
  if (transport != nullptr) {
    // Deleting the listener deregisters it from the old transport, which must still be alive at
    // this point.
    delete listener;
    listener = nullptr;
    transport->decRef();
  }
  transport = newTransport;
  // Zero asks for the class's default number, so 0 cannot be passed as an explicit RN.
  localRN = newLocalRN != 0 ? newLocalRN : defaultLocalRN();
  remoteRN = newRemoteRN != 0 ? newRemoteRN : defaultRemoteRN();
  logId = newLogId;
  // Created only after transport and both RNs are set, since its constructor reads all three to
  // register.
  if (transport != nullptr) listener = new STPSpecClass_HandleMessages(this);

  gen_free_hook(connectionName);
  // Group "Foo" with RNs 3 and 5 gives "STP__Foo [3,5]".
  connectionName = gen_asprintf("STP__%s [%d,%d]", groupOrUnknown(groupName), localRN, remoteRN);
  connectionNameSet = true;
  // Names built before attachment contain "[?,?]" or the old RNs, so both arrays are rebuilt.
  renameScopes();
  installDefaultRetryHandler(new STPRetryHandler(transport));
}

void STPSpecClass::setLog(STPLog* log) {
  // Null selects the endpoint's own log. A log passed in is not owned: the destructor deletes only
  // defaultLog, so the caller must keep its log alive.
  STPLog* chosen = log != nullptr ? log : defaultLog;
  sendLog = chosen;
  recvLog = chosen;
}

void STPSpecClass::setLogsGrowable(bool flag) {
  if (sendLog != nullptr) sendLog->setGrowable(flag);
  if (recvLog != nullptr) recvLog->setGrowable(flag);
}

// ---------------------------------------------------------------------------
// Reference counts and connection state

void STPSpecClass::addRef() {
  // Once destruction has begun, references taken or dropped by objects being torn down are
  // ignored, which stops release from deleting the endpoint twice.
  if (!destroying) ++refCount;
}

void STPSpecClass::release() {
  if (destroying) return;
  --refCount;
  if (refCount <= 0) {
    destroying = true;
    // Nothing may touch the object after this; callers of release must treat it as possibly gone.
    delete this;
  }
}

void STPSpecClass::connectionDown() {
  // Makes the notification happen once: a repeated call finds both directions off and returns
  // before connectionStateChanged.
  if (!sendEnabled && !recvEnabled) return;
  sendEnabled = false;
  recvEnabled = false;
  connectionStateChanged();
}

// ---------------------------------------------------------------------------
// Table lookups

int32_t STPSpecClass::findMessageId(const char* text, int32_t length) const {
  // Returns an index into the handled table, or -1 for no match, which is also how an unresolved
  // message id is marked. With duplicate names the first entry wins.
  if (text == nullptr || length <= 0 || handledMessages == nullptr) return -1;
  for (int32_t i = 0; i < handledCount; ++i) {
    if (nameEquals(handledMessages[i].name, text, length)) return i;
  }
  return -1;
}

int32_t STPSpecClass::findHandledId(const char* name) const {
  if (name == nullptr || *name == '\0') return -1;
  const size_t length = std::strlen(name);
  // Guards the narrowing cast below, since the counted lookup takes a 32-bit length.
  if (length > INT32_MAX) return -1;
  return findMessageId(name, static_cast<int32_t>(length));
}

const char* STPSpecClass::handledMessageName(int32_t id) const {
  if (handledMessages == nullptr || id < 0 || id >= handledCount) return gEmptyName;
  return handledMessages[id].name != nullptr ? handledMessages[id].name : gEmptyName;
}

const STPMessageSpec* STPSpecClass::findOutgoing(const char* name) const {
  if (name == nullptr || *name == '\0') return nullptr;
  const size_t length = std::strlen(name);
  if (length > INT32_MAX) return nullptr;
  return findOutgoingCounted(name, static_cast<int32_t>(length));
}

// Searches the endpoint's own send table before the peer-only entries, so a name in both resolves
// to the local entry. The result points into the table and is not the caller's to free.
const STPMessageSpec* STPSpecClass::findOutgoingCounted(const char* text, int32_t length) const {
  if (text == nullptr || length < 1) return nullptr;
  for (int32_t i = 0; i < sendCount; ++i) {
    if (nameEquals(sendMessages[i].name, text, length)) return &sendMessages[i];
  }
  for (int32_t i = 0; i < peerOnlyCount; ++i) {
    if (nameEquals(peerOnlyMessages[i].name, text, length)) return &peerOnlyMessages[i];
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Sending

void STPSpecClass::logActivity(bool handingOver) { KestoLog_flag_int(logId, handingOver ? 0 : 1); }

// Decides whether a message may go out and prepares the wait; it does not transmit. The first
// failing check sets the code, so an unattached endpoint reports a missing transport even if it is
// also not negotiated. On success status is left as it was.
bool STPSpecClass::send(const STPMessageSpec* entry, bool waits, RetryHandler** pRt,
                        RetryCondition* condition, STPTransportStatus* status) {
  if (entry == nullptr) return false;
  int32_t code = STP_STATUS_OK;
  const char* text = "";
  if (transport == nullptr) {
    code = STP_STATUS_BAD_STATE;
    text = "Attempted send on NULL transport.";
  } else if (!negotiated) {
    code = STP_STATUS_BAD_STATE;
    text = "Attempted send before negotiation is complete.";
  } else if (isSendDown() || ((entry->flags & STP_SPEC_REPLY_WANTED) != 0 && isReceiveDown())) {
    code = STP_STATUS_IO_ERROR;
    text = "[send]: virtual connection is down";
  } else if (transport->isDown()) {
    code = STP_STATUS_CLOSED;
    text = "[send]: physical connection is down";
  } else if (entry->id == -1 && (peerFlags & STP_PEER_ACCEPTS_UNLISTED) == 0) {
    code = STP_STATUS_UNSUPPORTED;
    text = "[send]: sending a message the other side does not support";
  }
  if (code != STP_STATUS_OK && status != nullptr) status->set(code, text);

  if (sendLog != nullptr && (entry->flags & STP_SPEC_NO_SEND_LOG) == 0) {
    sendLog->logStart(&originator, 1);
    if (code != STP_STATUS_OK) {
      sendLog->printf("SEND FAILED: %s (%s)\n", entry->name, text);
      sendLog->logEnd(&originator, 1);
    } else {
      // On success the record is left open after "SEND: name: "; logEnd is called here only for a
      // refused send.
      sendLog->append("SEND: ");
      sendLog->append(entry->name);
      sendLog->append(": ");
    }
  }
  if (code != STP_STATUS_OK) return false;

  logActivity(true);
  // A handler supplied by the caller is kept; a null slot is filled with the endpoint's own, so
  // the caller can use it and later pass it to sendDone.
  if (pRt != nullptr && *pRt == nullptr) {
    *pRt = getRetryHandler();
    gen_assert(*pRt != nullptr, "*pRt != NULL", "stp_specclass", __LINE__, 0);
  }
  // A send that does not wait stops here: the condition is not installed and the depth is
  // unchanged, so sendDone must get the same waits value.
  if (!waits) return true;
  if (condition != nullptr) {
    gen_assert(pRt != nullptr && *pRt != nullptr, "(pRt != NULL) && (*pRt != NULL)",
               "stp_specclass", __LINE__, 0);
    if (pRt != nullptr && *pRt != nullptr) (*pRt)->installRetryCondition(condition);
  }
  // Paired with the decrement in sendDone. When send returns false the depth was not raised, so
  // sendDone must not be called with waits set.
  ++handlerDepth;
  return true;
}

// A serial of 0 means the transport did not take the message. The wait is undone even then, so
// this must also be called after a failed transmission.
bool STPSpecClass::sendDone(const STPMessageSpec* entry, bool waits, RetryHandler* rt,
                            RetryCondition* condition, int32_t serial) {
  if (entry != nullptr && sendLog != nullptr && (entry->flags & STP_SPEC_NO_SEND_LOG) == 0 &&
      serial == 0) {
    sendLog->logStart(&originator, 1);
    sendLog->printf("\tFAILED TO SEND: %s, transport indicates error", entry->name);
    sendLog->logEnd(&originator, 1);
  }
  if (waits) {
    --handlerDepth;
    // Has to be the same handler and condition that send used, or the condition stays installed.
    if (condition != nullptr && rt != nullptr) rt->uninstallRetryCondition(condition);
  }
  return serial != 0;
}

// ---------------------------------------------------------------------------
// Receiving

void STPSpecClass::writeNote(const char* format, const STPMessage* msg, int32_t id) {
  // Ids outside the table, including -1 and control messages in an endpoint without handlers, are
  // written with a stand-by name. The format must take a string and two integers, in the order
  // name, serial, tag.
  const char* name = handledMessages != nullptr && id >= 0 && id < handledCount &&
                             handledMessages[id].name != nullptr
                         ? handledMessages[id].name
                         : kNoName;
  KestoLog_printf(connectionName, format, name, msg->serial(), msg->tag());
}

// Delivery runs in four steps: gate (resolve the id, mark the nesting flags,
// let the transport refuse), prepare (enter the request's chain, begin the
// reply), dispatch (the handler of the packet type) and reply (send it,
// leave the chain, settle a delayed delivery). The endpoint holds a
// reference from the gate to the end of the reply step.

bool STPSpecClass::deliverGate(STPMessage* msg, int32_t type, int32_t* id, bool* peeked,
                               bool* handled) {
  *peeked = false;
  // For these text types, -1 means the header carried no id, so the leading word is looked up. If
  // it matches nothing the id stays -1, and delivery still goes on to the handler.
  if (*id == -1 && (type == STP_TYPE_COMMAND || type == STP_TYPE_ASCII)) {
    int32_t length = 0;
    const char* word = asciiPeekWord(msg, &length);
    *id = findMessageId(word, length);
    msg->setMessageId(*id);
    *peeked = true;
  }

  *handled =
      type != STP_TYPE_CONTROL && handledMessages != nullptr && *id >= 0 && *id < handledCount;
  if (type == STP_TYPE_CONTROL) {
    // Control ids of 9 and above are deferred while nested and lower ones are delivered. The flags
    // are set before the transport is asked, so its decision can take them into account.
    msg->setFlags(msg->flags() | (*id >= 9 ? STP_FLAG_DEFER_NESTED : STP_FLAG_DELIVER_NESTED));
  } else if (*handled) {
    const uint32_t gate =
        handledMessages[*id].flags & (STP_SPEC_DEFER_NESTED | STP_SPEC_DELIVER_NESTED);
    msg->setFlags(msg->flags() | static_cast<int32_t>(gate));
  }

  if (transport != nullptr && !transport->canDeliver(msg)) {
    writeNote("Note: Delaying delivery of %s (%d,%d)", msg, *id);
    // The transport offers a refused message again; it is owed only once.
    if (!msg->delayed()) {
      msg->setDelayed(true);
      ++delayedCount;
      // One reference covers all owed messages. If three are delayed, the count goes up once here
      // and down once when the third has been delivered.
      if (delayedCount == 1) addRef();  // alive while delayed messages are owed
    }
    return false;
  }
  // Only noted: a message that arrives after receiving was switched off is still handed to its
  // handler.
  if (isReceiveDown()) writeNote("Note: Delivering when receiving is down: %s (%d,%d)", msg, *id);
  return true;
}

STPMessage* STPSpecClass::deliverPrepare(STPMessage* msg, int32_t id, bool handled) {
  // Depth and tag context are raised here and undone in reverse order by deliverReply, so no path
  // between the two may return early.
  STPTransport::incrementMessageDepth();
  STPTransport::pushTagContext(msg->tag(), msg->depth(), msg->flags());

  STPMessage* reply = nullptr;
  if ((msg->flags() & STP_FLAG_REPLY_WANTED) != 0) {
    // Carries the request's serial so that the peer can match the answer. Without the flag reply
    // stays null, and handlers must allow for that.
    reply = STPTransport::newReply(localRN, remoteRN, msg->serial(), 0);
  }
  if (handled && (handledMessages[id].flags & STP_SPEC_FOREGROUND) != 0)
    stp_os_set_foreground_none();
  return reply;
}

void STPSpecClass::deliverDispatch(STPMessage* msg, STPMessage* reply, int32_t type, int32_t id,
                                   bool peeked) {
  // Counts this handler as running, in the same counter that waiting sends raise, so nested
  // activity adds up.
  ++handlerDepth;
  switch (type) {
    // Control messages bypass enterHandler and leaveHandler, and ids other than these three are
    // ignored without a warning.
    case STP_TYPE_CONTROL:
      if (id == CTL_MID_NEGOTIATE) {
        logActivity(false);
        handleNegotiate(msg);
      } else if (id == CTL_MID_INTERFACE) {
        logActivity(false);
        handleInterface(msg, reply);
      } else if (id == CTL_MID_SYNC) {
        logActivity(false);
        handleSync();
      }
      break;
    case STP_TYPE_COMMAND: {
      // When the id came from the peek, the message name has already been passed; skipping again
      // could lose a further word.
      if (!peeked) skipLeadingWord(msg);
      // Read before the handler runs, so that the handler starts with the cursor beyond the
      // action.
      const uint32_t action = asciiGetNamedU32(msg, "__action");
      enterHandler();
      const uint8_t result = handleCommandMessage(msg, reply, id, action);
      leaveHandler();
      // Written after the handler returns, so it follows whatever the handler put in the reply.
      if (reply != nullptr) asciiPutNamedU32(reply, "__ret", result);
      break;
    }
    case STP_TYPE_ASCII:
      enterHandler();
      logActivity(false);
      handleAsciiMessage(msg, reply, id);
      leaveHandler();
      break;
    case STP_TYPE_BINARY:
      enterHandler();
      logActivity(false);
      handleBinaryMessage(msg, reply, id);
      leaveHandler();
      break;
    default:
      gen_warning("Unknown STP message type received");
      break;
  }
  --handlerDepth;
}

void STPSpecClass::deliverReply(STPMessage* msg, STPMessage* reply, int32_t id) {
  if (reply != nullptr) {
    // Tested after the handler has run, because it may have taken the connection down; the reply
    // is then discarded unsent.
    if (sendEnabled && transport != nullptr) {
      logActivity(true);
      transport->enqueueAndFlush(reply, 2, nullptr);
    }
    delete reply;
  }
  STPTransport::popTagContext();
  STPTransport::decrementMessageDepth();

  // The message's own flag shows whether it was counted in deliverGate. Clearing it keeps one
  // message from lowering the count twice.
  if (delayedCount > 0 && msg->delayed()) {
    writeNote("Note: Delivered delayed message %s (%d,%d)", msg, id);
    msg->setDelayed(false);
    --delayedCount;
    if (delayedCount == 0) {
      KestoLog_message(
          connectionName,
          refCount == 2
              ? "Note: Destroying STPSpecClass after delivering last delayed message on connection"
              : "Note: Finished delivering all delayed messages on connection");
      release();
    }
  }
}

// Returns false only when the transport refused the message, which is then offered again later. A
// null message counts as done.
bool STPSpecClass::deliver(STPMessage* msg, int32_t type, int32_t id) {
  if (msg == nullptr) return true;
  // Keeps the endpoint alive if a handler drops the last outside reference: with one owner the
  // count goes from 1 to 2, back to 1 in the handler, and reaches 0 only at the final release.
  addRef();
  bool peeked = false;
  bool handled = false;
  if (!deliverGate(msg, type, &id, &peeked, &handled)) {
    release();
    return false;
  }
  STPMessage* reply = deliverPrepare(msg, id, handled);
  deliverDispatch(msg, reply, type, id, peeked);
  deliverReply(msg, reply, id);
  // May delete this object, so no member is used afterwards.
  release();
  return true;
}

// ---------------------------------------------------------------------------
// Platform aid

void STPSpecClass::allowAnyForeground() {
  // A failure is only counted, in a total shared by all endpoints, and the caller is not told;
  // allowAnyForegroundFailures reads the total.
  if (stp_os_allow_any_foreground() == 0) ++g_foreground_failures;
}

int32_t STPSpecClass::allowAnyForegroundFailures() { return g_foreground_failures; }
