// The set-up both flash-driver harnesses share: the LPC2000 driver's
// endpoint as the current server, the shipped chip database loaded once from
// the data directory (the directories a host names are real ones; the
// database is fuzzed through the attribute-file harness), a clock that moves
// on at every poll, and a host exchange the harness chooses.
#pragma once

#include <cstdint>
#include <string>

#include "services/flash/flash_chipdb.h"
#include "services/flash/flashdriver_flat.h"
#include "services/flash/flashdriver_host_seam.h"
#include "services/flash/lpc2k_chipmatch.h"
#include "services/flash/lpc2k_clock.h"
#include "services/flash/lpc2k_server.h"
#include "shared/stp_transport/stp_transport.h"

namespace flash_fuzz {

inline int64_t fake_seconds(void* context) { return *static_cast<int64_t*>(context); }
inline void fake_pause(void* context) { ++*static_cast<int64_t*>(context); }

class Rig {
 public:
  // transport: the endpoint's link (null: one of its own, linked to nothing);
  // the route numbers are those the hosting gives a service.
  Rig(FlashHostExchange exchange, void* context, STPTransport* link = nullptr) {
    static bool loaded = false;
    if (!loaded) {
      loaded = true;
      flash_load_chip_db(kLpc2kChipDbFile, LPC2K_DATA_DIR, "", "");
    }
    if (link == nullptr) {
      STPTransport* transport = new STPTransport();
      server = new LPC2KFlash_Server(transport, 0, 0);
      transport->decRef();
    } else {
      server = new LPC2KFlash_Server(link, 2, 1);
    }
    saved_ = currentFlashServer;
    currentFlashServer = server;
    const Lpc2kClockSource source = {&fake_seconds, &fake_pause, &clock_};
    lpc2k_set_clock_source(&source);
    flash_set_host_exchange(exchange, context);
  }
  ~Rig() {
    flash_set_host_exchange(nullptr, nullptr);
    lpc2k_set_clock_source(nullptr);
    currentFlashServer = saved_;
    server->release();
  }
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  LPC2KFlash_Server* server = nullptr;

 private:
  FlashDriver_server_Impl* saved_ = nullptr;
  int64_t clock_ = 1000;
};

}  // namespace flash_fuzz
