// ServiceFactory: a named factory of service endpoints. Each service a module
// offers has one, a static object whose constructor appends it to the
// process-wide factory list; the hosting registry finds a factory there by
// name and has it create the service's endpoint over a transport.
//
// The service-router client is a unit of its own. A factory reaches it only
// through the three hooks below: the first factory creates the process-wide
// client, a factory built for a given client registers with it, and a
// factory that is destroyed leaves every client that holds it. Tests may
// replace the hooks; while one is null a factory skips that step.
#pragma once

#include <cstdint>

class RetryHandler;
class ServiceRouter_Proxy;
class STPSpecClass;
class STPTransport;
class UTPtrList;
class ServiceFactory;

// Creates the process-wide service-router client when none exists yet. Read
// while static objects are built, so it is constant-initialised (null).
using ServiceRouterCreateHook = void (*)();
extern ServiceRouterCreateHook serviceRouterCreateHook;

// Hands a factory to a given service-router client; the result says whether
// the client took it.
using ServiceRouterRegisterHook = bool (*)(ServiceRouter_Proxy* router, ServiceFactory* factory,
                                           RetryHandler* rt);
extern ServiceRouterRegisterHook serviceRouterRegisterHook;

// Takes a factory that is being destroyed out of every service-router client.
using ServiceRouterForgetHook = void (*)(ServiceFactory* factory);
extern ServiceRouterForgetHook serviceRouterForgetHook;

class ServiceFactory {
 public:
  // name is copied; instanceLimit -1 means no limit. With registerFactory the
  // factory joins the process-wide list (created on first use).
  ServiceFactory(const char* name, int32_t instanceLimit, bool registerFactory);
  // A factory for the given service-router client instead of the list; the
  // client's answer is not used.
  ServiceFactory(ServiceRouter_Proxy* router, const char* name, int32_t instanceLimit);
  ServiceFactory(const ServiceFactory&) = delete;
  ServiceFactory& operator=(const ServiceFactory&) = delete;

  // ---- virtual operations, in slot order
  // Releases the name and leaves the factory list and every service-router
  // client.
  virtual ~ServiceFactory();
  // True when there is no limit or fewer instances than the limit.
  virtual bool canCreate(STPTransport* transport, int32_t localRN, int32_t remoteRN);
  // A new endpoint holding its creation reference, attached to the transport
  // with the given route numbers, or null.
  virtual STPSpecClass* create(STPTransport* transport, int32_t localRN, int32_t remoteRN) = 0;
  virtual ServiceFactory* getFactory();
  // A provider-side connection of this factory finished negotiating or died
  // while negotiating; nothing in the base.
  virtual void serviceConnected(STPSpecClass* endpoint);

  // canCreate, then create; a created endpoint sets this factory's and the
  // process-wide created flags.
  STPSpecClass* createService(STPTransport* transport, int32_t localRN, int32_t remoteRN);

  const char* getName() const { return name; }
  int32_t getInstanceLimit() const { return instanceLimit; }
  int32_t getInstanceCount() const { return instanceCount; }
  bool hasCreated() const { return created; }
  // Some factory of the process has created a service.
  static bool anyServiceCreated();

  // The first factory of the list whose name equals name byte for byte, or
  // null (also for a null list or name).
  static ServiceFactory* findFactory(const UTPtrList* list, const char* name);
  // The process-wide list of registered factories, null until the first.
  static UTPtrList* factoryList();
  // Entries of a list (0 for null); without argument, of the process list.
  static int32_t factoryCount(const UTPtrList* list);
  static int32_t factoryCount();

 protected:
  char* name;
  int32_t instanceLimit;
  int32_t instanceCount;
  bool created;
};
