#include "services/flash/lpc2k_setup.h"

#include <initializer_list>

#include "services/flash/lpc2k_clock.h"
#include "services/flash/lpc2k_iap.h"

namespace {

// TIMER0 registers, relative to the timer base.
constexpr uint32_t kTcr = 0x4;
constexpr uint32_t kTc = 0x8;
constexpr uint32_t kPr = 0xC;
constexpr uint32_t kPc = 0x10;
constexpr uint32_t kMcr = 0x14;

constexpr uint32_t kPclksel0_17xx = 0x400FC1A8;
constexpr uint32_t kPclksel0_arm7 = 0xE01FC1A8;
constexpr uint32_t kVpbdiv = 0xE01FC100;
constexpr uint32_t kBaseClock43xx = 0x4005006C;
constexpr uint32_t kFreqMon43xx = 0x40050014;
constexpr uint32_t kPdruncfg11xx = 0x40048238;
constexpr uint32_t kMainclksel11xx = 0x40048070;
constexpr uint32_t kMainclkuen11xx = 0x40048074;
constexpr uint32_t kAhbclkdiv11xx = 0x40048078;
constexpr uint32_t kMainclksela546xx = 0x40000280;
constexpr uint32_t kMainclkselb546xx = 0x40000284;
constexpr uint32_t kAhbclkdiv546xx = 0x40000380;

uint32_t read32(uint64_t ti, uint64_t address, FlashDriverEinfoBuf* e) {
  return static_cast<uint32_t>(fd_target_read(ti, address, 32, e));
}

void write32(uint64_t ti, uint64_t address, uint32_t value, FlashDriverEinfoBuf* e) {
  fd_target_write(ti, address, 32, value, e);
}

void wait_until(int64_t when) {
  while (lpc2k_clock_seconds() < when) lpc2k_clock_pause();
}

// The divider of a 2-bit peripheral clock field: CCLK/4, /1, /2, /8.
uint32_t pclk_divider(uint32_t field) {
  static constexpr uint32_t kDividers[4] = {4, 1, 2, 8};
  return kDividers[field & 3];
}

// TIMER0 counts over two seconds of the seconds clock, halved (counts per
// second), with the timer restored to its control value afterwards. PR is
// cleared too, so a prescaler left by user code cannot divide the count.
uint32_t count_one_second(uint64_t ti, uint64_t timer) {
  int64_t t0 = lpc2k_clock_seconds();
  uint32_t tcr = read32(ti, timer + kTcr, nullptr);
  write32(ti, timer + kMcr, 0, nullptr);
  write32(ti, timer + kTcr, 3, nullptr);
  write32(ti, timer + kPr, 0, nullptr);
  write32(ti, timer + kPc, 0, nullptr);
  wait_until(t0 + 1);
  write32(ti, timer + kTcr, 1, nullptr);
  wait_until(t0 + 3);
  uint32_t tc = read32(ti, timer + kTc, nullptr);
  write32(ti, timer + kTcr, tcr, nullptr);
  return tc >> 1;
}

struct ModelRules {
  uint32_t reserve;
  uint32_t memmapAddress;  // 0: none
  uint32_t memmapValue;
};

ModelRules rules_of(Lpc2kModelFamily family) {
  switch (family) {
    case Lpc2kModelFamily::k17xx:
      return {32, 0x400FC040, 1};
    case Lpc2kModelFamily::k43xx:
      return {32, 0, 0};
    case Lpc2kModelFamily::k11xx:
      // SYSMEMREMAP: 2 shows user flash at address 0 (1 would map RAM).
      return {32, 0x40048000, 2};
    case Lpc2kModelFamily::k546xx:
      return {128, 0, 0};
    case Lpc2kModelFamily::kArm7:
    default:
      return {32, 0xE01FC040, 1};
  }
}

}  // namespace

bool lpc2k_arm7_has_pclksel0(uint32_t model) { return model >= 2300 && model <= 2499; }

Lpc2kModelFamily lpc2k_model_family(uint32_t model) {
  if (model >= 1700 && model <= 1799) return Lpc2kModelFamily::k17xx;
  if (model >= 4300 && model <= 4399) return Lpc2kModelFamily::k43xx;
  if (model == 11 || (model >= 1100 && model <= 1199)) return Lpc2kModelFamily::k11xx;
  if (model / 100 == 546) return Lpc2kModelFamily::k546xx;
  return Lpc2kModelFamily::kArm7;
}

void lpc2k_iap_ram_area(uint64_t bi, const LPC2KTargetData& data, uint32_t* ramTop, uint32_t* reserve) {
  Lpc2kModelFamily family = lpc2k_model_family(data.model());
  uint32_t size = 8192u << ((data.partId() >> 4) & 0xF);
  switch (family) {
    case Lpc2kModelFamily::k17xx:
      if (size >= 0x10000) {
        size -= 0x8000;
      } else if (size >= 0x8000) {
        size -= 0x4000;
      }
      break;
    case Lpc2kModelFamily::k43xx:
      if (size > 0x8000) size = 0x8000;
      break;
    case Lpc2kModelFamily::k546xx:
      // Only SRAM0 is clocked after reset.
      size = 0x10000;
      break;
    default:
      break;
  }
  // The chip database's size of the RAM block at the base wins: the size code
  // overshoots on several parts.
  if (data.ramSize() != 0) size = data.ramSize();
  *reserve = rules_of(family).reserve;
  *ramTop = (static_cast<uint32_t>(data.ramBase()) & ~0xFFFu) + size - *reserve;
}

bool lpc2k_check_iap_ram(uint64_t bi, const LPC2KTargetData& data, FlashDriverEinfoBuf* error) {
  // The RAM at each family's RAM base, the largest of its parts.
  struct Window {
    uint64_t base;
    uint64_t bytes;
  };
  Window ram = {0x40000000, 0x10000};  // LPC2000 local SRAM
  switch (lpc2k_model_family(data.model())) {
    case Lpc2kModelFamily::k17xx: ram = {0x10000000, 0x10000}; break;
    case Lpc2kModelFamily::k43xx: ram = {0x10000000, 0x20000}; break;
    case Lpc2kModelFamily::k11xx: ram = {0x10000000, 0x8000}; break;
    case Lpc2kModelFamily::k546xx: ram = {0x20000000, 0x28000}; break;  // SRAM0 to SRAM2
    case Lpc2kModelFamily::kArm7: break;
  }
  uint32_t ramTop = 0;
  uint32_t reserve = 0;
  lpc2k_iap_ram_area(bi, data, &ramTop, &reserve);
  const uint64_t work = static_cast<uint32_t>(data.ramBase());
  const uint64_t end = static_cast<uint64_t>(ramTop) + reserve;
  if (work >= ram.base && work + kIapWorkAreaBytes <= ramTop && end <= ram.base + ram.bytes) return true;
  lpc2k_set_error(error, "IAP RAM 0x%.8x-0x%.8x lies outside the RAM of this part (0x%.8x-0x%.8x)",
                  static_cast<uint32_t>(work), static_cast<uint32_t>(end), static_cast<uint32_t>(ram.base),
                  static_cast<uint32_t>(ram.base + ram.bytes));
  return false;
}

void lpc2k_measure_clock_17xx(uint64_t bi, LPC2KTargetData* data, FlashDriverEinfoBuf* error) {
  uint64_t ti = fd_get_ti(bi);
  // The timer's peripheral clock is read, never written: parts with the
  // PCLKSEL erratum ignore the write once PLL0 is connected.
  uint32_t pclksel = read32(ti, kPclksel0_17xx, nullptr);
  uint64_t perSecond = count_one_second(ti, data->timerBase());
  uint64_t hz = perSecond * pclk_divider(pclksel >> 2);
  if (hz == 0) {
    lpc2k_set_error(error, "Cannot control timer 0");
    if (error != nullptr) return;
  }
  data->setMeasuredClockKhz(static_cast<uint32_t>(hz / 1000));
}

void lpc2k_measure_clock_arm7(uint64_t bi, LPC2KTargetData* data, FlashDriverEinfoBuf* error) {
  uint64_t ti = fd_get_ti(bi);
  uint64_t h = count_one_second(ti, data->timerBase());
  if (h == 0 && error != nullptr) {
    lpc2k_set_error(error, "Cannot control TIMER0");
    return;
  }
  uint32_t factor = 0;
  // The register follows the part, never the value read: 0 is PCLKSEL0's
  // reset value (CCLK/4) on LPC23xx/24xx, where VPBDIV's address is
  // reserved, and PCLKSEL0's address is reserved on LPC21xx/22xx.
  if (lpc2k_arm7_has_pclksel0(data->model())) {
    uint32_t pclksel = read32(ti, kPclksel0_arm7, error);
    if (lpc2k_failed(error)) return;
    factor = pclk_divider(pclksel >> 2);
  } else {
    uint32_t previous = read32(ti, kVpbdiv, nullptr);
    uint32_t last = read32(ti, kVpbdiv, nullptr);
    for (int further = 0; last != previous && further < 2; ++further) {
      previous = last;
      last = read32(ti, kVpbdiv, nullptr);
    }
    if (last != previous) {
      if (error != nullptr) {
        lpc2k_set_error(error, "Unstable VPBDIV value");
        return;
      }
    }
    static constexpr uint32_t kVpbFactors[4] = {4, 1, 2, 0};
    factor = kVpbFactors[last & 3];
    if (factor == 0 && error != nullptr) {
      lpc2k_set_error(error, "Invalid VPBDIV value 0x%2x", last & 3);
      return;
    }
  }
  data->setMeasuredClockKhz(static_cast<uint32_t>(h * factor / 1000));
}

void lpc2k_measure_clock_43xx(uint64_t bi, LPC2KTargetData* data, FlashDriverEinfoBuf* error) {
  uint64_t ti = fd_get_ti(bi);
  FlashDriverEinfoBuf own = {};
  FlashDriverEinfoBuf* e = error != nullptr ? error : &own;
  uint32_t base = read32(ti, kBaseClock43xx, e);
  if (lpc2k_failed(e)) return;
  write32(ti, kFreqMon43xx, (base & 0xFF000000u) | 0x800000u | 0x1FFu, e);
  if (lpc2k_failed(e)) return;
  uint32_t monitor = read32(ti, kFreqMon43xx, e);
  data->setMeasuredClockKhz(((monitor >> 9) & 0x3FFFu) * 12000u / 511u);
}

void lpc2k_select_irc_11xx(uint64_t bi, LPC2KTargetData* data, FlashDriverEinfoBuf* error) {
  uint64_t ti = fd_get_ti(bi);
  FlashDriverEinfoBuf own = {};
  FlashDriverEinfoBuf* e = error != nullptr ? error : &own;
  // Power the IRC up before the main clock moves to it: an application may
  // have powered it down, and the core clock would stop. Every write must
  // have worked before the next: switching to an unpowered IRC, or a clock
  // stored for a switch that never happened, is worse than stopping.
  uint32_t pdruncfg = read32(ti, kPdruncfg11xx, e);
  if (lpc2k_failed(e)) return;
  const struct {
    uint32_t address;
    uint32_t value;
  } writes[] = {
      {kPdruncfg11xx, pdruncfg & ~3u}, {kMainclksel11xx, 0}, {kMainclkuen11xx, 0},
      {kMainclkuen11xx, 1},            {kAhbclkdiv11xx, 1},
  };
  for (const auto& w : writes) {
    write32(ti, w.address, w.value, e);
    if (lpc2k_failed(e)) return;
  }
  data->setMeasuredClockKhz(12000);
}

void lpc2k_select_fro_546xx(uint64_t bi, LPC2KTargetData* data, FlashDriverEinfoBuf* error) {
  uint64_t ti = fd_get_ti(bi);
  FlashDriverEinfoBuf own = {};
  FlashDriverEinfoBuf* e = error != nullptr ? error : &own;
  for (uint32_t address : {kMainclksela546xx, kMainclkselb546xx, kAhbclkdiv546xx}) {
    write32(ti, address, 0, e);
    if (lpc2k_failed(e)) return;
  }
  int64_t t0 = lpc2k_clock_seconds();
  for (;;) {
    const uint32_t divider = read32(ti, kAhbclkdiv546xx, e);
    if (lpc2k_failed(e)) return;
    if (divider == 0) break;
    if (lpc2k_clock_seconds() - t0 > 5) {
      lpc2k_set_error(error, "Timeout setting main clock divider");
      return;
    }
    lpc2k_clock_pause();
  }
  data->setMeasuredClockKhz(12000);
}

void lpc2k_setup_clock(uint64_t bi, FlashDriverEinfoBuf* error) {
  uint64_t ti = fd_get_ti(bi);
  LPC2KTargetData data;
  lpc2k_read_target_data(bi, &data);
  uint32_t ramTop = 0;
  uint32_t reserve = 0;
  lpc2k_iap_ram_area(bi, data, &ramTop, &reserve);

  // Without a record the RAM test still has to tell a failed access apart.
  FlashDriverEinfoBuf own = {};
  FlashDriverEinfoBuf* ramError = error != nullptr ? error : &own;
  const uint32_t lastWord = ramTop + reserve - 4;
  uint32_t before = read32(ti, lastWord, ramError);
  if (lpc2k_failed(ramError)) return;
  write32(ti, lastWord, ~before, ramError);
  if (lpc2k_failed(ramError)) return;
  uint32_t after = read32(ti, lastWord, ramError);
  if (lpc2k_failed(ramError)) return;
  if (after != ~before) {
    lpc2k_set_error(error, "RAM test failed at address 0x%.8x required for IAP routines", lastWord);
    return;
  }

  Lpc2kSavedPll savedPll;
  if (data.pllFlag()) {
    savedPll = lpc2k_pll_disconnect(ti, error);
    // Without PLLCON there is nothing to put back: stop before measuring.
    if (!savedPll.read) return;
  }
  if (!lpc2k_failed(error)) {
    switch (lpc2k_model_family(data.model())) {
      case Lpc2kModelFamily::k17xx:
        lpc2k_measure_clock_17xx(bi, &data, error);
        break;
      case Lpc2kModelFamily::k43xx:
        lpc2k_measure_clock_43xx(bi, &data, error);
        break;
      case Lpc2kModelFamily::k11xx:
        lpc2k_select_irc_11xx(bi, &data, error);
        break;
      case Lpc2kModelFamily::k546xx:
        lpc2k_select_fro_546xx(bi, &data, error);
        break;
      case Lpc2kModelFamily::kArm7:
        lpc2k_measure_clock_arm7(bi, &data, error);
        break;
    }
  }
  if (data.pllFlag()) lpc2k_pll_restore(ti, savedPll, error);
  if (lpc2k_failed(error)) return;

  if (error != nullptr && data.minClockKhz() != 0 &&
      static_cast<double>(data.measuredClockKhz()) < 0.95 * static_cast<double>(data.minClockKhz())) {
    lpc2k_set_error(error, "Calculated clock speed of %.3f MHz is less than the minimum for this CPU",
                    data.measuredClockKhz() / 1000.0);
    return;
  }
  ModelRules rules = rules_of(lpc2k_model_family(data.model()));
  if (rules.memmapAddress != 0) {
    write32(ti, rules.memmapAddress, rules.memmapValue, error);
    if (lpc2k_failed(error)) return;
  }
  lpc2k_write_target_data(bi, data);
  fd_mark_bank_setup(bi);
}
