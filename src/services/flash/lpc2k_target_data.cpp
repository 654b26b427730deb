/*
 * Copies a bank's record between host and driver; edits stay local until written back.
 */
#include "services/flash/lpc2k_target_data.h"

#include "services/flash/flashdriver_flat.h"

void lpc2k_read_target_data(uint64_t bi, LPC2KTargetData* data, FlashDriverEinfoBuf* link) {
  *data = LPC2KTargetData{};
  fd_get_arch_info(bi, data->words, LPC2KTargetData::kWords, link);
}

void lpc2k_write_target_data(uint64_t bi, const LPC2KTargetData& data, FlashDriverEinfoBuf* link) {
  // Start from a record just read: a fresh one would send zeros for unset fields.
  fd_set_arch_info(bi, data.words, LPC2KTargetData::kWords, link);
}
