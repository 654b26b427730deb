/*
 * Simulates one chip as a debug probe sees it: memory, peripheral registers, core registers,
 * clocks, a timer and the flash commands of the boot ROM. read and write try the register map
 * first, then translate the address and go to the flash, ROM or RAM arrays; run executes an IAP
 * command from the tables that r0 and r1 point to. Time comes from the shared SimClock, and
 * sync_timer brings the timer up to date on demand. Impossible accesses fail with an error text,
 * while broken driver rules are only recorded and handed over by end_operation, which also opens
 * the next operation.
 */
#include "sim_target.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace sim {

namespace {

std::string hex(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08x", v);
  return buf;
}

std::string upper(const std::string& s) {
  std::string out = s;
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

constexpr uint32_t kArm7Scb = 0xE01FC000;
constexpr uint32_t kLpc17Scb = 0x400FC000;
constexpr uint32_t kLpc11Syscon = 0x40048000;
constexpr uint32_t kLpc546Syscon = 0x40000000;
constexpr uint32_t kPllLockNs = 500'000;  // PLL lock time after it is enabled
constexpr uint32_t kIapCommandNs = 20'000;  // prepare, blank check, read ID

// ARM7 mode number to its SP/LR bank (User and System share one).
int bank_of(uint32_t cpsr) {
  switch (cpsr & 0x1F) {
    case 0x11: return 1;  // FIQ
    case 0x12: return 2;  // IRQ
    case 0x13: return 3;  // Supervisor
    case 0x17: return 4;  // Abort
    case 0x1B: return 5;  // Undefined
    default: return 0;    // User, System
  }
}

// The encoding is not in numeric order: 0 divides by 4, 1 by 1, 2 by 2 and 3 by 8. Higher bits are
// masked off, so callers only need to shift their field down.
uint32_t timer_divider(uint32_t field) {
  static const uint32_t kDiv[4] = {4, 1, 2, 8};
  return kDiv[field & 3];
}

}  // namespace

Target::Target(const PartSpec& part, SimClock& clock, const TargetOptions& options)
    : part_(part), family_(family_spec(part.family)), clock_(clock), options_(options) {
  // The order matters: map_memory sizes the ROM that build_boot_rom fills, and begin_operation
  // comes last because it records the PLL and CPSR state set up before it as the baseline for
  // end_operation.
  map_memory();
  build_boot_rom();
  set_clock_state();
  set_core_state();
  // The RAM-test word is the last word of the RAM at the family's base.
  allow_writes(main_ram().base + main_ram().bytes - 4, 4);
  build_registers();
  begin_operation();
}

// Erased flash, the boot ROM and the part's RAM blocks, each a region.
void Target::map_memory() {
  flash_.assign(flash_bytes(part_), 0xFF);
  prepared_.assign(sector_count(part_), false);
  rom_.assign(family_.bootRomBytes, 0);
  for (const RamBlock& b : part_.ram) ram_.emplace_back(b.bytes, 0);

  regions_.push_back({0, static_cast<uint32_t>(flash_.size()), Kind::kFlash, 0});
  regions_.push_back({family_.bootRomBase, family_.bootRomBytes, Kind::kRom, 0});
  // The last field is the block's index in both ram_ and part_.ram, which bytes_at and ram_clocked
  // rely on; flash and ROM leave it at 0.
  for (size_t i = 0; i < part_.ram.size(); ++i)
    regions_.push_back({part_.ram[i].base, part_.ram[i].bytes, Kind::kRam, i});
}

// Thumb no-ops everywhere, ARM vector branches at the start, and the IAP
// entry as plausible Thumb code ("bx pc; nop", "push {r4-r7, lr}; ...").
void Target::build_boot_rom() {
  for (size_t i = 0; i + 1 < rom_.size(); i += 2) {
    rom_[i] = 0xC0;
    rom_[i + 1] = 0x46;
  }
  // The entry lies close to the end of the ROM on ARM7: 0x7FFFFFF0 - 0x7FFFE000 = 0x1FF0 in a ROM
  // of 0x2000 bytes. The code below fills 0x1FF0 to 0x1FFB, which leaves just the last word at
  // 0x1FFC for the value written after it.
  const uint32_t entry = family_.iapEntry - family_.bootRomBase;
  auto put16 = [&](uint32_t off, uint16_t v) {
    rom_[off] = static_cast<uint8_t>(v);
    rom_[off + 1] = static_cast<uint8_t>(v >> 8);
  };
  auto put32 = [&](uint32_t off, uint32_t v) {
    for (int i = 0; i < 4; ++i) rom_[off + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  if (part_.family == Family::kArm7) {
    for (uint32_t i = 0; i < 8; ++i) put32(i * 4, 0xE59FF018);
    put16(entry, 0x4778);
    put16(entry + 2, 0x46C0);
    put32(entry + 4, 0xE59FF000);
    put32(entry + 8, 0x7FFFE200);
    put32(family_.bootRomBytes - 4, 0xFFFFFFFF);  // read by detection
  } else {
    put16(entry, 0xB5F0);
    put16(entry + 2, 0x4C10);
  }
}

// Clock state as user code left it.
void Target::set_clock_state() {
  vpbdiv_ = options_.vpbdiv;
  pclksel0_ = options_.pclksel0;
  pr_ = options_.timerPrescale;
  switch (part_.family) {
    case Family::kArm7:
      memmap_ = 0;  // a reset halt leaves the boot block at address 0
      if (part_.hasVpbdiv) {
        pllcfg_ = 0x24;  // M = 5, P = 2: 60 MHz from 12 MHz
      } else {
        pllcfg_ = 11;    // M = 12, N = 1: 288 MHz, CCLKCFG 3: 72 MHz
        cclkcfg_ = 3;
      }
      break;
    case Family::kLpc17xx:
      memmap_ = 1;
      // The fields hold M - 1 and N - 1, so cclk_hz computes 2 * 25 * 12 MHz / 2 = 300 MHz, and
      // CCLKCFG 2 divides that by 3.
      pllcfg_ = (1u << 16) | 24;  // M = 25, N = 2: 300 MHz, CCLKCFG 2: 100 MHz
      cclkcfg_ = 2;
      break;
    case Family::kLpc11xx:
      memmap_ = 2;  // user flash
      mainclksel_ = mainclkActive_ = 3;  // system PLL, 48 MHz
      // Everything but the IRC, flash, BOD, system oscillator and PLL powered down.
      pdruncfg_ = 0xED00 | 0x10 | 0x40;
      // With the IRC off, the PLL has to run from the system oscillator. Otherwise the first
      // register write that calls update_11xx_clock would find the main clock without a source and
      // stop the core.
      syspllclksel_ = options_.ircPoweredDown ? 1 : 0;
      if (options_.ircPoweredDown) pdruncfg_ |= 0x3;
      break;
    case Family::kLpc546xx:
      mainclkselB_ = 1;  // PLL, 180 MHz
      ahbclkctrl0_ = 0;  // SRAM1 and SRAM2 unclocked
      break;
  }
  // Value 3 is enable plus connect. The LPC11xx and LPC546xx are left out because their clocks are
  // modelled through selector registers instead of PLLCON.
  if (options_.pllConnected && part_.family != Family::kLpc11xx &&
      part_.family != Family::kLpc546xx)
    pllcon_ = 3;
  // The held copies start equal to the active values, so a feed without a preceding write changes
  // nothing.
  pllconHeld_ = pllcon_;
  pllcfgHeld_ = pllcfg_;
}

// The halted core: mode and banked stack pointers and link registers below
// the top of the main RAM.
void Target::set_core_state() {
  const uint32_t top = main_ram().base + main_ram().bytes;
  if (part_.family == Family::kArm7) {
    cpsr_ = options_.arm7Mode & 0x1F;
    for (int i = 0; i < 6; ++i) {
      // The banks stand 0x80 bytes apart, from top - 0x400 for User and System to top - 0x180 for
      // Undefined, so each mode has a distinct SP and using the wrong bank shows.
      spBank_[i] = top - 0x400 + 0x80 * static_cast<uint32_t>(i);
      lrBank_[i] = 0x00000100 + 0x40 * static_cast<uint32_t>(i);
    }
  } else {
    spBank_[0] = top - 0x100;
    // The low bit is set because a Cortex-M return address must be odd; run_iap faults on an even
    // LR.
    lrBank_[0] = 0x00000101;
  }
  pc_ = 0x00000200;
}

Target::~Target() = default;

// ---- registers ----------------------------------------------------------------

void Target::add_timer(uint32_t base) {
  // Both directions sync first: a read then shows the count as of now, and a write is not followed
  // by ticks that belong to the time before it. The functions keep a reference to the member, so
  // the Target must stay at its address while regs_ is in use.
  auto field = [this](uint32_t& v) {
    return Reg{[this, &v] { sync_timer(); return v; },
               [this, &v](uint32_t x) { sync_timer(); v = x; }};
  };
  // Writing a 1 clears that interrupt flag; zeros leave theirs alone.
  regs_[base + 0x00] = {[this] { return ir_; }, [this](uint32_t x) { ir_ &= ~x; }};
  regs_[base + 0x04] = {[this] { sync_timer(); return tcr_; },
                        [this](uint32_t x) {
                          // Time up to this write counts under the old control value. Bit 1 then
                          // zeroes the counters, and they stay at rest while it is set, because
                          // sync_timer counts only when the two low bits are exactly 1.
                          sync_timer();
                          tcr_ = x & 3;
                          if (tcr_ & 2) tc_ = pcount_ = 0;
                        }};
  regs_[base + 0x08] = field(tc_);
  regs_[base + 0x0C] = field(pr_);
  regs_[base + 0x10] = field(pcount_);
  regs_[base + 0x14] = field(mcr_);
  for (uint32_t i = 0; i < 4; ++i) regs_[base + 0x18 + 4 * i] = field(mr_[i]);
}

void Target::add_pll(uint32_t base, bool pll0Layout) {
  // Writes to PLLCON and PLLCFG land in held copies and do nothing until pll_feed accepts a full
  // sequence. Reads of these two return the held copies, while the status register below reports
  // the active values.
  regs_[base + 0x80] = {[this] { return pllconHeld_; }, [this](uint32_t x) { pllconHeld_ = x & 3; }};
  regs_[base + 0x84] = {[this] { return pllcfgHeld_; }, [this](uint32_t x) { pllcfgHeld_ = x; }};
  // The two layouts put the enable, connect and lock bits in different places. Connected and
  // locked, LPC2138 with PLLCFG 0x24 reads 0x724, and LPC1768 with PLLCFG 0x10018 reads
  // 0x07010018.
  regs_[base + 0x88] = {[this, pll0Layout] {
                          const uint32_t e = pllcon_ & 1, c = (pllcon_ >> 1) & 1;
                          const uint32_t lock = pll_locked() ? 1 : 0;
                          if (pll0Layout) return (pllcfg_ & 0xFF7FFF) | e << 24 | c << 25 | lock << 26;
                          return (pllcfg_ & 0x7F) | e << 8 | c << 9 | lock << 10;
                        },
                        nullptr};
  regs_[base + 0x8C] = {[] { return 0u; }, [this](uint32_t x) { pll_feed(x & 0xFF); }};
}

// Keys are word-aligned addresses, because read and write look up the address with its two low
// bits cleared. An entry whose write function is null accepts writes and ignores them; an address
// with no entry falls through to the memory regions. Setters that change the timer's input clock
// must call sync_timer before storing the value, or time already passed would be counted at the
// new rate.
void Target::build_registers() {
  switch (part_.family) {
    case Family::kArm7: {
      regs_[kArm7Scb + 0x040] = {[this] { return memmap_; }, [this](uint32_t x) { memmap_ = x & 3; }};
      add_pll(kArm7Scb, !part_.hasVpbdiv);
      if (part_.hasVpbdiv) {
        regs_[kArm7Scb + 0x100] = {[this] { return vpbdiv_; },
                                   [this](uint32_t x) { sync_timer(); vpbdiv_ = x & 3; }};
        // Reserved on these parts: reads 0, as the bus answers there.
        regs_[kArm7Scb + 0x1A8] = {[] { return 0u; }, nullptr};
      } else {
        regs_[kArm7Scb + 0x104] = {[this] { return cclkcfg_; },
                                   [this](uint32_t x) { sync_timer(); cclkcfg_ = x & 0xFF; }};
        regs_[kArm7Scb + 0x1A8] = {[this] { return pclksel0_; },
                                   [this](uint32_t x) { sync_timer(); pclksel0_ = x; }};
      }
      add_timer(0xE0004000);
      break;
    }
    case Family::kLpc17xx:
      regs_[kLpc17Scb + 0x040] = {[this] { return memmap_; }, [this](uint32_t x) { memmap_ = x & 1; }};
      add_pll(kLpc17Scb, true);
      regs_[kLpc17Scb + 0x104] = {[this] { return cclkcfg_; },
                                  [this](uint32_t x) { sync_timer(); cclkcfg_ = x & 0xFF; }};
      // While PLL0 is connected a write still succeeds on the bus but leaves the old value, so
      // only a read-back reveals the loss. The driver has to disconnect through a feed first.
      regs_[kLpc17Scb + 0x1A8] = {[this] { return pclksel0_; },
                                  [this](uint32_t x) {
                                    // The erratum: lost while PLL0 is connected.
                                    if (part_.pclkselErratum && (pllcon_ & 3) == 3) return;
                                    sync_timer();
                                    pclksel0_ = x;
                                  }};
      regs_[kLpc17Scb + 0x1AC] = {[] { return 0u; }, [](uint32_t) {}};
      add_timer(0x40004000);
      break;
    case Family::kLpc11xx: {
      const uint32_t s = kLpc11Syscon;
      regs_[s + 0x000] = {[this] { return memmap_; }, [this](uint32_t x) { memmap_ = x & 3; }};
      regs_[s + 0x008] = {[] { return 0x23u; }, [](uint32_t) {}};   // SYSPLLCTRL
      regs_[s + 0x00C] = {[] { return 1u; }, nullptr};              // SYSPLLSTAT: locked
      regs_[s + 0x040] = {[this] { return syspllclksel_; }, [this](uint32_t x) { syspllclksel_ = x & 3; }};
      regs_[s + 0x044] = {[] { return 1u; }, [](uint32_t) {}};      // SYSPLLCLKUEN
      regs_[s + 0x070] = {[this] { return mainclksel_; }, [this](uint32_t x) { mainclksel_ = x & 3; }};
      // A new main clock selection needs 0 and then 1 written here; writing 1 over 1 keeps the old
      // source running. The edge test uses the previous value, so it has to run before mainclkuen_
      // is stored.
      regs_[s + 0x074] = {[this] { return mainclkuen_; },
                          [this](uint32_t x) {
                            // The selection takes effect on a 0 to 1 change.
                            if ((x & 1) && !(mainclkuen_ & 1)) mainclkActive_ = mainclksel_;
                            mainclkuen_ = x & 1;
                            update_11xx_clock();
                          }};
      regs_[s + 0x078] = {[this] { return ahbclkdiv11_; },
                          [this](uint32_t x) { ahbclkdiv11_ = x & 0xFF; update_11xx_clock(); }};
      regs_[s + 0x080] = {[] { return 0x485Fu; }, [](uint32_t) {}};  // SYSAHBCLKCTRL
      // Powering down a source that the running clock depends on stops the core at once, so the
      // switch to another source must come first.
      regs_[s + 0x238] = {[this] { return pdruncfg_; },
                          [this](uint32_t x) { pdruncfg_ = x & 0xFFFF; update_11xx_clock(); }};
      regs_[s + 0x3F4] = {[this] { return part_.partId; }, nullptr};  // DEVICE_ID
      break;
    }
    case Family::kLpc546xx: {
      const uint32_t s = kLpc546Syscon;
      regs_[s + 0x200] = {[this] { return ahbclkctrl0_; }, [this](uint32_t x) { ahbclkctrl0_ = x; }};
      regs_[s + 0x280] = {[this] { return mainclkselA_; }, [this](uint32_t x) { mainclkselA_ = x & 3; }};
      regs_[s + 0x284] = {[this] { return mainclkselB_; }, [this](uint32_t x) { mainclkselB_ = x & 3; }};
      // The read itself clears the flag: after writing 3, the first read gives 0x80000003 and the
      // second 0x00000003, so a polling loop ends on its second pass.
      regs_[s + 0x380] = {[this] {
                            // REQFLAG (bit 31) shows once while the divider changes.
                            const uint32_t v = ahbclkdiv_ | (divReq_ ? 0x80000000u : 0u);
                            divReq_ = false;
                            return v;
                          },
                          [this](uint32_t x) { ahbclkdiv_ = x & 0xFF; divReq_ = true; }};
      regs_[s + 0xFF8] = {[this] { return part_.partId; }, nullptr};  // DEVICE_ID0
      break;
    }
  }
  // These entries are added last and would replace any register above at the same address.
  for (uint32_t a : exceptions_.addresses())
    regs_[a] = {[this, a] { return exceptions_.read(a); }, [this, a](uint32_t x) { exceptions_.write(a, x); }};
}

// Decides after a clock register write whether the core still has a clock. A set PDRUNCFG bit
// means powered down, and the PLL counts as running only if its selected input runs too. For
// example, selecting the IRC while either of bits 0 and 1 is set stops the core. Nothing here
// clears dead_ again, so from then on check_alive refuses bus, register, breakpoint and run calls.
void Target::update_11xx_clock() {
  if (part_.family != Family::kLpc11xx || dead_) return;
  const bool ircOn = (pdruncfg_ & 0x3) == 0;
  const bool oscOn = (pdruncfg_ & 0x20) == 0;
  const bool pllOn = (pdruncfg_ & 0x80) == 0 && (syspllclksel_ == 0 ? ircOn : oscOn);
  bool running = true;
  switch (mainclkActive_) {
    case 0: running = ircOn; break;
    case 1: running = syspllclksel_ == 0 ? ircOn : oscOn; break;
    case 2: running = (pdruncfg_ & 0x40) == 0; break;
    case 3: running = pllOn; break;
  }
  if (ahbclkdiv11_ == 0) running = false;
  if (!running) {
    dead_ = true;
    violation("the core clock stopped: main clock " + std::to_string(mainclkActive_) +
              " selected with PDRUNCFG " + hex(pdruncfg_) + ", SYSAHBCLKDIV " +
              std::to_string(ahbclkdiv11_));
  }
}

// ---- clocks -------------------------------------------------------------------

bool Target::pll_locked() const { return (pllcon_ & 1) && clock_.now_ns() >= lockAt_; }

// Only 0xAA followed by 0x55 applies the held values. A repeated 0xAA keeps the sequence armed,
// and any other value cancels it; write cancels it too when another address is written in between.
void Target::pll_feed(uint32_t value) {
  if (value == 0xAA) {
    feedStep_ = 1;
    return;
  }
  if (value == 0x55 && feedStep_ == 1) pll_apply();
  feedStep_ = 0;
}

// The timer is synced first because the core clock, and with it the timer clock, may change here.
void Target::pll_apply() {
  sync_timer();
  const bool wasEnabled = pllcon_ & 1;
  pllcfg_ = pllcfgHeld_;
  pllcon_ = pllconHeld_;
  // The lock time runs from the feed that turns the PLL on. A feed at time 0 with enable only
  // allows connecting from 500 us on; enabling and connecting in one feed is recorded as a
  // violation, though the setting still takes effect.
  if ((pllcon_ & 1) && !wasEnabled) lockAt_ = clock_.now_ns() + kPllLockNs;
  if ((pllcon_ & 3) == 3 && !pll_locked())
    violation("PLL connected before it locked (PLLCON " + hex(pllcon_) + " enabled it in the same feed)");
}

// Returns the core clock implied by the active register values. PLLCON counts only with enable and
// connect both set. CCLKCFG divides even without the PLL: an LPC1768 left at CCLKCFG 2 drops from
// 100 MHz to 12 / 3 = 4 MHz when disconnected. The LPC11xx divider is used as it stands, so 0
// means no clock, while CCLKCFG and the LPC546xx divider hold the divisor minus one.
uint32_t Target::cclk_hz() const {
  const uint64_t osc = options_.oscHz;
  switch (part_.family) {
    case Family::kArm7:
      if (part_.hasVpbdiv) return (pllcon_ & 3) == 3 ? static_cast<uint32_t>(osc * ((pllcfg_ & 0x1F) + 1)) : options_.oscHz;
      [[fallthrough]];
    case Family::kLpc17xx: {
      uint64_t src = osc;
      if ((pllcon_ & 3) == 3)
        src = 2 * ((pllcfg_ & 0x7FFF) + 1) * osc / (((pllcfg_ >> 16) & 0xFF) + 1);
      return static_cast<uint32_t>(src / (cclkcfg_ + 1));
    }
    case Family::kLpc11xx: {
      if (dead_ || ahbclkdiv11_ == 0) return 0;
      static const uint32_t kMain[4] = {12'000'000, 12'000'000, 600'000, 48'000'000};
      return kMain[mainclkActive_ & 3] / ahbclkdiv11_;
    }
    case Family::kLpc546xx: {
      uint32_t main = 12'000'000;
      // Selector B takes precedence; selector A matters only when B is neither 1 nor 2.
      if (mainclkselB_ == 1) main = 180'000'000;
      else if (mainclkselB_ == 2) main = 32'768;
      else if (mainclkselA_ == 3) main = 96'000'000;
      else if (mainclkselA_ == 1) main = options_.oscHz;
      return main / (ahbclkdiv_ + 1);
    }
  }
  return 0;
}

// TIMER0 is controlled by bits 2 and 3 of PCLKSEL0, hence the shift. With those bits 0 at a 100
// MHz core clock the timer receives 25 MHz.
uint32_t Target::pclk_timer_hz() const {
  if (part_.family == Family::kArm7 && part_.hasVpbdiv) {
    static const uint32_t kVpb[4] = {4, 1, 2, 4};
    return cclk_hz() / kVpb[vpbdiv_ & 3];
  }
  return cclk_hz() / timer_divider(pclksel0_ >> 2);
}

// Advances the timer from the last sync to now at the present rate, so the rate must not have
// changed in between. The remainder of the division is carried over, which keeps frequent reads
// from losing time: at 3 MHz, 500 ns gives 1 tick with half a tick left, and the next 500 ns gives
// 2. The 128-bit product keeps a long interval times the frequency from overflowing.
void Target::sync_timer() {
  const int64_t now = clock_.now_ns();
  if (now <= timerNs_) return;
  if ((tcr_ & 3) == 1) {
    const unsigned __int128 total =
        static_cast<unsigned __int128>(now - timerNs_) * pclk_timer_hz() + timerFrac_;
    const uint64_t ticks = static_cast<uint64_t>(total / 1'000'000'000u);
    timerFrac_ = static_cast<uint64_t>(total % 1'000'000'000u);
    // PR divides by PR + 1. With PR 9, a prescale count of 7 and 25 new ticks make 32, so TC rises
    // by 3 and the prescale count becomes 2.
    const uint64_t prescaled = static_cast<uint64_t>(pcount_) + ticks;
    const uint64_t div = static_cast<uint64_t>(pr_) + 1;
    tc_ = static_cast<uint32_t>(tc_ + prescaled / div);
    pcount_ = static_cast<uint32_t>(prescaled % div);
  } else {
    // A stopped timer drops the leftover fraction, and the time it stood still is not made up
    // later.
    timerFrac_ = 0;
  }
  timerNs_ = now;
}

// ---- memory -------------------------------------------------------------------

bool Target::ram_clocked(size_t block) const {
  if (part_.ram[block].clockedAtReset) return true;
  // LPC546xx: SRAM1 is bit 3, SRAM2 bit 4 of AHBCLKCTRL0.
  return (ahbclkctrl0_ >> (2 + block)) & 1;
}

// The whole range must lie in a single region. On the LPC1768 the blocks at 0x2007C000 and
// 0x20080000 touch, yet a range across their border yields null. Comparing by subtraction keeps
// addresses near the top of the 32-bit space from wrapping.
const Target::Region* Target::region_at(uint32_t address, uint32_t count) const {
  for (const Region& r : regions_) {
    if (address >= r.start && address - r.start < r.bytes && count <= r.bytes - (address - r.start))
      return &r;
  }
  return nullptr;
}

// The address must already be remapped and checked with region_at; no bounds are tested here.
uint8_t* Target::bytes_at(const Region& r, uint32_t address) {
  const uint32_t off = address - r.start;
  switch (r.kind) {
    case Kind::kFlash: return flash_.data() + off;
    case Kind::kRom: return rom_.data() + off;
    case Kind::kRam: return ram_[r.ram].data() + off;
  }
  return nullptr;
}

// Only the first remapBytes addresses are translated. On an ARM7 part address 0x20 becomes
// 0x7FFFE020 with MEMMAP 0 and 0x40000020 with MEMMAP 2. The numbering differs by family: RAM is 2
// on ARM7 but 1 on the LPC11xx. remapBytes is 0 on the LPC546xx, so nothing moves there.
uint32_t Target::remapped(uint32_t address) const {
  if (address >= family_.remapBytes) return address;
  switch (part_.family) {
    case Family::kArm7:
      if (memmap_ == 0) return family_.bootRomBase + address;
      if (memmap_ == 2) return family_.ramBase + address;
      return address;
    case Family::kLpc17xx: return memmap_ == 0 ? family_.bootRomBase + address : address;
    case Family::kLpc11xx:
      if (memmap_ == 0) return family_.bootRomBase + address;
      if (memmap_ == 1) return family_.ramBase + address;
      return address;
    case Family::kLpc546xx: return address;
  }
  return address;
}

bool Target::check_alive(std::string* error) const {
  if (!dead_) return true;
  *error = "target does not respond: its core clock is stopped";
  return false;
}

bool Target::mem_read(uint32_t address, uint32_t count, uint8_t* out, std::string* error) {
  // Each pass translates the address anew and copies one contiguous piece. On an ARM7 part with
  // MEMMAP 0, reading 128 bytes from 0 takes 64 from the boot ROM and the next 64 from flash. If a
  // later piece is unmapped, the earlier ones are already in out.
  for (uint32_t i = 0; i < count;) {
    const uint32_t a = remapped(address + i);
    const Region* r = region_at(a, 1);
    if (r == nullptr || (r->kind == Kind::kRam && !ram_clocked(r->ram))) {
      *error = "no memory at " + hex(address + i);
      return false;
    }
    // Copy up to the end of the region (or of the remapped window).
    uint32_t n = std::min(count - i, r->bytes - (a - r->start));
    if (address + i < family_.remapBytes) n = std::min(n, family_.remapBytes - (address + i));
    std::memcpy(out + i, bytes_at(*r, a), n);
    i += n;
  }
  return true;
}

namespace {

// The bytes of one register-width access (8, 16 or 32 bits, aligned), or 0
// with the error when the access is not one the bus takes.
uint32_t access_bytes(uint32_t address, int bits, const char* verb, std::string* error) {
  if (bits != 8 && bits != 16 && bits != 32) {
    *error = "unsupported access width " + std::to_string(bits);
    return 0;
  }
  const uint32_t bytes = static_cast<uint32_t>(bits) / 8;
  if (address % bytes != 0) {
    *error = "unaligned " + std::to_string(bits) + "-bit " + verb + " at " + hex(address);
    return 0;
  }
  return bytes;
}

}  // namespace

bool Target::read(uint32_t address, int bits, uint64_t* value, std::string* error) {
  *value = 0;
  if (!check_alive(error)) return false;
  const uint32_t bytes = access_bytes(address, bits, "read", error);
  if (bytes == 0) return false;
  // Registers are looked up before memory and are not subject to remapping. A narrow read takes
  // its lane from the word: 8 bits at offset 2 are shifted down by 16.
  if (auto it = regs_.find(address & ~3u); it != regs_.end()) {
    const uint32_t v = it->second.read() >> (8 * (address & 3));
    *value = bits == 32 ? v : v & ((1u << bits) - 1);
    return true;
  }
  uint8_t buf[4] = {};
  if (!mem_read(address, bytes, buf, error)) return false;
  for (uint32_t i = 0; i < bytes; ++i) *value |= static_cast<uint64_t>(buf[i]) << (8 * i);
  return true;
}

bool Target::read_bytes(uint32_t address, uint32_t count, std::vector<uint8_t>* out,
                        std::string* error) {
  out->assign(count, 0);
  if (!check_alive(error)) return false;
  if (count == 0) return true;
  // Only the first address decides. A range that starts on a register is read byte by byte through
  // read, which calls the register's read function once for each byte.
  if (regs_.count(address & ~3u) != 0) {
    for (uint32_t i = 0; i < count; ++i) {
      uint64_t v = 0;
      if (!read(address + i, 8, &v, error)) return false;
      (*out)[i] = static_cast<uint8_t>(v);
    }
    return true;
  }
  return mem_read(address, count, out->data(), error);
}

// Reports a bus write that does not fit wholly within one allowed range. It only records, and the
// caller still carries out the write.
void Target::note_write(uint32_t address, uint32_t count) {
  for (const auto& [start, bytes] : allowed_)
    if (address >= start && address - start < bytes && count <= bytes - (address - start)) return;
  violation("the driver wrote " + std::to_string(count) + " bytes at " + hex(address) +
            ", outside the work area, the RAM-test word and the checksum word");
}

bool Target::write(uint32_t address, int bits, uint64_t value, std::string* error) {
  if (!check_alive(error)) return false;
  const uint32_t bytes = access_bytes(address, bits, "write", error);
  if (bytes == 0) return false;
  // Any other bus write between the two feed writes breaks the sequence.
  const bool feed = (part_.family == Family::kArm7 && address == kArm7Scb + 0x8C) ||
                    (part_.family == Family::kLpc17xx && address == kLpc17Scb + 0x8C);
  if (!feed) feedStep_ = 0;
  if (auto it = regs_.find(address & ~3u); it != regs_.end()) {
    // A narrow register write is merged into the current word: 8 bits at offset 1 use mask 0xFF00
    // and keep the other three bytes. A 32-bit write skips the read, since nothing of the old
    // value survives and reading can have side effects.
    if (it->second.write) {
      const uint32_t shift = 8 * (address & 3);
      const uint32_t mask = bits == 32 ? 0xFFFFFFFFu : ((1u << bits) - 1) << shift;
      const uint32_t old = bits == 32 ? 0 : it->second.read();
      it->second.write((old & ~mask) | ((static_cast<uint32_t>(value) << shift) & mask));
    }
    return true;
  }
  const uint32_t a = remapped(address);
  const Region* r = region_at(a, bytes);
  if (r == nullptr || (r->kind == Kind::kRam && !ram_clocked(r->ram))) {
    *error = "no memory at " + hex(address);
    return false;
  }
  if (r->kind != Kind::kRam) {
    *error = std::string(r->kind == Kind::kFlash ? "flash" : "boot ROM") + " at " + hex(address) +
             " cannot be written by the bus";
    return false;
  }
  // The translated address is checked, so a write through the low window is judged by the RAM it
  // really reaches.
  note_write(a, bytes);
  uint8_t* p = bytes_at(*r, a);
  for (uint32_t i = 0; i < bytes; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
  return true;
}

// Stops at the first element that fails; the elements before it stay written.
bool Target::write_elements(uint32_t address, int elementBytes, const std::vector<uint32_t>& values,
                            std::string* error) {
  for (size_t i = 0; i < values.size(); ++i) {
    if (!write(address + static_cast<uint32_t>(i * elementBytes), elementBytes * 8, values[i], error))
      return false;
  }
  return true;
}

// Places data in RAM without recording a violation, and takes the address as it is, with no
// remapping. The range must fit in one clocked RAM block.
bool Target::load_ram(uint32_t address, const uint8_t* data, uint32_t count) {
  const Region* r = region_at(address, count);
  if (r == nullptr || r->kind != Kind::kRam || !ram_clocked(r->ram)) return false;
  if (count > 0) std::memcpy(bytes_at(*r, address), data, count);
  return true;
}

// ---- core -----------------------------------------------------------------------

uint32_t& Target::sp_bank() { return spBank_[part_.family == Family::kArm7 ? bank_of(cpsr_) : 0]; }
// Like sp_bank, returns a reference into the bank of the current ARM7 mode, so a change of CPSR
// changes which register R13 and R14 name. The Cortex-M families use bank 0 alone.
uint32_t& Target::lr_bank() { return lrBank_[part_.family == Family::kArm7 ? bank_of(cpsr_) : 0]; }

bool Target::reg_read(const std::string& name, uint64_t* value, std::string* error) {
  *value = 0;
  if (!check_alive(error)) return false;
  const std::string n = upper(name);
  const bool arm7 = part_.family == Family::kArm7;
  // R13, R14 and R15 reach the same storage as SP, LR and PC. A number above 15 matches nothing
  // and ends in the error below.
  if (n.size() >= 2 && n[0] == 'R' && std::isdigit(static_cast<unsigned char>(n[1]))) {
    const int i = std::atoi(n.c_str() + 1);
    if (i >= 0 && i <= 12) { *value = r_[i]; return true; }
    if (i == 13) { *value = sp_bank(); return true; }
    if (i == 14) { *value = lr_bank(); return true; }
    if (i == 15) { *value = pc_; return true; }
  } else if (n == "SP") { *value = sp_bank(); return true; }
  else if (n == "LR") { *value = lr_bank(); return true; }
  else if (n == "PC") { *value = pc_; return true; }
  else if (arm7 && n == "CPSR") { *value = cpsr_; return true; }
  else if (!arm7 && (n == "EPSR" || n == "XPSR")) { *value = epsr_; return true; }
  *error = "no register \"" + name + "\" on this core";
  return false;
}

// On ARM7 the order of writes matters: CPSR has to be set before SP and LR, or they go to the bank
// of the old mode. On a Cortex-M only the Thumb bit, 0x01000000, can be changed through EPSR or
// XPSR.
bool Target::reg_write(const std::string& name, uint64_t value, std::string* error) {
  if (!check_alive(error)) return false;
  const std::string n = upper(name);
  const uint32_t v = static_cast<uint32_t>(value);
  const bool arm7 = part_.family == Family::kArm7;
  if (n.size() >= 2 && n[0] == 'R' && std::isdigit(static_cast<unsigned char>(n[1]))) {
    const int i = std::atoi(n.c_str() + 1);
    if (i >= 0 && i <= 12) { r_[i] = v; return true; }
    if (i == 13) { sp_bank() = v; return true; }
    if (i == 14) { lr_bank() = v; return true; }
    if (i == 15) { pc_ = v; return true; }
  } else if (n == "SP") { sp_bank() = v; return true; }
  else if (n == "LR") { lr_bank() = v; return true; }
  else if (n == "PC") { pc_ = v; return true; }
  else if (arm7 && n == "CPSR") { cpsr_ = v; return true; }
  else if (!arm7 && (n == "EPSR" || n == "XPSR")) { epsr_ = (epsr_ & ~0x01000000u) | (v & 0x01000000u); return true; }
  *error = "no register \"" + name + "\" on this core";
  return false;
}

int32_t Target::set_breakpoint(uint32_t address, int bits, std::string* error) {
  if (!check_alive(error)) return -1;
  if (bits != 16 && bits != 32) {
    *error = "breakpoint width " + std::to_string(bits) + " not supported";
    return -1;
  }
  // ARM7 EmbeddedICE has two units, the Cortex-M breakpoint units four.
  const size_t units = part_.family == Family::kArm7 ? 2 : 4;
  if (breakpoints_.size() >= units) {
    *error = "no free breakpoint unit";
    return -1;
  }
  // The address is tested after remapping but stored as given, because run_iap compares it with
  // the PC. It must be even, as the PC is after a return.
  if (address % 2 != 0 || region_at(remapped(address), 2) == nullptr) {
    *error = "cannot set a breakpoint at " + hex(address);
    return -1;
  }
  // Ids keep counting up and are not reused after clear_breakpoint.
  const int32_t id = nextBp_++;
  breakpoints_[id] = {address, bits};
  return id;
}

void Target::clear_breakpoint(int32_t id) { breakpoints_.erase(id); }

bool Target::ram_word_range(uint32_t address, uint32_t words, bool clockedOnly) const {
  const Region* r = region_at(address, words * 4);
  return r != nullptr && r->kind == Kind::kRam && address % 4 == 0 &&
         (!clockedOnly || ram_clocked(r->ram));
}

// The caller must have passed the address through ram_word_range or know it lies in RAM, because
// the region is used here without a null test. The same holds for set_ram_word.
uint32_t Target::ram_word(uint32_t address) {
  const Region* r = region_at(address, 4);
  const uint8_t* p = bytes_at(*r, address);
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void Target::set_ram_word(uint32_t address, uint32_t value) {
  const Region* r = region_at(address, 4);
  uint8_t* p = bytes_at(*r, address);
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

// Starts the core at the IAP entry or hands any other start address to the agent runner, if one is
// set. The caller loads r0, r1, SP, LR and the status register beforehand; run does not set them.
bool Target::run(const RunRequest& request, std::string* error) {
  if (!check_alive(error)) return false;
  if (request.start == family_.iapEntry) return run_iap(request, error);
  if (agentRunner_ != nullptr) return agentRunner_->run(*this, request, error);
  *error = "running code at " + hex(request.start) +
           " is not simulated (only the IAP ROM entry " + hex(family_.iapEntry) + " is)";
  return false;
}

// Carries out one ROM command in a single step: it looks for conditions that would fault the core,
// executes the command, then sets the PC to where the ROM would return. It succeeds only if a
// breakpoint waits there: with LR 0x40000101 the PC becomes 0x40000100, and the breakpoint must be
// at that even address.
bool Target::run_iap(const RunRequest& request, std::string* error) {
  const bool arm7 = part_.family == Family::kArm7;
  const uint32_t lr = lr_bank();
  const uint32_t sp = sp_bank();
  const uint32_t ret = lr & ~1u;
  bool faulted = false;
  // The entry is Thumb code: ARM state runs it as garbage into the undefined
  // instruction trap, a Cortex-M without the T bit faults at once.
  if (arm7 ? !(cpsr_ & 0x20) : !(epsr_ & 0x01000000)) faulted = true;
  // The ROM returns with BX LR; on a Cortex-M an even LR means ARM state,
  // which faults.
  if (!arm7 && !(lr & 1)) faulted = true;
  // Its stack (at most 128 bytes) and the command and result tables.
  if (!ram_word_range(sp - 128, 32, true) || !ram_word_range(r_[0], 5, false) ||
      !ram_word_range(r_[1], 5, true))
    faulted = true;
  if (arm7) {
    if ((pllcon_ & 3) == 3) violation("IAP called with the PLL connected");
    if ((cpsr_ & 0xC0) != 0xC0) violation("IAP called with interrupts enabled (cpsr " + hex(cpsr_) + ")");
    if ((cpsr_ & 0x1F) == 0x10) violation("IAP called in User mode");
  }

  // An exception taken while the ROM erases or writes fetches its vector from
  // the busy flash: the core faults instead of returning.
  const uint32_t code = faulted ? 0 : ram_word(r_[0]);
  // The command code is read only when no fault was found, because ram_word needs a valid address.
  // The 0 used otherwise matches neither of these commands.
  if ((code == 51 || code == 52) && exceptions_.exception_due()) faulted = true;

  if (!faulted) {
    uint32_t cmd[5], result[5];
    for (uint32_t i = 0; i < 5; ++i) cmd[i] = ram_word(r_[0] + 4 * i);
    // The result words start from what the table holds now, so words a command does not set keep
    // their old contents when the table is written back.
    for (uint32_t i = 0; i < 5; ++i) result[i] = ram_word(r_[1] + 4 * i);
    if (iapFailed_) violation("IAP command " + std::to_string(cmd[0]) + " after a failed one");
    // The ROM works in the top 32 bytes of the RAM during every command.
    const uint32_t top = main_ram().base + main_ram().bytes;
    // This happens after the command table is read but before the command runs, so a copy whose
    // source reaches into these 32 bytes programs the pattern instead of the caller's data.
    for (uint32_t a = top - 32; a < top; a += 4) set_ram_word(a, 0x5A5A5A5A);
    const uint32_t status = iap_command(cmd, result);
    iapCalls_.push_back({{cmd[0], cmd[1], cmd[2], cmd[3], cmd[4]}, status});
    // Stays set until begin_operation, so each further command in the same operation is reported,
    // even one that succeeds.
    if (status != 0) iapFailed_ = true;
    result[0] = status;
    // The ROM's stack frame below SP.
    for (uint32_t a = sp - 64; a < sp; a += 4) set_ram_word(a, 0xA5A5A5A5);
    // Written after the stack pattern, so the results survive even where the table overlaps the 64
    // bytes below SP.
    for (uint32_t i = 0; i < 5; ++i) set_ram_word(r_[1] + 4 * i, result[i]);
    pc_ = ret;
    if (arm7) cpsr_ = (cpsr_ & ~0x20u) | ((lr & 1) ? 0x20u : 0u);
  } else {
    pc_ = arm7 ? 0x00000004 : 0xFFFFFFFE;  // undefined-instruction vector / lockup
  }

  // Counts this run for each pending stray-PC fault. With nth 2, the first run only raises seen to
  // 1 and the second fires. A fault that is due while another fires stays due, because the test is
  // "at least nth".
  bool stray = false;
  for (RunFault& f : runFaults_) {
    if (!f.strayPc || f.fired) continue;
    // One fault fires per run; another due on the same run waits for the next.
    if (++f.seen >= f.nth && !stray) stray = f.fired = true;
  }
  if (stray) {
    // The run is reported as stopped with the PC inside the ROM, so the caller notices only by
    // reading the PC.
    pc_ = family_.iapEntry + 0x40;
    return true;
  }
  // After a fault the PC holds a vector or the lockup address, so such a run normally finds no
  // breakpoint here and ends in the timeout.
  for (const auto& [id, bp] : breakpoints_)
    if (bp.first == pc_) return true;
  // Nothing stops the core: the probe gives up after the time limit.
  clock_.add_modelled(static_cast<int64_t>(request.timeoutMs) * 1'000'000);
  *error = "target did not stop at a breakpoint within " + std::to_string(request.timeoutMs) +
           " ms (PC " + hex(pc_) + ")";
  return false;
}

// Checks the clock a command was given, in two ways. Once measuredKhz_ is known the value must
// equal it exactly, and it must also lie within the tolerance of the simulated clock. With a
// tolerance of 1 percent at 12000 kHz, 12120 passes and 12121 is recorded. The command goes on in
// either case.
void Target::check_iap_clock(uint32_t khz) {
  const uint32_t actual = cclk_hz() / 1000;
  if (measuredKhz_ != 0 && khz != measuredKhz_)
    violation("IAP given " + std::to_string(khz) + " kHz, the measured clock is " +
              std::to_string(measuredKhz_) + " kHz");
  const uint32_t diff = khz > actual ? khz - actual : actual - khz;
  if (static_cast<uint64_t>(diff) * 100 > static_cast<uint64_t>(actual) * clock_.measurement_tolerance_percent())
    violation("IAP given " + std::to_string(khz) + " kHz while the core runs at " +
              std::to_string(actual) + " kHz");
}

// Executes one command and returns its status; result[1] and up are filled only by commands that
// deliver data. An injected status is returned before anything is done, so no sector is prepared
// or erased and no time passes.
uint32_t Target::iap_command(const uint32_t cmd[5], uint32_t result[5]) {
  std::optional<uint32_t> injected;
  for (RunFault& f : runFaults_) {
    if (f.strayPc || f.fired || (f.command != 0 && f.command != cmd[0])) continue;
    // Each matching fault counts the command, but only the first one due fires; others that are
    // due wait for the next matching command. Command 0 in a fault matches every command.
    if (++f.seen >= f.nth && !injected) {
      f.fired = true;
      injected = f.status;
    }
  }
  if (injected) return *injected;
  const uint32_t sectors = sector_count(part_);
  auto valid_range = [&](uint32_t s, uint32_t e) { return s <= e && e < sectors; };
  switch (cmd[0]) {
    case 50:  // prepare sector(s) for write
      clock_.add_modelled(kIapCommandNs);
      if (!valid_range(cmd[1], cmd[2])) return 7;
      // The mark stays until an erase or a copy touches the sector, so other commands may come in
      // between.
      for (uint32_t s = cmd[1]; s <= cmd[2]; ++s) prepared_[s] = true;
      return 0;
    case 51:
      return iap_copy(cmd);
    case 52: {  // erase sector(s)
      // The range test must come first because the sector numbers index prepared_. Every sector is
      // then checked before the first one is erased, so a refused command leaves the flash
      // unchanged.
      if (!valid_range(cmd[1], cmd[2])) return 7;
      for (uint32_t s = cmd[1]; s <= cmd[2]; ++s)
        if (!prepared_[s]) return 9;
      check_iap_clock(cmd[3]);
      for (uint32_t s = cmd[1]; s <= cmd[2]; ++s) {
        std::memset(flash_.data() + sector_start(part_, s), 0xFF, sector_size(part_, s));
        prepared_[s] = false;  // a finished erase protects the sectors again
      }
      // The time is charged once per command, however many sectors it covers: on an LPC2138,
      // sectors 0 to 26 take the same 400 ms as a single sector.
      clock_.add_modelled(static_cast<int64_t>(part_.eraseMs) * 1'000'000);
      return 0;
    }
    case 53: {  // blank check sector(s)
      clock_.add_modelled(kIapCommandNs);
      if (!valid_range(cmd[1], cmd[2])) return 7;
      const uint32_t start = sector_start(part_, cmd[1]);
      const uint32_t end = sector_start(part_, cmd[2]) + sector_size(part_, cmd[2]);
      for (uint32_t a = start; a < end; a += 4) {
        uint32_t w = 0;
        for (int i = 0; i < 4; ++i) w |= static_cast<uint32_t>(flash_[a + i]) << (8 * i);
        if (w != 0xFFFFFFFF) {
          // The offset counts from the start of the first sector in the range. Checking LPC2138
          // sectors 8 to 9, which begin at 0x8000, a word found at 0x8010 gives 0x10, with its
          // contents in result[2].
          result[1] = a - start;
          result[2] = w;
          return 8;
        }
      }
      return 0;
    }
    case 54:  // read part ID
      clock_.add_modelled(kIapCommandNs);
      result[1] = part_.partId;
      return 0;
    default:
      return 1;
  }
}

// Programs RAM contents into flash. The order of the checks decides the status when several things
// are wrong: a misaligned source gives 2 even if the count is bad as well. All of them come before
// the first byte changes.
uint32_t Target::iap_copy(const uint32_t cmd[5]) {
  const uint32_t dst = cmd[1], src = cmd[2], count = cmd[3];
  if (src % 4 != 0) return 2;
  if (dst % part_.copyBoundary != 0) return 3;
  const Region* from = region_at(src, count);
  if (from == nullptr || from->kind != Kind::kRam || !ram_clocked(from->ram)) return 4;
  // Subtracting from the flash size avoids the wrap that dst + count could suffer with a huge
  // count, which is not checked until the next step.
  if (dst >= flash_.size() || count > flash_.size() - dst) return 5;
  // A count of 2048 gives 6 on the LPC1768, whose list lacks it, but passes on the LPC54608, whose
  // empty list selects the multiple-of-256 rule. Zero fails both, which keeps dst + count - 1
  // below from wrapping.
  const bool countOk =
      part_.copyCounts.empty()
          ? count >= 256 && count <= 32768 && count % 256 == 0
          : std::find(part_.copyCounts.begin(), part_.copyCounts.end(), count) != part_.copyCounts.end();
  if (!countOk) return 6;
  const int32_t first = sector_of(part_, dst), last = sector_of(part_, dst + count - 1);
  for (int32_t s = first; s <= last; ++s)
    if (!prepared_[static_cast<size_t>(s)]) return 9;
  check_iap_clock(cmd[4]);
  // Both ranges exclude their end, so a source ending exactly where the work area starts does not
  // overlap it. An overlap is recorded and the copy still proceeds.
  if (src < workArea_.first + workArea_.second && workArea_.first < src + count)
    violation("Copy RAM to Flash from " + hex(src) + "-" + hex(src + count) +
              ", which overlaps the driver's IAP work area " + hex(workArea_.first) + "-" +
              hex(workArea_.first + workArea_.second));
  const uint8_t* data = bytes_at(*from, src);
  // Programming over bytes that are not erased mixes old and new: 0xF0 in flash with 0x3C as data
  // leaves 0x30.
  for (uint32_t i = 0; i < count; ++i) flash_[dst + i] &= data[i];  // programming only clears bits
  // Every sector touched needs a new prepare, even when the next copy goes to another part of the
  // same sector.
  for (int32_t s = first; s <= last; ++s) prepared_[static_cast<size_t>(s)] = false;
  // At 1 ms per 256 bytes, a 4096-byte copy takes 16 ms.
  clock_.add_modelled(static_cast<int64_t>(part_.programMsPer256) * 1'000'000 * (count / 256));
  // A copy to address 0 is checked from what the flash now holds. The sum wraps at 32 bits: eight
  // erased words add up to 0xFFFFFFF8, so a blank vector block is reported. The status stays 0.
  if (dst == 0 && count >= 32) {
    uint32_t sum = 0;
    for (uint32_t a = 0; a < 32; a += 4)
      sum += flash_[a] | flash_[a + 1] << 8 | flash_[a + 2] << 16 | static_cast<uint32_t>(flash_[a + 3]) << 24;
    if (sum != 0) violation("flash words 0 to 7 add up to " + hex(sum) + ", not 0 (vector checksum)");
  }
  return 0;
}

// ---- rules and faults -------------------------------------------------------

void Target::violation(std::string text) { violations_.push_back(std::move(text)); }

// A repeated range is ignored. Ranges are not merged, so a write spanning two adjacent ones is
// still reported by note_write.
void Target::allow_writes(uint32_t start, uint32_t bytes) {
  for (const auto& a : allowed_)
    if (a.first == start && a.second == bytes) return;
  allowed_.push_back({start, bytes});
}

// The RAM-test word is allowed again at once, matching what the constructor set up.
void Target::clear_allowed_writes() {
  const uint32_t top = main_ram().base + main_ram().bytes;
  allowed_.clear();
  allow_writes(top - 4, 4);
}

// Takes the baseline that end_operation compares with. Memory contents, prepared sectors and
// injected faults carry over from the previous operation.
void Target::begin_operation() {
  pllconAtBegin_ = pllcon_;
  cpsrAtBegin_ = cpsr_;
  exceptions_.remember();
  iapFailed_ = false;
}

// Adds the state left behind to the violations collected along the way, returns them all and
// starts the next operation from the present state. A changed PLLCON is therefore reported once,
// whereas a breakpoint left set is not removed and is reported again next time.
std::vector<std::string> Target::end_operation() {
  if (!breakpoints_.empty())
    violation(std::to_string(breakpoints_.size()) + " breakpoint(s) left set");
  if (pllcon_ != pllconAtBegin_)
    violation("PLLCON is " + hex(pllcon_) + ", it was " + hex(pllconAtBegin_));
  if (part_.family == Family::kArm7 && cpsr_ != cpsrAtBegin_)
    violation("cpsr is " + hex(cpsr_) + ", it was " + hex(cpsrAtBegin_));
  if (feedStep_ != 0) violation("a PLL feed sequence was left half done");
  for (std::string& c : exceptions_.changes()) violation(std::move(c));
  std::vector<std::string> out;
  out.swap(violations_);
  begin_operation();
  return out;
}

// nth counts matching commands from this call on, so 1 hits the next one. Each injected fault
// fires once.
void Target::inject_iap_status(uint32_t command, uint32_t status, int nth) {
  runFaults_.push_back({false, command, status, nth});
}

// Counts runs of the IAP entry, including ones that faulted, and not command codes.
void Target::leave_pc_elsewhere(int nth) { runFaults_.push_back({true, 0, 0, nth}); }

// Fired faults stay in the list, so the caller can tell which ones were reached and how often
// their condition was met.
std::vector<FaultState> Target::fault_states() const {
  std::vector<FaultState> out;
  for (const RunFault& f : runFaults_) out.push_back({f.fired, f.seen, f.nth});
  return out;
}

}  // namespace sim
