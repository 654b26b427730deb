// The four service exports of the module: a host creates a named service
// over an in-process link (initializeService), negotiates it (negotiate),
// hands it time whenever it has queued packets for it (driveIdle) and
// removes it (shutdownService). Every integer is a signed 32-bit value; no
// exception leaves these functions.
//
// initializeService refuses with "_init not called in shared object.\n" and
// -1 until the module's first load-time object has set the load flag.
#pragma once

#include <cstdint>

#include "shared/module_export.h"

// The service id (1 or more), or -1. When the service could not be created
// the outputs 8 to 13 hold null and 0; without the load flag they are left
// as they were.
LPC2K_EXPORT int32_t initializeService(const char* service, int32_t* hostOffset,
                                       int32_t* hostPending, int32_t* hostCapacity,
                                       uint8_t** hostData, void (*hostRead)(int32_t),
                                       int32_t hostId, int32_t** offsetOut, int32_t** pendingOut,
                                       int32_t** capacityOut, uint8_t*** dataOut,
                                       void (**readOut)(int32_t), int32_t* idOut,
                                       int32_t (*hostFunction)(int32_t), int32_t hostArgument,
                                       const char* programPath);
// 1 when the service's negotiation completed, else 0.
LPC2K_EXPORT uint8_t negotiate(int32_t id);
// The host function's result when it was called, else 0.
LPC2K_EXPORT int32_t driveIdle(int32_t id);
LPC2K_EXPORT void shutdownService(int32_t id);
