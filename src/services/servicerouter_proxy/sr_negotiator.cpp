// The Negotiator's work: connections this plugin accepted for one of its
// services are finished at top-level idle time, once negotiated or dead.
#include "services/hosting/service_factory.h"
#include "services/servicerouter_proxy/servicerouter_proxy.h"
#include "services/servicerouter_proxy/sr_connection_helpers.h"
#include "shared/genout.h"
#include "shared/stp_transport/stp_specclass.h"

// Queues a connection for idle() to finish. The notifier is needed only while something is
// pending, so this registers as an idler when the list is empty and idle() unregisters once it has
// emptied it. For each queued entry idle() later releases one reference on the connection.
void Negotiator::addConnection(STPSpecClass* connection, int32_t peerPluginId,
                               ServiceFactory* factory) {
  if (pending.count == 0) {
    IdleNotifier* notifier = IdleNotifier::getGlobalNotifier();
    if (notifier != nullptr) notifier->addIdler(this);
  }
  STPTransportStatus st;
  connection->sendNegotiate(false, nullptr, &st);
  if (st.code != 0) {
    gen_warning("failed to negotiate - %s\n", st.message);
    return;
  }
  pending.appendValue(Pending{connection, peerPluginId, factory});
}

void Negotiator::idle(IdleNotifier* notifier) {
  UTPtrListNode* n = pending.head;
  while (n != nullptr) {
    // A copy, so the entry's pointers stay usable after the node is erased.
    const Pending entry = UTValueList<Pending>::valueOf(n);
    STPSpecClass* connection = entry.connection;
    if (connection->isConnectionDown()) {
      // The factory is told of a connection that is already down too, so it cannot assume a live
      // one.
      if (entry.factory != nullptr) entry.factory->serviceConnected(connection);
      proxy->removeNegotiatingConnection(connection);
      connection->release();
      proxy->noteServedConnection(false);
      n = pending.erase(n);
    } else if (connection->isNegotiated()) {
      // The record leaves the negotiating set here and must end up either appended as active or
      // deleted. The connection is asked again after the factory call, because it may have gone
      // down meanwhile.
      ServiceConnectionRecord* record = proxy->takeNegotiatingRecord(connection);
      if (entry.factory != nullptr) entry.factory->serviceConnected(connection);
      // Counted only as a record that stays: the count is of active ones.
      const bool stays = record != nullptr && !connection->isConnectionDown();
      if (stays) {
        proxy->appendActiveRecord(record);
      } else {
        proxy->deleteRecord(record);
      }
      connection->release();
      proxy->noteServedConnection(stays);
      n = pending.erase(n);
    } else {
      n = n->next;
    }
  }
  if (pending.count == 0 && notifier != nullptr) notifier->removeIdler(this);
}

// Entries of a departing factory stay queued. idle() still finishes them and only leaves out the
// callback.
void Negotiator::forgetFactory(ServiceFactory* factory) {
  for (UTPtrListNode* n = pending.head; n != nullptr; n = n->next) {
    auto* entry = static_cast<Pending*>(UTPtrList::elementOf(n));
    if (entry->factory == factory) entry->factory = nullptr;
  }
}
