// Once-per-bank set-up before the first erase or programming: the RAM test at
// the top of on-chip RAM where the IAP ROM works, the core clock measured (or
// set) by the part's model, the minimum-clock test, the flash vectors mapped,
// the clock stored in the bank's record and the bank marked set up.
#pragma once

#include <cstdint>

#include "services/flash/flashdriver_flat.h"
#include "services/flash/lpc2k_target_data.h"

// The model's rule family.
enum class Lpc2kModelFamily { kArm7, k17xx, k43xx, k11xx, k546xx };
Lpc2kModelFamily lpc2k_model_family(uint32_t model);
// ARM7 parts whose peripheral clock is set by PCLKSEL0 (LPC23xx, LPC24xx);
// the others (LPC21xx, LPC22xx, and a part the database left at model 0)
// divide by VPBDIV.
bool lpc2k_arm7_has_pclksel0(uint32_t model);

// RAM top (where the IAP work area's reserve begins) and the reserve size.
void lpc2k_iap_ram_area(uint64_t bi, const LPC2KTargetData& data, uint32_t* ramTop, uint32_t* reserve);

// The IAP RAM of the bank: the driver's work area [RAM base, + work area
// bytes) and the reserve [RAM top, + reserve) that the IAP ROM uses while it
// runs, whose last word is the RAM-test word. False, with error set, when
// they do not lie in that order inside the RAM of the model's family: a
// record the host holds for a bank never detected must not aim writes at
// flash or at no memory at all.
bool lpc2k_check_iap_ram(uint64_t bi, const LPC2KTargetData& data, FlashDriverEinfoBuf* error);

void lpc2k_setup_clock(uint64_t bi, FlashDriverEinfoBuf* error);

// Each stores the clock in kHz in data, unless it fails.
void lpc2k_measure_clock_17xx(uint64_t bi, LPC2KTargetData* data, FlashDriverEinfoBuf* error);
void lpc2k_measure_clock_43xx(uint64_t bi, LPC2KTargetData* data, FlashDriverEinfoBuf* error);
void lpc2k_select_irc_11xx(uint64_t bi, LPC2KTargetData* data, FlashDriverEinfoBuf* error);
void lpc2k_select_fro_546xx(uint64_t bi, LPC2KTargetData* data, FlashDriverEinfoBuf* error);
void lpc2k_measure_clock_arm7(uint64_t bi, LPC2KTargetData* data, FlashDriverEinfoBuf* error);
