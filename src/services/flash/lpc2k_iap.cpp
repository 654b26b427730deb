#include "services/flash/lpc2k_iap.h"

#include <cstdarg>
#include <cstring>

#include "services/flash/flash_cpu.h"
#include "services/flash/flash_exception_hold.h"
#include "services/flash/lpc2k_target_data.h"
#include "shared/gen_format.h"

void lpc2k_set_error(FlashDriverEinfoBuf* e, const char* format, ...) {
  if (e == nullptr) return;
  e->id = -1;
  va_list args;
  va_start(args, format);
  gen_vsnprintf(e->str, sizeof e->str, format, args);
  va_end(args);
}

void lpc2k_keep_first(FlashDriverEinfoBuf* e, const FlashDriverEinfoBuf& later) {
  if (e != nullptr && e->id == 0 && later.id != 0) *e = later;
}

void lpc2k_set_pllcon(uint64_t ti, uint32_t value, FlashDriverEinfoBuf* error) {
  fd_target_write(ti, kPllconAddress, 32, value, error);
  if (lpc2k_failed(error)) return;
  fd_target_write(ti, kPllfeedAddress, 8, 0xAA, error);
  if (lpc2k_failed(error)) return;
  fd_target_write(ti, kPllfeedAddress, 8, 0x55, error);
}

Lpc2kSavedPll lpc2k_pll_disconnect(uint64_t ti, FlashDriverEinfoBuf* error) {
  Lpc2kSavedPll saved;
  FlashDriverEinfoBuf readError = {};
  saved.value = static_cast<uint32_t>(fd_target_read(ti, kPllconAddress, 32, &readError));
  if (lpc2k_failed(&readError)) {
    lpc2k_keep_first(error, readError);
    return saved;
  }
  saved.read = true;
  // Connect cleared, enable kept: the PLL stays locked for the restore.
  lpc2k_set_pllcon(ti, saved.value & 1u, error);
  return saved;
}

void lpc2k_pll_restore(uint64_t ti, const Lpc2kSavedPll& saved, FlashDriverEinfoBuf* error) {
  if (!saved.read) return;
  FlashDriverEinfoBuf own = {};
  lpc2k_set_pllcon(ti, saved.value, &own);
  lpc2k_keep_first(error, own);
}

namespace {

constexpr AgentRunDescriptor kIapRun = {
    0, 0, 0, 0x40000000, 0x40000000, 0, 0, 5000, false,
};

}  // namespace

void lpc2k_run_iap(uint64_t ti, uint64_t iapEntry, uint64_t ramBase, const uint32_t command[5],
                   uint32_t result[3], FlashDriverEinfoBuf* error) {
  const uint32_t base = static_cast<uint32_t>(ramBase);
  const uint32_t stub = base + kIapStubOffset;
  FlashDriverEinfoBuf& e = *error;
  e = FlashDriverEinfoBuf{};
  // The calling rules and the exception hold depend on the core: without it
  // nothing may run.
  FlashCpuCore core;
  if (!flash_classify_core(ti, &core, &e)) return;
  const bool cortexM = lpc2k_is_cortex_m(lpc2k_iap_variant(core));

  uint64_t savedCpsr = 0;
  if (!cortexM) {
    // Without the value read there is nothing to restore: stop before
    // changing anything.
    savedCpsr = fd_target_regread(ti, "cpsr", &e);
    if (lpc2k_failed(&e)) return;
  }

  // The result words go in cleared with the command: a word the ROM does not
  // write (part W1 on many parts) then reads 0, not what the application
  // left in RAM.
  uint32_t words[8] = {};
  std::memcpy(words, command, 5 * sizeof(uint32_t));
  fd_target_writearray32(ti, base, words, 8, false, true, &e);
  if (lpc2k_failed(&e)) return;
  fd_target_write(ti, stub, 16, kIapStubInstruction, &e);
  if (lpc2k_failed(&e)) return;

  // SP and LR are banked per mode on ARM7: enter supervisor mode first, so
  // that the registers written are the ones the ROM runs on.
  bool cpsrWritten = false;
  if (!cortexM) {
    fd_target_regwrite(ti, "cpsr", 0xF3, false, &e);
    cpsrWritten = true;
  }
  int32_t bp = 0;
  bool bpSet = false;
  if (!lpc2k_failed(&e)) {
    const struct {
      const char* name;
      uint64_t value;
    } registers[] = {
        {"R0", base},
        {"R1", base + kIapResultOffset},
        {"SP", base + kIapStackOffset},
        {"LR", cortexM ? (stub | 1u) : stub},
    };
    for (const auto& r : registers) {
      fd_target_regwrite(ti, r.name, r.value, true, &e);
      if (lpc2k_failed(&e)) break;
    }
  }
  if (!lpc2k_failed(&e)) {
    bp = fd_target_set_bp(ti, stub, 16, &e);
    bpSet = !lpc2k_failed(&e);
  }
  if (!lpc2k_failed(&e) && cortexM) fd_target_regwrite(ti, "EPSR", 0x01000000, false, &e);
  if (!lpc2k_failed(&e)) {
    AgentRunDescriptor run = kIapRun;
    run.start_addr = iapEntry;
    run.finish_addr = stub;
    // The ROM cannot take the application's exceptions while it works on
    // the flash; the ARM7 parts have them masked through cpsr above.
    flash_run_exceptions_held(ti, flash_nvic_enable_words(core), &run, &e);
  }
  if (bpSet) fd_target_clear_bp(ti, bp);
  if (cpsrWritten) {
    FlashDriverEinfoBuf restore = {};
    fd_target_regwrite(ti, "cpsr", savedCpsr, false, &restore);
    lpc2k_keep_first(&e, restore);
  }
  if (lpc2k_failed(&e)) return;

  uint64_t pc = fd_target_regread(ti, "PC", &e);
  if (lpc2k_failed(&e)) return;
  if (static_cast<uint32_t>(pc) != stub) {
    lpc2k_set_error(&e, "Unknown error running firmware agent");
    return;
  }
  uint32_t words3[3];
  for (uint32_t i = 0; i < 3; ++i) {
    words3[i] = static_cast<uint32_t>(fd_target_read(ti, base + kIapResultOffset + 4 * i, 32, &e));
    if (lpc2k_failed(&e)) return;
  }
  std::memcpy(result, words3, sizeof words3);
}

namespace {

uint32_t run_command(uint64_t bi, const uint32_t command[5], const LPC2KTargetData& data,
                     FlashDriverEinfoBuf* error) {
  uint64_t ti = fd_get_ti(bi);
  uint32_t result[3] = {kIapNoStatus, 0, 0};
  FlashDriverEinfoBuf own = {};
  lpc2k_run_iap(ti, data.iapEntry(), data.ramBase(), command, result, &own);
  if (error != nullptr) *error = own;
  return lpc2k_failed(&own) ? kIapNoStatus : result[0];
}

}  // namespace

uint32_t lpc2k_iap_prepare(uint64_t bi, uint32_t sector, FlashDriverEinfoBuf* error) {
  LPC2KTargetData data;
  lpc2k_read_target_data(bi, &data);
  const uint32_t command[5] = {kIapPrepare, sector, sector, data.bankIndex(), 0};
  return run_command(bi, command, data, error);
}

uint32_t lpc2k_iap_erase(uint64_t bi, uint32_t sector, FlashDriverEinfoBuf* error) {
  LPC2KTargetData data;
  lpc2k_read_target_data(bi, &data);
  const uint32_t command[5] = {kIapErase, sector, sector, data.measuredClockKhz(), data.bankIndex()};
  return run_command(bi, command, data, error);
}

uint32_t lpc2k_iap_blank_check(uint64_t bi, uint32_t sector, FlashDriverEinfoBuf* error) {
  LPC2KTargetData data;
  lpc2k_read_target_data(bi, &data);
  const uint32_t command[5] = {kIapBlankCheck, sector, sector, data.bankIndex(), 0};
  return run_command(bi, command, data, error);
}

uint32_t lpc2k_iap_copy(uint64_t bi, uint32_t destination, uint32_t source, uint32_t count,
                        FlashDriverEinfoBuf* error) {
  LPC2KTargetData data;
  lpc2k_read_target_data(bi, &data);
  const uint32_t command[5] = {kIapCopy, destination, source, count, data.measuredClockKhz()};
  return run_command(bi, command, data, error);
}
