// The LPC2000 flash service: LPC2KFlash_ServiceFactory, through which the
// host creates the service "lpc2kFlash_so", and LPC2KFlash_Server, whose 18
// driver operations run detection, erase, programming, the chip-database
// match and the block CRC, or answer with fixed values or "unimplemented".
#pragma once

#include <cstdint>

#include "services/flash/flashdriver_server.h"

class LPC2KFlash_Server : public FlashDriver_Server {
 public:
  LPC2KFlash_Server(STPTransport* transport, int32_t localRN, int32_t remoteRN);
  ~LPC2KFlash_Server() override;

  void connectionStateChanged() override;

  void detect(gadr base, uint64_t bi, bool* detected, bool* algorithms_selected,
              bool* geometry_selected, const char* option) override;
  void getDetectRank(int32_t* rank) override;
  void startBlockErase(uint64_t bi, int32_t block, bool einfo_set, FlashDriverEinfo* einfo) override;
  void blockEraseDone(uint64_t bi, int32_t block, bool einfo_set, FlashDriverEinfo* einfo,
                      bool* done) override;
  void copyToFlash(uint64_t bi, int32_t block, gadr buf_start_addr, gadr buf_end_addr,
                   gadr flash_start_addr, bool einfo_set, FlashDriverEinfo* einfo) override;
  void programDirect(uint64_t bi, int32_t block, const CountedU1Array* buffer, gadr start_addr,
                     bool einfo_set, FlashDriverEinfo* einfo) override;
  void verify(uint64_t bi, int32_t block, const CountedU1Array* buffer, bool einfo_set,
              FlashDriverEinfo* einfo, bool* good) override;
  void reset(uint64_t bi, int32_t block, bool einfo_set, FlashDriverEinfo* einfo) override;
  void asynchronousErase(uint64_t bi, bool* async) override;
  void driverValid(uint64_t bi, const CountedU4Array* arch_info, bool* valid, char** err_msg) override;
  void getFlashType(uint64_t bi, int32_t* ftype) override;
  void driverVersion(uint64_t bi, char** str, int32_t size, bool einfo_set,
                     FlashDriverEinfo* einfo) override;
  void findChipInDb(uint64_t ti, int32_t bank, bool* device_detected, bool algorithms_in,
                    bool geometry_in, bool* algorithms_selected, bool* geometry_selected,
                    const char* userdir, const char* sitedir, const char* sitedefaultdir) override;
  void getAgentSize(uint64_t bi, int32_t* size) override;
  void blockCrc(uint64_t bi, int32_t block, bool einfo_set, FlashDriverEinfo* einfo,
                uint64_t* crc) override;
  void readArray(uint64_t bi, gadr address, int32_t size, CountedU1Array* data, bool einfo_set,
                 FlashDriverEinfo* einfo) override;
  void blockErased(uint64_t bi, int32_t block, bool einfo_set, FlashDriverEinfo* einfo,
                   bool* erased) override;
  void blankMap(uint64_t bi, int32_t block, int32_t page_bytes, CountedU1Array* map,
                int32_t map_bytes, bool einfo_set, FlashDriverEinfo* einfo) override;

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
