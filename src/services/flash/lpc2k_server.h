// The LPC2000 flash service: LPC2KFlash_ServiceFactory, through which the
// host creates the service "lpc2kFlash_so", and LPC2KFlash_Server, whose 18
// driver operations run detection, erase, programming, the chip-database
// match and the block CRC, or answer with fixed values or "unimplemented".
#pragma once

#include <cstdint>

#include "services/flash/flashdriver_server.h"

// The operations it does not implement (block erase done, program direct,
// verify, reset, version, read array, block_erased, blank_map) keep the
// base's "Unimplemented driver function ..." answers.
class LPC2KFlash_Server : public FlashDriver_Server {
 public:
  LPC2KFlash_Server(STPTransport* transport, int32_t localRN, int32_t remoteRN);
  ~LPC2KFlash_Server() override;

  void connectionStateChanged() override;

  void detect(gadr base, uint64_t bi, bool* detected, bool* algorithms_selected,
              bool* geometry_selected, const char* option) override;
  void getDetectRank(int32_t* rank) override;
  void startBlockErase(uint64_t bi, int32_t block, bool einfo_set, FlashDriverEinfo* einfo) override;
  void copyToFlash(uint64_t bi, int32_t block, gadr buf_start_addr, gadr buf_end_addr,
                   gadr flash_start_addr, bool einfo_set, FlashDriverEinfo* einfo) override;
  void asynchronousErase(uint64_t bi, bool* async) override;
  void driverValid(uint64_t bi, const CountedU4Array* arch_info, bool* valid, char** err_msg) override;
  void getFlashType(uint64_t bi, int32_t* ftype) override;
  void findChipInDb(uint64_t ti, int32_t bank, bool* device_detected, bool algorithms_in,
                    bool geometry_in, bool* algorithms_selected, bool* geometry_selected,
                    const char* userdir, const char* sitedir, const char* sitedefaultdir) override;
  void getAgentSize(uint64_t bi, int32_t* size) override;
  void blockCrc(uint64_t bi, int32_t block, bool einfo_set, FlashDriverEinfo* einfo,
                uint64_t* crc) override;

  // Returns bi unchanged.
  uint64_t lpc2k_block_crc_hook(uint64_t bi, int32_t block) override;
};

class LPC2KFlash_ServiceFactory : public ServiceFactory {
 public:
  // "lpc2kFlash_so" (the module is a shared object), no instance limit,
  // registered in the process-wide factory list.
  LPC2KFlash_ServiceFactory();
  ~LPC2KFlash_ServiceFactory() override;
  STPSpecClass* create(STPTransport* transport, int32_t localRN, int32_t remoteRN) override;
};
