// LPC2000 part detection: decides whether a bank is the on-chip flash of an
// LPC part (ARM7 LPC2000, LPC17xx/LPC11xx, LPC546xx) by probing only where
// such flash lies for the reported core, checking the IAP entry for
// plausible code, and asking the IAP ROM for the part ID.
#pragma once

#include <cstdint>

// False for undefined-instruction space, breakpoints and 0xE800..0xEFFF.
bool lpc2k_is_thumb_plausible(uint16_t halfword);

// On success stores the bank's LPC2KTargetData and device ports 128/128 on
// the host and sets *algorithmsSelected. Every failure is silent and stores
// nothing. geometrySelected and option are not used.
bool lpc2k_detect_iap(uint32_t base, uint64_t bi, bool* algorithmsSelected, bool* geometrySelected,
                      const char* option);
