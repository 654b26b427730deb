// The four service exports over the hosting registry.
#include "services/hosting/service_exports.h"

#include "services/hosting/module_statics.h"
#include "services/hosting/service_hosting.h"
#include "shared/genout.h"
#include "shared/indgeninit.h"
#include "shared/stp_transport/stp_specclass.h"

namespace {
// Viewpathing in its fast mode for a hosted module.
constexpr int kHostedViewpathingMode = 2;
}  // namespace

LPC2K_EXPORT int32_t initializeService(const char* service, int32_t* hostOffset,
                                       int32_t* hostPending, int32_t* hostCapacity,
                                       uint8_t** hostData, void (*hostRead)(int32_t),
                                       int32_t hostId, int32_t** offsetOut, int32_t** pendingOut,
                                       int32_t** capacityOut, uint8_t*** dataOut,
                                       void (**readOut)(int32_t), int32_t* idOut,
                                       int32_t (*hostFunction)(int32_t), int32_t hostArgument,
                                       const char* programPath) {
  if (!module_load_flag()) {
    gen_error("_init not called in shared object.\n");
    return -1;
  }
  try {
    // The host's thread keeps its own log buffer: the initialisation must
    // not ask the logging client for one.
    gen_set_thread_data_obtained();
    gen_init_from_path(programPath, 0, kHostedViewpathingMode);
    SharedObjectServiceTable* registry = SharedObjectServiceTable::getOrCreateRegistry();
    return registry->addService(service, hostOffset, hostPending, hostCapacity, hostData, hostRead,
                                hostId, offsetOut, pendingOut, capacityOut, dataOut, readOut,
                                idOut, hostFunction, hostArgument);
  } catch (...) {
    // Nothing unwinds into the host.
    return -1;
  }
}

LPC2K_EXPORT uint8_t negotiate(int32_t id) {
  try {
    SharedObjectServiceTable* registry = SharedObjectServiceTable::getRegistry();
    if (registry == nullptr) return 0;
    STPSpecClass* service = registry->findService(id);
    if (service == nullptr) return 0;
    // The host may release the service while it negotiates; the answer is
    // read before this call's own reference goes.
    service->addRef();
    service->negotiate(nullptr, nullptr);
    const uint8_t negotiated = service->isNegotiated() ? 1 : 0;
    service->release();
    return negotiated;
  } catch (...) {
    return 0;
  }
}

LPC2K_EXPORT int32_t driveIdle(int32_t id) {
  try {
    SharedObjectServiceTable* registry = SharedObjectServiceTable::getRegistry();
    if (registry == nullptr) return 0;
    return registry->driveIdle(id);
  } catch (...) {
    return 0;
  }
}

LPC2K_EXPORT void shutdownService(int32_t id) {
  try {
    SharedObjectServiceTable* registry = SharedObjectServiceTable::getRegistry();
    if (registry == nullptr) return;
    registry->removeService(id);
    SharedObjectServiceTable::deleteRegistryIfEmpty();
  } catch (...) {
    // Nothing unwinds into the host.
  }
}
