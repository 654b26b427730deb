// A flash endpoint on a transport of its own, made the current server of the
// flat call-back functions for its lifetime (the earlier one comes back at
// the end), so that driver code can be called directly in tests.
#pragma once

#include "services/flash/flashdriver_flat.h"
#include "services/flash/flashdriver_server.h"
#include "shared/stp_transport/stp_transport.h"

namespace lpc2k_test {

template <class Server = FlashDriver_Server>
class ScopedEndpoint {
 public:
  ScopedEndpoint() {
    STPTransport* transport = new STPTransport();
    server = new Server(transport, 0, 0);
    transport->decRef();  // the endpoint holds its own reference
    saved_ = currentFlashServer;
    currentFlashServer = server;
  }
  ~ScopedEndpoint() {
    currentFlashServer = saved_;
    server->release();
  }
  ScopedEndpoint(const ScopedEndpoint&) = delete;
  ScopedEndpoint& operator=(const ScopedEndpoint&) = delete;

  Server* server = nullptr;

 private:
  FlashDriver_server_Impl* saved_ = nullptr;
};

}  // namespace lpc2k_test
