#include "shared/stp_transport/stp_specclass_os.h"

// No window system to hand the foreground to.
void stp_os_set_foreground_none() {}

int32_t stp_os_allow_any_foreground() { return -1; }
