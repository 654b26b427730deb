// The LPC2000 driver's IAP call engine: one command of the boot ROM's IAP
// routine run on the target by remote control (command block and return stub
// in target RAM, registers set as for a call, a run to the stub, the result
// words read back), the five commands built on it, the ARM7 PLL handling that
// brackets IAP work, the core rules by CPU variant, and the driver's error
// record helpers.
#pragma once

#include <cstdint>

#include "services/flash/flash_cpu.h"
#include "services/flash/flashdriver_flat.h"

// RAM work area, from the RAM base B.
constexpr uint32_t kIapResultOffset = 20;
constexpr uint32_t kIapStackOffset = 284;
constexpr uint32_t kIapStubOffset = 288;
constexpr uint32_t kIapStubInstruction = 0xE7FE;  // Thumb: branch to itself
constexpr uint32_t kIapWorkAreaBytes = kIapStubOffset + 2;  // up to the stub's end

enum Lpc2kIapCommand : uint32_t {
  kIapPrepare = 50,
  kIapCopy = 51,
  kIapErase = 52,
  kIapBlankCheck = 53,
  kIapReadPartId = 54,
};

// A command function's answer when the call itself failed (the error record
// then tells why): never an IAP status, so never taken for success.
constexpr uint32_t kIapNoStatus = 0xFFFFFFFFu;

// ---- error records ------------------------------------------------------------

inline bool lpc2k_failed(const FlashDriverEinfoBuf* e) { return e != nullptr && e->id != 0; }
// {-1, formatted text} into e (nothing when e is null). format is a literal.
void lpc2k_set_error(FlashDriverEinfoBuf* e, const char* format, ...);
// Copies a later outcome into e only when e holds no failure yet, so that the
// first failure is the one reported.
void lpc2k_keep_first(FlashDriverEinfoBuf* e, const FlashDriverEinfoBuf& later);

// ---- core rules ---------------------------------------------------------------

// CPU variant of a classified core for the IAP rules: the classification's,
// where a Cortex-M0 named by its numbers counts as a Cortex-M3.
inline int32_t lpc2k_iap_variant(const FlashCpuCore& core) {
  return core.numberedCortexM0 ? kCpuVariantCortexM3 : core.cpuVariant;
}
inline bool lpc2k_is_cortex_m(int32_t variant) {
  return variant == kCpuVariantCortexM3 || variant == kCpuVariantCortexM4;
}

// ---- ARM7 PLL -----------------------------------------------------------------

constexpr uint32_t kPllconAddress = 0xE01FC080;
constexpr uint32_t kPllfeedAddress = 0xE01FC08C;

// PLLCON = value (32-bit write), then the feed 0xAA, 0x55 (8-bit writes).
void lpc2k_set_pllcon(uint64_t ti, uint32_t value, FlashDriverEinfoBuf* error);
// PLLCON as read before the disconnect; read is false when the read failed.
struct Lpc2kSavedPll {
  uint32_t value = 0;
  bool read = false;
};
// Reads PLLCON and disconnects the PLL, keeping it enabled. A failed read is
// recorded in error (when there is none yet) and nothing is written: a value
// that was never read must not become the PLL's setting.
Lpc2kSavedPll lpc2k_pll_disconnect(uint64_t ti, FlashDriverEinfoBuf* error);
// Writes the saved PLLCON back (nothing when it was never read); the outcome
// counts only when error holds no failure yet.
void lpc2k_pll_restore(uint64_t ti, const Lpc2kSavedPll& saved, FlashDriverEinfoBuf* error);

// ---- engine and commands ------------------------------------------------------

// Runs one IAP command; on a Cortex-M core with the application's exceptions
// held back for the run (flash_exception_hold.h). error must be present; it
// holds the first failure of the call. A CPU string that cannot be read fails
// the call before anything on the target is changed. result[0..2] is written only when the
// call ended at the stub and all three words were read.
void lpc2k_run_iap(uint64_t ti, uint64_t iapEntry, uint64_t ramBase, const uint32_t command[5],
                   uint32_t result[3], FlashDriverEinfoBuf* error);

// Each returns the IAP status, or kIapNoStatus when the call failed; error may
// be null (a failure is then not reported, but still never reads as status 0).
uint32_t lpc2k_iap_prepare(uint64_t bi, uint32_t sector, FlashDriverEinfoBuf* error);
uint32_t lpc2k_iap_erase(uint64_t bi, uint32_t sector, FlashDriverEinfoBuf* error);
uint32_t lpc2k_iap_blank_check(uint64_t bi, uint32_t sector, FlashDriverEinfoBuf* error);
uint32_t lpc2k_iap_copy(uint64_t bi, uint32_t destination, uint32_t source, uint32_t count,
                        FlashDriverEinfoBuf* error);
