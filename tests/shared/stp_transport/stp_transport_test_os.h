// Platform helpers of the socket tests: each defined in the platform's own
// test file.
#pragma once

#include "shared/stp_transport/stp_transport.h"

// Makes the next close of the socket reset the connection (SO_LINGER 0).
void stpTestSetLingerZero(stp_socket s);
// Puts the broken-pipe signal back to its default action, where there is
// one, so that a write that raised it would end the test program.
void stpTestDefaultBrokenPipeAction();
// True where sockets are emulated over another system's (Windows builds
// run under an emulator for the tests), which reports a reset peer as a
// plain close because its own readiness polling consumes the reset.
bool stpTestResetReadsAsClose();
