// The two window-system aids the protocol endpoint uses: giving up the
// foreground before a handler that asks for it, and letting any process take
// the foreground. Both do nothing where there is no such window system.
#pragma once

#include <cstdint>

// SetForegroundWindow with a null window.
void stp_os_set_foreground_none();
// Looks up AllowSetForegroundWindow in "USER32" on first use and calls it
// for any process: 1 done, 0 the call failed, -1 not available.
int32_t stp_os_allow_any_foreground();
