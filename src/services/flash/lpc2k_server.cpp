/*
 * Answers the host's flash driver requests by handing them to the detection, chip-match, erase,
 * programming and CRC functions and turning their outcomes into reply values. The server adds no
 * state of its own: what detection learns is stored on the host, and later requests find it again
 * through the bank handle. Order matters, since erase and programming refuse a bank until both
 * detection and the chip match have succeeded. Failures are gathered in a record on the stack and
 * copied into the reply at the end.
 */
#include "services/flash/lpc2k_server.h"

#include "services/flash/flash_crc.h"
#include "services/flash/flashdriver_flat.h"
#include "services/flash/lpc2k_chipmatch.h"
#include "services/flash/lpc2k_detect.h"
#include "services/flash/lpc2k_program.h"
#include "shared/indgen_string.h"

namespace {

constexpr bool isSharedObject = true;

// The driver's fixed answers.
constexpr int32_t kDetectRank = 40;
constexpr int32_t kFlashType = 2;
constexpr int32_t kAgentSizeBytes = 512;

// Leaves einfo untouched unless the host asked for it. The text is duplicated because the record
// dies with the calling method; a success gives id 0 and an empty string.
void report(bool einfo_set, const FlashDriverEinfoBuf& record, FlashDriverEinfo* einfo) {
  if (!einfo_set) return;
  einfo->id = record.id;
  einfo->str = gen_strdup(record.str);
}

}  // namespace

LPC2KFlash_Server::LPC2KFlash_Server(STPTransport* transport, int32_t localRN, int32_t remoteRN)
    : FlashDriver_Server(transport, localRN, remoteRN) {}

LPC2KFlash_Server::~LPC2KFlash_Server() = default;

void LPC2KFlash_Server::connectionStateChanged() {}

void LPC2KFlash_Server::detect(gadr base, uint64_t bi, bool* detected, bool* algorithms_selected,
                               bool* geometry_selected, const char* option) {
  *detected = lpc2k_detect_iap(base.low, bi, algorithms_selected, geometry_selected, option);
}

void LPC2KFlash_Server::getDetectRank(int32_t* rank) { *rank = kDetectRank; }

// Erase and programming always run with an error record, so that a failed
// step stops the steps after it whether or not the host asked for the text.
void LPC2KFlash_Server::startBlockErase(uint64_t bi, int32_t block, bool einfo_set,
                                        FlashDriverEinfo* einfo) {
  FlashDriverEinfoBuf record = {};
  lpc2k_erase_sector(bi, block, &record);
  report(einfo_set, record, einfo);
}

void LPC2KFlash_Server::copyToFlash(uint64_t bi, int32_t block, gadr buf_start_addr,
                                    gadr buf_end_addr, gadr flash_start_addr, bool einfo_set,
                                    FlashDriverEinfo* einfo) {
  FlashDriverEinfoBuf record = {};
  // The end address is exclusive: 0x40000200 to 0x40001400 is 0x1200 = 4608 bytes, programmed as
  // copies of 4096 and 512.
  lpc2k_program(bi, block, gadr_to_u64(&buf_start_addr), gadr_to_u64(&buf_end_addr),
                gadr_to_u64(&flash_start_addr), &record);
  report(einfo_set, record, einfo);
}

// Prepare, erase and blank check have all finished when startBlockErase returns, so its outcome is
// final.
void LPC2KFlash_Server::asynchronousErase(uint64_t, bool* async) { *async = false; }

void LPC2KFlash_Server::driverValid(uint64_t bi, const CountedU4Array* arch_info, bool* valid,
                                    char** err_msg) {
  LPC2KTargetData data;
  if (arch_info != nullptr && arch_info->data != nullptr) {
    // Bounded by both counts: surplus host words are dropped, and a short or null array leaves the
    // remaining words as constructed.
    for (int32_t i = 0; i < arch_info->count && i < LPC2KTargetData::kWords; ++i) {
      data.words[i] = arch_info->data[i];
    }
  }
  // Zeroed so that the copy below is an empty string when the check writes no text.
  char message[256] = {};
  *valid = lpc2k_entry_valid(bi, message, data);
  *err_msg = gen_strdup(message);
}

void LPC2KFlash_Server::getFlashType(uint64_t, int32_t* ftype) { *ftype = kFlashType; }

void LPC2KFlash_Server::findChipInDb(uint64_t ti, int32_t bank, bool* device_detected,
                                     bool algorithms_in, bool geometry_in,
                                     bool* algorithms_selected, bool* geometry_selected,
                                     const char* userdir, const char* sitedir,
                                     const char* sitedefaultdir) {
  *algorithms_selected = algorithms_in;
  *geometry_selected = geometry_in;
  // Both flags are in-out here, hence the incoming values stored first.
  lpc2k_find_chip(ti, bank, algorithms_selected, geometry_selected, userdir, sitedir, sitedefaultdir);
}

void LPC2KFlash_Server::getAgentSize(uint64_t, int32_t* size) { *size = kAgentSizeBytes; }

void LPC2KFlash_Server::blockCrc(uint64_t bi, int32_t block, bool einfo_set,
                                 FlashDriverEinfo* einfo, uint64_t* crc) {
  FlashDriverEinfoBuf record = {};
  *crc = static_cast<uint32_t>(flash_agent_block_crc(bi, block, einfo_set ? &record : nullptr));
  report(einfo_set, record, einfo);
}

uint64_t LPC2KFlash_Server::lpc2k_block_crc_hook(uint64_t bi, int32_t) { return bi; }

LPC2KFlash_ServiceFactory::LPC2KFlash_ServiceFactory()
    : ServiceFactory(isSharedObject ? "lpc2kFlash_so" : "lpc2kFlash", -1, true) {}

LPC2KFlash_ServiceFactory::~LPC2KFlash_ServiceFactory() = default;

STPSpecClass* LPC2KFlash_ServiceFactory::create(STPTransport* transport, int32_t localRN,
                                                int32_t remoteRN) {
  return new LPC2KFlash_Server(transport, localRN, remoteRN);
}
