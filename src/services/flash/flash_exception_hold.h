// Runs on a halted Cortex-M core with the application's exceptions held back.
// A host that halts a running application leaves SysTick's interrupt on and
// peripheral interrupts enabled; code the driver runs then (the IAP ROM, a
// code agent) would take them at once, and while the ROM erases or writes the
// flash, the vector fetch from that flash faults. Before the run SysTick's
// control word and the NVIC set-enable words are saved, TICKINT is cleared
// and every enable is cleared through the clear-enable words; after the run,
// whatever its outcome, the saved enables and the saved control word are
// written back. Pending bits are left alone, so the application takes them
// when it resumes. Only memory-mapped registers are used, which every host
// reaches with target_read and target_write.
#pragma once

#include <cstdint>

#include "services/flash/flash_cpu.h"
#include "services/flash/flashdriver_flat.h"

constexpr uint32_t kSystCsrAddress = 0xE000E010;
constexpr uint32_t kSystCsrTickint = 0x2;
constexpr uint32_t kNvicIserAddress = 0xE000E100;
constexpr uint32_t kNvicIcerAddress = 0xE000E180;
// The most enable words any supported part has.
constexpr uint32_t kNvicMaxEnableWords = 2;

// The NVIC enable words (32 interrupts each) of the LPC part behind a
// classified core: 2 for the Cortex-M3 and Cortex-M4 parts (LPC17xx with 35
// interrupts, LPC546xx with 57), 1 for the Cortex-M0 parts (LPC11xx, 32), and
// 0 for every other core, which has no NVIC to hold back. Reads nothing: the
// caller's classification decides, so that the hold stands or falls with it.
uint32_t flash_nvic_enable_words(const FlashCpuCore& core);

// fd_target_run with the exceptions held back for the run when nvicWords is
// not 0 (otherwise just fd_target_run). Every register access has an error
// record of its own; error, when given, receives the first failure: a failed
// save stops before the run (whatever the save had changed is written back),
// and a failed restore counts only when the run itself went well. Without an
// error record a failed save still keeps the target from running.
void flash_run_exceptions_held(uint64_t ti, uint32_t nvicWords, const AgentRunDescriptor* descriptor,
                               FlashDriverEinfoBuf* error);
