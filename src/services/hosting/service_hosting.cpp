// The hosting registry: HostFuncListener, HostedService and
// SharedObjectServiceTable.
#include "services/hosting/service_hosting.h"

#include "services/hosting/service_factory.h"
#include "shared/indgen_alloc.h"
#include "shared/stp_transport/stp_specclass.h"

namespace {
// Null while no registry exists. getOrCreateRegistry fills it and deleteRegistryIfEmpty sets it
// back to null, so a registry pointer must not be kept across a call of the latter.
SharedObjectServiceTable* g_registry = nullptr;

// A failed creation must not leave the host pointers into a transport that
// is about to be destroyed.
void clear_outputs(int32_t** offsetOut, int32_t** pendingOut, int32_t** capacityOut,
                   uint8_t*** dataOut, STPReadCallback* readOut, int32_t* idOut) {
  // Each output is optional; a caller that passed null for one has it skipped.
  if (offsetOut != nullptr) *offsetOut = nullptr;
  if (pendingOut != nullptr) *pendingOut = nullptr;
  if (capacityOut != nullptr) *capacityOut = nullptr;
  if (dataOut != nullptr) *dataOut = nullptr;
  if (readOut != nullptr) *readOut = nullptr;
  if (idOut != nullptr) *idOut = 0;
}
}  // namespace

// ---------------------------------------------------------------------------
// HostFuncListener

HostFuncListener::HostFuncListener(HostFunction function, int32_t argument,
                                   STPTransport* linkTransport)
    : hostFunction(function), hostArgument(argument), transport(linkTransport) {
  // The reference is taken before the listener joins the loop, so the stored pointer is already
  // backed by it when the first callback can come.
  if (transport != nullptr) transport->incRef();
  IdleNotifier* notifier = IdleNotifier::getGlobalNotifier();
  if (notifier != nullptr) notifier->addSocketListener(this);
}

HostFuncListener::~HostFuncListener() {
  // This may drop the last reference and destroy the transport, so the pointer is cleared at once
  // and onReadable's null check holds from then on.
  if (transport != nullptr) transport->decRef();
  transport = nullptr;
  IdleNotifier* notifier = IdleNotifier::getGlobalNotifier();
  if (notifier != nullptr) notifier->removeSocketListener(this);
}

bool HostFuncListener::isSocket() { return false; }
ut_socket_handle HostFuncListener::getSocket() { return -1; }
// Constant, so it says nothing about waiting bytes; onReadable asks the transport itself before it
// reads.
bool HostFuncListener::wantsRead() { return true; }
bool HostFuncListener::wantsWrite() { return false; }
bool HostFuncListener::hasPendingWork() { return false; }
bool HostFuncListener::isClosed() { return false; }

void HostFuncListener::onReadable() {
  // The host function runs first because it may bring new bytes, and wantsRead is asked only
  // afterwards. Its result is dropped here, whereas driveIdle returns it.
  if (hostFunction != nullptr) hostFunction(hostArgument);
  if (transport != nullptr && transport->wantsRead()) transport->handleRead(nullptr);
}

void HostFuncListener::onWritable() {}
void HostFuncListener::onPendingWork() {}
void HostFuncListener::onClosed() {}

// ---------------------------------------------------------------------------
// HostedService

HostedService::HostedService(STPSpecClass* endpoint, HostFuncListener* funcListener,
                             HostFunction function, int32_t argument)
    : service(endpoint), listener(funcListener), hostFunction(function), hostArgument(argument) {
  // The entry takes a reference of its own, which lets addService release the creation reference
  // afterwards. The listener is not counted: its ownership simply passes to the entry.
  if (service != nullptr) service->addRef();
}

HostedService::~HostedService() {
  // The endpoint goes first, while the listener still holds its transport reference, so an
  // endpoint destroyed here still has a live transport.
  if (service != nullptr) service->release();
  service = nullptr;
  delete listener;
  listener = nullptr;
}

// ---------------------------------------------------------------------------
// SharedObjectServiceTable

SharedObjectServiceTable::SharedObjectServiceTable() : lastId(0) {}

SharedObjectServiceTable::~SharedObjectServiceTable() {
  // Take each entry out before deleting it: deleting an endpoint may run code
  // that looks the registry up again.
  while (!entries.empty()) {
    // begin() is fetched anew in each pass, so the loop stays valid even if deleting an entry
    // changes the map.
    auto it = entries.begin();
    HostedService* entry = it->second;
    entries.erase(it);
    delete entry;
  }
}

int32_t SharedObjectServiceTable::addService(
    const char* service, int32_t* hostOffset, int32_t* hostPending, int32_t* hostCapacity,
    uint8_t** hostData, STPReadCallback hostRead, int32_t hostId, int32_t** offsetOut,
    int32_t** pendingOut, int32_t** capacityOut, uint8_t*** dataOut, STPReadCallback* readOut,
    int32_t* idOut, HostFunction hostFunction, int32_t hostArgument) {
  UTPtrList* factories = ServiceFactory::factoryList();
  if (factories == nullptr) return -1;

  // The transport starts with a creation reference that belongs to this method; it is given up in
  // fail or, on success, once the endpoint and the listener hold theirs.
  auto* t = new STPTransport(STPTransport::kDefaultBufferSize);
  t->attachSharedBuffers(hostOffset, hostPending, hostCapacity, hostData, hostRead, hostId);
  t->getSendBufferCounters(offsetOut, pendingOut, capacityOut, dataOut);
  // Fail before any output would point into a transport that goes away.
  auto fail = [&]() {
    clear_outputs(offsetOut, pendingOut, capacityOut, dataOut, readOut, idOut);
    t->decRef();
    return -1;
  };
  if (!t->getReadCallback(readOut, idOut)) return fail();

  ServiceFactory* factory = ServiceFactory::findFactory(factories, service);
  if (factory == nullptr) return fail();
  // Local route number 2 and remote 1 can be fixed, since each service gets a transport of its own
  // and numbers of different services cannot meet.
  STPSpecClass* conn = factory->createService(t, 2, 1);
  if (conn == nullptr) return fail();

  // Counted up only after the endpoint exists, so a failed creation uses no id. Ids are not reused
  // within one registry: add, add, remove 1, add gives 1, 2, 3. A new registry starts at 1 again.
  ++lastId;
  auto* listener = new HostFuncListener(hostFunction, hostArgument, t);
  entries[lastId] = new HostedService(conn, listener, hostFunction, hostArgument);
  // The endpoint's count goes from 1 to 2 with the entry and back to 1 here, so conn stays valid
  // for the check below.
  conn->release();
  t->decRef();
  // The first text names the count as the endpoint's users know it; it is
  // fixed output, not a typo for getRefCount.
  gen_assert(conn->getRefCount() == 1, "conn->getNumRefs() == 1", "service_hosting", __LINE__, 0);
  // The two left are the endpoint's and the listener's; the creation reference was the third.
  gen_assert(t->getRefCount() == 2, "t->getRefCount() == 2", "service_hosting", __LINE__, 0);
  return lastId;
}

bool SharedObjectServiceTable::removeService(int32_t id) {
  auto it = entries.find(id);
  if (it == entries.end()) return false;
  HostedService* entry = it->second;
  // Out of the map before the delete, so code run by the endpoint's teardown no longer finds the
  // id. An emptied registry stays until deleteRegistryIfEmpty is called.
  entries.erase(it);
  delete entry;
  return true;
}

HostedService* SharedObjectServiceTable::findEntry(int32_t id) const {
  auto it = entries.find(id);
  return it != entries.end() ? it->second : nullptr;
}

STPSpecClass* SharedObjectServiceTable::findService(int32_t id) const {
  HostedService* entry = findEntry(id);
  // No reference is added for the caller; the entry's own keeps the endpoint alive only until the
  // entry is removed.
  return entry != nullptr ? entry->service : nullptr;
}

STPTransport* SharedObjectServiceTable::findTransport(int32_t id) const {
  STPSpecClass* service = findService(id);
  return service != nullptr ? service->getTransport() : nullptr;
}

int32_t SharedObjectServiceTable::driveIdle(int32_t id) {
  HostedService* entry = findEntry(id);
  if (entry == nullptr || entry->service == nullptr) return 0;
  STPTransport* t = entry->service->getTransport();
  if (t == nullptr) return 0;
  // Messages held back earlier (a nested wait was running) are delivered
  // too, not only new bytes from the host.
  if (t->wantsRead() || t->hasPendingInput()) t->handleRead(nullptr);
  // Checked after the read, because handling input can queue output that the host should hear of
  // in the same call. The host function's result becomes the return value; 0 also stands for an
  // unknown id or nothing to send.
  if (t->hasQueuedOutput() && entry->hostFunction != nullptr) {
    return entry->hostFunction(entry->hostArgument);
  }
  return 0;
}

SharedObjectServiceTable* SharedObjectServiceTable::getRegistry() { return g_registry; }

SharedObjectServiceTable* SharedObjectServiceTable::getOrCreateRegistry() {
  if (g_registry == nullptr) g_registry = new SharedObjectServiceTable;
  return g_registry;
}

void SharedObjectServiceTable::deleteRegistryIfEmpty() {
  if (g_registry != nullptr && g_registry->size() == 0) {
    SharedObjectServiceTable* registry = g_registry;
    // Cleared before the delete, so a lookup during destruction gets null and not a half-destroyed
    // registry.
    g_registry = nullptr;
    delete registry;
  }
}
