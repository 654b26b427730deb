// SharedObjectConnection: loading a service library and linking an endpoint
// to one of its services through the four service exports.
#include "shared/stp_transport/stp_sharedobject.h"

#include <map>

#include "shared/gen_shlib.h"
#include "shared/genout.h"
#include "shared/indgen_alloc.h"
#include "shared/indgen_string.h"
#include "shared/stp_transport/stp_specclass.h"
#include "shared/stp_transport/stp_transport.h"

namespace {
using LoopbackMap = std::map<int32_t, SharedObjectConnection*>;
LoopbackMap* g_loopback_map = nullptr;
int32_t g_loopback_counter = 0;

// Route numbers of the client end: the mirror of a hosted service's 2 and 1.
constexpr int32_t kClientLocalRN = 1;
constexpr int32_t kClientRemoteRN = 2;

void* open_library(const char* name) { return tvk_open_shared_library(name, 0); }
}  // namespace

SharedObjectConnection::SharedObjectConnection()
    : transport(nullptr),
      endpoint(nullptr),
      libraryFileName(nullptr),
      libraryHandle(nullptr),
      serviceId(0),
      loopbackId(0),
      initializeServiceFunction(nullptr),
      negotiateFunction(nullptr),
      shutdownServiceFunction(nullptr),
      driveIdleFunction(nullptr) {}

SharedObjectConnection::~SharedObjectConnection() {
  removeLoopbackConnection(loopbackId);
  gen_free_ptr(&libraryFileName);
  if (shutdownServiceFunction != nullptr) {
    shutdownServiceFunction(serviceId);
    // The service's transport, and with it the counters this transport
    // reads, is gone now: forget their addresses before anything (the
    // endpoint's release below, or a later send of an endpoint that others
    // still hold) could look at them, and take the link down.
    if (transport != nullptr) {
      transport->attachSharedBuffers(nullptr, nullptr, nullptr, nullptr, nullptr, 0);
      transport->close(nullptr);
    }
  }
  if (endpoint != nullptr) endpoint->release();
  endpoint = nullptr;
  if (transport != nullptr) transport->decRef();
  transport = nullptr;
}

bool SharedObjectConnection::open(const char* libraryName, const char* serviceName,
                                  STPSpecClass* ep) {
  if (ep == nullptr) return false;
  endpoint = ep;
  endpoint->addRef();

  // The name as given, then with either platform's suffix.
  char* tried = gen_strdup(libraryName);
  void* handle = open_library(tried);
  if (handle == nullptr) {
    gen_free_ptr(&tried);
    tried = gen_strcat2(libraryName, ".dll");
    handle = open_library(tried);
  }
  if (handle == nullptr) {
    gen_free_ptr(&tried);
    tried = gen_strcat2(libraryName, ".so");
    handle = open_library(tried);
  }
  if (handle == nullptr) {
    gen_free_ptr(&tried);
    return false;
  }
  gen_free_ptr(&libraryFileName);
  libraryFileName = tried;
  libraryHandle = handle;

  initializeServiceFunction = reinterpret_cast<InitializeServiceFunction>(
      tvk_get_shared_library_func_ptr(libraryHandle, "initializeService"));
  if (initializeServiceFunction == nullptr) {
    gen_error("Failed to get pointer to initialize function.\n");
    return false;
  }
  shutdownServiceFunction = reinterpret_cast<ShutdownServiceFunction>(
      tvk_get_shared_library_func_ptr(libraryHandle, "shutdownService"));
  if (shutdownServiceFunction == nullptr) {
    gen_error("Failed to get pointer to shutdownService function.\n");
    return false;
  }
  negotiateFunction = reinterpret_cast<NegotiateFunction>(
      tvk_get_shared_library_func_ptr(libraryHandle, "negotiate"));
  if (negotiateFunction == nullptr) {
    gen_error("Failed to get pointer to negotiate function.\n");
    return false;
  }
  driveIdleFunction = reinterpret_cast<DriveIdleFunction>(
      tvk_get_shared_library_func_ptr(libraryHandle, "driveIdle"));
  if (driveIdleFunction == nullptr) {
    gen_error("Failed to get pointer to driveIdle function.\n");
    return false;
  }

  transport = new STPTransport(STPTransport::kDefaultBufferSize);
  loopbackId = ++g_loopback_counter;

  int32_t* ownOffset = nullptr;
  int32_t* ownPending = nullptr;
  int32_t* ownCapacity = nullptr;
  uint8_t** ownData = nullptr;
  STPReadCallback ownRead = nullptr;
  int32_t ownId = 0;
  transport->getSendBufferCounters(&ownOffset, &ownPending, &ownCapacity, &ownData);
  if (!transport->getReadCallback(&ownRead, &ownId)) return false;

  int32_t* serviceOffset = nullptr;
  int32_t* servicePending = nullptr;
  int32_t* serviceCapacity = nullptr;
  uint8_t** serviceData = nullptr;
  STPReadCallback serviceRead = nullptr;
  int32_t serviceReadId = 0;
  serviceId = initializeServiceFunction(serviceName, ownOffset, ownPending, ownCapacity, ownData,
                                        ownRead, ownId, &serviceOffset, &servicePending,
                                        &serviceCapacity, &serviceData, &serviceRead,
                                        &serviceReadId, &SharedObjectConnection::loopbackHostFunction,
                                        loopbackId, libraryFileName);
  setLoopbackConnection(loopbackId, this);
  if (serviceId == -1) {
    gen_error("Unable to get handle to shared object transport.\n");
    return false;
  }
  if (!transport->attachSharedBuffers(serviceOffset, servicePending, serviceCapacity, serviceData,
                                      serviceRead, serviceReadId)) {
    gen_error("Unable to initialize loopback pair.\n");
    return false;
  }

  endpoint->attachTransport(transport, kClientLocalRN, kClientRemoteRN, 0);
  STPTransportStatus status;
  endpoint->sendNegotiate(true, nullptr, &status);
  if (status.code != STP_STATUS_OK) {
    gen_warning("failed to negotiate - %s\n", status.message);
    return false;
  }
  if (negotiateFunction(serviceId) == 0) return false;
  endpoint->awaitTags(nullptr, nullptr);
  return true;
}

void SharedObjectConnection::setLoopbackConnection(int32_t id, SharedObjectConnection* connection) {
  if (g_loopback_map == nullptr) g_loopback_map = new LoopbackMap;
  (*g_loopback_map)[id] = connection;
}

void SharedObjectConnection::removeLoopbackConnection(int32_t id) {
  if (g_loopback_map != nullptr) g_loopback_map->erase(id);
}

SharedObjectConnection* SharedObjectConnection::findLoopbackConnection(int32_t id) {
  if (g_loopback_map == nullptr) return nullptr;
  auto it = g_loopback_map->find(id);
  return it != g_loopback_map->end() ? it->second : nullptr;
}

int32_t SharedObjectConnection::loopbackHostFunction(int32_t id) {
  SharedObjectConnection* connection = findLoopbackConnection(id);
  if (connection == nullptr) return 0;
  STPTransport* t = connection->transport;
  if (t == nullptr || !t->wantsRead()) return 0;
  t->incRef();
  t->handleRead(nullptr);
  t->decRef();
  return 0;
}
