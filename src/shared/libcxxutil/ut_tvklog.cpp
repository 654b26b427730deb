// placeholder until the logging client lands
#include "shared/module_export.h"
#include <cstdint>
LPC2K_EXPORT int32_t KESTO_GetSharedLibraryLoggingVersion() { return 4; }
LPC2K_EXPORT void KESTO_SharedLibraryRegistrationCallbackV2(void*) {}
