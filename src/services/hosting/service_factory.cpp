// ServiceFactory and the process-wide factory list.
#include "services/hosting/service_factory.h"

#include <cstring>

#include "services/servicerouter_proxy/servicerouter_proxy.h"
#include "shared/indgen_alloc.h"
#include "shared/indgen_string.h"
#include "shared/libcxxutil/ut_ptrlist.h"

// The process-wide service-router client: the first factory creates it.
constinit ServiceRouterCreateHook serviceRouterCreateHook = &ServiceRouter_Proxy::createGlobal;
constinit ServiceRouterRegisterHook serviceRouterRegisterHook = &serviceRouterRegisterFactory;
constinit ServiceRouterForgetHook serviceRouterForgetHook = &ServiceRouter_Proxy::forgetFactory;

namespace {
// Factories are static objects built at load in any order, so the list and
// the flag are constant-initialised and the list is made on first use. It
// lives as long as the process.
UTValueList<ServiceFactory*>* g_factory_list = nullptr;
bool g_any_service_created = false;

void run_router_create_hook() {
  if (serviceRouterCreateHook != nullptr) serviceRouterCreateHook();
}
}  // namespace

ServiceFactory::ServiceFactory(const char* serviceName, int32_t limit, bool registerFactory)
    : name(gen_strdup(serviceName)), instanceLimit(limit), instanceCount(0), created(false) {
  run_router_create_hook();
  if (registerFactory) {
    if (g_factory_list == nullptr) g_factory_list = new UTValueList<ServiceFactory*>;
    g_factory_list->appendValue(this);
  }
}

ServiceFactory::ServiceFactory(ServiceRouter_Proxy* router, const char* serviceName, int32_t limit)
    : name(gen_strdup(serviceName)), instanceLimit(limit), instanceCount(0), created(false) {
  run_router_create_hook();
  if (serviceRouterRegisterHook != nullptr) {
    (void)serviceRouterRegisterHook(router, this, nullptr);
  }
}

ServiceFactory::~ServiceFactory() {
  // A destroyed factory must not stay findable: the list outlives it.
  if (g_factory_list != nullptr) g_factory_list->removeValue(this);
  if (serviceRouterForgetHook != nullptr) serviceRouterForgetHook(this);
  gen_free_ptr(&name);
}

bool ServiceFactory::canCreate(STPTransport* /*transport*/, int32_t /*localRN*/,
                               int32_t /*remoteRN*/) {
  return instanceLimit == -1 || instanceCount < instanceLimit;
}

ServiceFactory* ServiceFactory::getFactory() { return this; }

void ServiceFactory::serviceConnected(STPSpecClass*) {}

STPSpecClass* ServiceFactory::createService(STPTransport* transport, int32_t localRN,
                                            int32_t remoteRN) {
  if (!canCreate(transport, localRN, remoteRN)) return nullptr;
  STPSpecClass* endpoint = create(transport, localRN, remoteRN);
  if (endpoint != nullptr) {
    g_any_service_created = true;
    created = true;
  }
  return endpoint;
}

bool ServiceFactory::anyServiceCreated() { return g_any_service_created; }

ServiceFactory* ServiceFactory::findFactory(const UTPtrList* list, const char* wanted) {
  if (list == nullptr || wanted == nullptr) return nullptr;
  for (const UTPtrListNode* n = list->head; n != nullptr; n = n->next) {
    ServiceFactory* factory = UTValueList<ServiceFactory*>::valueOf(n);
    if (factory != nullptr && factory->name != nullptr && std::strcmp(factory->name, wanted) == 0) {
      return factory;
    }
  }
  return nullptr;
}

UTPtrList* ServiceFactory::factoryList() { return g_factory_list; }

int32_t ServiceFactory::factoryCount(const UTPtrList* list) {
  return list != nullptr ? list->count : 0;
}

int32_t ServiceFactory::factoryCount() { return factoryCount(g_factory_list); }
