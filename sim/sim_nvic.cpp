/*
 * Models the SysTick and NVIC registers as plain state behind bus reads and writes. The set and
 * clear registers of a pair share one stored word, so a write through either shows in both. The
 * due check works on that live state, while a remembered copy lets a caller find what changed in
 * between. The arming helper goes through the target's bus and not through this class directly.
 */
#include "sim_nvic.h"

#include <cstdio>

#include "sim_target.h"

namespace sim {

namespace {

constexpr uint32_t kCsrEnable = 0x1;
constexpr uint32_t kCsrTickint = 0x2;
constexpr uint32_t kCsrWritable = 0x7;  // ENABLE, TICKINT, CLKSOURCE

std::string hex(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08x", v);
  return buf;
}

}  // namespace

// Sizes the whole model: 0 here means no NVIC words and an empty address list.
uint32_t nvic_interrupts(Family family) {
  switch (family) {
    case Family::kArm7: return 0;  // a VIC, outside this model
    case Family::kLpc17xx: return 35;
    case Family::kLpc11xx: return 32;
    case Family::kLpc546xx: return 57;
  }
  return 0;
}

CortexMExceptions::CortexMExceptions(Family family)
    : interrupts_(nvic_interrupts(family)), words_((interrupts_ + 31) / 32) {
  now_.enabled.assign(words_, 0);
  now_.pending.assign(words_, 0);
  remembered_ = now_;
}

uint32_t CortexMExceptions::implemented(uint32_t w) const {
  // w must be below words_, or this wraps. For 35 interrupts, word 1 has 3 left and the mask is
  // 0x7; a full word is handled apart because shifting by 32 is undefined.
  const uint32_t left = interrupts_ - 32 * w;
  return left >= 32 ? 0xFFFFFFFFu : (1u << left) - 1;
}

std::vector<uint32_t> CortexMExceptions::addresses() const {
  std::vector<uint32_t> out;
  if (words_ == 0) return out;
  out = {kSystCsr, kSystRvr, kSystCvr};
  for (uint32_t bank : {kNvicIser, kNvicIcer, kNvicIspr, kNvicIcpr})
    for (uint32_t w = 0; w < words_; ++w) out.push_back(bank + 4 * w);
  return out;
}

uint32_t CortexMExceptions::read(uint32_t address) const {
  if (address == kSystCsr) return now_.csr;
  if (address == kSystRvr) return rvr_;
  if (address == kSystCvr) return cvr_;
  // The low seven bits give the offset within a register bank, so 0xE000E104 and 0xE000E184 both
  // select word 1.
  const uint32_t w = (address & 0x7F) / 4;
  if (w >= words_) return 0;
  // Both words of a pair read the same state.
  return address < kNvicIspr ? now_.enabled[w] : now_.pending[w];
}

void CortexMExceptions::write(uint32_t address, uint32_t value) {
  if (address == kSystCsr) {
    now_.csr = value & kCsrWritable;
    return;
  }
  if (address == kSystRvr) {
    rvr_ = value & 0x00FFFFFF;
    return;
  }
  if (address == kSystCvr) {
    cvr_ = 0;  // any write clears it
    return;
  }
  const uint32_t w = (address & 0x7F) / 4;
  if (w >= words_) return;
  // Drops bits with no interrupt behind them, so they can never read back as set or make an
  // exception due.
  const uint32_t bits = value & implemented(w);
  uint32_t& word = address < kNvicIspr ? now_.enabled[w] : now_.pending[w];
  // The set words take ones to set, the clear words ones to clear.
  if ((address & 0x80) == 0) {
    word |= bits;
  } else {
    word &= ~bits;
  }
}

bool CortexMExceptions::exception_due() const {
  if ((now_.csr & (kCsrEnable | kCsrTickint)) == (kCsrEnable | kCsrTickint)) return true;
  for (uint32_t w = 0; w < words_; ++w)
    if ((now_.enabled[w] & now_.pending[w]) != 0) return true;
  return false;
}

void CortexMExceptions::remember() { remembered_ = now_; }

// The reload and current values are not part of the remembered state, so changes to them go
// unreported.
std::vector<std::string> CortexMExceptions::changes() const {
  std::vector<std::string> out;
  if (now_.csr != remembered_.csr)
    out.push_back("SYST_CSR is " + hex(now_.csr) + ", it was " + hex(remembered_.csr));
  for (uint32_t w = 0; w < words_; ++w) {
    const std::string n = std::to_string(w);
    if (now_.enabled[w] != remembered_.enabled[w])
      out.push_back("NVIC enable word " + n + " is " + hex(now_.enabled[w]) + ", it was " +
                    hex(remembered_.enabled[w]));
    if (now_.pending[w] != remembered_.pending[w])
      out.push_back("NVIC pending word " + n + " is " + hex(now_.pending[w]) + ", it was " +
                    hex(remembered_.pending[w]));
  }
  return out;
}

bool arm_application_exceptions(Target& target, uint32_t irq, std::string* error) {
  // Interrupt 35 becomes bit 3 of the word at byte offset 4.
  const uint32_t bit = 1u << (irq % 32), word = 4 * (irq / 32);
  const struct {
    uint32_t address;
    uint32_t value;
  } writes[] = {
      {kSystRvr, target.cclk_hz() / 1000 - 1},
      {kSystCvr, 0},
      {kSystCsr, 0x7},  // processor clock, interrupt on, counting
      {kNvicIser + word, bit},
      {kNvicIspr + word, bit},  // its peripheral has asked
  };
  // Written in order, so reload and current value are in place before SysTick starts; at 12 MHz
  // the reload is 11999. The first failure stops the loop, and earlier writes stay in effect.
  for (const auto& w : writes)
    if (!target.write(w.address, 32, w.value, error)) return false;
  return true;
}

}  // namespace sim
