// The service-router client's records of service connections: one record per
// connection (ServiceConnectionRecord), the stored answer of a plugin-id
// query (PluginIdForServiceReply), the event-loop client of a direct TCP
// connection between two plugins (DirectConnect_STPSocketListener, counted
// references of its own), and the proxy's Negotiator, an idle-time client
// that finishes the negotiation of connections the plugin accepted; it holds
// its pending connections in arrival order and is registered with the event
// loop only while it has some.
#pragma once

#include <cstdint>

#include "shared/libcxxutil/ut_idle.h"
#include "shared/libcxxutil/ut_ptrlist.h"
#include "shared/stp_transport/stp_transport.h"

class ServiceFactory;
class ServiceRouter_Proxy;
class SharedObjectConnection;
class STPLog;
class STPSpecClass;

class DirectConnect_STPSocketListener : public STPSocketListener {
 public:
  // Holds one reference on endpoint; the listener's own count starts at 1.
  // log (may be null, not owned) is where the accept is reported.
  DirectConnect_STPSocketListener(STPTransport* transport, STPSpecClass* endpoint, STPLog* log);
  // Fatal when references remain.
  ~DirectConnect_STPSocketListener() override;
  // The log the accept is reported in (not owned; may be null).
  void setLog(STPLog* newLog) { log = newLog; }

  // Reads; on a still listening transport accepts the one waiting peer.
  void onReadable() override;
  void addRef() { ++refCount; }
  // Deletes the listener when the count drops to 0 or below.
  void release();

 private:
  STPSpecClass* endpoint;
  int32_t refCount;
  STPLog* log;
};

class ServiceConnectionRecord {
 public:
  // Takes one reference on connection and owns sharedConnection and one
  // reference of directListener (both may be null).
  ServiceConnectionRecord(STPSpecClass* connection, bool sharedObject, int32_t pluginId,
                          bool providerSide, SharedObjectConnection* sharedConnection,
                          DirectConnect_STPSocketListener* directListener);
  // Releases the connection, deletes the shared-object connection, closes
  // the direct listener's transport and drops the record's reference to it.
  ~ServiceConnectionRecord();
  ServiceConnectionRecord(const ServiceConnectionRecord&) = delete;
  ServiceConnectionRecord& operator=(const ServiceConnectionRecord&) = delete;

  STPSpecClass* getConnection() const { return connection; }
  int32_t getPluginId() const { return pluginId; }
  bool isSharedObject() const { return sharedObject; }
  bool isProviderSide() const { return providerSide; }
  SharedObjectConnection* getSharedConnection() const { return sharedConnection; }
  DirectConnect_STPSocketListener* getDirectListener() const { return directListener; }

 private:
  STPSpecClass* connection;
  int32_t pluginId;
  bool sharedObject;
  bool providerSide;
  SharedObjectConnection* sharedConnection;
  DirectConnect_STPSocketListener* directListener;
};

struct PluginIdForServiceReply {
  PluginIdForServiceReply(const char* serviceName, int32_t pluginId, bool found);
  ~PluginIdForServiceReply();
  PluginIdForServiceReply(const PluginIdForServiceReply&) = delete;
  PluginIdForServiceReply& operator=(const PluginIdForServiceReply&) = delete;

  char* serviceName;
  int32_t pluginId;
  bool found;
};

class Negotiator : public Idler {
 public:
  // One connection accepted for a factory's service, with the reference the
  // factory's creation gave.
  struct Pending {
    STPSpecClass* connection;
    int32_t pluginId;
    ServiceFactory* factory;
  };

  explicit Negotiator(ServiceRouter_Proxy* proxy);
  // Leaves the event loop when entries are pending; their connections are not released.
  virtual ~Negotiator();
  Negotiator(const Negotiator&) = delete;
  Negotiator& operator=(const Negotiator&) = delete;

  // Queues the connection's NEGOTIATE and keeps it pending (the idle turns
  // finish it); a NEGOTIATE that cannot be queued is warned about and not kept.
  void addConnection(STPSpecClass* connection, int32_t pluginId, ServiceFactory* factory);
  void idle(IdleNotifier* notifier) override;
  bool activeInNestedWait() override { return false; }
  // A factory that goes: its pending connections are still finished, with
  // no one to tell.
  void forgetFactory(ServiceFactory* factory);

  int32_t pendingCount() const { return pending.count; }

 protected:
  ServiceRouter_Proxy* proxy;
  UTValueList<Pending> pending;
};
