// Windows side of the transport tests: the platform helpers.
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include "stp_transport_test_os.h"

void stpTestSetLingerZero(stp_socket s) {
  linger l{1, 0};
  ASSERT_EQ(setsockopt(static_cast<SOCKET>(s), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l),
                       sizeof l),
            0);
}

// Windows has no broken-pipe signal.
void stpTestDefaultBrokenPipeAction() {}

bool stpTestResetReadsAsClose() {
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}
