// A library with three of the four service exports (driveIdle is missing),
// for the client's lookup order. None of them is ever called.
#include <cstdint>

#include "shared/module_export.h"

LPC2K_EXPORT int32_t initializeService(const char*, int32_t*, int32_t*, int32_t*, uint8_t**,
                                       void (*)(int32_t), int32_t, int32_t**, int32_t**,
                                       int32_t**, uint8_t***, void (**)(int32_t), int32_t*,
                                       int32_t (*)(int32_t), int32_t, const char*) {
  return -1;
}
LPC2K_EXPORT void shutdownService(int32_t) {}
LPC2K_EXPORT uint8_t negotiate(int32_t) { return 0; }
