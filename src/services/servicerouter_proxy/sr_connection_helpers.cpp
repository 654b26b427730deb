/*
 * Keeps the lifetimes of service connections and their helpers in order and accepts direct
 * connections between plugins. A connection record holds references on its connection and direct
 * listener, and the listener holds one on its endpoint; each is given back on destruction. When a
 * listening transport becomes readable, the listener accepts the peer and logs the outcome. The
 * negotiator leaves the idle loop before it goes.
 */
#include "services/servicerouter_proxy/sr_connection_helpers.h"

#include "shared/indgen_alloc.h"
#include "shared/indgen_string.h"
#include "shared/stp_transport/stp_log.h"
#include "shared/stp_transport/stp_sharedobject.h"
#include "shared/stp_transport/stp_specclass.h"

// ---- DirectConnect_STPSocketListener

DirectConnect_STPSocketListener::DirectConnect_STPSocketListener(STPTransport* transport,
                                                                 STPSpecClass* endpoint,
                                                                 STPLog* log)
    : STPSocketListener(transport), endpoint(endpoint), refCount(1), log(log) {
  if (endpoint != nullptr) endpoint->addRef();
}

// Destroy through release(): a plain delete while the count is not 0 ends the process.
DirectConnect_STPSocketListener::~DirectConnect_STPSocketListener() {
  if (refCount != 0) {
    gen_error_exit(1, "Improper use of reference counting on DirectConnect object.\n");
  }
  if (endpoint != nullptr) endpoint->release();
}

void DirectConnect_STPSocketListener::release() {
  if (--refCount <= 0) {
    // The destructor insists on exactly 0, so a count that fell below it is put right first.
    refCount = 0;
    delete this;
  }
}

void DirectConnect_STPSocketListener::onReadable() {
  // Holds the listener through the callback: should the read drop the last other reference, the
  // members used below would otherwise be gone.
  addRef();
  STPTransport* transport = getTransport();
  transport->handleRead();
  if (transport->isListening()) {
    STPTransportStatus st;
    // Success needs both the return value and a zero status code.
    const bool accepted = transport->tryAccept(true, &st) && st.code == 0;
    if (log != nullptr) {
      const STPLogOriginator* originator =
          endpoint != nullptr ? endpoint->logOriginator() : nullptr;
      log->logStart(originator, 0);
      if (accepted) {
        log->append("Accepted direct connection.\n");
      } else {
        log->append("Failed to accept direct connection");
        // Code and message are each optional; with code 5 and text "refused" the line reads
        // "Failed to accept direct connection: Error code 5: refused."
        if (st.code != 0) log->printf(": Error code %d", st.code);
        if (st.message != nullptr && st.message[0] != '\0') log->printf(": %s", st.message);
        log->append(".\n");
      }
      log->logEnd(originator, 0);
    }
  }
  // May delete this object, so nothing may follow it.
  release();
}

// ---- ServiceConnectionRecord

ServiceConnectionRecord::ServiceConnectionRecord(STPSpecClass* connection, bool sharedObject,
                                                 int32_t pluginId, bool providerSide,
                                                 SharedObjectConnection* sharedConnection,
                                                 DirectConnect_STPSocketListener* directListener)
    : connection(connection),
      pluginId(pluginId),
      sharedObject(sharedObject),
      providerSide(providerSide),
      sharedConnection(sharedConnection),
      directListener(directListener) {
  // The connection gets a reference of the record's own, while directListener is not counted up:
  // the caller's reference passes to the record.
  if (connection != nullptr) connection->addRef();
}

ServiceConnectionRecord::~ServiceConnectionRecord() {
  if (connection != nullptr) connection->release();
  delete sharedConnection;
  if (directListener != nullptr) {
    // Closed before the release, which may delete the listener through which the transport is
    // reached.
    directListener->getTransport()->close();
    directListener->release();
  }
}

// ---- PluginIdForServiceReply

PluginIdForServiceReply::PluginIdForServiceReply(const char* name, int32_t id, bool wasFound)
    : serviceName(gen_strdup(name)), pluginId(id), found(wasFound) {}

PluginIdForServiceReply::~PluginIdForServiceReply() { gen_free_ptr(&serviceName); }

// ---- Negotiator

Negotiator::Negotiator(ServiceRouter_Proxy* owner) : proxy(owner) {}

Negotiator::~Negotiator() {
  // Registered only while entries are pending, so there is nothing to remove otherwise. Staying
  // registered would leave the notifier calling a destroyed object.
  if (pending.count > 0) {
    IdleNotifier* notifier = IdleNotifier::getGlobalNotifier();
    if (notifier != nullptr) notifier->removeIdler(this);
  }
  pending.clear();
}
